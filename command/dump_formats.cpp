#include "dump_formats.h"

#include <array>

#include "printed_text.h"

namespace korvane::command {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier(std::string_view name) {
  if (name.empty() || !is_letter(name.front())) return false;
  for (const char c : name) {
    if (!is_letter(c) && !is_digit(c)) return false;
  }
  return true;
}

// Names that a POSIX shell, bash or zsh, the dynamic loader, the C library or a program often run
// next read to decide what runs or how a line is split, and the prefixes of whole families of them.
constexpr const char* kRead[] = {
    "BASHOPTS", "CDPATH", "COLUMNS", "ENV", "EUID", "FCEDIT", "FPATH", "GLOBIGNORE", "HISTFILE",
    "HOME", "HOSTALIASES", "IFS", "INPUTRC", "LANG", "LINES", "MAIL", "MAILCHECK", "MAILPATH",
    "NLSPATH", "OLDPWD", "OPTARG", "OPTERR", "OPTIND", "PAGER", "PATH", "POSIXLY_CORRECT", "PPID",
    "PROMPT_COMMAND", "PS0", "PS1", "PS2", "PS3", "PS4", "PWD", "SHELL", "SHELLOPTS", "SHLVL",
    "TERM", "TMOUT", "TMPDIR", "TZ", "UID", "EDITOR", "VISUAL", "PYTHONPATH", "PERL5LIB",
    "PERL5OPT", "RESOLV_HOST_CONF", "GCONV_PATH", "LOCPATH", "MALLOC_CHECK_", "HISTCONTROL",
    "HISTIGNORE", "READLINE_LINE", "SUDO_ASKPASS", "PROMPT", "RPROMPT", "RPS1", "NULLCMD",
    "READNULLCMD", "ZDOTDIR",
    // zsh ties these arrays to PATH and its kind
    "path", "cdpath", "fpath", "manpath", "mailpath", "module_path", "fignore", "psvar",
    "histchars", "prompt", "watch",
};
constexpr const char* kReadFamilies[] = {"BASH", "LD_", "LC_", "KSH_", "ZSH_",
                                      "HIST", "COMP_", "PYTHON", "GLIBC_", "MALLOC_"};

bool shell_reads(std::string_view name) {
  for (const char* read : kRead) {
    if (name == read) return true;
  }
  for (const char* family : kReadFamilies) {
    if (name.starts_with(family)) return true;
  }
  return false;
}

}  // namespace

bool parse_dump_format(std::string_view name, DumpFormat& format) {
  constexpr std::array<std::pair<std::string_view, DumpFormat>, 4> kNames = {{
      {"ini", DumpFormat::kIni},
      {"json", DumpFormat::kJson},
      {"sh", DumpFormat::kSh},
      {"lines", DumpFormat::kLines},
  }};
  for (const auto& [known, value] : kNames) {
    if (name == known) {
      format = value;
      return true;
    }
  }
  return false;
}

bool append_assignment(std::string& out, std::string_view name, std::string_view value,
                       bool terminal) {
  if (!is_identifier(name) || shell_reads(name)) return false;
  out.append(name).append("=");
  if (terminal) {
    std::string escaped = for_terminal(value);
    if (escaped != value) {
      out.append(escaped).append("\n");
      return true;
    }
  }
  // Inside single quotes every byte stands for itself but the quote, which ends them: a quote is
  // closed, given escaped, and opened again.
  out += '\'';
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'\n";
  return true;
}

}  // namespace korvane::command
