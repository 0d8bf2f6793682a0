// The text encodings a profile file may be in, told by its byte-order mark, and conversion between
// UTF-16 files and the UTF-8 that names and values are in when they cross the library's interface.
// No system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::store {

enum class Encoding : uint8_t {
  kBytes,    // no UTF-16 mark: the file's bytes are its text (a UTF-8 mark is part of them)
  kUtf16Le,  // FF FE
  kUtf16Be,  // FE FF
};

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The most bytes of text a document holds: its bytes, or for a UTF-16 file its text after the mark
// decoded to UTF-8. Offsets and line numbers in a document are 32-bit, and this keeps every one of
// them, and one past the last, below the value that stands for none. A larger file must be refused
// before it is read (see text_size_bound), never parsed.
inline constexpr uint64_t kMaxTextBytes = UINT32_MAX - 1;

// The size of `file`'s text as a document holds it (see kMaxTextBytes), counted without decoding.
uint64_t text_size(std::string_view file);

// The most that text_size can be for a file of `file_size` bytes in `encoding`, known before any
// of it is read: the size itself, or for UTF-16 three bytes of UTF-8 for every unit.
uint64_t text_size_bound(uint64_t file_size, Encoding encoding);

// True when a document can hold `file`.
inline bool fits_document(std::string_view file) { return text_size(file) <= kMaxTextBytes; }

// The encoding that `file` (its whole contents) declares with its first bytes.
Encoding encoding_of(std::string_view file);

// The text of a UTF-16 file (after its mark) as UTF-8, appended to `out`. True when every unit was
// valid UTF-16, so that encode_utf16 gives the same bytes back; otherwise each invalid unit (a lone
// surrogate, or an odd last byte) reads as U+FFFD.
bool decode_utf16(std::string_view units, Encoding encoding, std::string& out);

// decode_utf16 for units that come a part at a time: the parts' text, appended to one output as it
// comes, is the text of all of them at once. A copy of a decoder goes on from where it was.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(Encoding encoding) : big_(encoding == Encoding::kUtf16Be) {}
  void add(std::string_view bytes, std::string& out);
  // The end of the units: a surrogate still waiting for its pair, or an odd last byte, reads as
  // U+FFFD.
  void finish(std::string& out);
  // Whether every unit so far was valid UTF-16.
  bool faithful() const { return faithful_; }

 private:
  void unit(char16_t u, std::string& out);

  bool big_;
  bool faithful_ = true;
  bool has_odd_ = false;
  char odd_ = 0;
  char16_t high_ = 0;  // a high surrogate waiting for its pair, or 0
};

// `text` as UTF-16 units (no mark) appended to `out`; false, with `out` unspecified, when `text` is
// not valid UTF-8.
bool encode_utf16(std::string_view text, Encoding encoding, std::string& out);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace korvane::store
