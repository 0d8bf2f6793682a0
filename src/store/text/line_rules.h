// The rules of one line of a profile file: its kind, and the name, value or section name a reader
// finds on it. They are given twice, with one meaning: for a line's whole text (what a document
// indexes), and for a line seen a part at a time (LineShape), which finds the same places in a line
// of any length while holding none of it. No system calls.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::store {

enum class LineKind : uint8_t {
  kOther,   // blank (or nothing before a NUL): kept, never read
  kHeader,  // first non-blank character '[', with a ']' after it
  kEntry,   // name=value inside a section (or above the first header)
  kHidden,  // ;name=value: read by its name (";name"), but never listed
  kBare,    // any other text without '=': an entry named by the whole line that holds no value;
            // found by that name (so it hides a later entry of the name), never listed
};

// The kind of a line whose first non-blank byte is `lead` (there is one), given whether a ']'
// follows that byte on the line and whether the line holds an '='.
LineKind kind_of(char lead, bool close_after_lead, bool has_equals);

// Lines found by a name, listed or not.
inline bool findable(LineKind kind) {
  return kind == LineKind::kEntry || kind == LineKind::kHidden || kind == LineKind::kBare;
}

// A line's text is split by all of it, but a name or value ends at a NUL in it: the text is
// trimmed first, then cut at the NUL (blanks before the NUL stay).
// A header's name: the text between its '[' and the line's last ']', trimmed.
std::string_view header_name(std::string_view line);
// An entry line's name: the text before its first '=' (all of it when it has none), trimmed.
std::string_view name_in(std::string_view line);
// An entry line's value: the text after its first '=', trimmed and without one pair of quotes.
std::string_view value_in(std::string_view line);

// A line (its text before its ending) taken a part at a time: where its kind, name, value and
// section name lie, as the functions above find them in its whole text. Its state is a few
// offsets, whatever the line's length; the parts are scanned 64 bytes at a time.
class LineShape {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;

  // Bytes [begin, end) of the line.
  struct Span {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t size() const { return end - begin; }
  };

  // Takes the line's next bytes, up to the first CR or LF in `part`; returns how many it took.
  size_t add(std::string_view part);

  uint64_t length() const { return length_; }
  LineKind kind() const;
  // Whether the line is blanks alone.
  bool blank() const { return first_ == kNone; }
  // Of a findable line: whether the text before its '=' is blanks alone (no NUL cut its name).
  bool blank_name() const { return first_ == equals_; }
  // name_in, value_in and header_name of the line's text.
  Span name() const;
  Span value() const;
  Span header() const;

 private:
  // Whether a byte `c` taken now would change nothing but the last non-blank byte.
  bool quiet(char c) const;

  uint64_t length_ = 0;
  uint64_t first_ = kNone;          // the first non-blank byte
  uint64_t equals_ = kNone;         // the first '='
  uint64_t name_last_ = kNone;      // the last non-blank byte before the first '='
  uint64_t nul_ = kNone;            // the first NUL
  uint64_t value_first_ = kNone;    // the first non-blank byte after the first '='
  uint64_t value_nul_ = kNone;      // the first NUL from there
  uint64_t header_first_ = kNone;   // the first non-blank byte after a leading '['
  uint64_t header_nul_ = kNone;     // the first NUL from there
  uint64_t last_close_ = kNone;     // the last ']'
  uint64_t close_last_ = kNone;     // the last non-blank byte before it
  uint64_t last_nonblank_ = kNone;  // the last non-blank byte
  char lead_ = 0;                   // the bytes at first_, value_first_ and last_nonblank_,
  char value_lead_ = 0;             // the one before value_nul_, and the last one taken
  char last_nonblank_byte_ = 0;
  char before_value_nul_ = 0;
  char last_byte_ = 0;
};

}  // namespace korvane::store
