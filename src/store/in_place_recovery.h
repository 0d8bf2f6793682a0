// The record that a change made in a file itself keeps (in_place_change.h), and the recovery of a
// change killed before its end. The record is a mark on the file (an extended attribute naming the
// undo copy, with the sizes and checksums of the old and the new contents) and an undo copy beside
// it holding the old contents. Recovery, under the file's exclusive lock, restores the old
// contents where the file holds neither, and removes the mark and the undo copy. Only a caller that
// may write the file can set the mark, so an undo copy that someone else put in a shared folder is
// never restored from.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/file_system.h"
#include "store/side_names.h"

namespace korvane::store {

// The record's formats: the mark's value (then the undo copy's path, when known), and the undo
// copy's header (then the old contents).
inline constexpr char kMarkMagic[8] = {'k', 'v', '-', 'm', 'a', 'r', 'k', '1'};
inline constexpr char kUndoMagic[8] = {'k', 'v', '-', 'u', 'n', 'd', 'o', '1'};
// A mark names its undo copy by path only up to this length (beside the file is looked first).
inline constexpr size_t kMaxUndoPath = 1024;

// The mark's value, as the writer of the change in place sets it on the file.
struct InPlaceMark {
  char magic[8];
  uint64_t writer;  // effective user of the writer, the owner of the undo copy
  uint64_t undo_device;
  uint64_t undo_inode;
  uint64_t old_size;
  uint64_t old_sum;
  uint64_t new_size;
  uint64_t new_sum;
  unsigned char nonce[16];
};

// The head of the undo copy, before the old contents: which file, which contents, which change.
struct UndoHeader {
  char magic[8];
  uint64_t file_device;
  uint64_t file_inode;
  uint64_t size;
  uint64_t sum;
  unsigned char nonce[16];
};

// Tells contents apart, not secrets: trust comes from the mark, which only a writer can set.
uint64_t checksum(std::string_view data);

// The attribute that holds a file's capabilities, which the kernel takes from a file on any write.
inline constexpr char kCapability[] = "security.capability";

// Writes `text` over the contents of `fd` (of `old_size` bytes and mode `mode`), durably, and puts
// back the set-ID bits and file capabilities the write took, where the caller may.
bool overwrite(FileSystem& fs, int fd, std::string_view text, off_t old_size, mode_t mode);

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
