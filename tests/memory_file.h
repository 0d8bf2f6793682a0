// A file held in memory for the tests of scanned texts: the FileSystem seam's pread alone.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "store/system/file_system.h"

namespace korvane::store {

// A file held in memory, read with pread alone; from the `fail_from`th read on, reads fail.
class MemoryFile : public FileSystem {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  ssize_t pread(int, void* data, size_t size, off_t offset) override {
    if (++reads_ >= fail_from_) {
      errno = EIO;
      return -1;
    }
    const auto at = static_cast<size_t>(offset);
    if (at >= bytes_.size()) return 0;
    const size_t n = std::min(size, bytes_.size() - at);
    std::memcpy(data, bytes_.data() + at, n);
    return static_cast<ssize_t>(n);
  }
  void fail_from(int read) {
    reads_ = 0;
    fail_from_ = read;
  }
  int reads() const { return reads_; }
  // What the file holds from now on, as another program's write would leave it.
  void rewrite(std::string bytes) { bytes_ = std::move(bytes); }

 private:
  std::string bytes_;
  int reads_ = 0;
  int fail_from_ = INT32_MAX;
};

}  // namespace korvane::store
