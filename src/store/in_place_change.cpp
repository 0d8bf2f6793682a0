#include "store/in_place_change.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "failure.h"
#include "store/descriptor.h"
#include "store/in_place_recovery.h"
#include "store/locked_file.h"
#include "store/paths.h"
#include "store/side_names.h"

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

namespace korvane::store {

namespace {

// Whether this caller is in the group `group`.
bool in_group(FileSystem& fs, gid_t group) {
  if (fs.getegid() == group) return true;
  const std::vector<gid_t> groups = fs.getgroups();
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Whether this caller can keep the set-ID bits and file capabilities of the file, which the kernel
// takes from a file written by a caller without privilege (the set-group-ID bit when the group may
// execute the file, or when the writer is not in its group): root can, and the owner can put back
// the bits (not the capabilities), the set-group-ID bit only for a group of its own.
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

// The four steps; false with errno set, the step noted.
bool write_in_place(FileSystem& fs, int dir, const std::string& name, int fd,
                    std::string_view old_text, std::string_view new_text) {
  const auto failed = [](const char* step) {
    note_step(step);
    return false;
  };
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return failed("reading the status of {file}");
  if (!may_keep_privileges(fs, fd, file)) {
    errno = EPERM;  // the write would take them, and they could not be given back
    return failed("keeping the set-ID bits or capabilities of {file}");
  }
  InPlaceMark mark{};
  std::memcpy(mark.magic, kMarkMagic, sizeof kMarkMagic);
  mark.writer = fs.geteuid();
  mark.old_size = old_text.size();
  mark.old_sum = checksum(old_text);
  mark.new_size = new_text.size();
  mark.new_sum = checksum(new_text);
  if (!fs.random_bytes(mark.nonce, sizeof mark.nonce)) {
    return failed("reading the random source");
  }

  // Step 1: the undo copy. Whatever bore its name was removed by recover_in_place(); a file there
  // now is someone else's, and the change fails with EEXIST.
  const std::string undo = undo_copy_name(name);
  Fd copy(fs, fs.openat(dir, undo.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!copy.ok()) return failed("creating the undo copy of {file} in {folder}");
  const auto fail = [&](const char* step) {
    note_step(step);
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
  if (!fs.pwrite_all(copy.get(), record, 0) || fs.fsync(copy.get()) != 0 ||
      fs.fstat(copy.get(), &copied) != 0 || fs.fsync(dir) != 0) {
    return fail("writing the undo copy of {file} in {folder}");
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
  if (fs.fsetxattr(fd, kInPlaceMark, value.data(), value.size(), 0) != 0) {
    return fail("marking {file} as being changed in place");
  }
  const auto unmark = [&]() {
    ErrnoKeeper keep;
    fs.fremovexattr(fd, kInPlaceMark);
    copy.reset();
    fs.unlinkat(dir, undo.c_str(), 0);
  };
  if (fs.fsync(fd) != 0) {
    unmark();
    return failed("marking {file} as being changed in place");
  }

  // Step 3: the new contents.
  if (!overwrite(fs, fd, new_text, file.st_size, file.st_mode)) {
    ErrnoKeeper keep;
    const auto longest = static_cast<off_t>(std::max(old_text.size(), new_text.size()));
    if (overwrite(fs, fd, old_text, longest, file.st_mode)) unmark();
    return failed("writing {file} in place");
  }

  // Step 4.
  unmark();
  return true;
}

}  // namespace

Outcome change_in_place(FileSystem& fs, const LockedFile& file, std::string_view old_text,
                        std::string_view new_text) {
  assert(file.held());
  if (!write_in_place(fs, file.folder(), file.name(), file.fd(), old_text, new_text)) {
    return Outcome::failed();
  }
  Outcome written = Outcome::done();
  written.written_at_ns = fs.now_ns();
  struct stat now;
  if (fs.fstat(file.fd(), &now) == 0) written.stamp = FileStamp::of(now);
  return written;
}

}  // namespace korvane::store
