#include "store/change/replacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "failure.h"
#include "store/system/descriptor.h"
#include "store/system/paths.h"
#include "store/system/side_names.h"
#include "store/system/writer_lease.h"

namespace korvane::store {

namespace {

// Attempts at a name for a new file: the leftover name (twice removing what is there), then names
// from the kernel's random source.
constexpr int kNameTries = 8;
constexpr int kLeftoverRemovals = 2;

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
  NewFile(FileSystem& fs, int dir) : fs_(fs), dir_(dir), fd_(fs, -1), lease_(fs) {}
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
  // The change that made the file is over: writers may have it. Its lease goes before the file's
  // stamp is taken for what it holds, since taking it off moves the file's change time.
  void give_back_lease() { lease_.give_back(); }
  // The name it held now names another file (or none): it is not to be removed.
  void give_up_name() { name_.clear(); }

  // An unnamed file with its lease: false with errno set, `no_unnamed_files(errno)` where the file system
  // (or the kernel) has none.
  bool open_unnamed(mode_t mode) {
    fd_.assign(fs_.openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    // No one else knows the file yet: the lease is free.
    return fd_.ok() && lease_.take(fd_.get(), fs_.steady_now());
  }

  // A new file with its lease: unnamed, or, where the file system has none, under the leftover
  // name.
  bool open(mode_t mode, const std::string& leftover) {
    if (open_unnamed(mode)) return true;
    if (fd_.ok() || !no_unnamed_files(errno)) return false;
    const bool created = claim(leftover, [&](const std::string& name) {
      fd_.assign(fs_.openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode));
      return fd_.ok();
    });
    return created && lease_.take(fd_.get(), fs_.steady_now());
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
  Fd fd_;
  WriterLease lease_;  // given back before `fd_` closes
  std::string name_;  // the name it holds in the folder, empty while it has none
};

// Puts `text` back in place of `name` after a failed replacement, as well as it still can.
void restore(FileSystem& fs, int dir, const std::string& name, std::string_view text,
             const FileIdentity& old) {
  const std::string leftover = leftover_name(name);
  NewFile back(fs, dir);
  if (!back.open(0600, leftover) || !fs.write_all(back.fd(), text)) return;
  // The owner, mode and attributes where they can still be given; the contents in any case.
  carry_identity(fs, back.fd(), old);
  fs.fsync(back.fd());  // best effort: the old contents matter more than their durability now
  if (back.link_aside(leftover) &&
      fs.renameat(dir, back.name().c_str(), dir, name.c_str()) == 0) {
    back.give_up_name();
  }
}

enum class Taken { kOldFile, kOther, kFailed };

// After `out` swapped names with `name`: whether what it took off the name is the file `old`
// this change read (open as `old_fd`), still as it was, set-ID bits, links and all (a chmod or ln
// made just before the swap). Where it is not, or that cannot be told (kFailed, errno set), the
// swap is undone, so that the other file holds the name again and `out` goes with its own name;
// should even that fail, or `out` not be found under its name again, neither file is removed.
Taken took_old_file(FileSystem& fs, int dir, NewFile& out, const std::string& name,
                    const FileIdentity& old, int old_fd) {
  struct stat taken;
  FileIdentity now;
  Taken result = Taken::kFailed;
  if (fs.fstatat(dir, out.name().c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    result = !same_file(taken, old.status) ? Taken::kOther
             : !read_identity(fs, old_fd, now) ? Taken::kFailed
             : same_identity(now, old) && now.status.st_nlink == old.status.st_nlink
                 ? Taken::kOldFile
                 : Taken::kOther;
  }
  if (result == Taken::kOldFile) return result;
  ErrnoKeeper keep;
  if (fs.renameat2(dir, out.name().c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    out.give_up_name();
    return result;
  }
  struct stat mine;
  struct stat named;
  if (fs.fstat(out.fd(), &mine) == 0 &&
      fs.fstatat(dir, out.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      !same_file(mine, named)) {
    out.give_up_name();  // a third file came meanwhile: it is not this change's to remove
  }
  return result;
}

}  // namespace

Outcome replace_file(FileSystem& fs, const LockedFile& file, const Pieces& text,
                     std::string_view old_text, const std::function<void(int)>& before_name) {
  assert(file.held());
  const auto failed = [](const char* step) {
    note_step(step);
    return Outcome::failed();
  };
  const int dir = file.folder();
  const std::string& name = file.name();
  const FileIdentity& old = file.identity();
  const std::string leftover = leftover_name(name);
  NewFile out(fs, dir);
  if (!out.open(0600, leftover)) {
    // A folder that this writer of the file may not write: the file is changed in place.
    if (errno == EACCES || errno == EPERM) return Outcome::other_way();
    return failed("creating the new file in {folder}");
  }
  for (const std::string_view piece : text) {
    if (!fs.write_all(out.fd(), piece)) return failed("writing the new file in {folder}");
  }
  if (!carry_identity(fs, out.fd(), old)) {
    Outcome other = Outcome::other_way();
    other.error = errno;  // why, should the other way be closed too
    return other;
  }
  // Final: a failed sync is never retried.
  if (fs.fsync(out.fd()) != 0) return failed("syncing the new file in {folder}");
  Outcome replaced = Outcome::done();
  replaced.written.new_file = true;
  replaced.written.at_ns = fs.now_ns();
  if (before_name) before_name(out.fd());
  if (!out.link_aside(leftover)) return failed("naming the new file in {folder}");
  FileIdentity now;
  if (!read_identity(fs, file.fd(), now)) {
    return failed("reading the owner, mode and attributes of {file}");
  }
  // Owner, mode and attributes change without the lock (chmod, chown, setfacl), and a link made
  // meanwhile (ln takes no lock) would keep the old contents under its name once the new file took
  // this one: the change starts over from what the file is now, and goes in place for a link.
  if (!same_identity(now, old) || now.status.st_nlink != old.status.st_nlink) {
    return Outcome::start_over();
  }
  // So does one whose name no longer leads to the file locked, which only a program that ignored
  // the lock (or a driver that does not pass it on) can have done: its file is not replaced unseen.
  struct stat named;
  if (fs.fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failed("looking up {file}");
    return Outcome::start_over();
  }
  if (!same_file(named, now.status)) return Outcome::start_over();

  // Swapping the two names keeps the old file, under the new file's name, until the swap is
  // durable, so that a failure can put it back exactly. Where the file system cannot swap, the
  // new file is renamed over the old one instead.
  const bool swapped =
      fs.renameat2(dir, out.name().c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0;
  if (!swapped) {
    if (errno == ENOENT) return Outcome::start_over();  // removed meanwhile
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return failed("putting the new file in place of {file}");
    }
    if (fs.renameat(dir, out.name().c_str(), dir, name.c_str()) != 0) {
      return failed("putting the new file in place of {file}");
    }
    out.give_up_name();
  } else {
    switch (took_old_file(fs, dir, out, name, old, file.fd())) {
      case Taken::kOldFile:
        break;
      case Taken::kOther:
        // Another program put a file of its own under the name (a rename, or a removal and a new
        // file), or changed what the file is, after the last look: that file is back under the
        // name, and the change starts over from it.
        return Outcome::start_over();
      case Taken::kFailed:
        return failed("reading the owner, mode and attributes of {file}");
    }
  }

  if (fs.fsync(dir) != 0) {
    // The new contents are in place but may not survive: put back what was there before.
    note_step("syncing the folder {folder}");
    // The sync's errno is the answer, whatever putting things back sets.
    const Outcome failed_sync = Outcome::failed();
    if (swapped) {
      if (fs.renameat2(dir, out.name().c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
        out.give_up_name();  // the old file stays under that name; the next change removes it
      }
    } else {
      restore(fs, dir, name, old_text, old);
    }
    // Best effort: where the folder can still be synced, what was put back survives a power cut.
    fs.fsync(dir);
    errno = failed_sync.error;
    return failed_sync;
  }

  out.give_back_lease();
  struct stat st;
  if (fs.fstat(out.fd(), &st) == 0) replaced.written.stamp = FileStamp::of(st);
  // Going, `out` removes its name, which now holds the old file. Should that fail, the next
  // change removes it.
  return replaced;
}

Outcome create_file(FileSystem& fs, int dir, const std::string& name, std::string_view text,
                    const std::function<void(int)>& before_name) {
  const auto failed = [](const char* step) {
    note_step(step);
    return Outcome::failed();
  };
  NewFile out(fs, dir);
  if (!out.open_unnamed(0666)) {
    // Without unnamed files a new file is made another way (see the header).
    if (out.fd() < 0 && no_unnamed_files(errno)) return Outcome::other_way();
    return failed("creating the new file in {folder}");
  }
  if (!fs.write_all(out.fd(), text)) return failed("writing the new file in {folder}");
  if (fs.fsync(out.fd()) != 0) return failed("syncing the new file in {folder}");
  Outcome created = Outcome::done();
  created.written.new_file = true;
  created.written.at_ns = fs.now_ns();
  if (before_name) before_name(out.fd());
  if (!out.link_as(name)) {
    return errno == EEXIST ? Outcome::start_over() : failed("naming the new file {file}");
  }
  if (fs.fsync(dir) != 0) {
    // The name goes again, synced where the folder still can be, as after a failed replacement.
    note_step("syncing the folder {folder}");
    const Outcome failed_sync = Outcome::failed();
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
