// The lock through which the writers of a file exclude each other: an extended attribute on the
// file itself, created exclusively. Setting a user.* attribute of a regular file needs the right to
// write it, so a user who may only read the file cannot take it, hold it, or keep a writer from it
// (any lock such a user could take, flock or fcntl, on the file or its folder, is no part of it).
//
// The lease names its holder: the boot, the process (its id, its start, its id namespace) and a
// token of the holding call. One left by a process that is gone, a boot ago, on another file (a
// copy), or by this process's own call that is over, is stale; one of a process this caller cannot
// see (another id namespace) is stale once a minute old. A stale lease is taken over under the
// file's exclusive flock, so that of two writers taking over the same lease one wins; a reader who
// holds a flock on the file can delay that, and only that, until it lets go. Where the file system
// keeps no user attributes, the lease is the file's exclusive flock, as before.
#pragma once

#include <cstdint>

#include "store/file_system.h"
#include "store/waits.h"

namespace korvane::store {

class WriterLease {
 public:
  explicit WriterLease(FileSystem& fs) : fs_(fs) {}
  WriterLease(WriterLease&& other) noexcept;
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;
  WriterLease& operator=(WriterLease&&) = delete;
  ~WriterLease() { give_back(); }

  // Takes the lease of the file open for writing as `fd`, waiting for a live holder until
  // `deadline`: false with EAGAIN when it came first, or with errno.
  bool take(int fd, Deadline deadline);
  // Gives it back (before `fd` closes); nothing where none is held.
  void give_back();
  bool held() const { return fd_ >= 0; }

  // Says on the lease held that the change writes the file itself; true where it could.
  bool announce_in_place();
  // For a reader: what the lease of the open file `fd` says of a change made in the file itself.
  enum class InPlace {
    kNone,      // none, or a change that replaces the file
    kUnderWay,  // held for one by a writer that is still there
    kLeft,      // left by one whose writer is gone: the file may be half written
  };
  static InPlace in_place(FileSystem& fs, int fd);

 private:
  FileSystem& fs_;
  int fd_ = -1;
  uint64_t token_ = 0;
  bool flocked_ = false;  // the file system keeps no user attributes: the flock stands in
};

}  // namespace korvane::store
