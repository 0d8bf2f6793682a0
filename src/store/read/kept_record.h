// The caller's record of a change in place of a file (in_place_recovery.h keeps it), found and
// read back: where it lies in the private folder, whether the file holds what that change's cut
// write left, and the old contents for a reader meanwhile. Only the caller's own private folder
// is looked in, so a record counts only where its writer alone could have left it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "store/system/descriptor.h"
#include "store/system/file_system.h"
#include "store/system/undo_record.h"

namespace korvane::store {

// The record in the private folder of a change of an open file, and what the file holds.
struct FoundRecord {
  explicit FoundRecord(FileSystem& fs) : folder(fs, -1) {}
  Fd folder;
  std::string name;
  std::string record;
  UndoTexts texts;
  bool torn = false;  // the file holds what the cut write left, neither text whole

  // Removes the record, synced.
  void forget(FileSystem& fs);
};

// Looks in the caller's private folder for a record of `fd` (of status `file`): true with `found`
// filled where there is a record of it, false where there is none (errno 0) or it could not be
// read (errno). Whatever lies under the record's name there is the caller's own, since no one
// else may write that folder: anything that is no record of this file (of a file that had the
// inode before, cut short) is found with no texts, to be removed.
bool find_record(FileSystem& fs, int fd, const struct stat& file, FoundRecord& found);

// For a reader of the open file `fd` whose writer's lease says a change in place of it was cut
// short: the old contents, from the record in the caller's own private folder, where the file
// holds what that change's cut write left. False where there is no such record or the file holds
// anything else: it is read as it is then. Writes nothing.
bool recorded_old_text(FileSystem& fs, int fd, std::string& old_text);

// The name of the record of the file of status `file` in the private folder.
std::string undo_record_name(const struct stat& file);

// Whether an error opening the private folder means the caller has none: nothing of its own can
// be there, so nothing is kept or looked for.
bool no_private_folder(int error);

// Removes the record `name` from the private folder `folder`, synced: once a change is over or
// put right, no power cut brings back a record for the next change to read.
void remove_record(FileSystem& fs, int folder, const std::string& name);

}  // namespace korvane::store
