#include "store/in_place_recovery.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "store/descriptor.h"
#include "store/encoding.h"
#include "store/paths.h"
#include "store/side_names.h"

namespace korvane::store {

namespace {

// The first `size` bytes of `fd`; false when it holds fewer.
bool pread_all(FileSystem& fs, int fd, uint64_t size, std::string& out) {
  if (size > kMaxTextBytes + sizeof(UndoHeader)) {
    errno = EFBIG;
    return false;
  }
  out.resize(static_cast<size_t>(size));
  return fs.pread_all(fd, out.data(), out.size(), 0);
}

// The mark on `fd`, if it bears one, and the path of the undo copy it names (empty where the
// writer could not tell it). A mark of another shape is no mark of this library's.
bool read_mark(FileSystem& fs, int fd, InPlaceMark& mark, std::string* undo_path = nullptr) {
  char buffer[sizeof(InPlaceMark) + kMaxUndoPath];
  const ssize_t n = fs.fgetxattr(fd, kInPlaceMark, buffer, sizeof buffer);
  if (n < static_cast<ssize_t>(sizeof mark)) return false;
  std::memcpy(&mark, buffer, sizeof mark);
  if (std::memcmp(mark.magic, kMarkMagic, sizeof kMarkMagic) != 0) return false;
  if (undo_path) undo_path->assign(buffer + sizeof mark, static_cast<size_t>(n) - sizeof mark);
  return true;
}

// Whether `fd` holds the old or the new contents the mark describes.
bool holds_whole(FileSystem& fs, int fd, const InPlaceMark& mark) {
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

// Whether `name` in `dir` is a regular file (the one `mark` names, if given), looked at without
// opening it: opening a device can act on it, and a mark's path could name one.
bool is_plain_file(FileSystem& fs, int dir, const std::string& name, const InPlaceMark* mark) {
  Fd handle(fs, fs.openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!handle.ok() || fs.fstat(handle.get(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (!mark || st.st_ino == mark->undo_inode);
}

// The old contents kept in the undo copy open as `copy`, if it is the one `mark` names, written
// by the mark's writer for the file of status `file`.
bool read_undo_copy(FileSystem& fs, int copy, const InPlaceMark& mark, const struct stat& file,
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
bool find_undo_copy(FileSystem& fs, int dir, const std::string& name, const InPlaceMark& mark,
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
  if (S_ISREG(st.st_mode) && (st.st_uid == fs.geteuid() || st.st_uid == 0)) {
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

}  // namespace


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



bool overwrite(FileSystem& fs, int fd, std::string_view text, off_t old_size, mode_t mode) {
  char capability[64];
  const ssize_t capability_size = fs.fgetxattr(fd, kCapability, capability, sizeof capability);
  if (capability_size < 0 && errno != ENODATA && errno != ENOTSUP) return false;
  if (!fs.pwrite_all(fd, text, 0)) return false;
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

bool recover_in_place(FileSystem& fs, int dir, const std::string& name, int fd) {
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return false;
  InPlaceMark mark;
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
  InPlaceMark mark;
  return read_mark(fs, fd, mark);
}

std::optional<bool> marked_whole(FileSystem& fs, int fd) {
  InPlaceMark mark;
  if (!read_mark(fs, fd, mark)) return std::nullopt;
  return holds_whole(fs, fd, mark);
}

}  // namespace korvane::store
