#include "store/in_place_change.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "store/descriptor.h"
#include "store/file_stamp.h"
#include "store/locked_file.h"
#include "store/replacement.h"

// The order of an in-place change of file F (under F's exclusive lock), and what a crash after
// each step leaves:
//   1. create the undo copy U beside F (exclusively, never through a link, mode 0600), write its
//      header and F's old contents, fsync(U), fsync(folder).
//        A crash leaves U without a mark on F: F is whole (the old contents); U is removed later.
//   2. set the mark on F (writer, U's device, inode and path, nonce, size and checksum of the old
//      and the new contents), fsync(F).
//        From here on a crash leaves the mark: the next change or reader finds F holding the old
//        contents, the new ones, or a mix, and puts the old ones back from U in the last case.
//   3. pwrite the new contents at 0, ftruncate to their size, put back set-ID bits the kernel
//      cleared on the write where the caller may, fsync(F).
//   4. remove the mark from F, unlink U; neither is synced. A crash leaves a mark without U or
//      U without a mark: F holds the new contents, which the mark's checksum confirms.
// A failure at step 3 puts the old contents back from memory (pwrite, ftruncate, fsync), then
// does step 4; should that fail too, the mark and U stay for the next change to restore from.
//
// U is trusted only when the mark on F names it (inode, nonce), it is on F's file system and its
// owner is the mark's writer: only a caller that may write F can set the mark, so text that anyone
// else puts at U's name in a shared folder is never copied into F. Device numbers are not
// compared with what the mark holds: the next boot may number the disk otherwise.

