// The file a change works on, taken as its path names it and then held by descriptors only. The
// kernel follows the path under its own rules for links and rights; the file it finds is opened for
// writing (so the kernel checks the right to write that file), locked within a deadline, and found
// again as a name in one open folder whose entry is checked to be that same file by device and
// inode. Every later step of the change acts on that descriptor, that folder and that name.
#pragma once

#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "store/descriptor.h"
#include "store/file_identity.h"
#include "store/file_stamp.h"
#include "store/file_system.h"
#include "store/writer_turns.h"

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

// A file held for one change: this process's turn at it, its exclusive lock, and where it is. It
// exists only in that state, so a function that takes one acts under the lock.
class LockedFile {
 public:
  enum class Opened {
    kLocked,   // `file` holds it
    kMissing,  // the name leads to no file
    kMoved,    // replaced or moved while this change waited: the change starts over
    kFailed,   // errno set (the failure text tells the step)
  };

  // The whole sequence: the file `name` in `dir` leads to, by the kernel's rules for links, opened
  // for no access and checked to be a regular file; this process's turn at it; opened again for
  // reading and writing (the kernel asks whether the caller may write it) and locked, both within
  // `deadline`; found again as a name in its folder; an interrupted change in place finished or
  // undone; and what it is, read.
  static Opened open(FileSystem& fs, int dir, const std::string& name, Deadline deadline,
                     WriterTurns& turns, std::optional<LockedFile>& file);

  LockedFile(LockedFile&&) = default;
  LockedFile& operator=(LockedFile&&) = delete;

  // Open for reading and writing, locked exclusively.
  int fd() const { return fd_.get(); }
  // The folder whose own entry is the file, and the name there.
  int folder() const { return place_.folder(); }
  const std::string& name() const { return place_.name(); }
  // What it is, and the stamp of its contents, once the lock was held.
  const FileIdentity& identity() const { return identity_; }
  const FileStamp& stamp() const { return stamp_; }
  // For a debug build's checks of what a caller requires.
  bool held() const { return fd_.ok() && turn_.held(); }

 private:
  explicit LockedFile(FileSystem& fs) : fd_(fs, -1), place_(fs) {}

  Fd fd_;
  WriterTurns::Turn turn_;
  FileLocation place_;
  FileIdentity identity_;
  FileStamp stamp_;
};

// Whether `a` and `b` are the same file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace korvane::store
