// The record that a change made in a file itself keeps (in_place_change.h), and the recovery of a
// change killed before its end. The record is a mark on the file (an extended attribute naming the
// undo copy, with the sizes and checksums of the old and the new contents) and an undo copy beside
// it holding both contents.
//
// Whom a caller trusts: a mark, and the undo copy it names, are acted on only where the mark's
// writer is the caller itself or root, the undo copy belongs to that writer, has one link, lies on
// the file's file system under the inode the mark names, and carries the mark's nonce and the
// file's inode. Any user who may write the file can set a mark, so a mark of another user's is
// never acted on: the file is read as it is, and a change removes the mark. Even a trusted undo
// copy is restored from only where every byte of the file is one the interrupted write can have
// left there (the old byte or the new one at its offset, or a zero past the old size where a size
// outran its data), at a size between the two: a file that holds anything else was written since
// by someone else, and stays. Only an undo copy of the file itself (by the inode its header names)
// is ever removed.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/file_system.h"
#include "store/side_names.h"

namespace korvane::store {

// The record's formats: the mark's value (then the undo copy's name, a NUL, and its path when
// known), and the undo copy's header (then the old contents, then the new ones).
inline constexpr char kMarkMagic[8] = {'k', 'v', '-', 'm', 'a', 'r', 'k', '2'};
inline constexpr char kUndoMagic[8] = {'k', 'v', '-', 'u', 'n', 'd', 'o', '2'};
// A mark names its undo copy by path only up to this length (beside the file is looked first).
inline constexpr size_t kMaxUndoPath = 1024;
// The most undo text kept on the file itself (the largest attribute value the kernel takes).
inline constexpr size_t kMaxUndoAttribute = 65536;

// The mark's value, as the writer of the change in place sets it on the file.
struct InPlaceMark {
  char magic[8];
  uint64_t writer;       // effective user of the writer, the owner of the undo copy
  uint64_t undo_device;  // as it was numbered then: told, never compared
  uint64_t undo_inode;
  uint64_t old_size;
  uint64_t old_sum;
  uint64_t new_size;
  uint64_t new_sum;
  unsigned char nonce[16];
};

// The head of the undo copy, before the old and the new contents: which file, which contents,
// which change.
struct UndoHeader {
  char magic[8];
  uint64_t file_device;
  uint64_t file_inode;
  uint64_t old_size;
  uint64_t old_sum;
  uint64_t new_size;
  uint64_t new_sum;
  unsigned char nonce[16];
};

// Tells contents apart, not secrets: trust comes from who wrote the mark and the undo copy.
uint64_t checksum(std::string_view data);

// The attribute that holds a file's capabilities, which the kernel takes from a file on any write.
inline constexpr char kCapability[] = "security.capability";

// Writes `text` over the contents of `fd` (of `old_size` bytes and mode `mode`), durably, and puts
// back the set-ID bits and file capabilities the write took, where the caller may.
bool overwrite(FileSystem& fs, int fd, std::string_view text, off_t old_size, mode_t mode);

// Whether this caller can keep the set-ID bits and file capabilities of the file `fd` of status
// `file`, which the kernel takes from a file written by a caller without privilege.
bool may_keep_privileges(FileSystem& fs, int fd, const struct stat& file);

// Removes the mark from `fd`, synced where storage lets it, then the undo copy `undo` in `dir`
// (when given): once the mark is gone from storage no undo copy left is restored from, and a mark
// whose copy is gone is acted on by no one. False (errno) where the mark stays.
bool clear_in_place_mark(FileSystem& fs, int fd, int dir = -1, const std::string& undo = {});

// What a caller that holds the file's exclusive lock found of an in-place change cut short, and
// did about it.
enum class Settled {
  kWhole,     // whole contents, or contents written since by someone else: read it as it is
  kRestored,  // it held what the cut write left, and holds the old contents again
  kTorn,      // it holds what the cut write left, and this caller may not put it right (errno)
  kFailed,    // errno
};

// Finishes what an in-place change of the file killed before its end left, under the caller's
// exclusive lock on `fd` (open for reading and writing, found as `name` in `dir`, or -1 where the
// path no longer leads to it). A mark that cannot be acted on is removed where `clear` (a change)
// or where the file is whole; a reader leaves it otherwise. Where there is no mark, and `clear`, a
// stale undo copy of this file beside it goes. kTorn with EPERM where the file would lose set-ID
// bits or a capability that this caller cannot give back, EIO where a trusted writer's undo copy
// cannot be read by this caller.
Settled settle_in_place(FileSystem& fs, int dir, const std::string& name, int fd, bool clear);

// settle_in_place() for a change: true where the file holds whole contents to change.
bool recover_in_place(FileSystem& fs, int dir, const std::string& name, int fd);

// Whether the open file `fd` bears a mark of an in-place change (one may be under way), of this
// shape or any other.
bool marked_in_place(FileSystem& fs, int fd);

// For a reader that may not write the file `fd` found at `path`, no writer holding it: whether the
// mark on it is one whose writer this reader trusts, with contents that the interrupted write can
// have left (or, where the reader may not read the undo copy, an undo copy that fits by its
// status). False: the file is read as it is.
bool left_torn(FileSystem& fs, const char* path, int fd);

}  // namespace korvane::store
