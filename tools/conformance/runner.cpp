// Runs an operation script through the library's seven exports and prints every result, so that
// the same script run on two builds can be compared line by line. Built from this one source for
// Linux (libkorvane.so.6) and for Windows (korvane.dll, run under Wine).
//
//   korvane_conformance [--utf8] SCRIPT          run SCRIPT in the current folder
//   korvane_conformance [--utf8] --dump FILE...  print what a reader sees in each FILE
//
// With --utf8, text goes in and comes out as UTF-8 on both builds: on Windows every name and value
// is converted to the ANSI code page before the call and every returned text back to UTF-8 after
// it, so that files whose text is Unicode (UTF-16, or UTF-8 with a mark) compare across builds.
//
// A script holds one operation a line; '#' starts a comment line. Arguments are separated by
// blanks; "~" is a null pointer, "''" the empty string, and anything else is text in which %XX
// stands for the byte 0xXX. A FILE is relative to the current folder (made absolute before the
// call, since the Windows store looks for relative names elsewhere).
//
//   set FILE SECTION ENTRY VALUE    nCreateEntry
//   del FILE SECTION ENTRY          nDeleteEntry
//   newsec FILE SECTION             nCreateSection
//   delsec FILE SECTION             nDeleteSection
//   get SIZE FILE SECTION ENTRY     nGetEntryValue; SIZE "~" passes a null buffer of size 16
//   list SIZE FILE SECTION          nGetAllEntries
//   dump FILE                       what --dump prints, from within this process
//
// Output is one line per operation: the script's line number, the operation, "r=" and its result.
// A change that failed adds "err=" and the platform's error value (errno, GetLastError()); a read
// adds "buf=" and the bytes up to the terminating NUL ("unterminated=" and all of them when there
// is none), and "guard=broken" when a byte outside the buffer changed. Every byte outside
// 0x21..0x7E, and '%', is printed as %XX. Lines end in LF on both builds.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "korvane.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define getcwd _getcwd
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 32;

std::string out;
bool utf8 = false;

