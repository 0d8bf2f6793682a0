/*
 * Packs a file's old and new contents into one byte string behind a fixed header, and splits such
 * a string back into views after checking it. The header is copied as raw memory, so a reader
 * needs the same struct layout and byte order. A separate test compares a file's present bytes
 * with the two texts.
 */
#include "store/system/undo_record.h"

#include <algorithm>
#include <cstring>

namespace korvane::store {

namespace {

constexpr char kUndoMagic[8] = {'k', 'v', '-', 'u', 'n', 'd', 'o', '3'};

}  // namespace

uint64_t checksum(std::string_view data) {
  // The size seeds the hash because the tail is padded with zeros: "a" alone and "a" plus a zero
  // byte give the same tail word.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ data.size();
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  if (i < data.size()) std::memcpy(&tail, data.data() + i, data.size() - i);
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

std::string make_undo_record(uint64_t device, uint64_t inode, std::string_view old_text,
                             std::string_view new_text) {
  UndoHeader header{};
  std::memcpy(header.magic, kUndoMagic, sizeof kUndoMagic);
  header.file_device = device;
  header.file_inode = inode;
  header.old_size = old_text.size();
  header.old_sum = checksum(old_text);
  header.new_size = new_text.size();
  header.new_sum = checksum(new_text);
  std::string record;
  record.reserve(sizeof header + old_text.size() + new_text.size());
  record.append(reinterpret_cast<const char*>(&header), sizeof header);
  record.append(old_text);
  record.append(new_text);
  return record;
}

bool parse_undo_record(std::string_view record, uint64_t inode, UndoTexts& out) {
  UndoHeader header;
  if (record.size() < sizeof header) return false;
  std::memcpy(&header, record.data(), sizeof header);
  // After the 56-byte header, a 66-byte record leaves 10: an old size of 4 then requires a new
  // size of 6, and 11 is refused before the subtraction can wrap.
  const size_t rest = record.size() - sizeof header;
  // Each size is checked against what is there before the two are added, so no sum overflows.
  if (std::memcmp(header.magic, kUndoMagic, sizeof kUndoMagic) != 0 ||
      header.file_inode != inode || header.old_size > rest ||
      header.new_size != rest - header.old_size) {
    return false;
  }
  const std::string_view texts = record.substr(sizeof header);
  // Filled before the checksums are compared, so out may hold mismatched texts when the result is
  // false.
  out.old_text = texts.substr(0, header.old_size);
  out.new_text = texts.substr(header.old_size);
  return checksum(out.old_text) == header.old_sum && checksum(out.new_text) == header.new_sum;
}

bool left_by_write(std::string_view text, std::string_view old_text, std::string_view new_text) {
  const size_t low = std::min(old_text.size(), new_text.size());
  const size_t high = std::max(old_text.size(), new_text.size());
  if (text.size() < low || text.size() > high) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool old_byte = i < old_text.size() && c == old_text[i];
    const bool new_byte = i < new_text.size() && c == new_text[i];
    // Growing "ab" to "wxyz" may leave a zero at offset 2, past the old size; a zero at offset 1
    // is refused.
    const bool unwritten = i >= old_text.size() && c == '\0';
    if (!old_byte && !new_byte && !unwritten) return false;
  }
  return true;
}

}  // namespace korvane::store
