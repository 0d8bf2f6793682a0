// What a file is, read from its status alone: the stamp that tells one version of its contents
// from another, whether it is a file the store works on at all, and the largest it may be.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace korvane::store {

// Files of 4 GiB or more cannot be indexed with 32-bit offsets.
inline constexpr uint64_t kMaxFileSize = UINT32_MAX - 1;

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

// Nanoseconds of the clock that file times come from.
int64_t to_ns(const timespec& t);
int64_t now_ns();

}  // namespace korvane::store
