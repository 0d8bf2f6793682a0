#include "store/change/replacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "failure.h"
#include "store/system/descriptor.h"
#include "store/system/file_identity.h"
#include "store/system/mount_facts.h"
#include "store/system/paths.h"
#include "store/system/side_names.h"
#include "store/system/writer_lease.h"

namespace korvane::store {

namespace {

// Attempts at a name for a new file: the leftover name (twice removing what is there), then names
// from the kernel's random source.
constexpr int kNameTries = 8;
constexpr int kLeftoverRemovals = 2;
// A new file's text up to this size is written in one piece.
constexpr size_t kJoinedBytes = size_t{64} << 10;

// O_TMPFILE's refusals where the file system has no unnamed files (EISDIR from a kernel that does
// not know them).
bool no_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A name that no change looks for, for a new file whose leftover name cannot be taken.
bool random_name(FileSystem& fs, std::string& name) {
  uint64_t value = 0;
  if (!fs.random_bytes(&value, sizeof value)) return false;
  name = spare_name(value);
  return true;
}

// A new file in a folder, leased from birth (writer_lease.h), so that a writer that finds it in
// place waits until the change that made it is over (a rollback included). Unnamed until it is
// linked where the file system allows (nothing is left of it should the change be killed before);
// elsewhere created under its own name at once. The name it holds when it goes is removed.
class NewFile {
 public:
  NewFile(FileSystem& fs, int dir, dev_t device)
      : fs_(fs), dir_(dir), device_(device), fd_(fs, -1), lease_(fs) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    if (!name_.empty()) {
      ErrnoKeeper keep;
      fs_.unlinkat(dir_, name_.c_str(), 0);
    }
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Its status as it was made, and as the steps after that left it.
  struct stat& status() { return status_; }
  // The change that made the file is over: writers may have it. Its lease goes before the file's
  // stamp is taken for what it holds, since taking it off moves the file's change time.
  void give_back_lease() { lease_.give_back(); }
  // The name it held now names another file (or none): it is not to be removed.
  void give_up_name() { name_.clear(); }

  // An unnamed file with its lease: false with errno set, `no_unnamed_files(errno)` where the file
  // system (or the kernel) has none.
  bool open_unnamed(mode_t mode) {
    if (mount_facts(fs_, device_).unnamed_files == Offered::kNo) {
      errno = EOPNOTSUPP;
      return false;
    }
    fd_.assign(fs_.openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (!fd_.ok() && no_unnamed_files(errno)) {
      ErrnoKeeper keep;
      learn_unnamed_files(fs_, device_, false);
    }
    if (!fd_.ok()) return false;
    learn_unnamed_files(fs_, device_, true);
    return leased();
  }

  // A new file with its lease: unnamed, of `mode` (which no one else can open it by meanwhile), or,
  // where the file system has none, under the leftover name and readable by its maker alone until
  // it is given its owner and group.
  bool open(mode_t mode, const std::string& leftover) {
    if (open_unnamed(mode)) return true;
    if (fd_.ok() || !no_unnamed_files(errno)) return false;
    const bool created = claim(leftover, [&](const std::string& name) {
      fd_.assign(fs_.openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600));
      return fd_.ok();
    });
    return created && leased();
  }

  // Gives the file a name of its own beside the one it is to replace: the leftover name,
  // after removing what a killed change left there.
  bool link_aside(const std::string& leftover) {
    if (!name_.empty()) return true;
    return claim(leftover, [&](const std::string& name) { return link(name); });
  }

  // Gives the file the name `name`, which must be free (EEXIST otherwise).
  bool link_as(const std::string& name) {
    if (name_.empty()) return link(name);
    if (fs_.linkat(dir_, name_.c_str(), dir_, name.c_str(), 0) != 0) return false;
    ErrnoKeeper keep;
    fs_.unlinkat(dir_, name_.c_str(), 0);
    name_ = name;
    return true;
  }

 private:
  // The status of the file just made, and its lease: no one else knows the file yet, so the lease
  // is free.
  bool leased() {
    return fs_.fstat(fd_.get(), &status_) == 0 &&
           lease_.take(fd_.get(), status_, fs_.steady_now());
  }

