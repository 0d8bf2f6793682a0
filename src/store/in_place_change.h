// A change made in the file itself, for a file that a new file cannot stand in for (see
// file_identity.h): its inode, owner, group, mode, attributes and links stay as they are, and only
// its bytes change.
//
// A crash leaves the contents before or after: the old contents are first kept, synced, in an undo
// copy beside the file, and a mark on the file itself says that it may be half written (the record,
// in_place_recovery.h). The next change, or the next reader, restores from the undo copy when the
// file is neither the old contents nor the new. A reader that finds the mark waits for the
// writer's lock (file_reader.h).
#pragma once

#include <string_view>

#include "store/file_system.h"
#include "store/locked_file.h"
#include "store/outcome.h"

namespace korvane::store {

// Replaces the contents `old_text` of the locked `file` by `new_text`, in place (the lock was
// taken with its interrupted change recovered, as LockedFile::open does). kDone once the new
// contents are durable; kFailed with the old contents in place (or, should even putting them back
// fail, left for recover_in_place() to restore). Fails with EPERM, nothing touched, where the
// kernel would take set-ID bits or file capabilities from the file on the write and the caller
// could not give them back; with ENOTSUP where the file system keeps no user attributes (the mark
// needs one); with EEXIST where a file the caller may not remove bears the undo copy's name.
Outcome change_in_place(FileSystem& fs, const LockedFile& file, std::string_view old_text,
                        std::string_view new_text);

}  // namespace korvane::store
