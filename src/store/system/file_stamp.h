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

  static FileStamp of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& other) const;
};

// A file time in nanoseconds.
inline int64_t to_ns(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Defined here, as every cached read asks them.
inline bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         to_ns(modified) == to_ns(other.modified) && to_ns(changed) == to_ns(other.changed);
}

// False, with errno set to what `st` is instead of a regular file.
bool not_regular(const struct stat& st);

// Whether `st` is a regular file; if not, errno says what it is instead.
inline bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode) || not_regular(st); }

}  // namespace korvane::store
