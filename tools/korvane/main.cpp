// korvane: reads and changes .ini files from the command line through the library's seven exports.
//
// Results go to stdout, messages to stderr. Exit status: 0 success, 1 the operation failed, 2 a
// usage error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "korvane.h"
#include "korvane_version.h"

namespace {

// Turns one command line into a read or a change of an .ini file. main calls run, which answers
// the program-wide options and help itself or looks the command up in a table; run_command then
// sorts options from operands, checks the operand count and calls the handler stored in the table
// entry. Handlers index their operands unchecked and so rely on that count check. The two reads
// share read_to_stdout and the four changes share change, so buffer growth and error reporting
// each exist once. Every path returns an exit status, which main may still turn into a failure
// once stdout is flushed.
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Reads start with this buffer and double it while the library reports the text may be cut. The
// cap keeps a runaway file from exhausting memory; 1024 doubled 20 times reaches it exactly.
constexpr int32_t kInitialBuffer = 1024;
// This is also the largest power of two an int32_t can hold, so one more doubling would overflow.
// The reading loop compares with == before it doubles, which works only while the cap is the
// initial size times a power of two.
constexpr int32_t kMaxBuffer = int32_t{1} << 30;

// One row of the command table. The length of operands is the exact number the command accepts,
// and its words serve both the usage line and the "missing ..." message, so run may read that many
// operands and no more.
struct Command {
  const char* name;
  std::vector<const char*> operands;
  const char* summary;
  const char* details;
  int (*run)(const Command& command, char** operands);
};

void print_usage(FILE* out, const Command& command) {
  std::fprintf(out, "Usage: korvane %s", command.name);
  for (const char* operand : command.operands) std::fprintf(out, " %s", operand);
  std::fputc('\n', out);
}

void print_command_help(const Command& command) {
  print_usage(stdout, command);
  std::printf("\n%s\n", command.details);
}

// A null command means the error came before any command was recognised, so the message points to
// the general help instead of one command's usage.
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

// Takes the file name as the user typed it, not the absolute path built for the library.
int failure(const Command& command, const char* file, const std::string& reason) {
  std::fprintf(stderr, "korvane %s: %s: %s\n", command.name, file, reason.c_str());
  return kFailure;
}

// The library reports why a call failed in errno on Linux and in GetLastError() on Windows.
void clear_reason() {
  // A successful call need not reset the error value, so a stale one could otherwise be reported
  // as the cause of a later failure. Zero afterwards means that nothing was recorded.
  errno = 0;
#ifdef _WIN32
  SetLastError(0);
#endif
}

std::string reason() {
#ifdef _WIN32
  const DWORD code = GetLastError();
  if (code == 0) return "failed, the library gave no reason";
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the cast; LocalFree releases it. When no message is found, length is 0, text
  // stays null, which LocalFree accepts, and the bare error number is used.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && std::strchr("\r\n. ", message.back()) != nullptr) message.pop_back();
  return message;
#else
  if (errno == 0) return "failed, the library gave no reason";
  return std::strerror(errno);
#endif
}

// The path handed to the library. The Windows profile store looks for a relative path in the
// Windows folder; a command line means the current folder, so the path is made absolute first.
std::string library_path(const char* file) {
#ifdef _WIN32
  // With a zero size the call returns the space needed including the terminating NUL, while a
  // successful second call returns the length without it. For C:\a.ini that is 9 and then 8, so
  // the string is cut back to 8 characters.
  const DWORD needed = GetFullPathNameA(file, 0, nullptr, nullptr);
  if (needed == 0) return file;
  std::string full(needed, '\0');
  const DWORD length = GetFullPathNameA(file, needed, full.data(), nullptr);
  // A length that is not below the space offered means the path no longer fits, for instance
  // because the current folder changed between the calls. The name is then passed on as given.
  if (length == 0 || length >= needed) return file;
  full.resize(length);
  return full;
#else
  return file;
#endif
}

// Reads through `read` (which fills a buffer of the given size and returns the library's result)
// with a growing buffer until the library reports the text complete, then writes it to stdout.
template <typename Read>
int read_to_stdout(const Command& command, const char* file, Read read, bool add_line_feed) {
  std::vector<char> buffer;
  // A text of 3000 bytes is cut at 1024 and 2048 and complete at 4096. Each round reads from the
  // start again, so nothing is printed until a read is complete.
  for (int32_t size = kInitialBuffer;; size *= 2) {
    try {
      buffer.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      return failure(command, file, "out of memory");
    }
    if (read(size, buffer.data()) != 0) break;
    if (size == kMaxBuffer) return failure(command, file, "the text is larger than 1 GiB");
  }
  // fputs stops at the first NUL, so the unused rest of the buffer is not written.
  std::fputs(buffer.data(), stdout);
  if (add_line_feed) std::fputc('\n', stdout);
  return kSuccess;
}

// A change: FILE made the library's path, the reason for a failure taken right after the call.
using Change = int32_t (*)(const char* path, char** operands);

int change(const Command& command, char** operands, Change call) {
  const std::string path = library_path(operands[0]);
  clear_reason();
  // reason() is evaluated before failure() runs, so printing the message cannot overwrite the
  // error value first.
  return call(path.c_str(), operands) != 0 ? kSuccess : failure(command, operands[0], reason());
}

// A value comes without a line end, so one is added; run_list passes false because its names
// already end in line feeds.
int run_get(const Command& command, char** operands) {
  const std::string path = library_path(operands[0]);
  return read_to_stdout(
      command, operands[0],
      [&](int32_t size, char* buffer) {
        return nGetEntryValue(size, buffer, path.c_str(), operands[1], operands[2]);
      },
      true);
}

int run_list(const Command& command, char** operands) {
  const std::string path = library_path(operands[0]);
  return read_to_stdout(
      command, operands[0],
      [&](int32_t size, char* buffer) {
        return nGetAllEntries(size, buffer, path.c_str(), operands[1]);
      },
      false);
}

// The lambda captures nothing, which lets it convert to the plain function pointer Change; that is
// why the operands reach it as a parameter.
int run_set(const Command& command, char** operands) {
  return change(command, operands, [](const char* path, char** o) {
    return nCreateEntry(path, o[1], o[2], o[3]);
  });
}

int run_delete(const Command& command, char** operands) {
  return change(command, operands,
                [](const char* path, char** o) { return nDeleteEntry(path, o[1], o[2]); });
}

int run_create_section(const Command& command, char** operands) {
  return change(command, operands,
                [](const char* path, char** o) { return nCreateSection(path, o[1]); });
}

int run_delete_section(const Command& command, char** operands) {
  return change(command, operands,
                [](const char* path, char** o) { return nDeleteSection(path, o[1]); });
}

// Built on the first call and kept until exit, so the pointers find_command returns stay valid.
const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"get", {"FILE", "SECTION", "ENTRY"}, "print the value of ENTRY in SECTION",
       "Prints the value of ENTRY in SECTION of FILE, followed by a line feed. A value in\n"
       "matching quotes is printed without them. A missing file, section or entry prints an empty\n"
       "line and exits with 0, as an empty value does: the library does not tell them apart.",
       run_get},
      {"set", {"FILE", "SECTION", "ENTRY", "VALUE"}, "set ENTRY in SECTION to VALUE",
       "Sets ENTRY in SECTION of FILE to VALUE, replacing its old value; the file, the section\n"
       "and the entry are created when missing. SECTION, ENTRY and VALUE cannot hold a line\n"
       "break, nor ENTRY an '='.",
       run_set},
      {"delete", {"FILE", "SECTION", "ENTRY"}, "remove ENTRY from SECTION",
       "Removes ENTRY from SECTION of FILE. The section stays, even when it is left empty.",
       run_delete},
      {"list", {"FILE", "SECTION"}, "print the names of the entries in SECTION",
       "Prints the names of the entries in SECTION of FILE, one per line, in the file's order.\n"
       "A missing or empty section prints nothing.",
       run_list},
      {"create-section", {"FILE", "SECTION"}, "make sure SECTION exists",
       "Makes sure SECTION exists in FILE, creating the file and an empty section when missing.\n"
       "An existing section is left exactly as it is.",
       run_create_section},
      {"delete-section", {"FILE", "SECTION"}, "remove SECTION with all its entries",
       "Removes SECTION of FILE together with all its entries.", run_delete_section},
  };
  return all;
}

