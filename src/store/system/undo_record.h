// The record a change made in a file itself keeps while it writes: which file (by device and
// inode), then its old contents and its new ones, with their sizes and checksums. Made and read
// here, no system calls; kept by in_place_recovery.h in a folder only the writing user may write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::store {

// The header before the old and the new contents.
struct UndoHeader {
  char magic[8];
  uint64_t file_device;  // as it was numbered then
  uint64_t file_inode;
  uint64_t old_size;
  uint64_t old_sum;
  uint64_t new_size;
  uint64_t new_sum;
};

// Tells contents apart, not secrets: trust in a record comes from the folder it is kept in.
uint64_t checksum(std::string_view data);

// The record of a change of the file of `device` and `inode` from `old_text` to `new_text`.
std::string make_undo_record(uint64_t device, uint64_t inode, std::string_view old_text,
                             std::string_view new_text);

// What a record says.
struct UndoTexts {
  std::string_view old_text;
  std::string_view new_text;
};

// Reads `record` as one of the file of inode `inode`: false where it is anything else (of another
// file, cut short, of another shape, sizes that do not add up to its own, contents that do not
// match their checksums). The device is told, not compared: a boot may number it otherwise. The
// texts point into `record`.
bool parse_undo_record(std::string_view record, uint64_t inode, UndoTexts& out);

// Whether `text` is what writing `new_text` over `old_text` (then cutting it to size) can leave
// when cut short, by a kill or a power cut: a size between the two, and at every offset the old
// byte, the new one, or a zero past the old size (a size that reached storage before its data).
bool left_by_write(std::string_view text, std::string_view old_text, std::string_view new_text);

}  // namespace korvane::store
