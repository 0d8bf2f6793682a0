#include "store/in_place_recovery.h"

#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "store/descriptor.h"
#include "store/encoding.h"
#include "store/file_stamp.h"
#include "store/paths.h"

namespace korvane::store {

namespace {

// Undo copies of the earlier shape (old contents only) are still told apart as a file's own.
constexpr char kFirstUndoMagic[8] = {'k', 'v', '-', 'u', 'n', 'd', 'o', '1'};

// The first `size` bytes of `fd`; false when it holds fewer.
bool pread_all(FileSystem& fs, int fd, uint64_t size, std::string& out) {
  if (size > 2 * kMaxTextBytes + sizeof(UndoHeader)) {
    errno = EFBIG;
    return false;
  }
  out.resize(static_cast<size_t>(size));
  return fs.pread_all(fd, out.data(), out.size(), 0);
}

// A mark as read from a file: what it says and where it says the undo copy is.
struct FoundMark {
  InPlaceMark mark{};
  std::string undo_name;  // in the writer's folder
  std::string undo_path;  // empty where the writer could not tell it
};

// Whether `fd` bears a mark attribute at all, of this shape or another.
bool bears_mark(FileSystem& fs, int fd) {
  ErrnoKeeper keep;
  return fs.fgetxattr(fd, kInPlaceMark, nullptr, 0) >= 0;
}

// The mark on `fd`, if it bears one of this library's shape: a mark of another shape, or one that
// names no undo copy, is no mark that anything could be restored from.
bool read_mark(FileSystem& fs, int fd, FoundMark& out) {
  ErrnoKeeper keep;
  char buffer[sizeof(InPlaceMark) + NAME_MAX + 1 + kMaxUndoPath];
  const ssize_t n = fs.fgetxattr(fd, kInPlaceMark, buffer, sizeof buffer);
  if (n < static_cast<ssize_t>(sizeof(InPlaceMark))) return false;
  std::memcpy(&out.mark, buffer, sizeof(InPlaceMark));
  if (std::memcmp(out.mark.magic, kMarkMagic, sizeof kMarkMagic) != 0) return false;
  const std::string_view rest(buffer + sizeof(InPlaceMark),
                              static_cast<size_t>(n) - sizeof(InPlaceMark));
  const size_t end = rest.find('\0');
  if (end == std::string_view::npos) return false;
  out.undo_name.assign(rest.substr(0, end));
  out.undo_path.assign(rest.substr(end + 1));
  // An empty name: the undo text is on the file itself.
  return out.undo_name.find('/') == std::string::npos && out.undo_name != "." &&
         out.undo_name != "..";
}

// Whether `fd` holds the old or the new contents the mark describes.
bool holds_whole(FileSystem& fs, int fd, const InPlaceMark& mark) {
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

// Whose undo copy a caller may act on: its own, or root's (who could write any file anyway).
bool trusted_writer(FileSystem& fs, uint64_t writer) {
  return writer == fs.geteuid() || writer == 0;
}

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
bool undo_status_fits(const struct stat& st, const InPlaceMark& mark, const struct stat& file) {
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
  const InPlaceMark& mark = found_mark.mark;
  if (!trusted_writer(fs, mark.writer)) return false;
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

// Whether `record` (an undo copy's header and contents) is the one `mark` names for the file of
// status `file`: its nonce, the file's inode and both contents the mark describes, which go to
// `found`. EIO where it is not.
bool undo_record_fits(const std::string& record, const InPlaceMark& mark, const struct stat& file,
                      FoundUndo& found) {
  errno = EIO;
  if (record.size() != sizeof(UndoHeader) + mark.old_size + mark.new_size) return false;
  UndoHeader header;
  std::memcpy(&header, record.data(), sizeof header);
  found.old_text = record.substr(sizeof header, mark.old_size);
  found.new_text = record.substr(sizeof header + mark.old_size);
  return std::memcmp(header.magic, kUndoMagic, sizeof kUndoMagic) == 0 &&
         std::memcmp(header.nonce, mark.nonce, sizeof mark.nonce) == 0 &&
         header.file_inode == file.st_ino && header.old_size == mark.old_size &&
         header.old_sum == mark.old_sum && header.new_size == mark.new_size &&
         header.new_sum == mark.new_sum && checksum(found.old_text) == mark.old_sum &&
         checksum(found.new_text) == mark.new_sum;
}

// Reads the undo copy `found` located: true when it is the one `mark` names. False with EACCES
// where the caller may not read it.
bool read_undo_copy(FileSystem& fs, const InPlaceMark& mark, const struct stat& file,
                    FoundUndo& found) {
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
  return undo_record_fits(record, mark, file, found);
}

// The undo text a change kept on the file `fd` itself, where its folder could not be written: it
// is trusted as a copy of the writer's own (the mark's writer being this caller or root) only on a
// file without set-ID bits or a capability, since anyone who may write the file can set it; the
// bytes it holds could then have been written into the file by that user as well.
bool read_undo_attribute(FileSystem& fs, int fd, const InPlaceMark& mark, const struct stat& file,
                         FoundUndo& found) {
  if (!trusted_writer(fs, mark.writer) || (file.st_mode & (S_ISUID | S_ISGID)) != 0 ||
      fs.fgetxattr(fd, kCapability, nullptr, 0) >= 0) {
    errno = EIO;
    return false;
  }
  std::string record(sizeof(UndoHeader) + mark.old_size + mark.new_size, '\0');
  if (record.size() > kMaxUndoAttribute) {
    errno = EIO;
    return false;
  }
  const ssize_t n = fs.fgetxattr(fd, kInPlaceUndo, record.data(), record.size());
  if (n != static_cast<ssize_t>(record.size())) {
    errno = EIO;
    return false;
  }
  found.folder = -1;
  found.name.clear();
  return undo_record_fits(record, mark, file, found);
}

// The undo text the mark names, from the copy beside the file or from the file's own attribute.
bool read_undo(FileSystem& fs, int dir, int fd, const FoundMark& found_mark,
               const struct stat& file, FoundUndo& found, bool& located) {
  if (found_mark.undo_name.empty()) {
    located = true;
    return read_undo_attribute(fs, fd, found_mark.mark, file, found);
  }
  located = locate_undo_copy(fs, dir, found_mark, file, found);
  return located && read_undo_copy(fs, found_mark.mark, file, found);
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
      !trusted_writer(fs, st.st_uid)) {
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
      n >= 0 &&
      (n == opened.st_size || std::all_of(start, start + n, [](char c) { return c == 0; }));
  const bool undo_copy = n == static_cast<ssize_t>(kNamed) &&
                         (std::memcmp(header.magic, kUndoMagic, sizeof kUndoMagic) == 0 ||
                          std::memcmp(header.magic, kFirstUndoMagic, sizeof kUndoMagic) == 0);
  if (started || (undo_copy && header.file_inode == file.st_ino)) {
    fs.unlinkat(dir, name.c_str(), 0);
  }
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

// Whether this caller is in the group `group`.
bool in_group(FileSystem& fs, gid_t group) {
  if (fs.getegid() == group) return true;
  const std::vector<gid_t> groups = fs.getgroups();
  return std::find(groups.begin(), groups.end(), group) != groups.end();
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

bool may_keep_privileges(FileSystem& fs, int fd, const struct stat& file) {
  const uid_t self = fs.geteuid();
  if (self == 0) return true;
  if (fs.fgetxattr(fd, kCapability, nullptr, 0) >= 0) return false;
  const bool member = in_group(fs, file.st_gid);
  const bool set_uid = (file.st_mode & S_ISUID) != 0;
  const bool set_gid =
      (file.st_mode & S_ISGID) != 0 && ((file.st_mode & S_IXGRP) != 0 || !member);
  if (!set_uid && !set_gid) return true;
  if (self != file.st_uid) return false;
  return !set_gid || member;
}

bool clear_in_place_mark(FileSystem& fs, int fd, int dir, const std::string& undo) {
  const bool cleared = fs.fremovexattr(fd, kInPlaceMark) == 0 || errno == ENODATA;
  ErrnoKeeper keep;
  if (cleared) fs.fremovexattr(fd, kInPlaceUndo);
  if (cleared) fs.fsync(fd);
  // The undo copy's removal needs no sync: without the mark no one restores from it, and the next
  // change removes it.
  if (dir >= 0 && !undo.empty()) fs.unlinkat(dir, undo.c_str(), 0);
  return cleared;
}

Settled settle_in_place(FileSystem& fs, int dir, const std::string& name, int fd, bool clear) {
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return Settled::kFailed;
  FoundMark found_mark;
  if (!read_mark(fs, fd, found_mark)) {
    if (!clear) return Settled::kWhole;
    if (bears_mark(fs, fd) && !clear_in_place_mark(fs, fd)) return Settled::kFailed;
    // What a change killed before it set its mark left: its undo copy, or its undo text.
    remove_own_undo_copy(fs, dir, undo_copy_name(name), file);
    ErrnoKeeper keep;
    fs.fremovexattr(fd, kInPlaceUndo);
    return Settled::kWhole;
  }
  const InPlaceMark& mark = found_mark.mark;
  FoundUndo found(fs);
  bool located = false;
  bool usable = read_undo(fs, dir, fd, found_mark, file, found, located);
  if (located && !usable && errno == EACCES && !holds_whole(fs, fd, mark)) {
    errno = EIO;  // a trusted writer's copy, which this caller may not read: it cannot tell
    return Settled::kTorn;
  }
  if (!usable) {
    // Nothing to restore from that this caller trusts: the file is read as it is. The mark goes
    // where a change comes, or where the file is whole (nothing is left to restore then).
    if ((clear || holds_whole(fs, fd, mark)) && !clear_in_place_mark(fs, fd)) {
      return Settled::kFailed;
    }
    return Settled::kWhole;
  }
  Settled result = Settled::kWhole;
  if (!holds_whole(fs, fd, mark)) {
    std::string text;
    if (!pread_all(fs, fd, static_cast<uint64_t>(file.st_size), text)) return Settled::kFailed;
    if (left_by_write(text, found.old_text, found.new_text)) {
      if (!may_keep_privileges(fs, fd, file)) {
        errno = EPERM;  // the write would take them, and they could not be given back
        return Settled::kTorn;
      }
      if (!overwrite(fs, fd, found.old_text, file.st_size, file.st_mode)) return Settled::kFailed;
      result = Settled::kRestored;
    }
  }
  if (!clear_in_place_mark(fs, fd, found.folder, found.name)) return Settled::kFailed;
  return result;
}

bool recover_in_place(FileSystem& fs, int dir, const std::string& name, int fd) {
  switch (settle_in_place(fs, dir, name, fd, true)) {
    case Settled::kWhole:
    case Settled::kRestored:
      return true;
    case Settled::kTorn:
    case Settled::kFailed:
      return false;
  }
  return false;
}

bool marked_in_place(FileSystem& fs, int fd) { return bears_mark(fs, fd); }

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
  bool located = false;
  if (!read_undo(fs, dir.get(), fd, found_mark, file, found, located)) {
    return located && errno == EACCES;
  }
  std::string text;
  return pread_all(fs, fd, static_cast<uint64_t>(file.st_size), text) &&
         left_by_write(text, found.old_text, found.new_text);
}

}  // namespace korvane::store
