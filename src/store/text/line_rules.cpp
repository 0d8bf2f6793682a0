/*
 * Classifies a line and finds its name, value or section name, by two routes that apply the same
 * rules. header_name, name_in and value_in work on a whole line in memory; LineShape takes a line
 * in parts and keeps only positions and single bytes, not the text. Its add scans blocks of 64
 * bytes into bit masks, and once the line is complete, kind, name, value and header turn what was
 * recorded into an answer. A rule changed on one route must be changed on the other.
 */
#include "store/text/line_rules.h"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "store/text/text.h"

namespace korvane::store {

namespace {

// Callers trim before cutting here, so blanks just before the NUL stay in the result.
std::string_view up_to_nul(std::string_view text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  return nul ? text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()))
             : text;
}

// What 64 bytes hold, a bit for each byte, the first byte in the lowest bit.
struct Masks {
  uint64_t ends = 0;      // CR or LF
  uint64_t nonblank = 0;  // neither blank nor a line ending
  uint64_t nul = 0;
  uint64_t equals = 0;
  uint64_t close = 0;
};

// Reads a full 64 bytes, so shorter input must be padded by the caller. Both branches must give
// the same masks, and the blanks listed for SSE2 must be the ones is_blank accepts.
Masks masks_of(const char* bytes) {
  Masks m;
#ifdef __SSE2__
  const auto bits = [](__m128i match) {
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(match)));
  };
  for (int k = 0; k < 4; ++k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
    const auto is = [&](char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); };
    const int shift = 16 * k;
    const __m128i ends = _mm_or_si128(is('\n'), is('\r'));
    const __m128i blank =
        _mm_or_si128(_mm_or_si128(is(' '), is('\t')), _mm_or_si128(is('\v'), is('\f')));
    m.ends |= bits(ends) << shift;
    // The inversion also sets the 48 bits above this group of 16; without the mask they would mark
    // bytes of later groups as non-blank.
    m.nonblank |= (~bits(_mm_or_si128(blank, ends)) & 0xFFFF) << shift;
    m.nul |= bits(is('\0')) << shift;
    m.equals |= bits(is('=')) << shift;
    m.close |= bits(is(']')) << shift;
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char c = bytes[i];
    const uint64_t bit = uint64_t{1} << i;
    if (c == '\n' || c == '\r') {
      m.ends |= bit;
    } else if (!is_blank(c)) {
      m.nonblank |= bit;
    }
    if (c == '\0') m.nul |= bit;
    if (c == '=') m.equals |= bit;
    if (c == ']') m.close |= bit;
  }
#endif
  return m;
}

// How many of the first `size` bytes at `bytes`, in whole blocks of 64, are all `c`.
size_t run_of(const char* bytes, size_t size, char c) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i all = _mm_set1_epi8(c);
  for (; i + 64 <= size; i += 64) {
    const auto same = [&](size_t at) {
      return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)), all);
    };
    const __m128i block = _mm_and_si128(_mm_and_si128(same(i), same(i + 16)),
                                        _mm_and_si128(same(i + 32), same(i + 48)));
    if (_mm_movemask_epi8(block) != 0xFFFF) break;
  }
#else
  for (; i + 64 <= size; i += 64) {
    if (std::count(bytes + i, bytes + i + 64, c) != 64) break;
  }
#endif
  return i;
}

// Neither this nor highest has a usable answer for an empty mask, so callers test for zero first.
unsigned lowest(uint64_t mask) { return static_cast<unsigned>(std::countr_zero(mask)); }
unsigned highest(uint64_t mask) { return 63 - static_cast<unsigned>(std::countl_zero(mask)); }
// The bits of the bytes before byte `k` (below 64).
uint64_t below(unsigned k) { return (uint64_t{1} << k) - 1; }

}  // namespace

// The header test comes first, so `[a]=b` is a header, while `[a=b` has no closing bracket and is
// an entry. A `lead` of NUL without '=' is kOther.
LineKind kind_of(char lead, bool close_after_lead, bool has_equals) {
  if (lead == '[' && close_after_lead) return LineKind::kHeader;
  if (has_equals) return lead == ';' ? LineKind::kHidden : LineKind::kEntry;
  return lead != '\0' ? LineKind::kBare : LineKind::kOther;
}

