// A change made in the file itself, for a file that a new file cannot stand in for (see
// file_identity.h): its inode, owner, group, mode, attributes and links stay as they are, and only
// its bytes change.
//
// A crash leaves the contents before or after: the old and the new contents are first kept,
// synced, in a record in the writer's private folder (in_place_recovery.h), which the writer's
// next change of the file restores from where the file holds what the cut write can have left. The
// writer's lease says that the change goes in place, so that a reader waits for it (file_reader.h).
#pragma once

#include <string_view>

#include "store/system/file_system.h"
#include "store/change/locked_file.h"
#include "store/change/outcome.h"

namespace korvane::store {

// Replaces the contents `old_text` of the locked `file` by `new_text`, in place (the lock was
// taken with its interrupted change recovered, as LockedFile::open does). kDone once the new
// contents are durable; kFailed with the old contents in place (or, should even putting them back
// fail, left for recover_in_place() to restore). Once the new contents are durable the record
// goes, synced, so that no power cut leaves one that a later change acts on.
Outcome change_in_place(FileSystem& fs, const LockedFile& file, std::string_view old_text,
                        std::string_view new_text);

}  // namespace korvane::store
