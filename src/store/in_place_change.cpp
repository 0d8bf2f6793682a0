#include "store/in_place_change.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "store/descriptor.h"
#include "store/file_stamp.h"

// The order of an in-place change of file F (under F's exclusive lock), and what a crash after
// each step leaves:
//   1. create the undo copy U beside F (exclusively, never through a link, mode 0600), write its
//      header and F's old contents, fsync(U), fsync(folder).
//        A crash leaves U without a mark on F: F is whole (the old contents); U is removed later.
//   2. set the mark on F (writer, U's device and inode, nonce, size and checksum of the old and
//      the new contents), fsync(F).
//        From here on a crash leaves the mark: the next change or reader finds F holding the old
//        contents, the new ones, or a mix, and puts the old ones back from U in the last case.
//   3. pwrite the new contents at 0, ftruncate to their size, put back set-ID bits the kernel
//      cleared on the write where the caller may, fsync(F).
//   4. remove the mark from F, unlink U; neither is synced. A crash leaves a mark without U or
//      U without a mark: F holds the new contents, which the mark's checksum confirms.
// A failure at step 3 puts the old contents back from memory (pwrite, ftruncate, fsync), then
// does step 4; should that fail too, the mark and U stay for the next change to restore from.
//
// U is trusted only when the mark on F names it (device, inode, nonce) and its owner is the
// mark's writer: only a caller that may write F can set the mark, so text that anyone else puts
// at U's name in a shared folder is never copied into F.

namespace korvane::store {

namespace {

constexpr char kMarkMagic[8] = {'k', 'v', '-', 'm', 'a', 'r', 'k', '1'};
constexpr char kUndoMagic[8] = {'k', 'v', '-', 'u', 'n', 'd', 'o', '1'};
constexpr std::string_view kUndoEnd = ".kv-undo";
// Names longer than this keep their first bytes and a checksum of the whole in the undo name.
constexpr size_t kUndoNameKept = 200;

struct Mark {
  char magic[8];
  uint64_t writer;  // effective user of the writer, the owner of the undo copy
  uint64_t undo_device;
  uint64_t undo_inode;
  uint64_t old_size;
  uint64_t old_sum;
  uint64_t new_size;
  uint64_t new_sum;
  unsigned char nonce[16];
};

struct UndoHeader {
  char magic[8];
  uint64_t file_device;
  uint64_t file_inode;
  uint64_t size;
  uint64_t sum;
  unsigned char nonce[16];
};

// Tells contents apart, not secrets: trust comes from the mark, which only a writer can set.
uint64_t checksum(std::string_view data) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ data.size();
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  if (i < data.size()) std::memcpy(&tail, data.data() + i, data.size() - i);
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

bool random_bytes(unsigned char* out, size_t size) {
  for (int tries = 0; size > 0; ++tries) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && (errno != EINTR || tries == 8)) return false;
    if (n > 0) {
      out += n;
      size -= static_cast<size_t>(n);
    }
  }
  return true;
}

bool pwrite_all(FileSystem& fs, int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = fs.pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// The first `size` bytes of `fd`; false when it holds fewer.
bool pread_all(FileSystem& fs, int fd, uint64_t size, std::string& out) {
  if (size > kMaxFileSize + sizeof(UndoHeader)) {
    errno = EFBIG;
    return false;
  }
  out.resize(static_cast<size_t>(size));
  size_t used = 0;
  while (used < out.size()) {
    const ssize_t n =
        fs.pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    used += static_cast<size_t>(n);
  }
  return true;
}

// The mark on `fd`, if it bears one. A mark of another shape is no mark of this library's.
bool read_mark(FileSystem& fs, int fd, Mark& mark) {
  const ssize_t n = fs.fgetxattr(fd, kInPlaceMark, &mark, sizeof mark);
  return n == static_cast<ssize_t>(sizeof mark) &&
         std::memcmp(mark.magic, kMarkMagic, sizeof kMarkMagic) == 0;
}

// Whether `fd` holds the old or the new contents the mark describes.
bool holds_whole(FileSystem& fs, int fd, const Mark& mark, bool& is_old) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size != mark.old_size && size != mark.new_size) return false;
  std::string text;
  if (!pread_all(fs, fd, size, text)) return false;
  const uint64_t sum = checksum(text);
  is_old = size == mark.old_size && sum == mark.old_sum;
  return is_old || (size == mark.new_size && sum == mark.new_sum);
}

