// The file a change works on, taken as its path names it and then held by descriptors only. The
// kernel follows the path under its own rules for links and rights; the file it finds is opened for
// writing (so the kernel checks the right to write that file), locked within a deadline, and found
// again as a name in one open folder whose entry is checked to be that same file by device and
// inode. Every later step of the change acts on that descriptor, that folder and that name.
#pragma once

#include <optional>
#include <string>

#include "store/system/descriptor.h"
#include "store/system/file_identity.h"
#include "store/system/file_stamp.h"
#include "store/system/file_system.h"
#include "store/system/paths.h"
#include "store/system/waits.h"
#include "store/system/writer_lease.h"
#include "store/change/file_location.h"
#include "store/change/outcome.h"
#include "store/change/writer_turns.h"

namespace korvane::store {

// A file held for one change: this process's turn at it, its lease (writer_lease.h: the writers'
// exclusive lock, which no reader can take or hold up), and where it is. It exists only in that
// state, so a function that takes one acts under the lock.
class LockedFile {
 public:
  // What opening a file for a change came to: the file, locked (`how` done); no file under the
  // name (`missing`, `how` failed with ENOENT); or how it went otherwise: kStartOver where the file
  // was replaced or moved while this change waited, kFailed with the step.
  struct Opening;

  // The whole sequence: the file `name` in `dir` leads to, by the kernel's rules for links, opened
  // for no access and checked to be a regular file; this process's turn at it; opened again for
  // reading and writing (the kernel asks whether the caller may write it) and locked, both within
  // `deadline`; found again as a name in its folder; what it is, read, and refused (EPERM) where
  // it is a program with privileges of its own (file_identity.h); and an interrupted change in
  // place of the caller's own undone.
  static Opening open(FileSystem& fs, int dir, const std::string& name, Deadline deadline,
                      WriterTurns& turns);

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
  // Its mount, as FileSystem::status_and_mount tells it (0 where the kernel does not).
  uint64_t mount() const { return mount_; }
  // Says on the lease that the change now writes the file itself, so that readers wait for it;
  // false with errno where the lease cannot say so (the file system keeps no user attributes).
  bool announce_in_place() const { return lease_.announce_in_place(); }
  // For a debug build's checks of what a caller requires.
  bool held() const { return fd_.ok() && lease_.held() && turn_.held(); }

 private:
  explicit LockedFile(FileSystem& fs) : fd_(fs, -1), lease_(fs), place_(fs) {}

  WriterTurns::Turn turn_;     // given back after the lease: the next thread finds it free
  Fd fd_;
  mutable WriterLease lease_;  // given back before `fd_` closes
  FileLocation place_;
  FileIdentity identity_;
  FileStamp stamp_;
  uint64_t mount_ = 0;
};

struct LockedFile::Opening {
  Outcome how;
  std::optional<LockedFile> file;  // where `how` is done
  bool missing = false;
};

}  // namespace korvane::store
