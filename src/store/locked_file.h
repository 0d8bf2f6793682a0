// The file a change works on, taken as its path names it and then held by descriptors only. The
// kernel follows the path under its own rules for links and rights; the file it finds is opened for
// writing (so the kernel checks the right to write that file), locked within a deadline, and found
// again as a name in one open folder whose entry is checked to be that same file by device and
// inode. Every later step of the change acts on that descriptor, that folder and that name.
#pragma once

#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "store/descriptor.h"
#include "store/file_system.h"

namespace korvane::store {

using Deadline = std::chrono::steady_clock::time_point;

// `path` as the folder it is in and its last name ("." for a bare name).
struct PathParts {
  std::string folder;
  std::string name;
};
PathParts split_path(const std::string& path);

// Opens `fd` again, the same file, with `flags` (for reading or for writing): through the kernel's
// own link to the open file, so that the rights are checked on that file and no name is looked up;
// where there is no /proc, `name` in `dir` is opened and must be the same file. -1 and errno.
int reopen(FileSystem& fs, int fd, int dir, const std::string& name, int flags);

// Pauses between tries at something another program holds up: 100 µs, twice as long each time up
// to 2 ms, never past the deadline. pause() is false, and waits not at all, once the deadline has
// come.
class Backoff {
 public:
  explicit Backoff(Deadline deadline) : deadline_(deadline) {}
  bool pause();

 private:
  Deadline deadline_;
  std::chrono::microseconds next_{100};
};

// Takes the lock `operation` (LOCK_EX or LOCK_SH) on `fd`, waiting for another holder until
// `deadline`: false with EAGAIN when it came first, or with the lock's own errno.
bool lock_until(FileSystem& fs, int fd, Deadline deadline, int operation = LOCK_EX);

// The target of the link `name` in `dir`, whole, whatever its length.
bool read_link(FileSystem& fs, int dir, const std::string& name, std::string& target);

// Where the open file of status `file` is: starting from `name` in `dir` and following links there
// (any length, a bounded number of them), the folder and the name whose own entry is that file.
class FileLocation {
 public:
  enum class Result { kFound, kMoved, kFailed };

  explicit FileLocation(FileSystem& fs) : hop_(fs, -1) {}

  // kMoved when the path no longer leads to that file (it was replaced or moved since it was
  // opened); kFailed with errno.
  Result find(FileSystem& fs, int dir, const std::string& name, const struct stat& file);

  int folder() const { return folder_; }
  const std::string& name() const { return name_; }

 private:
  Fd hop_;  // the folder a link led to, when it is not the one the search started from
  int folder_ = -1;
  std::string name_;
};

// Whether `a` and `b` are the same file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace korvane::store
