#include "store/replacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "failure.h"
#include "store/descriptor.h"
#include "store/side_names.h"

namespace korvane::store {

namespace {

// Attempts at a name for a new file: the leftover name (twice removing what is there), then names
// from the kernel's random source.
constexpr int kNameTries = 8;
constexpr int kLeftoverRemovals = 2;

// A name that no change looks for, for a new file whose leftover name cannot be taken.
bool random_name(FileSystem& fs, std::string& name) {
  uint64_t value = 0;
  if (!fs.random_bytes(&value, sizeof value)) return false;
  name = spare_name(value);
  return true;
}

// A new file in a folder, locked from birth, so that a writer that finds it in place waits until
// the change that made it is over (a rollback included). Unnamed until it is linked where the
// file system allows (nothing is left of it should the change be killed before); elsewhere
// created under its own name at once. The name it holds when it goes is removed.
class NewFile {
 public:
  NewFile(FileSystem& fs, int dir) : fs_(fs), dir_(dir), fd_(fs, -1) {}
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
  // The name it held now names another file (or none): it is not to be removed.
  void give_up_name() { name_.clear(); }

  bool open(mode_t mode, const std::string& leftover) {
    fd_.assign(fs_.openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (!fd_.ok()) {
      // No unnamed files here (EISDIR from a kernel that does not know them).
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
      const bool created = claim(leftover, [&](const std::string& name) {
        fd_.assign(fs_.openat(dir_, name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return fd_.ok();
      });
      if (!created) return false;
    }
    return fs_.flock(fd_.get(), LOCK_EX) == 0;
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

}  // namespace

Outcome replace_file(FileSystem& fs, const LockedFile& file, std::string_view text,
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
  if (!out.open(0600, leftover)) return failed("creating the new file in {folder}");
  if (!fs.write_all(out.fd(), text)) return failed("writing the new file in {folder}");
  if (!carry_identity(fs, out.fd(), old)) return Outcome::other_way();
  // Final: a failed sync is never retried.
  if (fs.fsync(out.fd()) != 0) return failed("syncing the new file in {folder}");
  Outcome replaced = Outcome::done();
  replaced.new_file = true;
  replaced.written_at_ns = fs.now_ns();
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

  // Swapping the two names keeps the old file, under the new file's name, until the swap is
  // durable, so that a failure can put it back exactly. Where the file system cannot swap, the
  // new file is renamed over the old one instead.
  const bool swapped =
      fs.renameat2(dir, out.name().c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0;
  if (!swapped) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return failed("putting the new file in place of {file}");
    }
    if (fs.renameat(dir, out.name().c_str(), dir, name.c_str()) != 0) {
      return failed("putting the new file in place of {file}");
    }
    out.give_up_name();
  }

  if (fs.fsync(dir) != 0) {
    // The new contents are in place but may not survive: put back what was there before.
    note_step("syncing the folder {folder}");
    ErrnoKeeper keep;
    if (swapped) {
      if (fs.renameat2(dir, out.name().c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
        out.give_up_name();  // the old file stays under that name; the next change removes it
      }
    } else {
      restore(fs, dir, name, old_text, old);
    }
    // Best effort: where the folder can still be synced, what was put back survives a power cut.
    fs.fsync(dir);
    return Outcome::failed();
  }

  struct stat st;
  if (fs.fstat(out.fd(), &st) == 0) replaced.stamp = FileStamp::of(st);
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
  if (!out.open(0666, leftover_name(name))) {
    return errno == EEXIST ? Outcome::start_over() : failed("creating the new file in {folder}");
  }
  if (!fs.write_all(out.fd(), text)) return failed("writing the new file in {folder}");
  if (fs.fsync(out.fd()) != 0) return failed("syncing the new file in {folder}");
  Outcome created = Outcome::done();
  created.new_file = true;
  created.written_at_ns = fs.now_ns();
  if (before_name) before_name(out.fd());
  if (!out.link_as(name)) {
    return errno == EEXIST ? Outcome::start_over() : failed("naming the new file {file}");
  }
  if (fs.fsync(dir) != 0) {
    // The name goes again, synced where the folder still can be, as after a failed replacement.
    note_step("syncing the folder {folder}");
    ErrnoKeeper keep;
    fs.unlinkat(dir, name.c_str(), 0);
    out.give_up_name();
    fs.fsync(dir);
    return Outcome::failed();
  }
  out.give_up_name();
  struct stat st;
  if (fs.fstat(out.fd(), &st) == 0) created.stamp = FileStamp::of(st);
  return created;
}

}  // namespace korvane::store