// The old contents kept in the undo copy named by `mark`, checked to be the ones it describes
// for the file of `file`, and written by the mark's writer.
bool read_undo_copy(FileSystem& fs, int dir, const std::string& undo, const Mark& mark,
                    const struct stat& file, std::string& old_text) {
  Fd copy(fs, fs.openat(dir, undo.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!copy.ok() || fs.fstat(copy.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != mark.undo_device ||
      st.st_ino != mark.undo_inode || st.st_uid != mark.writer ||
      static_cast<uint64_t>(st.st_size) != sizeof(UndoHeader) + mark.old_size) {
    return false;
  }
  std::string record;
  if (!pread_all(fs, copy.get(), static_cast<uint64_t>(st.st_size), record)) return false;
  UndoHeader header;
  std::memcpy(&header, record.data(), sizeof header);
  old_text = record.substr(sizeof header);
  return std::memcmp(header.magic, kUndoMagic, sizeof kUndoMagic) == 0 &&
         std::memcmp(header.nonce, mark.nonce, sizeof mark.nonce) == 0 &&
         header.file_device == file.st_dev && header.file_inode == file.st_ino &&
         header.size == mark.old_size && header.sum == mark.old_sum &&
         checksum(old_text) == mark.old_sum;
}

// Removes the undo copy of the file `file`, unless what bears its name is another file's.
void remove_undo_copy(FileSystem& fs, int dir, const std::string& undo, const struct stat& file) {
  ErrnoKeeper keep;
  Fd copy(fs, fs.openat(dir, undo.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!copy.ok()) {
    // Nothing there (the usual case), or a link or a folder this library never makes.
    return;
  }
  struct stat st;
  if (fs.fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  UndoHeader header;
  const ssize_t n = fs.pread(copy.get(), &header, sizeof header, 0);
  if (n == static_cast<ssize_t>(sizeof header) &&
      std::memcmp(header.magic, kUndoMagic, sizeof kUndoMagic) == 0 &&
      (header.file_device != file.st_dev || header.file_inode != file.st_ino)) {
    return;  // the undo copy of another file whose long name shares this undo name
  }
  fs.unlinkat(dir, undo.c_str(), 0);
}

// Puts back the set-ID bits that the kernel clears when a caller without privilege writes.
void keep_mode(FileSystem& fs, int fd, mode_t mode) {
  ErrnoKeeper keep;
  struct stat st;
  if (fs.fstat(fd, &st) == 0 && (st.st_mode & 07777) != (mode & 07777)) {
    fs.fchmod(fd, mode & 07777);
  }
}

// Writes `text` over the contents of `fd`, durably.
bool overwrite(FileSystem& fs, int fd, std::string_view text, off_t old_size, mode_t mode) {
  if (!pwrite_all(fs, fd, text, 0)) return false;
  if (static_cast<off_t>(text.size()) < old_size &&
      fs.ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return false;
  }
  keep_mode(fs, fd, mode);
  return fs.fsync(fd) == 0;  // final: a failed sync is never retried
}

// Step 4: the contents are whole, the mark and the undo copy go.
void finish(FileSystem& fs, int dir, const std::string& undo, int fd, const struct stat& file) {
  ErrnoKeeper keep;
  fs.fremovexattr(fd, kInPlaceMark);
  remove_undo_copy(fs, dir, undo, file);
}

void pause_ms(int ms) {
  const timespec t{0, static_cast<long>(ms) * 1'000'000};
  nanosleep(&t, nullptr);
}

// Takes `operation` (LOCK_SH or LOCK_EX) on `fd`, waiting at most kInPlaceWaitMs.
bool wait_for_lock(FileSystem& fs, int fd, int operation) {
  int waited = 0;
  for (int step = 1;; step = std::min(step * 2, 50)) {
    if (fs.flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    if (waited >= kInPlaceWaitMs) {
      errno = ETIMEDOUT;
      return false;
    }
    pause_ms(step);
    waited += step;
  }
}

// A reader's restoration of a file a killed writer left half written: the reader opens the same
// file for writing (the kernel checks that it may), finds its folder from the descriptor, and
// recovers under the exclusive lock, as a change would.
bool restore_for_reader(FileSystem& fs, const char* path, int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  Fd writable(fs, fs.open(self.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!writable.ok()) writable.assign(fs.open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat mine;
  struct stat other;
  if (!writable.ok() || fs.fstat(fd, &mine) != 0 || fs.fstat(writable.get(), &other) != 0 ||
      mine.st_dev != other.st_dev || mine.st_ino != other.st_ino) {
    errno = EIO;  // half written, and this reader may not put it right
    return false;
  }
  std::string where(256, '\0');
  for (ssize_t n;;) {
    n = fs.readlink(self.c_str(), where.data(), where.size());
    if (n < 0) {
      where = path;  // no /proc: the path as given
      break;
    }
    if (static_cast<size_t>(n) < where.size()) {
      where.resize(static_cast<size_t>(n));
      break;
    }
    if (where.size() >= (size_t{1} << 20)) {
      errno = ENAMETOOLONG;
      return false;
    }
    where.resize(where.size() * 2);
  }
  const size_t slash = where.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : where.substr(0, slash));
  const std::string name = slash == std::string::npos ? where : where.substr(slash + 1);
  Fd dir(fs, fs.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    errno = EIO;
    return false;
  }
  if (!wait_for_lock(fs, writable.get(), LOCK_EX)) return false;
  return recover_in_place(fs, dir.get(), name, writable.get());
}

}  // namespace

std::string undo_copy_name(const std::string& name) {
  if (name.size() <= kUndoNameKept) return "." + name + std::string(kUndoEnd);
  char sum[17];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(checksum(name)));
  return "." + name.substr(0, kUndoNameKept) + "~" + sum + std::string(kUndoEnd);
}

bool change_in_place(FileSystem& fs, int dir, const std::string& name, int fd,
                     std::string_view old_text, std::string_view new_text) {
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return false;
  Mark mark{};
  std::memcpy(mark.magic, kMarkMagic, sizeof kMarkMagic);
  mark.writer = geteuid();
  mark.old_size = old_text.size();
  mark.old_sum = checksum(old_text);
  mark.new_size = new_text.size();
  mark.new_sum = checksum(new_text);
  if (!random_bytes(mark.nonce, sizeof mark.nonce)) return false;

  // Step 1: the undo copy. Whatever bore its name was removed by recover_in_place(); a file there
  // now is someone else's, and the change fails with EEXIST.
  const std::string undo = undo_copy_name(name);
  Fd copy(fs, fs.openat(dir, undo.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!copy.ok()) return false;
  const auto fail = [&]() {
    ErrnoKeeper keep;
    copy.reset();
    fs.unlinkat(dir, undo.c_str(), 0);
    return false;
  };
  UndoHeader header{};
  std::memcpy(header.magic, kUndoMagic, sizeof kUndoMagic);
  header.file_device = file.st_dev;
  header.file_inode = file.st_ino;
  header.size = mark.old_size;
  header.sum = mark.old_sum;
  std::memcpy(header.nonce, mark.nonce, sizeof mark.nonce);
  std::string record(reinterpret_cast<const char*>(&header), sizeof header);
  record.append(old_text);
  struct stat copied;
  if (!pwrite_all(fs, copy.get(), record, 0) || fs.fsync(copy.get()) != 0 ||
      fs.fstat(copy.get(), &copied) != 0 || fs.fsync(dir) != 0) {
    return fail();
  }
  mark.undo_device = copied.st_dev;
  mark.undo_inode = copied.st_ino;

  // Step 2: the mark, durable before the first byte of the new contents.
  if (fs.fsetxattr(fd, kInPlaceMark, &mark, sizeof mark, 0) != 0) return fail();
  if (fs.fsync(fd) != 0) {
    ErrnoKeeper keep;
    fs.fremovexattr(fd, kInPlaceMark);
    return fail();
  }

  // Step 3: the new contents.
  if (!overwrite(fs, fd, new_text, file.st_size, file.st_mode)) {
    ErrnoKeeper keep;
    if (overwrite(fs, fd, old_text, static_cast<off_t>(std::max(old_text.size(), new_text.size())),
                  file.st_mode)) {
      finish(fs, dir, undo, fd, file);
    }
    return false;
  }

  // Step 4.
  finish(fs, dir, undo, fd, file);
  return true;
}

bool recover_in_place(FileSystem& fs, int dir, const std::string& name, int fd) {
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return false;
  const std::string undo = undo_copy_name(name);
  Mark mark;
  if (!read_mark(fs, fd, mark)) {
    // No change was under way: the file is whole, and an undo copy left is stale.
    remove_undo_copy(fs, dir, undo, file);
    return true;
  }
  bool is_old = false;
  if (!holds_whole(fs, fd, mark, is_old)) {
    std::string old_text;
    if (!read_undo_copy(fs, dir, undo, mark, file, old_text)) {
      errno = EIO;
      return false;
    }
    const off_t torn = file.st_size;
    if (!overwrite(fs, fd, old_text, torn, file.st_mode)) return false;
  }
  finish(fs, dir, undo, fd, file);
  return true;
}

bool read_settled(FileSystem& fs, const char* path, int fd,
                  const std::function<bool(const struct stat&)>& read) {
  constexpr int kPasses = 4;
  for (int pass = 0; pass < kPasses; ++pass) {
    struct stat before;
    if (fs.fstat(fd, &before) != 0 || !is_regular(before)) return false;
    Mark mark;
    // The status is taken before the mark is looked for: a change that starts later moves the
    // stamp or leaves its mark, and the checks after the read find it.
    const bool marked = read_mark(fs, fd, mark);
    const bool locked = marked || pass == kPasses - 1;
    if (locked) {
      // No in-place change runs while a shared lock is held: it holds the exclusive lock.
      if (!wait_for_lock(fs, fd, LOCK_SH)) return false;
      bool is_old = false;
      if (read_mark(fs, fd, mark) && !holds_whole(fs, fd, mark, is_old)) {
        fs.flock(fd, LOCK_UN);
        if (!restore_for_reader(fs, path, fd)) return false;
        continue;
      }
      if (fs.fstat(fd, &before) != 0) {
        ErrnoKeeper keep;
        fs.flock(fd, LOCK_UN);
        return false;
      }
    }
    // A pass after the first reads from the start again.
    const bool ok = (pass == 0 || fs.lseek(fd, 0, SEEK_SET) == 0) && read(before);
    struct stat after;
    const bool settled = ok && (locked || (fs.fstat(fd, &after) == 0 &&
                                           FileStamp::of(after) == FileStamp::of(before) &&
                                           !read_mark(fs, fd, mark)));
    if (locked) {
      ErrnoKeeper keep;
      fs.flock(fd, LOCK_UN);
    }
    if (!ok) return false;
    if (settled) return true;
  }
  errno = EAGAIN;  // unreachable: the last pass reads under the lock
  return false;
}

}  // namespace korvane::store
