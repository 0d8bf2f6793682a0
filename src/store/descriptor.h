// Descriptors and errno across clean-up: the small guards every file layer of the store uses.
#pragma once

#include <sys/file.h>

#include <cerrno>

#include "store/file_system.h"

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
  Fd(Fd&& other) noexcept : fs_(other.fs_), locked_(other.locked_), fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void assign(int fd) {
    reset();
    fd_ = fd;
  }
  // The descriptor holds a lock (flock) from now on, which is given back before it closes: a
  // child forked meanwhile shares its open file description, and would hold the lock for as long
  // as its copy stays open, were the lock left to go with the last descriptor.
  void hold_lock() { locked_ = true; }
  // Gives the descriptor up without closing it (nor giving back its lock).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    locked_ = false;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      if (locked_) fs_.flock(fd_, LOCK_UN);
      fs_.close(fd_);
    }
    fd_ = -1;
    locked_ = false;
  }

 private:
  FileSystem& fs_;
  bool locked_ = false;
  int fd_;
};

}  // namespace korvane::store
