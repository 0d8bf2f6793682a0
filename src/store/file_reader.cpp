#include "store/file_reader.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "failure.h"
#include "store/descriptor.h"
#include "store/encoding.h"
#include "store/file_stamp.h"
#include "store/in_place_recovery.h"
#include "store/paths.h"
#include "store/waits.h"

namespace korvane::store {

namespace {

// Makes `out` `size` bytes long. Where the library offers it, the bytes past the old end are left
// as they are rather than zeroed first: the read that follows overwrites them, and a file of
// megabytes would otherwise be written twice.
void grow_for_read(std::string& out, size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  out.resize_and_overwrite(size, [](char*, size_t n) { return n; });
#else
  out.resize(size);
#endif
}

}  // namespace

int FileReader::open(const char* path, struct stat& status) {
  // A name switched to a link to a device must not open the device: opening some devices is an act
  // of its own (a tape rewinds, a watchdog starts). A name that is not a link is opened at once,
  // since only a user who may make device nodes can put one in its place; through a link the file
  // is opened for no access first, and for reading once it is known to be a regular file.
  constexpr int kRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  Fd fd(fs_, fs_.open(path, kRead | O_NOFOLLOW));
  if (!fd.ok()) {
    if (errno != ELOOP) return -1;
    Fd found(fs_, fs_.open(path, O_PATH | O_CLOEXEC));
    if (!found.ok() || fs_.fstat(found.get(), &status) != 0 || !is_regular(status)) return -1;
    fd.assign(reopen(fs_, found.get(), AT_FDCWD, path, kRead));
    if (!fd.ok()) return -1;
  } else if (fs_.fstat(fd.get(), &status) != 0) {
    return -1;
  }
  return fd.release();
}

bool FileReader::settled(const char* path, int fd, const struct stat& status,
                         const std::function<bool(const struct stat&)>& read) {
  constexpr int kPasses = 4;
  const auto waited = [] {
    note_step("waiting for a change in place of {file} to end");
    return false;
  };
  const Deadline deadline = deadline_after(fs_, wait_);
  for (int pass = 0; pass < kPasses; ++pass) {
    struct stat before;
    if (pass == 0) {
      before = status;
    } else if (fs_.fstat(fd, &before) != 0) {
      return false;
    }
    if (!is_regular(before)) return false;
    // The status is taken before the mark is looked for: a change that starts later moves the
    // stamp or leaves its mark, and the checks after the read find it.
    const bool locked = marked_in_place(fs_, fd) || pass == kPasses - 1;
    if (locked) {
      // No in-place change runs while a shared lock is held: it holds the exclusive lock.
      if (!lock_until(fs_, fd, deadline, LOCK_SH)) return waited();
      if (const std::optional<bool> whole = marked_whole(fs_, fd)) {
        // The writer was killed: finish what it left where this reader may write the file, or
        // else read it as it is, if it is whole.
        fs_.flock(fd, LOCK_UN);
        if (restore(path, fd, deadline)) continue;
        if (!*whole) {
          note_step("restoring {file}, left half written by a change in place");
          return false;
        }
        if (!lock_until(fs_, fd, deadline, LOCK_SH)) return waited();
      }
      if (fs_.fstat(fd, &before) != 0) {
        ErrnoKeeper keep;
        fs_.flock(fd, LOCK_UN);
        return false;
      }
    }
    // A pass after the first reads from the start again.
    const bool ok = (pass == 0 || fs_.lseek(fd, 0, SEEK_SET) == 0) && read(before);
    struct stat after;
    const bool settled = ok && (locked || (fs_.fstat(fd, &after) == 0 &&
                                           FileStamp::of(after) == FileStamp::of(before) &&
                                           !marked_in_place(fs_, fd)));
    if (locked) {
      ErrnoKeeper keep;
      fs_.flock(fd, LOCK_UN);
    }
    if (!ok) return false;
    if (settled) return true;
  }
  errno = EAGAIN;  // a change in place was found under way at every pass
  return waited();
}

// A reader's restoration of a file a killed writer left half written: the reader opens the same
// file for writing through its descriptor (the kernel checks that it may), finds it as a name in
// the folder of `path` by device and inode, as a change does, and recovers under the exclusive
// lock. Should the path no longer lead to the file, only the undo copy the mark names, checked
// by device and inode, is restored from, and nothing else in any folder is touched.
bool FileReader::restore(const char* path, int fd, Deadline deadline) {
  const PathParts parts = split_path(path);
  Fd dir(fs_, fs_.open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat file;
  if (fs_.fstat(fd, &file) != 0) return false;
  FileLocation place(fs_);
  const bool found = dir.ok() && !parts.name.empty() &&
                     place.find(fs_, dir.get(), parts.name, file) == FileLocation::Result::kFound;
  Fd writable(fs_, reopen(fs_, fd, found ? place.folder() : -1, found ? place.name() : "",
                          O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat other;
  if (!writable.ok() || fs_.fstat(writable.get(), &other) != 0 || !same_file(file, other)) {
    errno = EIO;  // half written, and this reader may not put it right
    return false;
  }
  if (!lock_until(fs_, writable.get(), deadline)) return false;
  return recover_in_place(fs_, found ? place.folder() : -1, found ? place.name() : "",
                          writable.get());
}

bool FileReader::read_text(int fd, off_t size_hint, std::string& out) {
  out.clear();
  const auto expected = static_cast<uint64_t>(size_hint);
  if (expected > kMaxTextBytes) {
    errno = EFBIG;
    return false;
  }
  char head[2];
  size_t have = 0;
  if (text_size_bound(expected, Encoding::kUtf16Le) > kMaxTextBytes) {
    while (have < sizeof head) {
      const ssize_t n = fs_.read(fd, head + have, sizeof head - have);
      if (n < 0) return false;
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    if (text_size_bound(expected, encoding_of({head, have})) > kMaxTextBytes) {
      errno = EFBIG;
      return false;
    }
  }
  grow_for_read(out, static_cast<size_t>(expected) + 1);
  std::memcpy(out.data(), head, have);
  size_t used = have;
  for (;;) {
    if (used == out.size()) grow_for_read(out, out.size() * 2);
    const size_t asked = out.size() - used;
    const ssize_t n = fs_.read(fd, out.data() + used, asked);
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A read that stops short exactly at the size the file was found to have is at its end; any
    // other short read is followed by another, so nothing is ever taken for the whole file early.
    if (static_cast<size_t>(n) < asked && used == expected) break;
    if (used > kMaxTextBytes) {
      errno = EFBIG;
      return false;
    }
  }
  out.resize(used);
  // The file may have grown since its size was taken: the exact decoded size decides.
  if (text_size_bound(used, encoding_of(out)) > kMaxTextBytes && !fits_document(out)) {
    errno = EFBIG;
    return false;
  }
  return true;
}

}  // namespace korvane::store