  // Links the unnamed file as `name`: by its descriptor, or, where the kernel allows that only to
  // privileged callers (ENOENT), through the kernel's link to the open file.
  bool link(const std::string& name) {
    int linked = fs_.linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH);
    if (linked != 0 && errno == ENOENT) {
      const std::string own = "/proc/self/fd/" + std::to_string(fd_.get());
      linked = fs_.linkat(AT_FDCWD, own.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0) return false;
    name_ = name;
    return true;
  }

  // Runs `take` on the leftover name until it succeeds or fails for a reason other than the name
  // being taken; a name that stays taken (another user's file in a sticky folder, a folder) gives
  // way to random names. Bounded.
  template <typename Take>
  bool claim(const std::string& leftover, Take take) {
    std::string name = leftover;
    int removals = 0;
    for (int tries = 0; tries < kNameTries; ++tries) {
      if (take(name)) {
        if (name_.empty()) name_ = name;
        return true;
      }
      if (errno != EEXIST) return false;
      if (name == leftover && removals < kLeftoverRemovals) {
        ++removals;
        if (fs_.unlinkat(dir_, leftover.c_str(), 0) == 0 || errno == ENOENT) continue;
      }
      if (!random_name(fs_, name)) return false;
    }
    errno = EEXIST;
    return false;
  }

