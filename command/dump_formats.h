// The formats dump prints in beside its own and JSON: shell assignments and grep-able lines.
#pragma once

#include <string>
#include <string_view>

namespace korvane::command {

enum class DumpFormat { kIni, kJson, kSh, kLines };

// The format that --format=`name` asks for; false for a name that is none.
bool parse_dump_format(std::string_view name, DumpFormat& format);

// Appends "name='value'\n", which a shell's eval only assigns, whatever bytes the value holds (on a
// `terminal`, a value with bytes to escape is spelled $'...' instead, as for_terminal spells it).
// False, appending nothing, when `name` is not a shell variable's name, or is one that the shell,
// the loader or a program run next reads (PATH, IFS, PS1, LD_PRELOAD, BASH_ENV, ...): the file's
// author would choose what the shell does next.
bool append_assignment(std::string& out, std::string_view name, std::string_view value,
                       bool terminal);

}  // namespace korvane::command
