// Descriptors and errno across clean-up: the small guards every file layer of the store uses.
#pragma once

#include <cerrno>

#include "store/system/file_system.h"

namespace korvane::store {

// Keeps errno across clean-up calls that may change it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// An open descriptor, closed once, without disturbing errno.
class Fd {
 public:
  Fd(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  Fd(Fd&& other) noexcept : fs_(other.fs_), fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void assign(int fd) {
    reset();
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      fs_.close(fd_);
    }
    fd_ = -1;
  }

 private:
  FileSystem& fs_;
  int fd_;
};

}  // namespace korvane::store