#ifdef _WIN32
std::string convert(std::string_view text, UINT from, UINT to) {
  if (text.empty()) return {};
  const int n = static_cast<int>(text.size());
  std::wstring wide(static_cast<size_t>(MultiByteToWideChar(from, 0, text.data(), n, nullptr, 0)), L'\0');
  MultiByteToWideChar(from, 0, text.data(), n, wide.data(), static_cast<int>(wide.size()));
  const int w = static_cast<int>(wide.size());
  std::string bytes(static_cast<size_t>(WideCharToMultiByte(to, 0, wide.data(), w, nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(to, 0, wide.data(), w, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
  return bytes;
}
// Text on its way to the library, and on its way back.
std::string to_library(std::string text) { return utf8 ? convert(text, CP_UTF8, CP_ACP) : text; }
std::string from_library(std::string text) { return utf8 ? convert(text, CP_ACP, CP_UTF8) : text; }
#else
std::string to_library(std::string text) { return text; }
std::string from_library(std::string text) { return text; }
#endif

// Written out after every operation, so that what a crashing store leaves shows how far it got.
void flush_out() {
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  out.clear();
}

std::string encode(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (c > 0x20 && c < 0x7F && c != '%') {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += digits[c >> 4];
      text += digits[c & 15];
    }
  }
  return text;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One argument: null, or its bytes.
std::optional<std::string> decode(const std::string& token) {
  if (token == "~") return std::nullopt;
  if (token == "''") return std::string();
  std::string bytes;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '%' && i + 2 < token.size() && hex(token[i + 1]) >= 0 &&
        hex(token[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(token[i + 1]) * 16 + hex(token[i + 2]));
      i += 2;
    } else {
      bytes += token[i];
    }
  }
  return to_library(bytes);
}

const char* arg(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

std::string current_folder() {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    std::perror("getcwd");
    std::exit(2);
  }
  return buffer;
}

// A script's file name as an absolute path in the current folder, with the platform's separator.
std::optional<std::string> file_path(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string path = current_folder() + kSeparator + *name;
  for (char& c : path) {
    if (c == '/' || c == '\\') c = kSeparator;
  }
  return path;
}

// A caller's buffer of `size` bytes between guard bytes that no call may touch.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(int32_t size)
      : size_(size > 0 ? static_cast<size_t>(size) : 0), bytes_(size_ + 2 * kGuardBytes, kGuard) {}
  char* data() { return reinterpret_cast<char*>(bytes_.data() + kGuardBytes); }

  bool guards_intact() const {
    for (size_t i = 0; i < bytes_.size(); ++i) {
      const bool inside = i >= kGuardBytes && i < kGuardBytes + size_;
      if (!inside && bytes_[i] != kGuard) return false;
    }
    return true;
  }

  // " buf=..." for the bytes up to the first NUL inside the buffer.
  std::string describe() const {
    const unsigned char* begin = bytes_.data() + kGuardBytes;
    const void* nul = std::memchr(begin, 0, size_);
    std::string text;
    if (size_ == 0) {
      text = " buf=-";
    } else if (nul == nullptr) {
      text = " unterminated=" +
             encode(std::string_view(reinterpret_cast<const char*>(begin), size_));
    } else {
      const char* chars = reinterpret_cast<const char*>(begin);
      text = " buf=" + encode(from_library(std::string(chars, static_cast<const char*>(nul) - chars)));
    }
    if (!guards_intact()) text += " guard=broken";
    return text;
  }

 private:
  size_t size_;
  std::vector<unsigned char> bytes_;
};

// Reads with a buffer that doubles until the library reports the text complete.
std::string read_all(const char* file, const char* section, const char* entry, bool list) {
  for (int32_t size = 256;; size *= 2) {
    std::vector<char> buffer(static_cast<size_t>(size));
    const int32_t complete = list ? nGetAllEntries(size, buffer.data(), file, section)
                                  : nGetEntryValue(size, buffer.data(), file, section, entry);
    if (complete == 1 || size >= (1 << 26)) return buffer.data();
  }
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> names;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    names.push_back(text.substr(begin, end - begin));
  }
  return names;
}

// Every section (the part above the first header, then each listed name), its entries and their
// values, as a reader of `file` sees them.
void dump(const std::string& name) {
  const std::optional<std::string> path = file_path(name);
  const char* file = path->c_str();
  out.append("file ").append(encode(name)).append("\n");
  std::vector<std::string> sections{""};
  for (const std::string& section : split_list(read_all(file, nullptr, nullptr, true))) {
    sections.push_back(section);
  }
  out.append("sections ").append(std::to_string(sections.size() - 1)).append("\n");
  for (const std::string& section : sections) {
    out.append("[").append(encode(from_library(section))).append("]\n");
    for (const std::string& entry : split_list(read_all(file, section.c_str(), nullptr, true))) {
      out.append("  ").append(encode(from_library(entry))).append(" = ");
      out.append(encode(from_library(read_all(file, section.c_str(), entry.c_str(), false))));
      out.append("\n");
    }
  }
}

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

int32_t size_of(const std::string& token) {
  return token == "~" ? 16 : static_cast<int32_t>(std::strtol(token.c_str(), nullptr, 10));
}

#ifdef _WIN32
int last_error() { return static_cast<int>(GetLastError()); }
#else
int last_error() { return errno; }
#endif

// " r=" and a change's result, with the platform's error value when it failed.
std::string changed(int32_t result) {
  std::string text = " r=" + std::to_string(result);
  if (result == 0) text += " err=" + std::to_string(last_error());
  return text;
}

bool run_line(const std::vector<std::string>& w) {
  const std::string& op = w[0];
  std::vector<std::optional<std::string>> a;
  for (size_t i = 1; i < w.size(); ++i) a.push_back(decode(w[i]));
  auto need = [&](size_t n) { return w.size() == n + 1; };

  if (op == "set" && need(4)) {
    const auto file = file_path(a[0]);
    out += changed(nCreateEntry(arg(file), arg(a[1]), arg(a[2]), arg(a[3])));
  } else if (op == "del" && need(3)) {
    const auto file = file_path(a[0]);
    out += changed(nDeleteEntry(arg(file), arg(a[1]), arg(a[2])));
  } else if (op == "newsec" && need(2)) {
    const auto file = file_path(a[0]);
    out += changed(nCreateSection(arg(file), arg(a[1])));
  } else if (op == "delsec" && need(2)) {
    const auto file = file_path(a[0]);
    out += changed(nDeleteSection(arg(file), arg(a[1])));
  } else if ((op == "get" && need(4)) || (op == "list" && need(3))) {
    const int32_t size = size_of(w[1]);
    const bool null_buffer = w[1] == "~";
    const auto file = file_path(a[1]);
    GuardedBuffer buffer(null_buffer ? 0 : size);
    char* data = null_buffer ? nullptr : buffer.data();
    const int32_t result = op == "get" ? nGetEntryValue(size, data, arg(file), arg(a[2]), arg(a[3]))
                                       : nGetAllEntries(size, data, arg(file), arg(a[2]));
    out += " r=" + std::to_string(result) + buffer.describe();
  } else if (op == "dump" && need(1) && a[0]) {
    out += "\n";
    dump(*a[0]);
    return true;
  } else {
    return false;
  }
  out += "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (argc >= 2 && std::strcmp(argv[1], "--utf8") == 0) {
    utf8 = true;
    --argc;
    ++argv;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--dump") == 0) {
    for (int i = 2; i < argc; ++i) dump(argv[i]);
    flush_out();
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvane_conformance [--utf8] SCRIPT | [--utf8] --dump FILE...\n");
    return 2;
  }
  std::ifstream script(argv[1], std::ios::binary);
  if (!script) {
    std::perror(argv[1]);
    return 2;
  }
  int number = 0;
  for (std::string line; std::getline(script, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> words = tokens(line);
    if (words.empty() || words[0][0] == '#') continue;
    out += std::to_string(number) + " " + words[0];
    if (!run_line(words)) {
      flush_out();
      std::fprintf(stderr, "%s:%d: cannot run: %s\n", argv[1], number, line.c_str());
      return 2;
    }
    flush_out();
  }
  flush_out();
  return 0;
}