  FileSystem& fs_;
  int dir_;
  dev_t device_;  // of the file it is to replace, whose mount's facts it learns and follows
  Fd fd_;
  WriterLease lease_;  // given back before `fd_` closes
  std::string name_;  // the name it holds in the folder, empty while it has none
  struct stat status_ {};
};

// The pieces of `text` written to `fd`: a small text in one write, since copying it costs less
// than a call.
bool write_pieces(FileSystem& fs, int fd, const Pieces& text) {
  size_t size = 0;
  for (const std::string_view piece : text) size += piece.size();
  if (size <= kJoinedBytes) {
    std::string joined;
    joined.reserve(size);
    for (const std::string_view piece : text) joined.append(piece);
    return fs.write_all(fd, joined);
  }
  for (const std::string_view piece : text) {
    if (!fs.write_all(fd, piece)) return false;
  }
  return true;
}

// Puts `text` back in place of `name` after a failed replacement, as well as it still can.
void restore(FileSystem& fs, int dir, const std::string& name, std::string_view text,
             const FileIdentity& old) {
  const std::string leftover = leftover_name(name);
  NewFile back(fs, dir, old.status.st_dev);
  if (!back.open(0600, leftover) || !fs.write_all(back.fd(), text)) return;
  // The owner, mode and attributes where they can still be given; the contents in any case.
  carry_identity(fs, back.fd(), back.status(), old);
  fs.fsync(back.fd());  // best effort: the old contents matter more than their durability now
  if (back.link_aside(leftover) &&
      fs.renameat(dir, back.name().c_str(), dir, name.c_str()) == 0) {
    back.give_up_name();
  }
}

// Stage: `text` in the new file `out`, which then is what the locked `file` is. The way is closed
// where the new file cannot be that or cannot be made in this folder (errno says why).
Outcome stage(FileSystem& fs, const LockedFile& file, NewFile& out, const Pieces& text) {
  // Made with the file's permissions (less the caller's umask), so that the mode seldom has to be
  // set.
  if (!out.open(file.identity().status.st_mode & 0777, leftover_name(file.name()))) {
    // A folder that this writer of the file may not write: the file is changed in place.
    if (errno == EACCES || errno == EPERM) return Outcome::closed_way();
    return Outcome::failed("creating the new file in {folder}");
  }
  if (!write_pieces(fs, out.fd(), text)) {
    return Outcome::failed("writing the new file in {folder}");
  }
  if (!carry_identity(fs, out.fd(), out.status(), file.identity())) return Outcome::closed_way();
  return Outcome::done();
}

// Check: whether the locked file is still what it was when its contents were read, and still
// under its name. Owner, mode and attributes change without the lock (chmod, chown, setfacl), and
// a link made meanwhile (ln takes no lock) would keep the old contents under its name once the new
// file took this one: the change starts over from what the file is now, and goes in place for a
// link. So does one whose name no longer leads to the file locked, which only a program that
// ignored the lock (or a driver that does not pass it on) can have done: its file is not replaced
// unseen. `taken`, where given, is the file's status as just read through another name.
Outcome unchanged(FileSystem& fs, const LockedFile& file, const struct stat* taken = nullptr) {
  const FileIdentity& old = file.identity();
  FileIdentity now;
  const bool read = taken != nullptr ? read_identity(fs, file.fd(), *taken, now)
                                     : read_identity(fs, file.fd(), now);
  if (!read) return Outcome::failed("reading the owner, mode and attributes of {file}");
  if (!same_identity(now, old) || now.status.st_nlink != old.status.st_nlink) {
    return Outcome::start_over();
  }
  if (taken != nullptr) return Outcome::done();
  struct stat named;
  if (fs.fstatat(file.folder(), file.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Outcome::start_over() : Outcome::failed("looking up {file}");
  }
  return same_file(named, now.status) ? Outcome::done() : Outcome::start_over();
}

// After `out` swapped names with the locked file: whether what the swap took off the name is that
// file, still as it was, set-ID bits, links and all (a chmod or ln made before the swap). Where it
// is not (kStartOver), or that cannot be told (kFailed), the swap is undone, so that the other file
// holds the name again and `out` goes with its own name; should even that fail, or `out` not be
// found under its name again, neither file is removed.
Outcome took_the_file(FileSystem& fs, const LockedFile& file, NewFile& out) {
  const int dir = file.folder();
  struct stat taken;
  Outcome result = Outcome::start_over();
  if (fs.fstatat(dir, out.name().c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0) {
    result = Outcome::failed("reading the owner, mode and attributes of {file}");
  } else if (same_file(taken, file.identity().status)) {
    result = unchanged(fs, file, &taken);
  }
  if (result.is_done()) return result;
  ErrnoKeeper keep;
  if (fs.renameat2(dir, out.name().c_str(), dir, file.name().c_str(), RENAME_EXCHANGE) != 0) {
    out.give_up_name();
    return result;
  }
  struct stat named;
  if (fs.fstatat(dir, out.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      !same_file(out.status(), named)) {
    out.give_up_name();  // a third file came meanwhile: it is not this change's to remove
  }
  return result;
}

// Commit: the new file takes the name. Swapping the two names keeps the old file, under the new
// file's name, until the swap is durable, so that a failure can put it back exactly; the file is
// checked once the names are swapped, and the swap undone where it was not the file. Where the
// file system cannot swap, the file is checked before the new file is renamed over it, which
// nothing undoes. `swapped` tells which was done.
Outcome commit(FileSystem& fs, const LockedFile& file, NewFile& out, bool& swapped) {
  const int dir = file.folder();
  const dev_t device = file.identity().status.st_dev;
  const Offered exchange = mount_facts(fs, device).exchange;
  swapped = false;
  if (exchange != Offered::kYes) {
    if (const Outcome checked = unchanged(fs, file); !checked.is_done()) {
      return checked;
    }
  }
  if (exchange != Offered::kNo) {
    if (fs.renameat2(dir, out.name().c_str(), dir, file.name().c_str(), RENAME_EXCHANGE) == 0) {
      learn_exchange(fs, device, true);
      swapped = true;
      return took_the_file(fs, file, out);
    }
    if (errno == ENOENT) return Outcome::start_over();  // removed meanwhile
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return Outcome::failed("putting the new file in place of {file}");
    }
    learn_exchange(fs, device, false);
    if (exchange == Offered::kYes) {
      if (const Outcome checked = unchanged(fs, file); !checked.is_done()) {
        return checked;
      }
    }
  }
  if (fs.renameat(dir, out.name().c_str(), dir, file.name().c_str()) != 0) {
    return Outcome::failed("putting the new file in place of {file}");
  }
  out.give_up_name();
  return Outcome::done();
}

// Roll back: the new contents are in place but may not survive a power cut, since the folder could
// not be synced: what was there before is put back, and synced where the folder still can be.
Outcome roll_back(FileSystem& fs, const LockedFile& file, NewFile& out, bool swapped,
                  std::string_view old_text) {
  // The sync's errno is the answer, whatever putting things back sets.
  const Outcome failed_sync = Outcome::failed("syncing the folder {folder}");
  const int dir = file.folder();
  if (!swapped) {
    restore(fs, dir, file.name(), old_text, file.identity());
  } else if (fs.renameat2(dir, out.name().c_str(), dir, file.name().c_str(), RENAME_EXCHANGE) !=
             0) {
    out.give_up_name();  // the old file stays under that name; the next change removes it
  }
  fs.fsync(dir);
  errno = failed_sync.error;
  return failed_sync;
}

}  // namespace

Outcome replace_file(FileSystem& fs, const LockedFile& file, const Pieces& text,
                     std::string_view old_text, const BeforeName& before_name) {
  assert(file.held());
  NewFile out(fs, file.folder(), file.identity().status.st_dev);
  if (const Outcome staged = stage(fs, file, out, text); !staged.is_done()) {
    return staged;
  }
  // Durable: final, a failed sync is never retried.
  if (fs.fsync(out.fd()) != 0) return Outcome::failed("syncing the new file in {folder}");
  Outcome replaced = Outcome::done();
  replaced.written.new_file = true;
  replaced.written.at_ns = fs.now_ns();
  if (before_name) before_name(out.fd(), out.status());
  if (!out.link_aside(leftover_name(file.name()))) {
    return Outcome::failed("naming the new file in {folder}");
  }
  bool swapped = false;
  if (const Outcome committed = commit(fs, file, out, swapped);
      !committed.is_done()) {
    return committed;
  }
  if (fs.fsync(file.folder()) != 0) return roll_back(fs, file, out, swapped, old_text);
  // Tidy: going, `out` removes its name, which now holds the old file (should that fail, the next
  // change removes it).
  out.give_back_lease();
  struct stat st;
  if (fs.fstat(out.fd(), &st) == 0) replaced.written.stamp = FileStamp::of(st);
  return replaced;
}

Outcome create_file(FileSystem& fs, int dir, const std::string& name, std::string_view text,
                    const BeforeName& before_name) {
  struct stat folder;
  if (fs.fstat(dir, &folder) != 0) return Outcome::failed("creating the new file in {folder}");
  NewFile out(fs, dir, folder.st_dev);
  if (!out.open_unnamed(0666)) {
    // Without unnamed files a new file is made another way (see the header).
    if (out.fd() < 0 && no_unnamed_files(errno)) return Outcome::closed_way();
    return Outcome::failed("creating the new file in {folder}");
  }
  if (!fs.write_all(out.fd(), text)) return Outcome::failed("writing the new file in {folder}");
  if (fs.fsync(out.fd()) != 0) return Outcome::failed("syncing the new file in {folder}");
  Outcome created = Outcome::done();
  created.written.new_file = true;
  created.written.at_ns = fs.now_ns();
  if (before_name) {
    if (fs.fstat(out.fd(), &out.status()) != 0) {
      return Outcome::failed("creating the new file in {folder}");
    }
    before_name(out.fd(), out.status());
  }
  if (!out.link_as(name)) {
    return errno == EEXIST ? Outcome::start_over() : Outcome::failed("naming the new file {file}");
  }
  if (fs.fsync(dir) != 0) {
    // The name goes again, synced where the folder still can be, as after a failed replacement.
    const Outcome failed_sync = Outcome::failed("syncing the folder {folder}");
    fs.unlinkat(dir, name.c_str(), 0);
    out.give_up_name();
    fs.fsync(dir);
    errno = failed_sync.error;
    return failed_sync;
  }
  out.give_up_name();
  out.give_back_lease();
  struct stat st;
  if (fs.fstat(out.fd(), &st) == 0) created.written.stamp = FileStamp::of(st);
  return created;
}

}  // namespace korvane::store
