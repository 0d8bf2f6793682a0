#include "store/change/in_place_recovery.h"

#include <fcntl.h>

#include <cerrno>

#include "store/read/kept_record.h"
#include "store/system/file_identity.h"
#include "store/system/private_folder.h"
#include "store/system/undo_record.h"

namespace korvane::store {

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

bool recover_in_place(FileSystem& fs, int fd, struct stat& file) {
  FoundRecord found(fs);
  if (!find_record(fs, fd, file, found)) return errno == 0;
  if (found.torn) {
    FileIdentity identity;
    if (!read_identity(fs, fd, file, identity)) return false;
    if (carries_privileges(identity)) {
      errno = EPERM;  // no change writes such a file, and this one is not put right either
      return false;
    }
    if (!overwrite(fs, fd, found.texts.old_text, file.st_size) || fs.fstat(fd, &file) != 0) {
      return false;
    }
  }
  found.forget(fs);
  return true;
}

}  // namespace korvane::store