// `line` must be a header by kind_of. The last ']' closes the name, so `[a]b] x` gives `a]b`.
std::string_view header_name(std::string_view line) {
  line = trim(line);
  return up_to_nul(trim(line.substr(1, line.rfind(']') - 1)));
}

// Without '=' find returns npos and the whole line is the name, as a bare line needs.
std::string_view name_in(std::string_view line) {
  return up_to_nul(trim(line.substr(0, line.find('='))));
}

// `line` must contain '='; the first one splits it, so `a=b=c` gives `b=c`. Quotes are stripped
// after the cut at NUL, so the closing quote is looked for just before the NUL.
std::string_view value_in(std::string_view line) {
  return strip_quotes(up_to_nul(trim(line.substr(line.find('=') + 1))));
}

// Returns how many bytes belong to this line: less than the size of `part` when a line ending was
// met, which is itself neither taken nor counted. Recorded positions count from the start of the
// line, across parts.
size_t LineShape::add(std::string_view part) {
  const char* const data = part.data();
  const size_t size = part.size();
  size_t taken = 0;
  while (taken < size) {
    // A run of one byte that can change nothing but where the last non-blank byte is (gigabytes
    // of NULs or blanks, say) is passed over at the speed of memory.
    if (size - taken >= 64 && quiet(data[taken])) {
      const char c = data[taken];
      if (const size_t run = run_of(data + taken, size - taken, c)) {
        if (!is_blank(c)) {
          last_nonblank_ = length_ + taken + run - 1;
          last_nonblank_byte_ = c;
        }
        last_byte_ = c;
        taken += run;
        continue;
      }
    }
    // A block past the end of `part` is read from a copy padded with blanks, which change nothing.
    char padded[64];
    const char* bytes = data + taken;
    const size_t count = std::min<size_t>(64, size - taken);
    if (count < 64) {
      std::memcpy(padded, bytes, count);
      std::memset(padded + count, ' ', sizeof padded - count);
      bytes = padded;
    }
    Masks m = masks_of(bytes);
    const bool ends = m.ends != 0;
    const unsigned used = ends ? lowest(m.ends) : static_cast<unsigned>(count);
    // Bits from the line ending on belong to the next line. A full block skips this, since
    // below(64) would shift by the whole width.
    if (used < 64) {
      const uint64_t keep = below(used);
      m.nonblank &= keep;
      m.nul &= keep;
      m.equals &= keep;
      m.close &= keep;
    }
    const uint64_t at = length_ + taken;
    const auto from = [at](uint64_t pos) -> uint64_t {  // bits of the bytes at `pos` and after
      if (pos <= at) return ~uint64_t{0};
      return pos - at >= 64 ? 0 : ~uint64_t{0} << (pos - at);
    };
    // The order of these steps matters: each may use what an earlier one found in the same block.
    // ` k = "v" ` in one block gives first_ 1, equals_ 3, name_last_ 1, value_first_ 5 and
    // last_nonblank_ 7.
    if (first_ == kNone && m.nonblank != 0) {
      first_ = at + lowest(m.nonblank);
      lead_ = bytes[lowest(m.nonblank)];
    }
    if (first_ != kNone) {  // a line of blanks so far holds nothing else to find
      if (lead_ == '[' && header_first_ == kNone) {
        const uint64_t after = m.nonblank & from(first_ + 1);
        if (after != 0) header_first_ = at + lowest(after);
      }
      if (equals_ == kNone && m.equals != 0) {
        const unsigned k = lowest(m.equals);
        equals_ = at + k;
        const uint64_t before = m.nonblank & below(k);
        // When only blanks precede '=' in this block, the name ended in an earlier one, and
        // last_nonblank_ still says where because it is updated further down.
        name_last_ = before != 0 ? at + highest(before) : last_nonblank_;
      }
      if (equals_ != kNone && value_first_ == kNone) {
        if (const uint64_t after = m.nonblank & from(equals_ + 1)) {
          value_first_ = at + lowest(after);
          value_lead_ = bytes[lowest(after)];
        }
      }
      if (m.nul != 0) {
        if (nul_ == kNone) nul_ = at + lowest(m.nul);
        if (value_first_ != kNone && value_nul_ == kNone) {
          if (const uint64_t after = m.nul & from(value_first_)) {
            const unsigned k = lowest(after);
            value_nul_ = at + k;
            // value() tests this byte as the closing quote. For a NUL that opens the block, it is
            // the last byte of the block before.
            before_value_nul_ = k != 0 ? bytes[k - 1] : last_byte_;
          }
        }
        if (header_first_ != kNone && header_nul_ == kNone) {
          if (const uint64_t after = m.nul & from(header_first_)) header_nul_ = at + lowest(after);
        }
      }
      if (m.close != 0) {
        // Overwritten by each later ']', since the last one closes the header.
        const unsigned k = highest(m.close);
        last_close_ = at + k;
        const uint64_t before = m.nonblank & below(k);
        close_last_ = before != 0 ? at + highest(before) : last_nonblank_;
      }
      if (m.nonblank != 0) {
        last_nonblank_ = at + highest(m.nonblank);
        last_nonblank_byte_ = bytes[highest(m.nonblank)];
      }
    }
    if (used != 0) last_byte_ = bytes[used - 1];
    taken += used;
    if (ends) break;
  }
  length_ += taken;
  return taken;
}

