// What a file is, read from its status alone: the stamp that tells one version of its contents
// from another, and whether it is a file the store works on at all. (The largest a file may be is
// kMaxTextBytes, encoding.h: a bound on its text.)
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace korvane::store {

// What identifies one version of a file's contents without reading it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp& other) const;
};

// Whether `st` is a regular file; if not, errno says what it is instead.
bool is_regular(const struct stat& st);

// A file time in nanoseconds.
int64_t to_ns(const timespec& t);

}  // namespace korvane::store
