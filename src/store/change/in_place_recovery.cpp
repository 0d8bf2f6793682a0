#include "store/change/in_place_recovery.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "store/text/encoding.h"
#include "store/system/file_identity.h"
#include "store/system/private_folder.h"
#include "store/system/undo_record.h"

namespace korvane::store {

namespace {

// Whether an error opening the private folder means the caller has none: nothing of its own can
// be there, so nothing is kept or looked for.
bool no_private_folder(int error) {
  return error == ENOENT || error == EPERM || error == EACCES || error == ENOTDIR ||
         error == ELOOP || error == EROFS;
}

// Removes the record `name` from the private folder `folder`, synced: once a change is over or
// put right, no power cut brings back a record for the next change to read.
void remove_record(FileSystem& fs, int folder, const std::string& name) {
  ErrnoKeeper keep;
  if (fs.unlinkat(folder, name.c_str(), 0) == 0) fs.fsync(folder);
}

// The whole of the open file `fd` of `size` bytes, refused (EFBIG) before memory is spent where
// it is larger than `most`.
bool read_whole(FileSystem& fs, int fd, uint64_t size, uint64_t most, std::string& out) {
  if (size > most) {
    errno = EFBIG;
    return false;
  }
  out.resize(static_cast<size_t>(size));
  return fs.pread_all(fd, out.data(), out.size(), 0);
}

}  // namespace

std::string undo_record_name(const struct stat& file) {
  // By the inode alone, which stays the file's across boots, where the device may not.
  char name[32];
  std::snprintf(name, sizeof name, "undo-%016" PRIx64, static_cast<uint64_t>(file.st_ino));
  return name;
}

bool KeptUndo::keep(const struct stat& file, std::string_view old_text,
                    std::string_view new_text) {
  folder_.assign(open_private_folder(fs_, true));
  if (!folder_.ok()) return no_private_folder(errno);
  name_ = undo_record_name(file);
  const std::string record = make_undo_record(file.st_dev, file.st_ino, old_text, new_text);
  Fd kept(fs_, fs_.openat(folder_.get(), name_.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (kept.ok() && fs_.pwrite_all(kept.get(), record, 0) && fs_.fsync(kept.get()) == 0 &&
      fs_.fsync(folder_.get()) == 0) {
    return true;
  }
  ErrnoKeeper keep;
  if (kept.ok()) fs_.unlinkat(folder_.get(), name_.c_str(), 0);
  folder_.reset();
  return false;
}

void KeptUndo::drop() {
  if (!folder_.ok()) return;
  // Once the file holds its new contents, a record left by a lost removal restores nothing (the
  // file is whole); the sync spares the next change from reading it.
  remove_record(fs_, folder_.get(), name_);
  folder_.reset();
}

bool overwrite(FileSystem& fs, int fd, std::string_view text, off_t old_size) {
  if (!fs.pwrite_all(fd, text, 0)) return false;
  if (static_cast<off_t>(text.size()) < old_size &&
      fs.ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return false;
  }
  return fs.fsync(fd) == 0;  // final: a failed sync is never retried
}

namespace {

// The record in the private folder of a change of the open file `fd`, and what the file holds.
struct FoundRecord {
  explicit FoundRecord(FileSystem& fs) : folder(fs, -1) {}
  Fd folder;
  std::string name;
  std::string record;
  UndoTexts texts;
  bool torn = false;  // the file holds what the cut write left, neither text whole

  // Removes the record, synced.
  void forget(FileSystem& fs) {
    if (folder.ok()) remove_record(fs, folder.get(), name);
  }
};

// Looks in the caller's private folder for a record of `fd` (of status `file`): true with `found`
// filled where there is a record of it, false where there is none (errno 0) or it could not be
// read (errno). Whatever lies under the record's name there is the caller's own, since no one
// else may write that folder: anything that is no record of this file (of a file that had the
// inode before, cut short) is found with no texts, to be removed.
bool find_record(FileSystem& fs, int fd, const struct stat& file, FoundRecord& found) {
  found.folder.assign(open_private_folder(fs, false));
  if (!found.folder.ok()) {
    if (no_private_folder(errno)) errno = 0;
    return false;
  }
  found.name = undo_record_name(file);
  Fd kept(fs, fs.openat(found.folder.get(), found.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!kept.ok()) {
    if (errno == ENOENT) errno = 0;
    return false;
  }
  struct stat st;
  if (fs.fstat(kept.get(), &st) != 0) return false;
  found.texts = {};
  if (!S_ISREG(st.st_mode)) return true;
  if (!read_whole(fs, kept.get(), static_cast<uint64_t>(st.st_size),
                  sizeof(UndoHeader) + 2 * kMaxTextBytes, found.record)) {
    return errno != ENOMEM;
  }
  if (!parse_undo_record(found.record, file.st_ino, found.texts)) {
    found.texts = {};
    found.record.clear();
    return true;
  }
  const size_t longest = std::max(found.texts.old_text.size(), found.texts.new_text.size());
  if (static_cast<uint64_t>(file.st_size) > longest) return true;
  std::string text;
  if (!read_whole(fs, fd, static_cast<uint64_t>(file.st_size), longest, text)) return false;
  found.torn = text != found.texts.old_text && text != found.texts.new_text &&
               left_by_write(text, found.texts.old_text, found.texts.new_text);
  return true;
}

}  // namespace

bool recover_in_place(FileSystem& fs, int fd) {
  struct stat file;
  if (fs.fstat(fd, &file) != 0) return false;
  FoundRecord found(fs);
  if (!find_record(fs, fd, file, found)) return errno == 0;
  if (found.torn) {
    FileIdentity identity;
    if (!read_identity(fs, fd, identity)) return false;
    if (carries_privileges(identity)) {
      errno = EPERM;  // no change writes such a file, and this one is not put right either
      return false;
    }
    if (!overwrite(fs, fd, found.texts.old_text, file.st_size)) return false;
  }
  found.forget(fs);
  return true;
}

bool recorded_old_text(FileSystem& fs, int fd, std::string& old_text) {
  ErrnoKeeper keep;
  struct stat file;
  FoundRecord found(fs);
  if (fs.fstat(fd, &file) != 0 || !find_record(fs, fd, file, found) || !found.torn) return false;
  old_text.assign(found.texts.old_text);
  return true;
}

}  // namespace korvane::store