// Whether a long run of `c` can be skipped without missing a position that add would record.
bool LineShape::quiet(char c) const {
  if (c == '\n' || c == '\r') return false;
  if (is_blank(c)) return true;
  // A non-blank byte that nothing waits for: no first byte of the line, of a section name or of a
  // value, no first '=', no last ']' of a header, no NUL that would cut a name or value.
  if (first_ == kNone || (lead_ == '[' && header_first_ == kNone) ||
      (equals_ != kNone && value_first_ == kNone)) {
    return false;
  }
  if ((c == '=' && equals_ == kNone) || (c == ']' && lead_ == '[')) return false;
  // A NUL is skippable only once the first NUL of the line is known, and also that of the value
  // and of the section name if these have begun.
  return c != '\0' || (nul_ != kNone && (value_first_ == kNone || value_nul_ != kNone) &&
                       (header_first_ == kNone || header_nul_ != kNone));
}

LineKind LineShape::kind() const {
  if (first_ == kNone) return LineKind::kOther;
  return kind_of(lead_, last_close_ != kNone && last_close_ > first_, equals_ != kNone);
}

LineShape::Span LineShape::name() const {
  if (first_ == kNone) return {length_, length_};
  if (equals_ != kNone) {
    // With '=' as the first non-blank byte there is no name, and name_last_ does not point at one.
    if (first_ == equals_) return {first_, first_};
    // Relies on kNone comparing above every real position, so that a line without a NUL ends its
    // name at name_last_.
    return {first_, nul_ < equals_ ? nul_ : name_last_ + 1};
  }
  return {first_, nul_ != kNone ? nul_ : last_nonblank_ + 1};
}

LineShape::Span LineShape::value() const {
  if (equals_ == kNone) return {length_, length_};
  if (value_first_ == kNone) return {equals_ + 1, equals_ + 1};
  const bool cut = value_nul_ != kNone;
  const uint64_t end = cut ? value_nul_ : last_nonblank_ + 1;
  const char last = cut ? before_value_nul_ : last_nonblank_byte_;
  // The length test keeps a lone quote from serving as both opening and closing. In ` k = "v" `
  // the value runs from 5 to 8 and becomes 6 to 7.
  if (end - value_first_ >= 2 && (value_lead_ == '"' || value_lead_ == '\'') &&
      last == value_lead_) {
    return {value_first_ + 1, end - 1};
  }
  return {value_first_, end};
}

LineShape::Span LineShape::header() const {
  // Nothing but blanks between the brackets leaves close_last_ on the '['. In `[ ]` header_first_
  // is then the ']' itself, and the span below would run backwards from 2 to 1.
  if (kind() != LineKind::kHeader || close_last_ == first_) return {first_, first_};
  // A NUL after the closing bracket does not cut the name. `[ ab ]` gives 2 to 4.
  return {header_first_, header_nul_ <= close_last_ ? header_nul_ : close_last_ + 1};
}

}  // namespace korvane::store
