// What a change made in a file itself (in_place_change.h) keeps so that a crash leaves the old
// contents or the new ones, and the recovery of a change killed before its end.
//
// The record (undo_record.h: the file's device and inode, its old contents and its new ones) is
// kept in the writing user's private folder (private_folder.h), never on the file or beside it:
// anyone who may write the file, or its folder, could write there too, and a record is acted on
// only where its writer alone could have left it. So the writer's own next change of the file
// finishes what a killed one left, and the writer's own reads are served the old contents until
// then (kept_record.h); no other reader acts on a record, and no read writes a file. Even its
// own record is restored from only where every byte of the file is one the cut write can have left
// (the old byte or the new one at its offset, or a zero past the old size), at a size between the
// two: a file that holds anything else was written since by someone else, and stays as it is.
// Where the caller has no private folder, a change in place keeps no record: a failed write is
// undone from memory, but a crash may leave the file half written.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "store/system/descriptor.h"
#include "store/system/file_system.h"

namespace korvane::store {

// The record of one change in place, while it is kept.
class KeptUndo {
 public:
  explicit KeptUndo(FileSystem& fs) : fs_(fs), folder_(fs, -1) {}
  KeptUndo(const KeptUndo&) = delete;
  KeptUndo& operator=(const KeptUndo&) = delete;

  // Keeps the record of the change of the file of status `file` from `old_text` to `new_text`,
  // durably, in the caller's private folder: true once it is on storage, or where the caller has
  // no private folder (nothing is kept then); false with errno where it could not be kept.
  bool keep(const struct stat& file, std::string_view old_text, std::string_view new_text);
  // Removes the record kept, synced: after this no crash leaves a record of the change.
  void drop();

 private:
  FileSystem& fs_;
  Fd folder_;
  std::string name_;
};

// Writes `text` over the contents of `fd` (of `old_size` bytes), durably.
bool overwrite(FileSystem& fs, int fd, std::string_view text, off_t old_size);

// Finishes what a change in place of the open file `fd` (under the caller's lock, open for reading
// and writing), killed before its end, left: where the caller's private folder holds a record of
// it and the file holds what the cut write left, the old contents go back; the record goes either
// way. True where the file holds contents to change (restored or not); false with errno where it
// was left half written and could not be put right (EPERM where it has set-ID bits or a file
// capability now), the record kept for the next change. `file` is the file's status, taken under
// the lock, and on return its status now (taken again where the old contents went back).
bool recover_in_place(FileSystem& fs, int fd, struct stat& file);

}  // namespace korvane::store
