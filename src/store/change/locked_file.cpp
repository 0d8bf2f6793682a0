#include "store/change/locked_file.h"

#include <fcntl.h>

#include <cerrno>

#include "failure.h"
#include "store/change/in_place_recovery.h"
#include "store/system/paths.h"
#include "store/system/waits.h"

namespace korvane::store {

LockedFile::Opening LockedFile::open(FileSystem& fs, int dir, const std::string& name,
                                     Deadline deadline, WriterTurns& turns) {
  const auto failed = [](const char* step) { return Opening{Outcome::failed(step), {}}; };
  const auto moved = [] { return Opening{Outcome::start_over(), {}}; };
  // Opened for no access at all first, so that nothing happens to a device or FIFO before it is
  // known to be a regular file.
  Fd found(fs, fs.openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
  if (!found.ok()) {
    if (errno != ENOENT) return failed("looking up {file}");
    Opening missing{Outcome::failed(), {}};
    missing.missing = true;
    return missing;
  }
  // A driver that names files by path (bindfs, exfat-fuse) answers ENOENT for the descriptor of a
  // file found a moment ago that another change has since replaced: the change starts over from
  // the file the name leads to now.
  struct stat st;
  uint64_t mount = 0;
  if (!fs.status_and_mount(found.get(), st, mount)) {
    return errno == ENOENT ? moved() : failed("opening {file}");
  }
  if (!is_regular(st)) return failed("opening {file}");

  LockedFile held(fs);
  // Threads of this process take turns at each file before they contend for its lock, so that a
  // change that has to wait is not overtaken again and again by threads arriving later.
  held.turn_ = turns.take(st.st_dev, st.st_ino, deadline);
  if (!held.turn_.held()) return failed("waiting for this process's other change of {file}");

  // Opening the file for writing asks the kernel whether the caller may write it (mode, access
  // lists, a read-only mount, an immutable file, a running program): a refusal fails the change
  // before anything is touched. The lock is taken on that descriptor.
  held.fd_.assign(reopen(fs, found.get(), dir, name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!held.fd_.ok()) {
    // So does one whose file is gone (ENOENT: removed, or its path lost to such a driver, whose
    // inode numbers may already name another file) or whose name leads elsewhere now.
    if (errno == ENOENT) return moved();
    ErrnoKeeper keep;
    if (held.place_.find(fs, dir, name, st).kind == Outcome::Kind::kStartOver) return moved();
    return failed("opening {file} for writing");
  }
  // The lease names the inode found (the one reopened) and is bounded by its size then.
  if (!held.lease_.take(held.fd(), st, deadline)) return failed("waiting for the lock on {file}");
  struct stat locked;
  if (fs.fstat(held.fd(), &locked) != 0) return failed("finding {file} again in its folder");
  if (const Outcome found = held.place_.find(fs, dir, name, locked); !found.is_done()) {
    return Opening{found, {}};
  }

  // What a change in place of this caller's, killed before its end, left is put right before the
  // file is read.
  held.lease_.before_recovery(held.fd());
  if (!recover_in_place(fs, held.fd(), locked)) {
    return failed("finishing an interrupted change of {file}");
  }
  if (!read_identity(fs, held.fd(), locked, held.identity_)) {
    return failed("reading the owner, mode and attributes of {file}");
  }
  if (carries_privileges(held.identity_)) {
    errno = EPERM;
    return failed("changing {file}, a program with set-ID bits or a file capability");
  }
  if (write_takes_mode_bits(fs, held.identity_)) {
    errno = EPERM;
    return failed("keeping the set-group-ID bit of {file}");
  }
  held.stamp_ = FileStamp::of(held.identity_.status);
  held.mount_ = mount;
  Opening opening{Outcome::done(), {}};
  opening.file.emplace(std::move(held));
  return opening;
}

}  // namespace korvane::store
