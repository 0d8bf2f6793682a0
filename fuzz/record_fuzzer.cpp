// The undo record's reader on any bytes: it never reads past them, never allocates from a size it
// read, and accepts only a record whose sizes add up to its own length and whose texts match their
// checksums; whatever it accepts is made again, byte for byte, from what it read.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "store/system/undo_record.h"

using korvane::store::UndoHeader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  uint64_t inode = 0;
  uint64_t device = 0;
  if (size >= sizeof(UndoHeader)) {
    std::memcpy(&device, data + offsetof(UndoHeader, file_device), sizeof device);
    std::memcpy(&inode, data + offsetof(UndoHeader, file_inode), sizeof inode);
  }
  korvane::store::UndoTexts texts;
  if (korvane::store::parse_undo_record(record, inode, texts)) {
    assert(korvane::store::make_undo_record(device, inode, texts.old_text, texts.new_text) ==
           record);
    assert(korvane::store::left_by_write(texts.old_text, texts.old_text, texts.new_text));
  }
  korvane::store::parse_undo_record(record, inode + 1, texts);
  return 0;
}