void print_help() {
  std::printf(
      "Usage: korvane COMMAND FILE SECTION [ENTRY [VALUE]]\n"
      "Reads and changes the .ini file FILE through the Korvane library.\n\n"
      "Commands:\n");
  for (const Command& command : commands()) {
    std::string synopsis = command.name;
    for (const char* operand : command.operands) synopsis = synopsis + " " + operand;
    // The longest synopsis, that of set, has 28 characters, so a width of 32 keeps the summaries
    // aligned. A longer one would push its summary out of the column.
    std::printf("  %-32s %s\n", synopsis.c_str(), command.summary);
  }
  std::printf(
      "\nOptions:\n"
      "  -h, --help   show this help; 'korvane COMMAND --help' shows a command's own\n"
      "  --version    print the version\n\n"
      "Section and entry names compare case-insensitively. Put -- before an operand that\n"
      "starts with '-'.\n\n"
      "Exit status: 0 on success, 1 when the operation failed, 2 for a usage error.\n");
}

const Command* find_command(std::string_view name) {
  for (const Command& command : commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

std::string quoted(const char* what, std::string_view arg) {
  return std::string(what) + " '" + std::string(arg) + "'";
}

// A lone "-" counts as an operand, but "-5" counts as an option, so a negative value has to follow
// "--".
bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// Expects argc and argv to start after the command's name. Options and operands may be mixed, and
// the first help request or unknown option from the left decides, before operands are counted.
int run_command(const Command& command, int argc, char** argv) {
  std::vector<char*> operands;
  bool options_ended = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_ended && arg == "--") {
      // Only the first "--" is dropped; a second one is an ordinary operand.
      options_ended = true;
    } else if (!options_ended && (arg == "-h" || arg == "--help")) {
      print_command_help(command);
      return kSuccess;
    } else if (!options_ended && is_option(arg)) {
      return usage_error(&command, quoted("unknown option", arg));
    } else {
      operands.push_back(argv[i]);
    }
  }
  if (operands.size() < command.operands.size()) {
    // The number of operands given is also the index of the first one lacking: "set a.ini s" gives
    // two, so operands[2], ENTRY, is named.
    return usage_error(&command, std::string("missing ") + command.operands[operands.size()]);
  }
  if (operands.size() > command.operands.size()) {
    return usage_error(&command, quoted("unexpected argument", operands[command.operands.size()]));
  }
  return command.run(command, operands.data());
}

int run(int argc, char** argv) {
  if (argc < 2) return usage_error(nullptr, "missing command");
  const std::string_view first = argv[1];
  if (first == "-h" || first == "--help") {
    print_help();
    return kSuccess;
  }
  if (first == "--version") {
    std::printf("korvane %s\n", KORVANE_VERSION_TEXT);
    return kSuccess;
  }
  // Handled before the table lookup, so a command named "help" in the table could not be reached.
  if (first == "help") {
    if (argc == 2) {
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

// Output is buffered, so a write error may surface only at the flush; ferror also catches one from
// an earlier write. Either replaces whatever status run returned.
int main(int argc, char** argv) {
  int status = run(argc, argv);
  // A result that did not reach stdout (a full disk, a closed pipe) is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "korvane: cannot write the output: %s\n", std::strerror(errno));
    status = kFailure;
  }
  return status;
}
