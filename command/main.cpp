// korvane: reads and changes .ini files from the command line through the library's seven exports.
//
// Results go to stdout, messages to stderr. Exit status: 0 success, 1 the operation failed (or get
// found no such entry), 2 a usage error.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dump_formats.h"
#include "korvane.h"
#include "korvane_version.h"
#include "merge.h"
#include "platform.h"
#include "printed_text.h"
#include "store/text/text.h"

namespace {

using korvane::command::DumpFormat;
using korvane::command::for_terminal;
using korvane::command::library_path;
using korvane::command::ReadSource;

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Reads start with this buffer and double it while the library reports the text may be cut. The
// cap keeps a runaway file from exhausting memory; 1024 doubled 20 times reaches it exactly.
constexpr int32_t kInitialBuffer = 1024;
constexpr int32_t kMaxBuffer = int32_t{1} << 30;

// The library finds no section or entry by a name longer than this.
constexpr size_t kLongestName = 32766;

// What a command was given: its operands, for get the --default value (null when none), for dump
// the format, and for set whether --existing was.
struct Invocation {
  std::vector<const char*> operands;
  const char* fallback = nullptr;
  DumpFormat format = DumpFormat::kIni;
  bool existing = false;
};

struct Command {
  const char* name;
  bool takes_default;  // whether --default VALUE is an option of it
  std::vector<const char*> operands;
  size_t required;  // operands from the first on that must be given; the rest may be left off
  const char* summary;
  const char* details;
  int (*run)(const Command& command, const Invocation& invocation);
  bool takes_format = false;    // whether --format and --json are options of it
  bool takes_existing = false;  // whether --existing is an option of it
};

constexpr std::string_view kDefaultOption = "--default";
constexpr std::string_view kJsonOption = "--json";
constexpr std::string_view kFormatOption = "--format";
constexpr std::string_view kExistingOption = "--existing";

// " FILE SECTION [ENTRY]": the operands, those that may be left off in brackets.
std::string operands_text(const Command& command) {
  std::string text;
  for (size_t i = 0; i < command.operands.size(); ++i) {
    text += i < command.required ? " " : " [";
    text += command.operands[i];
  }
  text.append(command.operands.size() - command.required, ']');
  return text;
}

void print_usage(FILE* out, const Command& command) {
  std::fprintf(out, "Usage: korvane %s%s%s%s%s\n", command.name,
               command.takes_default ? " [--default VALUE]" : "",
               command.takes_format ? " [--format=ini|json|sh|lines]" : "",
               command.takes_existing ? " [--existing]" : "", operands_text(command).c_str());
}

void print_command_help(const Command& command) {
  print_usage(stdout, command);
  std::printf("\n%s\n", command.details);
}

int usage_error(const Command* command, const std::string& message) {
  if (command == nullptr) {
    std::fprintf(stderr, "korvane: %s\nTry 'korvane --help' for more information.\n",
                 message.c_str());
  } else {
    std::fprintf(stderr, "korvane %s: %s\n", command->name, message.c_str());
    print_usage(stderr, *command);
    std::fprintf(stderr, "Try 'korvane %s --help' for more information.\n", command->name);
  }
  return kUsage;
}

bool is_standard_input(const char* file) { return std::strcmp(file, "-") == 0; }

// `why` is one line already, its names shown by quoted(): the file's name is shown so too.
int failure(const Command& command, const char* file, const std::string& why) {
  const std::string name = is_standard_input(file) ? "standard input" : for_terminal(file);
  std::fprintf(stderr, "korvane %s: %s: %s\n", command.name, name.c_str(), why.c_str());
  return kFailure;
}

// A name in a message: in quotes, or as for_terminal shows it where it must be escaped, so that
// a message is one line that a terminal shows as it is.
std::string quoted(const char* what, std::string_view arg) {
  const std::string shown = for_terminal(arg);
  if (shown != arg) return std::string(what) + " " + shown;
  return std::string(what) + " '" + shown + "'";
}

// Reads through `read` (which fills a buffer of the given size and returns the library's result)
// with a growing buffer until the library reports the text complete.
template <typename Read>
bool read_text(Read read, std::string& text, std::string& why, int32_t first = kInitialBuffer) {
  std::vector<char> buffer;
  for (int32_t size = first;; size = size > kMaxBuffer / 2 ? kMaxBuffer : size * 2) {
    try {
      buffer.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      why = "out of memory";
      return false;
    }
    if (read(size, buffer.data()) != 0) {
      if (korvane::command::read_failed(why)) return false;
      break;
    }
    if (size == kMaxBuffer) {
      why = "the text is larger than 1 GiB";
      return false;
    }
  }
  try {
    text = buffer.data();
  } catch (const std::bad_alloc&) {
    why = "out of memory";
    return false;
  }
  return true;
}

bool read_names(const char* path, const char* section, std::string& names, std::string& why) {
  return read_text(
      [&](int32_t size, char* buffer) { return nGetAllEntries(size, buffer, path, section); },
      names, why);
}

// Whether `names` (the library's list: each name followed by a line feed) holds `name`.
bool lists(std::string_view names, std::string_view name) {
  name = korvane::store::trim(name);
  if (name.size() > kLongestName) return false;
  while (!names.empty()) {
    const size_t end = names.find('\n');
    // Names as the library compares them: ASCII letters in either case, blanks around them no part.
    if (korvane::store::same_name(korvane::store::trim(names.substr(0, end)), name)) return true;
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return false;
}

#ifdef _WIN32
// Each name of the library's list (each followed by a line feed) once, the first of those that
// compare the same: the one that reads answer for.
std::vector<std::string_view> distinct_names(std::string_view names) {
  std::vector<std::string_view> distinct;
  std::unordered_set<std::string> seen;
  while (!names.empty()) {
    const size_t end = names.find('\n');
    const std::string_view name = names.substr(0, end);
    std::string key(korvane::store::trim(name));
    for (char& c : key) c = korvane::store::fold(c);
    if (seen.insert(std::move(key)).second) distinct.push_back(name);
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return distinct;
}
#endif

// A name or value as the output shows it: escaped for a terminal, as it is for anything else.
std::string shown(std::string_view text) {
  static const bool terminal = korvane::command::output_is_terminal();
  return terminal ? for_terminal(text) : std::string(text);
}

void print_line(std::string_view text) {
  const std::string line = shown(text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Whether the file at `path` lists `section`; false with `why` set when it does not or cannot be
// read.
bool has_section(const char* path, const char* section, std::string& why) {
  std::string sections;
  if (!read_names(path, nullptr, sections, why)) return false;
  if (lists(sections, section)) return true;
  why = quoted("section", section) + ": not found";
  return false;
}

// The reads print only once the file is read, so that what they print is all or nothing.

// What get prints for `invocation`, or false with `why` set.
bool get_value(const Invocation& invocation, std::string& value, std::string& why) {
  const char* section = invocation.operands[1];
  const char* entry = invocation.operands[2];
  ReadSource source;
  if (!source.open(invocation.operands[0], why)) return false;
  const auto read_value = [&](int32_t size, char* buffer) {
    return nGetEntryValue(size, buffer, source.path(), section, entry);
  };
  if (!read_text(read_value, value, why)) return false;
  // An empty value is the library's answer for a missing file, section or entry too; the list of
  // the section's entries tells them apart. A value that is not empty is printed as it is, listed
  // or not.
  if (!value.empty()) return true;
  std::string names;
  if (!read_names(source.path(), section, names, why)) return false;
  if (lists(names, entry)) return true;
  if (invocation.fallback == nullptr) {
    why = quoted("entry", entry) + " " + quoted("in section", section) + ": not found";
    return false;
  }
  value = invocation.fallback;
  return true;
}

int run_get(const Command& command, const Invocation& invocation) {
  std::string value;
  std::string why;
  if (!get_value(invocation, value, why)) return failure(command, invocation.operands[0], why);
  print_line(value);
  return kSuccess;
}

// What list prints for `invocation`, or false with `why` set.
bool list_names(const Invocation& invocation, std::string& names, std::string& why) {
  // Without a SECTION the library lists the section names.
  // A section that the file does not list is not found, so that it differs from an empty one.
  const char* section = invocation.operands.size() > 1 ? invocation.operands[1] : nullptr;
  ReadSource source;
  return source.open(invocation.operands[0], why) &&
         (section == nullptr || has_section(source.path(), section, why)) &&
         read_names(source.path(), section, names, why);
}

int run_list(const Command& command, const Invocation& invocation) {
  std::string names;
  std::string why;
  if (!list_names(invocation, names, why)) return failure(command, invocation.operands[0], why);
  for (std::string_view rest = names; !rest.empty();) {
    const size_t end = rest.find('\n');
    print_line(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return kSuccess;
}

// The entries of one section as dump prints them: name and value, each name once.
struct Entry {
  std::string_view name;
  std::string_view value;
};

struct SectionEntries {
  std::string_view name;
  std::vector<Entry> entries;
};

// The text that nGetProfileText gives: "name=value" lines of `section`, or for a null section each
// section as a line "[name]" before its entries' lines.
bool read_profile(const ReadSource& source, const char* section, std::string& text,
                  std::string& why) {
#ifdef _WIN32
  // The Windows DLL reads one value at a time: the same text, call by call.
  std::string names;
  const auto add_entries = [&](const char* name) {
    std::string entries;
    if (!read_names(source.path(), name, entries, why)) return false;
    for (const std::string_view entry : distinct_names(entries)) {
      const std::string entry_name(entry);
      std::string value;
      const auto read_value = [&](int32_t size, char* buffer) {
        return nGetEntryValue(size, buffer, source.path(), name, entry_name.c_str());
      };
      if (!read_text(read_value, value, why)) return false;
      text.append(entry).append("=").append(value).append("\n");
    }
    return true;
  };
  if (section != nullptr) return add_entries(section);
  if (!read_names(source.path(), nullptr, names, why)) return false;
  for (const std::string_view name : distinct_names(names)) {
    const std::string section_name(name);
    text.append("[").append(name).append("]\n");
    if (!add_entries(section_name.c_str())) return false;
  }
  return true;
#else
  // One read of the whole text, in a buffer that should hold it at once: a file too large to keep
  // is scanned through on every read.
  const uint64_t guess = source.size() + source.size() / 2 + kInitialBuffer;
  const auto first = static_cast<int32_t>(std::min<uint64_t>(guess, kMaxBuffer));
  return read_text(
      [&](int32_t size, char* buffer) {
        return nGetProfileText(size, buffer, source.path(), section);
      },
      text, why, first);
#endif
}

// The sections and entries of read_profile's `text` (one section of no name when it is of one
// section): a line that starts with '[' and ends with ']' names a section, any other is split at
// its first '='.
std::vector<SectionEntries> parse_profile(std::string_view text, bool whole) {
  std::vector<SectionEntries> sections;
  if (!whole) sections.emplace_back();
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (whole && line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    const size_t equals = line.find('=');
    if (sections.empty() || equals == std::string_view::npos) continue;  // never given
    sections.back().entries.push_back({line.substr(0, equals), line.substr(equals + 1)});
  }
  return sections;
}

// Appends one section's entries in the plain formats: "name=value" lines, "[section] name = value"
// lines (a section without entries as "[section]" alone), or shell assignments.
bool append_plain_entries(std::string& out, const std::vector<Entry>& entries, DumpFormat format,
                          std::string_view section, std::string& why) {
  // Appended a piece at a time: GCC 12 warns falsely about "[" + text.
  if (format == DumpFormat::kLines && entries.empty()) {
    out += '[';
    out += shown(section);
    out += "]\n";
  }
  for (const Entry& entry : entries) {
    if (format == DumpFormat::kSh) {
      static const bool terminal = korvane::command::output_is_terminal();
      if (!korvane::command::append_assignment(out, entry.name, entry.value, terminal)) {
        why = quoted("entry", for_terminal(entry.name)) + " " +
              quoted("in section", for_terminal(section)) +
              ": not a name that a shell may be given; dump it in another format";
        return false;
      }
      continue;
    }
    if (format == DumpFormat::kLines) {
      out += '[';
      out += shown(section);
      out += "] ";
    }
    out += shown(entry.name);
    out += format == DumpFormat::kLines ? " = " : "=";
    out += shown(entry.value);
    out += '\n';
  }
  return true;
}

// Appends one section's entries: in a plain format, or as a JSON object indented by `indent`.
bool append_entries(std::string& out, const std::vector<Entry>& entries, DumpFormat format,
                    const std::string& indent, std::string_view section, std::string& why) {
  if (format != DumpFormat::kJson) return append_plain_entries(out, entries, format, section, why);
  if (entries.empty()) {
    out += "{}";
    return true;
  }
  out += "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += indent + "  ";
    if (!korvane::command::append_json_string(out, entries[i].name) ||
        (out += ": ", !korvane::command::append_json_string(out, entries[i].value))) {
      why = quoted("entry", entries[i].name) + " " + quoted("in section", section) +
            ": not UTF-8, which JSON cannot hold; dump it without --json";
      return false;
    }
  }
  out += "\n" + indent + "}";
  return true;
}

// What dump prints for `invocation`, or false with `why` set.
bool dump_text(const Invocation& invocation, std::string& out, std::string& why) {
  ReadSource source;
  if (!source.open(invocation.operands[0], why)) return false;
  const DumpFormat format = invocation.format;
  const bool json = format == DumpFormat::kJson;
  const char* section = invocation.operands.size() > 1 ? invocation.operands[1] : nullptr;
  std::string text;
  if ((section != nullptr && !has_section(source.path(), section, why)) ||
      !read_profile(source, section, text, why)) {
    return false;
  }
  const std::vector<SectionEntries> all = parse_profile(text, section == nullptr);
  if (section != nullptr) {
    if (!append_entries(out, all.front().entries, format, "", korvane::store::trim(section),
                        why)) {
      return false;
    }
    if (json) out += "\n";
    return true;
  }
  if (json) out += all.empty() ? "{}" : "{";
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string_view name = all[i].name;
    if (json) {
      out += i == 0 ? "\n  " : ",\n  ";
      if (!korvane::command::append_json_string(out, name)) {
        why = quoted("section", name) + ": not UTF-8, which JSON cannot hold; dump it without --json";
        return false;
      }
      out += ": ";
    } else if (format == DumpFormat::kIni) {
      out += '[';
      out += shown(name);
      out += "]\n";
    }
    if (!append_entries(out, all[i].entries, format, "  ", name, why)) return false;
  }
  if (json) out += all.empty() ? "\n" : "\n}\n";
  return true;
}

int run_dump(const Command& command, const Invocation& invocation) {
  // Assignments of entries of several sections would overwrite each other.
  if (invocation.format == DumpFormat::kSh && invocation.operands.size() < 2) {
    return usage_error(&command, "--format=sh needs a SECTION");
  }
  std::string out;
  std::string why;
  if (!dump_text(invocation, out, why)) return failure(command, invocation.operands[0], why);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kSuccess;
}

// A change: FILE made the library's path, the reason for a failure taken right after the call.
using Change = int32_t (*)(const char* path, const std::vector<const char*>& operands);

int change(const Command& command, const Invocation& invocation, Change call) {
  const char* file = invocation.operands[0];
  // A change writes a file by its path; "-" is standard input for the reads alone, so it is not
  // taken for a file of that name.
  if (is_standard_input(file)) {
    return usage_error(&command, "FILE '-' (standard input) is for the reads only; "
                                 "name a file called '-' as ./-");
  }
  const std::string path = library_path(file);
  korvane::command::clear_reason();
  return call(path.c_str(), invocation.operands) != 0
             ? kSuccess
             : failure(command, file, korvane::command::reason());
}

// Whether the entry that `invocation` names is there to be set; false with `why` set when it is not
// (or the file cannot be read).
bool entry_exists(const Invocation& invocation, std::string& why) {
  const char* section = invocation.operands[1];
  const char* entry = invocation.operands[2];
  ReadSource source;
  std::string names;
  if (!source.open(invocation.operands[0], why) || !has_section(source.path(), section, why) ||
      !read_names(source.path(), section, names, why)) {
    return false;
  }
  if (lists(names, entry)) return true;
  why = quoted("entry", entry) + " " + quoted("in section", section) + ": not found";
  return false;
}

int run_set(const Command& command, const Invocation& invocation) {
  std::string why;
  if (invocation.existing && !is_standard_input(invocation.operands[0]) &&
      !entry_exists(invocation, why)) {
    return failure(command, invocation.operands[0], why);
  }
  return change(command, invocation, [](const char* path, const std::vector<const char*>& o) {
    return nCreateEntry(path, o[1], o[2], o[3]);
  });
}

int run_delete(const Command& command, const Invocation& invocation) {
  return change(command, invocation, [](const char* path, const std::vector<const char*>& o) {
    return nDeleteEntry(path, o[1], o[2]);
  });
}

int run_create_section(const Command& command, const Invocation& invocation) {
  return change(command, invocation, [](const char* path, const std::vector<const char*>& o) {
    return nCreateSection(path, o[1]);
  });
}

int run_delete_section(const Command& command, const Invocation& invocation) {
  return change(command, invocation, [](const char* path, const std::vector<const char*>& o) {
    return nDeleteSection(path, o[1]);
  });
}

// Every entry of the fragment `source`, each name once with the value that get reads, in the
// order of the fragment; a section without entries as one of its own.
bool read_fragment(const ReadSource& source, std::vector<korvane::command::Merged>& merged,
                   std::string& why) {
  // The entries above the first header belong to the section "", which the whole text leaves out.
  std::string above;
  std::string whole;
  if (!read_profile(source, "", above, why) || !read_profile(source, nullptr, whole, why)) {
    return false;
  }
  std::vector<SectionEntries> all = parse_profile(above, false);
  for (SectionEntries& section : parse_profile(whole, true)) all.push_back(std::move(section));
  for (const SectionEntries& section : all) {
    const std::string name(section.name);
    if (section.entries.empty() && !name.empty()) merged.push_back({name, {}, {}, true});
    for (const Entry& entry : section.entries) {
      merged.push_back({name, std::string(entry.name), std::string(entry.value), false});
    }
  }
  return true;
}

int run_merge(const Command& command, const Invocation& invocation) {
  const char* file = invocation.operands[0];
  if (is_standard_input(file)) {
    return usage_error(&command, "FILE '-' (standard input) is the FRAGMENT's; "
                                 "name a file called '-' as ./-");
  }
  const char* fragment = invocation.operands.size() > 1 ? invocation.operands[1] : "-";
  ReadSource source;
  std::vector<korvane::command::Merged> merged;
  std::string why;
  if (!source.open(fragment, why) || !read_fragment(source, merged, why)) {
    return failure(command, fragment, why);
  }
  if (!korvane::command::merge(library_path(file).c_str(), merged, why)) {
    return failure(command, file, why);
  }
  return kSuccess;
}

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"get", true, {"FILE", "SECTION", "ENTRY"}, 3,
       "print the value of ENTRY in SECTION",
       "Prints the value of ENTRY in SECTION of FILE, followed by a line feed. A value in\n"
       "matching quotes is printed without them. An entry that SECTION lists with an empty value\n"
       "prints an empty line. An entry that it does not list, in a missing section too, is not\n"
       "found: the command says so on stderr and exits with 1.\n\n"
       "Options:\n"
       "  --default VALUE   print VALUE and exit with 0 when FILE does not list the entry\n"
       "                    (also --default=VALUE)\n\n"
       "FILE - reads the text from standard input (at most 64 MiB). A FILE that is missing or\n"
       "cannot be read is a failure (exit 1), with the reason, --default or not.",
       run_get},
      {"set", false, {"FILE", "SECTION", "ENTRY", "VALUE"}, 4, "set ENTRY in SECTION to VALUE",
       "Sets ENTRY in SECTION of FILE to VALUE, replacing its old value; the file, the section\n"
       "and the entry are created when missing. SECTION, ENTRY and VALUE cannot hold a line\n"
       "break, nor ENTRY an '='. VALUE may start with '-': 'korvane set app.ini Window Left -5'.\n"
       "A new entry is spaced around '=' as the entries near it are.\n\n"
       "Options:\n"
       "  --existing   change only an entry that SECTION lists: where FILE, SECTION or ENTRY\n"
       "               is missing, say so and exit with 1, creating nothing",
       run_set, false, true},
      {"delete", false, {"FILE", "SECTION", "ENTRY"}, 3, "remove ENTRY from SECTION",
       "Removes ENTRY from SECTION of FILE. The section stays, even when it is left empty.",
       run_delete},
      {"list", false, {"FILE", "SECTION"}, 1, "print the entry names of SECTION, or the sections",
       "Prints the names of the entries in SECTION of FILE, one per line, in the file's order.\n"
       "An empty section prints nothing; a section that FILE does not list is not found: the\n"
       "command says so on stderr and exits with 1. Without SECTION it prints the names of the\n"
       "sections of FILE instead.\n\n"
       "FILE - reads the text from standard input (at most 64 MiB). A FILE that is missing or\n"
       "cannot be read is a failure (exit 1), with the reason.",
       run_list},
      {"dump", false, {"FILE", "SECTION"}, 1, "print the entries of SECTION with their values",
       "Prints each entry of SECTION of FILE as a line 'name=value', in the file's order, with\n"
       "the value that get prints for it; a name that appears twice is printed once, as get\n"
       "reads it. Without SECTION it prints every section so, each after a line '[section]'.\n"
       "A section that FILE does not list is not found (exit 1).\n\n"
       "Options:\n"
       "  --format=FORMAT   (also --format FORMAT) print in FORMAT:\n"
       "     ini     the default, as above\n"
       "     json    a JSON object: name to value, or without SECTION section to such an\n"
       "             object; a name or value that is not UTF-8 is a failure\n"
       "     sh      one assignment name='value' for each entry of SECTION (which it needs),\n"
       "             for a shell to eval whatever the value holds; a name that is not a shell\n"
       "             variable's, or one that the shell or the loader reads (PATH, IFS, PS1,\n"
       "             LD_*, BASH_*, ...), is a failure\n"
       "     lines   one line '[section] name = value' for each entry, '[section]' for a\n"
       "             section without entries, for grep and the like\n"
       "  --json            the same as --format=json\n\n"
       "FILE - reads the text from standard input (at most 64 MiB). A FILE that is missing or\n"
       "cannot be read is a failure (exit 1), with the reason.",
       run_dump, true},
      {"merge", false, {"FILE", "FRAGMENT"}, 1, "set every entry of an INI fragment in FILE",
       "Sets in FILE every entry of FRAGMENT, an INI text read as FILE would be (each name\n"
       "once, with the value that get prints for it), and makes sure of each section of it\n"
       "that has no entries. On Linux all of them are one change: a reader sees FILE as it\n"
       "was or with every one of them, and a failure leaves it as it was. Entries FILE has\n"
       "and FRAGMENT lacks stay. A value with blanks at either end, or in quotes, is written\n"
       "in quotes so that it reads back the same.\n\n"
       "FRAGMENT - or none reads it from standard input (at most 64 MiB).",
       run_merge},
      {"create-section", false, {"FILE", "SECTION"}, 2, "make sure SECTION exists",
       "Makes sure SECTION exists in FILE, creating the file and an empty section when missing.\n"
       "An existing section is left exactly as it is.",
       run_create_section},
      {"delete-section", false, {"FILE", "SECTION"}, 2, "remove SECTION with all its entries",
       "Removes SECTION of FILE together with all its entries.", run_delete_section},
  };
  return all;
}

void print_help() {
  std::printf(
      "Usage: korvane COMMAND [OPTION...] FILE [SECTION [ENTRY [VALUE]]]\n"
      "Reads and changes the .ini file FILE through the Korvane library.\n\n"
      "Commands:\n");
  for (const Command& command : commands()) {
    const std::string synopsis = command.name + operands_text(command);
    std::printf("  %-30s %s\n", synopsis.c_str(), command.summary);
  }
  std::printf(
      "\nOptions:\n"
      "  -h, --help        show this help ('korvane COMMAND --help': the command's own)\n"
      "  --version         print the version\n"
      "  --default VALUE   (get) print VALUE when the entry is not found\n"
      "  --format=FORMAT   (dump) print as ini, json, sh or lines; --json is json\n"
      "  --existing        (set) change only an entry that is there\n\n"
      "Options go before FILE. From FILE on every argument is an operand, even one that\n"
      "starts with '-', as is every argument after '--'. FILE - is standard input for the\n"
      "reads (get, list, dump), as is merge's FRAGMENT. Section and entry names compare\n"
      "case-insensitively (ASCII letters), without the blanks around them.\n\n"
      "Names and values go to a terminal with control characters, bytes that are not UTF-8\n"
      "and invisible format characters (bidi controls, zero-width ones) escaped ($'\\e...',\n"
      "$'\\u202E...'), and as they are to a pipe or a file. Messages show names and paths\n"
      "so escaped wherever they go, each message one line.\n\n"
      "Exit status: 0 on success, 1 when the operation failed or get found no such entry,\n"
      "2 for a usage error.\n");
}

const Command* find_command(std::string_view name) {
  for (const Command& command : commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }
bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// Options come first; the first operand ends them, and so does "--".
int run_command(const Command& command, int argc, char** argv) {
  Invocation invocation;
  int i = 0;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (!is_option(arg)) break;
    if (is_help(arg)) {
      if (i + 1 < argc) return usage_error(&command, quoted("unexpected argument", argv[i + 1]));
      print_command_help(command);
      return kSuccess;
    }
    if (command.takes_format && arg == kJsonOption) {
      invocation.format = DumpFormat::kJson;
    } else if (command.takes_format && (arg == kFormatOption || arg.starts_with("--format="))) {
      if (arg == kFormatOption && i + 1 == argc) {
        return usage_error(&command, "option '--format' needs a FORMAT");
      }
      const std::string_view name =
          arg == kFormatOption ? std::string_view(argv[++i]) : arg.substr(kFormatOption.size() + 1);
      if (!korvane::command::parse_dump_format(name, invocation.format)) {
        return usage_error(&command, quoted("unknown format", name) + " (ini, json, sh or lines)");
      }
    } else if (command.takes_existing && arg == kExistingOption) {
      invocation.existing = true;
    } else if (command.takes_default && arg == kDefaultOption) {
      if (i + 1 == argc) return usage_error(&command, "option '--default' needs a VALUE");
      invocation.fallback = argv[++i];
    } else if (command.takes_default && arg.size() > kDefaultOption.size() &&
               arg.starts_with(kDefaultOption) && arg[kDefaultOption.size()] == '=') {
      invocation.fallback = argv[i] + kDefaultOption.size() + 1;
    } else {
      return usage_error(&command, quoted("unknown option", arg));
    }
  }
  for (; i < argc; ++i) invocation.operands.push_back(argv[i]);
  const size_t given = invocation.operands.size();
  if (given < command.required) {
    return usage_error(&command, std::string("missing ") + command.operands[given]);
  }
  if (given > command.operands.size()) {
    return usage_error(&command,
                       quoted("unexpected argument", invocation.operands[command.operands.size()]));
  }
  return command.run(command, invocation);
}

int run(int argc, char** argv) {
  if (argc < 2) return usage_error(nullptr, "missing command");
  const std::string_view first = argv[1];
  const bool alone = argc == 2;
  if (is_help(first) || first == "--version") {
    if (!alone) return usage_error(nullptr, quoted("unexpected argument", argv[2]));
    if (first == "--version") {
      std::printf("korvane %s\n", KORVANE_VERSION_TEXT);
    } else {
      print_help();
    }
    return kSuccess;
  }
  if (first == "help") {
    if (alone) {
      print_help();
      return kSuccess;
    }
    const Command* command = find_command(argv[2]);
    if (command == nullptr) return usage_error(nullptr, quoted("unknown command", argv[2]));
    if (argc > 3) return usage_error(nullptr, quoted("unexpected argument", argv[3]));
    print_command_help(*command);
    return kSuccess;
  }
  if (is_option(first)) return usage_error(nullptr, quoted("unknown option", first));
  const Command* command = find_command(first);
  if (command == nullptr) return usage_error(nullptr, quoted("unknown command", first));
  return run_command(*command, argc - 2, argv + 2);
}

}  // namespace

int main(int argc, char** argv) {
  int status = run(argc, argv);
  // A result that did not reach stdout (a full disk, a closed pipe) is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "korvane: cannot write the output: %s\n", std::strerror(errno));
    status = kFailure;
  }
  return status;
}
