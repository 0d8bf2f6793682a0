// How the command prints a name or a value: as it is to a pipe or a file, escaped for a terminal,
// or as a JSON string.
#pragma once

#include <string>
#include <string_view>

namespace korvane::command {

// `text` as a terminal shows it without acting on it: unchanged, unless it holds a control
// character (C0, DEL or C1), a byte that is not part of UTF-8, a character that shows nothing but
// changes what is shown around it (a bidirectional control, a zero-width or other format
// character, a line or paragraph separator), or starts with "$'"; then it is written in the
// shell's $'...' form, those escaped ("$'\e]0;title\a'", "$'\u202Eabc'"), '\\' and '\'' too.
// Never holds a line feed.
std::string for_terminal(std::string_view text);

// Appends `text` to `json` as a JSON string, every control character and every character that
// for_terminal escapes escaped; false when `text` is not UTF-8, which a JSON string cannot hold.
bool append_json_string(std::string& json, std::string_view text);

}  // namespace korvane::command
