#include "store/in_place_change.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "korvane.h"
#include "store/descriptor.h"
#include "store/file_stamp.h"
#include "store/locked_file.h"
#include "store/replacement.h"

// The order of an in-place change of file F (under F's exclusive lock), and what a crash after
// each step leaves:
//   1. create the undo copy U beside F (exclusively, never through a link; readable by F's owner
//      class and group where F is, writable by no one), write its header, F's old contents and
//      the new ones, fsync(U), fsync(folder). The fixed name of U is F's; where something else
//      holds that name, a random one serves, which the mark names.
//        A crash leaves U without a mark on F: F is whole (the old contents); U is removed later.
//   2. set the mark on F (writer, U's inode, name and path, nonce, size and checksum of the old
//      and the new contents), fsync(F).
//        From here on a crash leaves the mark: the next change or reader finds F holding the old
//        contents, the new ones, or what the write of step 3 can leave between them, and puts the
//        old ones back from U in the last case only.
//   3. pwrite the new contents at 0, ftruncate to their size, put back set-ID bits the kernel
//      cleared on the write where the caller may, fsync(F).
//   4. remove the mark from F, fsync(F), unlink U, fsync(folder). A crash before the first sync
//      leaves the mark on whole new contents, which its checksum confirms; after it, U without a
//      mark, which nothing restores from.
// A failure at step 3 puts the old contents back from memory (pwrite, ftruncate, fsync), then
// does step 4; should that fail too, the mark and U stay for the next change to restore from.
//
// Whom a caller trusts: a mark, and the undo copy it names, are acted on only where the mark's
// writer is the caller itself or root, the undo copy belongs to that writer, has one link, lies on
// F's file system under the inode the mark names, and carries the mark's nonce and F's inode. Any
// user who may write F can set a mark, so a mark of another user's is never acted on: the file is
// read as it is, and a change removes the mark. Even a trusted undo copy is restored from only
// where every byte of F is one the interrupted write can have left there (the old byte or the new
// one at its offset, or a zero past the old size where a size outran its data), at a size between
// the two: a file that holds anything else was written since by someone else, and stays.
// Device numbers are not compared with what the mark holds: the next boot may number the disk
// otherwise.

