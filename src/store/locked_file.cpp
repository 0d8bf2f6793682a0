#include "store/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "failure.h"
#include "store/in_place_recovery.h"

namespace korvane::store {

namespace {

// More links than the kernel itself follows on one path.
constexpr int kMaxLinks = 40;
// Link targets are read whole whatever their length, up to a size no file system keeps.
constexpr size_t kMaxLinkTarget = size_t{1} << 20;

}  // namespace

PathParts split_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool read_link(FileSystem& fs, int dir, const std::string& name, std::string& target) {
  for (size_t size = 256; size <= kMaxLinkTarget; size *= 2) {
    target.resize(size);
    const ssize_t n = fs.readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < size) {
      target.resize(static_cast<size_t>(n));
      return true;
    }
  }
  errno = ENAMETOOLONG;
  return false;
}

int reopen(FileSystem& fs, int fd, int dir, const std::string& name, int flags) {
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  const int again = fs.open(own.c_str(), flags);
  if (again >= 0 || errno != ENOENT) return again;
  // No /proc: the name, checked to be the file opened before.
  Fd named(fs, fs.openat(dir, name.c_str(), flags));
  struct stat was;
  struct stat now;
  if (!named.ok() || fs.fstat(fd, &was) != 0 || fs.fstat(named.get(), &now) != 0) return -1;
  if (!same_file(was, now)) {
    errno = EAGAIN;
    return -1;
  }
  return named.release();
}

bool Backoff::pause() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline_) return false;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(next_, deadline_ - now));
  next_ = std::min(next_ * 2, std::chrono::microseconds(2000));
  return true;
}

bool lock_until(FileSystem& fs, int fd, Deadline deadline, int operation) {
  // Polls a lock that another holds: a blocking wait could not be bounded.
  Backoff backoff(deadline);
  for (;;) {
    if (fs.flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    if (!backoff.pause()) {
      errno = EAGAIN;
      return false;
    }
  }
}

FileLocation::Result FileLocation::find(FileSystem& fs, int dir, const std::string& name,
                                        const struct stat& file) {
  folder_ = dir;
  name_ = name;
  std::string target;
  for (int links = 0;; ++links) {
    struct stat st;
    if (fs.fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Result::kMoved : Result::kFailed;
    }
    if (same_file(st, file)) return Result::kFound;
    if (!S_ISLNK(st.st_mode)) return Result::kMoved;
    if (links == kMaxLinks) {
      errno = ELOOP;
      return Result::kFailed;
    }
    if (!read_link(fs, folder_, name_, target)) return Result::kFailed;
    PathParts next = split_path(target);
    if (next.name.empty()) return Result::kMoved;  // a link to a folder: not the file opened
    if (next.folder != ".") {
      const int opened = fs.openat(folder_, next.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (opened < 0) {
        return errno == ENOENT || errno == ENOTDIR ? Result::kMoved : Result::kFailed;
      }
      hop_.assign(opened);
      folder_ = opened;
    }
    name_ = std::move(next.name);
  }
}

LockedFile::Opened LockedFile::open(FileSystem& fs, int dir, const std::string& name,
                                    Deadline deadline, WriterTurns& turns,
                                    std::optional<LockedFile>& file) {
  const auto failed = [](const char* step) {
    note_step(step);
    return Opened::kFailed;
  };
  // Opened for no access at all first, so that nothing happens to a device or FIFO before it is
  // known to be a regular file.
  Fd found(fs, fs.openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
  if (!found.ok()) return errno == ENOENT ? Opened::kMissing : failed("looking up {file}");
  struct stat st;
  if (fs.fstat(found.get(), &st) != 0 || !is_regular(st)) return failed("opening {file}");

  LockedFile held(fs);
  // Threads of this process take turns at each file before they contend for its lock, so that a
  // change that has to wait is not overtaken again and again by threads arriving later.
  held.turn_ = turns.take(st.st_dev, st.st_ino, deadline);
  if (!held.turn_.held()) return failed("waiting for this process's other change of {file}");

  // Opening the file for writing asks the kernel whether the caller may write it (mode, access
  // lists, a read-only mount, an immutable file, a running program): a refusal fails the change
  // before anything is touched. The lock is taken on that descriptor.
  held.fd_.assign(reopen(fs, found.get(), dir, name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!held.fd_.ok()) return failed("opening {file} for writing");
  if (!lock_until(fs, held.fd(), deadline)) return failed("waiting for the lock on {file}");
  struct stat locked;
  if (fs.fstat(held.fd(), &locked) != 0) return failed("finding {file} again in its folder");
  switch (held.place_.find(fs, dir, name, locked)) {
    case FileLocation::Result::kFound:
      break;
    case FileLocation::Result::kMoved:
      return Opened::kMoved;
    case FileLocation::Result::kFailed:
      return failed("finding {file} again in its folder");
  }

  // What an in-place change killed before its end left is put right before the file is read.
  if (!recover_in_place(fs, held.folder(), held.name(), held.fd())) {
    return failed("finishing an interrupted change of {file}");
  }
  if (!read_identity(fs, held.fd(), held.identity_)) {
    return failed("reading the owner, mode and attributes of {file}");
  }
  held.stamp_ = FileStamp::of(held.identity_.status);
  file.emplace(std::move(held));
  return Opened::kLocked;
}

}  // namespace korvane::store
