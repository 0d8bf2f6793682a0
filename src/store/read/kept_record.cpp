/*
 * Finds the record of a change in place under a name made from the file's inode number, and calls
 * the file torn by comparing its bytes with the two texts in that record. recorded_old_text()
 * builds on find_record() and hands out the old text only for a torn file. Absence and failure
 * both return false and differ only in errno, so find_record() zeroes it where there is nothing to
 * find.
 */
#include "store/read/kept_record.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "store/system/private_folder.h"
#include "store/text/encoding.h"

namespace korvane::store {

namespace {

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

bool no_private_folder(int error) {
  return error == ENOENT || error == EPERM || error == EACCES || error == ENOTDIR ||
         error == ELOOP || error == EROFS;
}

void remove_record(FileSystem& fs, int folder, const std::string& name) {
  ErrnoKeeper keep;
  if (fs.unlinkat(folder, name.c_str(), 0) == 0) fs.fsync(folder);
}

std::string undo_record_name(const struct stat& file) {
  // By the inode alone, which stays the file's across boots, where the device may not.
  char name[32];
  // Inode 255 gives "undo-00000000000000ff": 21 characters, which fit the buffer with their
  // terminator.
  std::snprintf(name, sizeof name, "undo-%016" PRIx64, static_cast<uint64_t>(file.st_ino));
  return name;
}

void FoundRecord::forget(FileSystem& fs) {
  if (folder.ok()) remove_record(fs, folder.get(), name);
}

bool find_record(FileSystem& fs, int fd, const struct stat& file, FoundRecord& found) {
  // Most files have no record: one look tells that, before the folder is opened and checked.
  if (!may_hold(fs, undo_record_name(file))) {
    errno = 0;
    return false;
  }
  found.folder.assign(open_private_folder(fs, false));
  if (!found.folder.ok()) {
    if (no_private_folder(errno)) errno = 0;
    return false;
  }
  found.name = undo_record_name(file);
  // O_NONBLOCK keeps a FIFO under this name from stalling the open; a symbolic link fails with
  // ELOOP, reported as a failure.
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
    // A record that is too large or unreadable still counts as found, with empty texts, so that it
    // can be removed; running out of memory proves nothing about it.
    return errno != ENOMEM;
  }
  if (!parse_undo_record(found.record, file.st_ino, found.texts)) {
    found.texts = {};
    found.record.clear();
    return true;
  }
  const size_t longest = std::max(found.texts.old_text.size(), found.texts.new_text.size());
  // With texts of 300 and 500 bytes, a file of 501 is not read and torn stays false.
  if (static_cast<uint64_t>(file.st_size) > longest) return true;
  std::string text;
  if (!read_whole(fs, fd, static_cast<uint64_t>(file.st_size), longest, text)) return false;
  found.torn = text != found.texts.old_text && text != found.texts.new_text &&
               left_by_write(text, found.texts.old_text, found.texts.new_text);
  return true;
}


bool recorded_old_text(FileSystem& fs, int fd, std::string& old_text) {
  // Declared before `found`, so errno is restored after its descriptor is closed.
  ErrnoKeeper keep;
  struct stat file;
  FoundRecord found(fs);
  if (fs.fstat(fd, &file) != 0 || !find_record(fs, fd, file, found) || !found.torn) return false;
  old_text.assign(found.texts.old_text);
  return true;
}

}  // namespace korvane::store
