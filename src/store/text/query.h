// Reads copied out the way the platform's profile store copies them: a value cut to the buffer, a
// list of names cut so that it still ends in two NULs. Each read is answered from a parsed document,
// or, with the same answer, from a file's text scanned a part at a time (text_stream.h), whose
// system calls are the stream's.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/text/document.h"
#include "store/text/text_stream.h"

namespace korvane::store {

// Copies `text` into `buffer` (cut to `size` - 1 bytes) with its NUL; returns the bytes copied.
// `size` is at least 1.
uint32_t copy_text(std::string_view text, char* buffer, uint32_t size);

// Builds a list of names in `buffer`: each name followed by a NUL, then one more NUL. A list fits
// when it needs at most `size` - 1 bytes; otherwise it is cut after `size` - 2 bytes and ends in two
// NULs inside the buffer, and the count is `size` - 2.
class ListWriter {
 public:
  ListWriter(char* buffer, uint32_t size) : buffer_(buffer), size_(size) {}
  // False once the buffer is full: further names would be cut away anyway.
  bool add(std::string_view name);
  // Where the next name goes, and how many of its bytes the list can show: a name placed there,
  // that many of its bytes at most, is then added by its length alone.
  char* next() { return buffer_ + used_; }
  uint64_t room() const { return cut_ || size_ < 2 || used_ >= size_ - 2 ? 0 : size_ - 2 - used_; }
  bool add_placed(uint64_t length);
  // Ends the list; returns its length, not counting the final NUL.
  uint32_t finish();

 private:
  char* buffer_;
  uint32_t size_;
  uint32_t used_ = 0;
  bool cut_ = false;
};

// Which lines of a section its list of entry names shows, told line by line in file order.
class ListedEntries {
 public:
  enum class Step { kSkip, kList, kEnd };
  // `blank_line`: the line is blanks alone; `empty_name`: an entry's name is empty (a NUL may cut
  // it); `blank_name`: the text before its '=' is blanks alone.
  Step next(LineKind kind, bool blank_line, bool empty_name, bool blank_name);

 private:
  bool first_ = true;
  bool after_empty_ = false;
};

// The value of `entry` in `section` of `doc` (null when there is no file), or, when there is no
// such entry or it holds no value, `fallback` read as a value would be (without its trailing blanks
// and matching quotes).
uint32_t read_value(const Document* doc, std::string_view section, std::string_view entry,
                    std::string_view fallback, char* buffer, uint32_t size);

// The names of the entries of `section`, in file order.
uint32_t read_entry_names(const Document* doc, std::string_view section, char* buffer,
                          uint32_t size);

// The names of all sections, in file order.
uint32_t read_section_names(const Document* doc, char* buffer, uint32_t size);

// The three reads from a text scanned a part at a time, the answer's length in `length`: false with
// errno set where the text could not be read.
bool read_value(TextStream& text, std::string_view section, std::string_view entry,
                std::string_view fallback, char* buffer, uint32_t size, uint32_t& length);
bool read_entry_names(TextStream& text, std::string_view section, char* buffer, uint32_t size,
                      uint32_t& length);
bool read_section_names(TextStream& text, char* buffer, uint32_t size, uint32_t& length);
// Whether the scanned text has `section` (editor.h's has_section of its document), in `found`.
bool has_section(TextStream& text, std::string_view section, bool& found);

}  // namespace korvane::store
