// A change made in the file itself, for a file that a new file cannot stand in for (see
// file_identity.h): its inode, owner, group, mode, attributes and links stay as they are, and only
// its bytes change.
//
// A crash leaves the contents before or after: the old contents are first kept, synced, in an undo
// copy beside the file, and a mark on the file itself (an extended attribute naming the undo copy
// and the checksums of both contents) says that it may be half written. The next change, or the
// next reader, restores from the undo copy when the file is neither the old contents nor the new.
// Only a caller that may write the file can set the mark, so an undo copy that someone else put in
// a shared folder is never restored from. A reader that finds the mark waits for the writer's lock
// (file_reader.h).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "store/file_system.h"

namespace korvane::store {

// The extended attribute that marks a file an in-place change may have left half written.
inline constexpr char kInPlaceMark[] = "user.korvane.in-place";

// The name of the undo copy of `name`, in the same folder: made from `name`, and of one length
// whatever the length of `name`, so that any name the folder accepts can be changed in place.
std::string undo_copy_name(const std::string& name);

// Replaces the contents `old_text` of the open file `fd` (named `name` in the folder `dir`) by
// `new_text`, in place. The caller holds the exclusive lock on `fd`, which is open for reading and
// writing, and has called recover_in_place() under that lock. True once the new contents are
// durable; false with errno set and the old contents in place (or, should even putting them back
// fail, left for recover_in_place() to restore). Fails with EPERM, nothing touched, where the
// kernel would take set-ID bits or file capabilities from the file on the write and the caller
// could not give them back; with ENOTSUP where the file system keeps no user attributes (the mark
// needs one); with EEXIST where a file the caller may not remove bears the undo copy's name.
bool change_in_place(FileSystem& fs, int dir, const std::string& name, int fd,
                     std::string_view old_text, std::string_view new_text);

// Finishes what an in-place change of the file killed before its end left: restores the old
// contents where the file holds neither, and removes the mark and the undo copy of the file. For
// every change, under the caller's exclusive lock on `fd` (open for reading and writing), before
// the contents are read. True when the file holds whole contents; false with errno set (EIO when
// it is half written and no undo copy of its own is left to restore it from).
bool recover_in_place(FileSystem& fs, int dir, const std::string& name, int fd);

// Whether the open file `fd` bears the mark of an in-place change (one may be under way).
bool marked_in_place(FileSystem& fs, int fd);

// For a file that bears the mark: whether it holds whole contents all the same (the old ones or
// the new ones the mark describes). None when it bears no mark.
std::optional<bool> marked_whole(FileSystem& fs, int fd);

}  // namespace korvane::store