namespace korvane::store {

namespace {

constexpr char kMarkMagic[8] = {'k', 'v', '-', 'm', 'a', 'r', 'k', '1'};
constexpr char kUndoMagic[8] = {'k', 'v', '-', 'u', 'n', 'd', 'o', '1'};
constexpr std::string_view kUndoEnd = ".undo";
// A mark names its undo copy by path only up to this length (beside the file is looked first).
constexpr size_t kMaxUndoPath = 1024;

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

// Fills `size` bytes from the kernel's random source.
bool random_bytes(FileSystem& fs, unsigned char* out, size_t size) {
  const ssize_t n = fs.getrandom(out, size, 0);
  if (n == static_cast<ssize_t>(size)) return true;
  if (n >= 0) errno = EIO;
  return false;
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

// The mark on `fd`, if it bears one, and the path of the undo copy it names (empty where the
// writer could not tell it). A mark of another shape is no mark of this library's.
bool read_mark(FileSystem& fs, int fd, Mark& mark, std::string* undo_path = nullptr) {
  char buffer[sizeof(Mark) + kMaxUndoPath];
  const ssize_t n = fs.fgetxattr(fd, kInPlaceMark, buffer, sizeof buffer);
  if (n < static_cast<ssize_t>(sizeof mark)) return false;
  std::memcpy(&mark, buffer, sizeof mark);
  if (std::memcmp(mark.magic, kMarkMagic, sizeof kMarkMagic) != 0) return false;
  if (undo_path) undo_path->assign(buffer + sizeof mark, static_cast<size_t>(n) - sizeof mark);
  return true;
}

// Whether `fd` holds the old or the new contents the mark describes.
bool holds_whole(FileSystem& fs, int fd, const Mark& mark) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size != mark.old_size && size != mark.new_size) return false;
  std::string text;
  if (!pread_all(fs, fd, size, text)) return false;
  const uint64_t sum = checksum(text);
  return (size == mark.old_size && sum == mark.old_sum) ||
         (size == mark.new_size && sum == mark.new_sum);
}

// The path of an open file or folder, as the kernel knows it; false without /proc.
bool path_of(FileSystem& fs, int fd, std::string& out) {
  return read_link(fs, AT_FDCWD, "/proc/self/fd/" + std::to_string(fd), out);
}

// Whether `name` in `dir` is a regular file (the one `mark` names, if given), looked at without
// opening it: opening a device can act on it, and a mark's path could name one.
bool is_plain_file(FileSystem& fs, int dir, const std::string& name, const Mark* mark) {
  Fd handle(fs, fs.openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!handle.ok() || fs.fstat(handle.get(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (!mark || st.st_ino == mark->undo_inode);
}

// The old contents kept in the undo copy open as `copy`, if it is the one `mark` names, written
// by the mark's writer for the file of status `file`.
bool read_undo_copy(FileSystem& fs, int copy, const Mark& mark, const struct stat& file,
                    std::string& old_text) {
  struct stat st;
  if (fs.fstat(copy, &st) != 0) return false;
  // Device numbers may change from one boot to the next (a loop device, a subvolume, disks found
  // in another order); inode numbers do not. A copy is told by its inode on the file's own file
  // system, where every undo copy of the file is, its owner and the nonce.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != file.st_dev ||
      st.st_ino != mark.undo_inode || st.st_uid != mark.writer ||
      static_cast<uint64_t>(st.st_size) != sizeof(UndoHeader) + mark.old_size) {
    return false;
  }
  std::string record;
  if (!pread_all(fs, copy, static_cast<uint64_t>(st.st_size), record)) return false;
  UndoHeader header;
  std::memcpy(&header, record.data(), sizeof header);
  old_text = record.substr(sizeof header);
  return std::memcmp(header.magic, kUndoMagic, sizeof kUndoMagic) == 0 &&
         std::memcmp(header.nonce, mark.nonce, sizeof mark.nonce) == 0 &&
         header.file_inode == file.st_ino &&
         header.size == mark.old_size && header.sum == mark.old_sum &&
         checksum(old_text) == mark.old_sum;
}

// An undo copy that was found and checked: its folder and name there, and what it keeps.
struct FoundUndo {
  explicit FoundUndo(FileSystem& fs) : other_folder(fs, -1) {}
  int folder = -1;
  Fd other_folder;  // the writer's folder, when it is not the caller's
  std::string name;
  std::string old_text;
};

// Looks for the undo copy `mark` names beside the file under the caller's name for it (in `dir`,
// when known), then where the writer put it (another name of the file may have been used).
bool find_undo_copy(FileSystem& fs, int dir, const std::string& name, const Mark& mark,
                    const std::string& undo_path, const struct stat& file, FoundUndo& found) {
  for (int place = 0; place < 2; ++place) {
    if (place == 0) {
      found.folder = dir;
      found.name = undo_copy_name(name);
    } else if (!undo_path.empty()) {
      // Found by path, but trusted only as the copy the mark names by inode, on the file's own
      // file system.
      PathParts where = split_path(undo_path);
      found.other_folder.assign(
          fs.open(where.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      found.folder = found.other_folder.get();
      found.name = std::move(where.name);
    }
    if (found.folder < 0 || !is_plain_file(fs, found.folder, found.name, &mark)) continue;
    Fd copy(fs, fs.openat(found.folder, found.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (copy.ok() && read_undo_copy(fs, copy.get(), mark, file, found.old_text)) return true;
  }
  return false;
}

// Removes the undo copy of the file `file`, unless what bears its name is the undo copy of another
// file whose name gives the same undo name, made by this caller or by root (a copy that anyone else
// left there is trusted by no reader, and a caller who may remove it is not kept from its change).
// Whatever else bears the name goes where the folder lets this caller remove it: a link (the link,
// not its target), a FIFO, socket or device (its name, never opened), an empty folder.
void remove_undo_copy(FileSystem& fs, int dir, const std::string& undo, const struct stat& file) {
  ErrnoKeeper keep;
  struct stat st;
  if (fs.fstatat(dir, undo.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // the usual case
  if (S_ISDIR(st.st_mode)) {
    fs.unlinkat(dir, undo.c_str(), AT_REMOVEDIR);
    return;
  }
  if (S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0)) {
    Fd copy(fs, fs.openat(dir, undo.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!copy.ok()) return;
    UndoHeader header;
    const ssize_t n = fs.pread(copy.get(), &header, sizeof header, 0);
    if (n == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header.magic, kUndoMagic, sizeof kUndoMagic) == 0 &&
        header.file_inode != file.st_ino) {
      return;  // the undo copy of another file whose name gives the same undo name
    }
  }
  fs.unlinkat(dir, undo.c_str(), 0);
}

constexpr char kCapability[] = "security.capability";

// Puts back the set-ID bits that the kernel clears when a caller without privilege writes. Only
// those: a mode that differs otherwise was given by someone else meanwhile, and stays.
void keep_mode(FileSystem& fs, int fd, mode_t mode) {
  ErrnoKeeper keep;
  constexpr mode_t kSetId = S_ISUID | S_ISGID;
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return;
  const mode_t now = st.st_mode & 07777;
  const mode_t was = mode & 07777;
  if (now != was && (now & ~kSetId) == (was & ~kSetId) && (now & ~was) == 0) {
    fs.fchmod(fd, was);
  }
}

// Writes `text` over the contents of `fd`, durably. The kernel takes a file capability from a
// file on any write, root's included: it is put back (only a caller who may set it gets here with
// one, see may_keep_privileges()).
bool overwrite(FileSystem& fs, int fd, std::string_view text, off_t old_size, mode_t mode) {
  char capability[64];
  const ssize_t capability_size = fs.fgetxattr(fd, kCapability, capability, sizeof capability);
  if (capability_size < 0 && errno != ENODATA && errno != ENOTSUP) return false;
  if (!pwrite_all(fs, fd, text, 0)) return false;
  if (static_cast<off_t>(text.size()) < old_size &&
      fs.ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return false;
  }
  keep_mode(fs, fd, mode);
  if (capability_size > 0 &&
      fs.fsetxattr(fd, kCapability, capability, static_cast<size_t>(capability_size), 0) != 0) {
    return false;
  }
  return fs.fsync(fd) == 0;  // final: a failed sync is never retried
}

// Whether this caller is in the group `group`.
bool in_group(gid_t group) {
  if (getegid() == group) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Whether this caller can keep the set-ID bits and file capabilities of the file, which the kernel
// takes from a file written by a caller without privilege (the set-group-ID bit when the group may
// execute the file, or when the writer is not in its group): root can, and the owner can put back
// the bits (not the capabilities), the set-group-ID bit only for a group of its own.
bool may_keep_privileges(FileSystem& fs, int fd, const struct stat& file) {
  const uid_t self = geteuid();
  if (self == 0) return true;
  if (fs.fgetxattr(fd, kCapability, nullptr, 0) >= 0) return false;
  const bool member = in_group(file.st_gid);
  const bool set_uid = (file.st_mode & S_ISUID) != 0;
  const bool set_gid =
      (file.st_mode & S_ISGID) != 0 && ((file.st_mode & S_IXGRP) != 0 || !member);
  if (!set_uid && !set_gid) return true;
  if (self != file.st_uid) return false;
  return !set_gid || member;
}

}  // namespace

std::string undo_copy_name(const std::string& name) {
  return name_beside(name, kUndoEnd);
}

bool change_in_place(FileSystem& fs, int dir, const std::string& name, int fd,
                     std::string_view old_text, std::string_view new_text) {
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return false;
  if (!may_keep_privileges(fs, fd, file)) {
    errno = EPERM;  // the write would take them, and they could not be given back
    return false;
  }
  Mark mark{};
  std::memcpy(mark.magic, kMarkMagic, sizeof kMarkMagic);
  mark.writer = geteuid();
  mark.old_size = old_text.size();
  mark.old_sum = checksum(old_text);
  mark.new_size = new_text.size();
  mark.new_sum = checksum(new_text);
  if (!random_bytes(fs, mark.nonce, sizeof mark.nonce)) return false;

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

  // Step 2: the mark, durable before the first byte of the new contents. It names the undo copy
  // by path too, for a reader or writer that comes by another link in another folder.
  std::string value(reinterpret_cast<const char*>(&mark), sizeof mark);
  if (std::string folder; path_of(fs, dir, folder)) {
    const std::string undo_path = (folder == "/" ? "" : folder) + "/" + undo;
    if (undo_path.size() <= kMaxUndoPath) value += undo_path;
  }
  if (fs.fsetxattr(fd, kInPlaceMark, value.data(), value.size(), 0) != 0) return fail();
  const auto unmark = [&]() {
    ErrnoKeeper keep;
    fs.fremovexattr(fd, kInPlaceMark);
    copy.reset();
    fs.unlinkat(dir, undo.c_str(), 0);
  };
  if (fs.fsync(fd) != 0) {
    unmark();
    return false;
  }

  // Step 3: the new contents.
  if (!overwrite(fs, fd, new_text, file.st_size, file.st_mode)) {
    ErrnoKeeper keep;
    const auto longest = static_cast<off_t>(std::max(old_text.size(), new_text.size()));
    if (overwrite(fs, fd, old_text, longest, file.st_mode)) unmark();
    return false;
  }

  // Step 4.
  unmark();
  return true;
}

bool recover_in_place(FileSystem& fs, int dir, const std::string& name, int fd) {
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return false;
  Mark mark;
  std::string undo_path;
  if (!read_mark(fs, fd, mark, &undo_path)) {
    // No change was under way: the file is whole, and an undo copy left is stale.
    if (dir >= 0) remove_undo_copy(fs, dir, undo_copy_name(name), file);
    return true;
  }
  FoundUndo found(fs);
  const bool kept = find_undo_copy(fs, dir, name, mark, undo_path, file, found);
  if (!holds_whole(fs, fd, mark)) {
    if (!kept) {
      errno = EIO;
      return false;
    }
    if (!overwrite(fs, fd, found.old_text, file.st_size, file.st_mode)) return false;
  }
  ErrnoKeeper keep;
  fs.fremovexattr(fd, kInPlaceMark);
  if (kept) {
    fs.unlinkat(found.folder, found.name.c_str(), 0);
  } else if (dir >= 0) {
    remove_undo_copy(fs, dir, undo_copy_name(name), file);
  }
  return true;
}

bool marked_in_place(FileSystem& fs, int fd) {
  Mark mark;
  return read_mark(fs, fd, mark);
}

std::optional<bool> marked_whole(FileSystem& fs, int fd) {
  Mark mark;
  if (!read_mark(fs, fd, mark)) return std::nullopt;
  return holds_whole(fs, fd, mark);
}

}  // namespace korvane::store
