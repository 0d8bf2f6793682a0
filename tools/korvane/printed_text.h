// How the command prints a name or a value: as it is to a pipe or a file, escaped for a terminal,
// or as a JSON string.
#pragma once

#include <string>
#include <string_view>

namespace korvane::command {

// `text` as a terminal shows it without acting on it: unchanged, unless it holds a control
// character (C0, DEL or C1), a byte that is not part of UTF-8, or starts with "$'"; then it is
// written in the shell's $'...' form, those bytes, '\' and '\'' escaped ("$'\e]0;title\a'").
std::string for_terminal(std::string_view text);

// Appends `text` to `json` as a JSON string, every control character escaped; false when `text`
// is not UTF-8, which a JSON string cannot hold.
bool append_json_string(std::string& json, std::string_view text);

}  // namespace korvane::command
