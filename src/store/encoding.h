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

// The encoding that `file` (its whole contents) declares with its first bytes.
Encoding encoding_of(std::string_view file);

// The text of a UTF-16 file (after its mark) as UTF-8, appended to `out`. True when every unit was
// valid UTF-16, so that encode_utf16 gives the same bytes back; otherwise each invalid unit (a lone
// surrogate, or an odd last byte) reads as U+FFFD.
bool decode_utf16(std::string_view units, Encoding encoding, std::string& out);

// `text` as UTF-16 units (no mark) appended to `out`; false, with `out` unspecified, when `text` is
// not valid UTF-8.
bool encode_utf16(std::string_view text, Encoding encoding, std::string& out);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace korvane::store