namespace korvane::store {

namespace {

constexpr char kMarkMagic[8] = {'k', 'v', '-', 'm', 'a', 'r', 'k', '2'};
constexpr char kUndoMagic[8] = {'k', 'v', '-', 'u', 'n', 'd', 'o', '2'};
// Undo copies of the earlier shape (old contents only) are still told apart as a file's own.
constexpr char kFirstUndoMagic[8] = {'k', 'v', '-', 'u', 'n', 'd', 'o', '1'};
constexpr std::string_view kUndoEnd = ".undo";
// A mark names its undo copy by path only up to this length (beside the file is looked first).
constexpr size_t kMaxUndoPath = 1024;
// Names tried for an undo copy: the fixed one, then random ones.
constexpr int kUndoNameTries = 8;

struct Mark {
  char magic[8];
  uint64_t writer;  // effective user of the writer, the owner of the undo copy
  uint64_t undo_device;  // as it was numbered then: told, never compared
  uint64_t undo_inode;
  uint64_t old_size;
  uint64_t old_sum;
  uint64_t new_size;
  uint64_t new_sum;
  unsigned char nonce[16];
};

// The header of an undo copy, which then holds the old contents and the new ones.
struct UndoHeader {
  char magic[8];
  uint64_t file_device;
  uint64_t file_inode;
  uint64_t old_size;
  uint64_t old_sum;
  uint64_t new_size;
  uint64_t new_sum;
  unsigned char nonce[16];
};

// A mark as read from a file: what it says and where it says the undo copy is.
struct FoundMark {
  Mark mark{};
  std::string undo_name;  // in the writer's folder
  std::string undo_path;  // empty where the writer could not tell it
};

// Tells contents apart, not secrets: trust comes from who wrote the mark and the undo copy.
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
bool random_bytes(FileSystem& fs, void* out, size_t size) {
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
  if (size > 2 * kMaxFileSize + sizeof(UndoHeader)) {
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

// Whether `fd` bears a mark attribute at all, of this shape or another.
bool bears_mark(FileSystem& fs, int fd) {
  ErrnoKeeper keep;
  return fs.fgetxattr(fd, kInPlaceMark, nullptr, 0) >= 0;
}

// The mark on `fd`, if it bears one of this library's shape: a mark of another shape, or one that
// names no undo copy, is no mark that anything could be restored from.
bool read_mark(FileSystem& fs, int fd, FoundMark& out) {
  ErrnoKeeper keep;
  char buffer[sizeof(Mark) + NAME_MAX + 1 + kMaxUndoPath];
  const ssize_t n = fs.fgetxattr(fd, kInPlaceMark, buffer, sizeof buffer);
  if (n < static_cast<ssize_t>(sizeof(Mark))) return false;
  std::memcpy(&out.mark, buffer, sizeof(Mark));
  if (std::memcmp(out.mark.magic, kMarkMagic, sizeof kMarkMagic) != 0) return false;
  const std::string_view rest(buffer + sizeof(Mark), static_cast<size_t>(n) - sizeof(Mark));
  const size_t end = rest.find('\0');
  if (end == std::string_view::npos) return false;
  out.undo_name.assign(rest.substr(0, end));
  out.undo_path.assign(rest.substr(end + 1));
  return !out.undo_name.empty() && out.undo_name.find('/') == std::string::npos &&
         out.undo_name != "." && out.undo_name != "..";
}

// Whether `fd` holds the old or the new contents the mark describes.
bool holds_whole(FileSystem& fs, int fd, const Mark& mark) {
  ErrnoKeeper keep;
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

// Whether `text` is what writing `new_text` over `old_text` (then cutting it to size) can leave
// when cut short, by a kill or a power cut: a size between the two, and at every offset the old
// byte, the new one, or a zero past the old size (a size that reached storage before its data).
bool left_by_write(std::string_view text, std::string_view old_text, std::string_view new_text) {
  const size_t low = std::min(old_text.size(), new_text.size());
  const size_t high = std::max(old_text.size(), new_text.size());
  if (text.size() < low || text.size() > high) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool old_byte = i < old_text.size() && c == old_text[i];
    const bool new_byte = i < new_text.size() && c == new_text[i];
    const bool unwritten = i >= old_text.size() && c == '\0';
    if (!old_byte && !new_byte && !unwritten) return false;
  }
  return true;
}

// The path of an open file or folder, as the kernel knows it; false without /proc.
bool path_of(FileSystem& fs, int fd, std::string& out) {
  return read_link(fs, AT_FDCWD, "/proc/self/fd/" + std::to_string(fd), out);
}

// Whose undo copy a caller may act on: its own, or root's (who could write any file anyway).
bool trusted_writer(uint64_t writer) { return writer == geteuid() || writer == 0; }

// An undo copy that the mark names, found and checked: its folder and name there, and, once read,
// what it keeps.
struct FoundUndo {
  explicit FoundUndo(FileSystem& fs) : other_folder(fs, -1) {}
  int folder = -1;
  Fd other_folder;  // the writer's folder, when it is not the caller's
  std::string name;
  std::string old_text;
  std::string new_text;
};

// Whether the status `st` is that of the undo copy `mark` names for the file of status `file`,
// as far as status tells: a regular file of one link, on the file's own file system, under the
// inode the mark names, of the mark's writer, of the size the mark's contents give.
bool undo_status_fits(const struct stat& st, const Mark& mark, const struct stat& file) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_dev == file.st_dev &&
         st.st_ino == mark.undo_inode && st.st_uid == mark.writer &&
         static_cast<uint64_t>(st.st_size) ==
             sizeof(UndoHeader) + mark.old_size + mark.new_size;
}

// Looks for the undo copy the mark names, by its name beside the file (in `dir`, when known),
// then by the path the writer gave: checked by its status only, never opened (a path of a mark
// could name a device). False where no copy fits, and always for a writer the caller does not
// trust.
bool locate_undo_copy(FileSystem& fs, int dir, const FoundMark& found_mark,
                      const struct stat& file, FoundUndo& found) {
  ErrnoKeeper keep;
  const Mark& mark = found_mark.mark;
  if (!trusted_writer(mark.writer)) return false;
  for (int place = 0; place < 2; ++place) {
    if (place == 0) {
      if (dir < 0) continue;
      found.folder = dir;
      found.name = found_mark.undo_name;
    } else {
      if (found_mark.undo_path.empty()) continue;
      PathParts where = split_path(found_mark.undo_path);
      found.other_folder.assign(
          fs.open(where.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      found.folder = found.other_folder.get();
      found.name = std::move(where.name);
    }
    struct stat st;
    if (found.folder >= 0 &&
        fs.fstatat(found.folder, found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        undo_status_fits(st, mark, file)) {
      return true;
    }
  }
  return false;
}

// Reads the undo copy `found` located: true when it is whole and carries the mark's nonce, the
// file's inode and both contents the mark describes. False with EACCES where the caller may not
// read it.
bool read_undo_copy(FileSystem& fs, const Mark& mark, const struct stat& file, FoundUndo& found) {
  Fd copy(fs, fs.openat(found.folder, found.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!copy.ok()) return false;
  if (fs.fstat(copy.get(), &st) != 0 || !undo_status_fits(st, mark, file)) {
    errno = EIO;
    return false;
  }
  std::string record;
  if (!pread_all(fs, copy.get(), static_cast<uint64_t>(st.st_size), record)) return false;
  UndoHeader header;
  std::memcpy(&header, record.data(), sizeof header);
  found.old_text = record.substr(sizeof header, mark.old_size);
  found.new_text = record.substr(sizeof header + mark.old_size);
  errno = EIO;  // not the copy the mark names, whatever the reason
  return std::memcmp(header.magic, kUndoMagic, sizeof kUndoMagic) == 0 &&
         std::memcmp(header.nonce, mark.nonce, sizeof mark.nonce) == 0 &&
         header.file_inode == file.st_ino && header.old_size == mark.old_size &&
         header.old_sum == mark.old_sum && header.new_size == mark.new_size &&
         header.new_sum == mark.new_sum && checksum(found.old_text) == mark.old_sum &&
         checksum(found.new_text) == mark.new_sum;
}

// Removes `name` in `dir` if it is an undo copy of the file of status `file` (by the inode its
// header names, on the file's file system) made by this caller or by root, and nothing else: what
// anyone else put under that name stays, and the change takes another name.
void remove_own_undo_copy(FileSystem& fs, int dir, const std::string& name,
                          const struct stat& file) {
  ErrnoKeeper keep;
  struct stat st;
  if (dir < 0 || fs.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != file.st_dev ||
      !trusted_writer(st.st_uid)) {
    return;
  }
  Fd copy(fs, fs.openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                               O_CLOEXEC));
  struct stat opened;
  if (!copy.ok() || fs.fstat(copy.get(), &opened) != 0 || !same_file(st, opened)) return;
  // The start of a header: its mark and the inode of its file. A shorter file, or zeros, is what
  // a change killed before its header reached storage leaves.
  constexpr size_t kNamed = offsetof(UndoHeader, file_inode) + sizeof(uint64_t);
  char start[kNamed] = {};
  const ssize_t n = fs.pread(copy.get(), start, kNamed, 0);
  UndoHeader header{};
  std::memcpy(&header, start, kNamed);
  const bool started =
      n >= 0 && (n == opened.st_size || std::all_of(start, start + n, [](char c) { return c == 0; }));
  const bool undo_copy = n == static_cast<ssize_t>(kNamed) &&
                         (std::memcmp(header.magic, kUndoMagic, sizeof kUndoMagic) == 0 ||
                          std::memcmp(header.magic, kFirstUndoMagic, sizeof kUndoMagic) == 0);
  if (started || (undo_copy && header.file_inode == file.st_ino)) {
    fs.unlinkat(dir, name.c_str(), 0);
  }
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

// Removes the mark from `fd`, then the undo copy `found` names (when given), each synced where
// storage lets it: once the mark is gone from storage, no undo copy left can be restored from, and
// a mark whose copy is gone is acted on by no one.
bool clear_mark(FileSystem& fs, int fd, const FoundUndo* found) {
  if (fs.fremovexattr(fd, kInPlaceMark) != 0 && errno != ENODATA) return false;
  ErrnoKeeper keep;
  fs.fsync(fd);
  if (found && fs.unlinkat(found->folder, found->name.c_str(), 0) == 0) fs.fsync(found->folder);
  return true;
}

// What a caller that holds the file's exclusive lock finds of an in-place change cut short, and
// has done about it.
enum class Found {
  kWhole,     // the file holds whole contents, or contents written since: read it as it is
  kRestored,  // it held what the cut write left, and holds the old contents again
  kTorn,      // it holds what the cut write left, and this caller may not put it right (errno)
  kFailed,    // errno
};

// Finishes what an in-place change of the file killed before its end left, for a caller that may
// write `fd` and holds its exclusive lock. A mark that cannot be acted on (of another user's, its
// undo copy missing or not the one it names) is removed where `clear` says so (a change), and
// left for the file's writer otherwise (a read). Where there is no mark, a stale undo copy of this
// file beside it goes.
Found settle(FileSystem& fs, int dir, const std::string& name, int fd, bool clear) {
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return Found::kFailed;
  FoundMark found_mark;
  if (!read_mark(fs, fd, found_mark)) {
    if (bears_mark(fs, fd) && clear && !clear_mark(fs, fd, nullptr)) return Found::kFailed;
    if (clear) remove_own_undo_copy(fs, dir, undo_copy_name(name), file);
    return Found::kWhole;
  }
  const Mark& mark = found_mark.mark;
  FoundUndo found(fs);
  bool usable = locate_undo_copy(fs, dir, found_mark, file, found);
  if (usable && !read_undo_copy(fs, mark, file, found)) {
    if (errno == EACCES && !holds_whole(fs, fd, mark)) {
      errno = EIO;  // a trusted writer's copy, which this caller may not read: it cannot tell
      return Found::kTorn;
    }
    usable = false;
  }
  if (!usable) {
    // Nothing to restore from that this caller trusts: the file is read as it is. The mark goes
    // where a change comes, or where the file is whole (nothing is left to restore then).
    if ((clear || holds_whole(fs, fd, mark)) && !clear_mark(fs, fd, nullptr)) {
      return Found::kFailed;
    }
    return Found::kWhole;
  }
  Found result = Found::kWhole;
  if (!holds_whole(fs, fd, mark)) {
    std::string text;
    if (!pread_all(fs, fd, static_cast<uint64_t>(file.st_size), text)) return Found::kFailed;
    if (left_by_write(text, found.old_text, found.new_text)) {
      if (!may_keep_privileges(fs, fd, file)) {
        errno = EPERM;  // the write would take them, and they could not be given back
        return Found::kTorn;
      }
      if (!overwrite(fs, fd, found.old_text, file.st_size, file.st_mode)) return Found::kFailed;
      result = Found::kRestored;
    }
  }
  if (!clear_mark(fs, fd, &found)) return Found::kFailed;
  return result;
}

// A reader's restoration of a file a killed writer left half written: the reader opens the same
// file for writing through its descriptor (the kernel checks that it may), finds it as a name in
// the folder of `path` by device and inode, as a change does, and settles it under the exclusive
// lock. Should the path no longer lead to the file, only the undo copy the mark names, checked by
// device and inode, is restored from, and nothing else in any folder is touched. False with EACCES
// where the reader may not write the file.
bool restore_for_reader(FileSystem& fs, const char* path, int fd, Deadline deadline, Found& out) {
  const PathParts parts = split_path(path);
  Fd dir(fs, fs.open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return false;
  FileLocation place(fs);
  const bool found = dir.ok() && !parts.name.empty() &&
                     place.find(fs, dir.get(), parts.name, file) == FileLocation::Result::kFound;
  Fd writable(fs, reopen(fs, fd, found ? place.folder() : -1, found ? place.name() : "",
                         O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat other;
  if (!writable.ok() || fs.fstat(writable.get(), &other) != 0 || !same_file(file, other)) {
    errno = EACCES;
    return false;
  }
  if (!lock_until(fs, writable.get(), deadline)) return false;
  out = settle(fs, found ? place.folder() : -1, found ? place.name() : "", writable.get(), false);
  return out != Found::kFailed;
}

// For a reader that may not write the file: whether the mark on `fd` is one whose writer is
// waiting to restore the file, with contents that its interrupted write left (false: read it as
// it is). Where the reader may not read the undo copy, a copy that fits by its status says so.
bool left_torn(FileSystem& fs, const char* path, int fd) {
  ErrnoKeeper keep;
  FoundMark found_mark;
  struct stat file;
  if (!read_mark(fs, fd, found_mark) || fs.fstat(fd, &file) != 0 ||
      holds_whole(fs, fd, found_mark.mark)) {
    return false;
  }
  const PathParts parts = split_path(path);
  Fd dir(fs, fs.open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FoundUndo found(fs);
  if (!locate_undo_copy(fs, dir.get(), found_mark, file, found)) return false;
  if (!read_undo_copy(fs, found_mark.mark, file, found)) return errno == EACCES;
  std::string text;
  return pread_all(fs, fd, static_cast<uint64_t>(file.st_size), text) &&
         left_by_write(text, found.old_text, found.new_text);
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

  // Step 1: the undo copy, under the file's own name for it, or, where anything at all holds that
  // name (another user's file in a shared folder, a link, a FIFO), under a random one. It may be
  // read where the file may (its owner's class aside, by the file's group), so that a reader who
  // may not write the file can still tell a cut write from a later one.
  std::string undo = undo_copy_name(name);
  Fd copy(fs, -1);
  for (int tries = 0; tries < kUndoNameTries; ++tries) {
    copy.assign(fs.openat(dir, undo.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (copy.ok() || errno != EEXIST) break;
    uint64_t value = 0;
    if (!random_bytes(fs, &value, sizeof value)) return false;
    undo = name_beside(std::to_string(value), kUndoEnd);
  }
  if (!copy.ok()) return false;
  const auto fail = [&]() {
    ErrnoKeeper keep;
    copy.reset();
    fs.unlinkat(dir, undo.c_str(), 0);
    return false;
  };
  mode_t readers = file.st_mode & S_IRGRP;
  if (readers != 0) {
    ErrnoKeeper keep;
    if (fs.fchown(copy.get(), static_cast<uid_t>(-1), file.st_gid) != 0) readers = 0;
  }
  if (fs.fchmod(copy.get(), 0400 | readers | (file.st_mode & S_IROTH)) != 0) return fail();
  UndoHeader header{};
  std::memcpy(header.magic, kUndoMagic, sizeof kUndoMagic);
  header.file_device = file.st_dev;
  header.file_inode = file.st_ino;
  header.old_size = mark.old_size;
  header.old_sum = mark.old_sum;
  header.new_size = mark.new_size;
  header.new_sum = mark.new_sum;
  std::memcpy(header.nonce, mark.nonce, sizeof mark.nonce);
  std::string record(reinterpret_cast<const char*>(&header), sizeof header);
  record.append(old_text);
  record.append(new_text);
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
  value += undo;
  value += '\0';
  if (std::string folder; path_of(fs, dir, folder)) {
    const std::string undo_path = (folder == "/" ? "" : folder) + "/" + undo;
    if (undo_path.size() <= kMaxUndoPath) value += undo_path;
  }
  if (fs.fsetxattr(fd, kInPlaceMark, value.data(), value.size(), 0) != 0) return fail();
  // Step 4, also after a rollback: each part as far as storage lets it. The mark goes first, and
  // durably: an undo copy without it is never restored from, a mark without its copy never acted
  // on.
  const auto unmark = [&]() {
    ErrnoKeeper keep;
    copy.reset();
    fs.fremovexattr(fd, kInPlaceMark);
    fs.fsync(fd);
    if (fs.unlinkat(dir, undo.c_str(), 0) == 0) fs.fsync(dir);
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

  // Should the mark not go, it stays on whole new contents, which no access changes.
  unmark();
  return true;
}

bool recover_in_place(FileSystem& fs, int dir, const std::string& name, int fd) {
  switch (settle(fs, dir, name, fd, true)) {
    case Found::kWhole:
    case Found::kRestored:
      return true;
    case Found::kTorn:
    case Found::kFailed:
      return false;
  }
  return false;
}

bool read_settled(FileSystem& fs, const char* path, int fd,
                  const std::function<bool(const struct stat&)>& read, const struct stat* status) {
  constexpr int kPasses = 4;
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS);
  for (int pass = 0; pass < kPasses; ++pass) {
    struct stat before;
    if (pass == 0 && status != nullptr) {
      before = *status;
    } else if (fs.fstat(fd, &before) != 0) {
      return false;
    }
    if (!is_regular(before)) return false;
    // The status is taken before the mark is looked for: a change that starts later moves the
    // stamp or leaves its mark, and the checks after the read find it.
    const bool marked = bears_mark(fs, fd);
    const bool locked = marked || pass == kPasses - 1;
    if (locked) {
      // No in-place change runs while a shared lock is held: it holds the exclusive lock.
      if (!lock_until(fs, fd, deadline, LOCK_SH)) return false;
      if (bears_mark(fs, fd)) {
        // The writer was killed: finish what it left where this reader may write the file, or
        // else read it as it is, unless it holds what the cut write left.
        fs.flock(fd, LOCK_UN);
        Found found = Found::kWhole;
        if (restore_for_reader(fs, path, fd, deadline, found)) {
          if (found == Found::kTorn) {
            errno = EIO;  // half written, and this reader may not put it right
            return false;
          }
        } else if (errno != EACCES && errno != EROFS) {
          return false;
        } else if (left_torn(fs, path, fd)) {
          errno = EIO;
          return false;
        }
        if (!lock_until(fs, fd, deadline, LOCK_SH)) return false;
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
                                           !bears_mark(fs, fd)));
    if (locked) {
      ErrnoKeeper keep;
      fs.flock(fd, LOCK_UN);
    }
    if (!ok) return false;
    if (settled) return true;
  }
  errno = EAGAIN;  // a change in place was found under way at every pass
  return false;
}

}  // namespace korvane::store
