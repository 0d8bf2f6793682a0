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
//   4. remove the mark from F, fsync(F), unlink U. A crash before the sync leaves the mark on
//      whole new contents, which its checksum confirms; after it, at most U without a mark, which
//      nothing restores from and the next change removes.
// A failure at step 3 puts the old contents back from memory (pwrite, ftruncate, fsync), then
// does step 4; should that fail too, the mark and U stay for the next change to restore from.
//
// Whom a caller trusts, and what recovery restores: in_place_recovery.h.

namespace korvane::store {

namespace {

// Names tried for an undo copy: the fixed one, then random ones.
constexpr int kUndoNameTries = 8;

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
    if (!fs.random_bytes(&value, sizeof value)) return failed("reading the random source");
    undo = spare_undo_name(value);
  }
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
  if (!copy.ok()) {
    // A writer of the file who may not write its folder keeps the undo text on the file itself,
    // synced with the mark, where it fits in an attribute and the file has no set-ID bits or
    // capability to lose (trust in such text has no owner to rest on); otherwise the folder's
    // refusal stands.
    const int refused = errno;
    if ((refused != EACCES && refused != EPERM) || record.size() > kMaxUndoAttribute ||
        (file.st_mode & (S_ISUID | S_ISGID)) != 0 ||
        fs.fgetxattr(fd, kCapability, nullptr, 0) >= 0 ||
        fs.fsetxattr(fd, kInPlaceUndo, record.data(), record.size(), 0) != 0) {
      errno = refused;
      return failed("creating the undo copy of {file} in {folder}");
    }
    undo.clear();
  }
  const auto fail = [&](const char* step) {
    note_step(step);
    ErrnoKeeper keep;
    copy.reset();
    if (undo.empty()) {
      fs.fremovexattr(fd, kInPlaceUndo);
    } else {
      fs.unlinkat(dir, undo.c_str(), 0);
    }
    return false;
  };
  if (copy.ok()) {
    mode_t readers = file.st_mode & S_IRGRP;
    if (readers != 0) {
      ErrnoKeeper keep;
      if (fs.fchown(copy.get(), static_cast<uid_t>(-1), file.st_gid) != 0) readers = 0;
    }
    struct stat copied;
    if (fs.fchmod(copy.get(), 0400 | readers | (file.st_mode & S_IROTH)) != 0 ||
        !fs.pwrite_all(copy.get(), record, 0) || fs.fsync(copy.get()) != 0 ||
        fs.fstat(copy.get(), &copied) != 0 || fs.fsync(dir) != 0) {
      return fail("writing the undo copy of {file} in {folder}");
    }
    mark.undo_device = copied.st_dev;
    mark.undo_inode = copied.st_ino;
  }

  // Step 2: the mark, durable before the first byte of the new contents. It names the undo copy
  // by path too, for a reader or writer that comes by another link in another folder.
  std::string value(reinterpret_cast<const char*>(&mark), sizeof mark);
  value += undo;
  value += '\0';
  if (std::string folder; !undo.empty() && path_of(fs, dir, folder)) {
    const std::string undo_path = (folder == "/" ? "" : folder) + "/" + undo;
    if (undo_path.size() <= kMaxUndoPath) value += undo_path;
  }
  if (fs.fsetxattr(fd, kInPlaceMark, value.data(), value.size(), 0) != 0) {
    return fail("marking {file} as being changed in place");
  }
  // Step 4, also after a rollback: each part as far as storage lets it.
  const auto unmark = [&]() {
    ErrnoKeeper keep;
    copy.reset();
    clear_in_place_mark(fs, fd, dir, undo);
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

  // Should the mark not go, it stays on whole new contents, which no access changes.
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
