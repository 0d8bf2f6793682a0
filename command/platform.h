// What the korvane command does differently on Linux and on Windows: the reason for a failure, the
// path the library gets, and the file a read command reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::command {

// Standard input is held in memory before it is copied, so it is bounded: 64 MiB is far more than
// any settings file, and a larger text belongs in a file that the library reads by its path.
constexpr size_t kMaxStandardInput = size_t{64} << 20;

// Forgets the reason for an earlier failure, before a library call whose reason is wanted.
void clear_reason();

// The reason for the last failure of a library or system call, as text: on Linux the library's own
// account of it (the step that failed and the name it acted on, or the rule a refused text broke),
// else errno's; on Windows GetLastError()'s.
std::string reason();

// Whether the library call just made was a read that failed (the file removed since it was
// opened, or one too large to read, say), with `why` set to the library's account of it.
bool read_failed(std::string& why);

// Whether standard output is a terminal.
bool output_is_terminal();

// `file` as the library gets it. The Windows profile store looks for a relative path in the Windows
// folder; a command line means the current folder, so on Windows the path is made absolute.
std::string library_path(const char* file);

// The file that a read command (get, list) hands to the library.
class ReadSource {
 public:
  ReadSource() = default;
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;
  // Removes the copy of standard input, if one was made.
  ~ReadSource();

  // Prepares `file` ("-" for standard input). The library reads a file it cannot read as an empty
  // one, so the file is opened here first: one that is missing, cannot be opened for reading, is a
  // folder, or is anything other than a regular file fails with `why` set. Standard input is read
  // whole (at most kMaxStandardInput bytes) and copied: on Linux to a sealed file in memory that no
  // folder names, which the library reads through the kernel's /proc, checked to lead to that very
  // copy (it fails where /proc is not the kernel's); on Windows to a new temporary file.
  bool open(const char* file, std::string& why);

  // The path to hand to the library once open() succeeded: library_path(file), or the copy's.
  const char* path() const { return path_.c_str(); }
  // The file's size in bytes as open() found it (0 where it was not told): what a read of the
  // whole text may start with.
  uint64_t size() const { return size_; }

 private:
  std::string path_;
  uint64_t size_ = 0;
  bool temporary_ = false;  // Windows: path_ names a temporary file of ours
  int copy_ = -1;           // Linux: the descriptor of the copy in memory
};

}  // namespace korvane::command
