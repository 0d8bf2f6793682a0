// A change made in the file itself, for a file that a new file cannot stand in for (see
// file_identity.h): its inode, owner, group, mode, attributes and links stay as they are, and only
// its bytes change.
//
// A crash leaves the contents before or after: the old and the new contents are first kept,
// synced, in an undo copy beside the file, and a mark on the file itself (an extended attribute
// naming the undo copy and the checksums of both contents) says that it may be half written. The
// next change, or the next reader who may write the file, restores the old contents from the undo
// copy where the file holds what the cut write can have left, and only there: contents written
// since by anyone else stay. A caller acts only on the mark and undo copy of its own user or of
// root; those of any other user (who may forge them, as anyone who may write the file can set the
// mark) are never restored from: the file is read as it is, and a change removes the mark. A
// reader that finds the mark waits for the writer's lock.
#pragma once

#include <sys/stat.h>

#include <functional>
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
// durable (and the mark is gone from storage, where storage lets it go); false with errno set and
// the old contents in place (or, should even putting them back fail, left for recover_in_place()
// to restore). Fails with EPERM, nothing touched, where the kernel would take set-ID bits or file
// capabilities from the file on the write and the caller could not give them back; with ENOTSUP
// where the file system keeps no user attributes (the mark needs one). Where anything holds the
// undo copy's name, a random name serves.
bool change_in_place(FileSystem& fs, int dir, const std::string& name, int fd,
                     std::string_view old_text, std::string_view new_text);

// Finishes what an in-place change of the file killed before its end left: restores the old
// contents where the file holds what that change's write can have left (and neither contents
// whole), and removes the mark and the undo copy of the file; a mark that cannot be acted on (of
// another user, its undo copy missing or not the one it names) is removed and the file taken as
// it is. For every change, under the caller's exclusive lock on `fd` (open for reading and
// writing), before the contents are read. False with errno set (EPERM where the file would lose
// set-ID bits or a capability that this caller cannot give back; EIO where a trusted writer's
// undo copy cannot be read by this caller).
bool recover_in_place(FileSystem& fs, int dir, const std::string& name, int fd);

// For a reader of the open file `fd` found at `path`: calls `read` with the file's status at a
// moment no in-place change of it is under way, and again should one have started during the read
// (its mark, or a new stamp, tells), at most a few times, the last of them under a shared lock.
// Where a mark is found, the reader waits, at most KORVANE_LOCK_WAIT_MS, for the writer's lock,
// and, if the writer was killed, settles the file as a change would where the reader may write
// it: it finds the file again as a name in the folder of `path`, checked by device and inode as a
// change does. A reader who may not write the file reads it as it is, unless it holds what the
// cut write of a writer it trusts left (EIO). True once `read` has seen whole contents; false
// with errno set (that of `read`, EAGAIN, or EIO). `status`, when given, is the file's status
// taken just now, which the first pass uses instead of taking it again.
bool read_settled(FileSystem& fs, const char* path, int fd,
                  const std::function<bool(const struct stat&)>& read,
                  const struct stat* status = nullptr);

}  // namespace korvane::store
