#include "store/text/document.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "store/text/line_rules.h"
#include "store/text/text.h"

namespace korvane::store {

namespace {

// The value a scanned line holds: nothing where no line was found or the line has no '='.
std::optional<std::string_view> value_on(const std::optional<Document::ScannedLine>& line) {
  if (!line || line->kind == LineKind::kBare) return std::nullopt;
  return value_in(line->text);
}

// Whether the findable line `line` may be named `name`: a name found on a line starts at its first
// non-blank byte, so a line whose text from there does not begin with `name` is not named so. Looks
// at the bytes `name` is long alone, not for the line's '=' or a NUL in it.
bool may_be_named(std::string_view line, std::string_view name) {
  size_t first = 0;
  while (first < line.size() && is_blank(line[first])) ++first;
  return line.size() - first >= name.size() && same_name(line.substr(first, name.size()), name);
}

// Lookups scan the text, while it has no index, until they have scanned this many times its size
// in all. Scanning a byte costs a fraction of indexing it: a document read a few times is never
// indexed, and one read many times is indexed once its scans have cost about what that costs.
constexpr uint64_t kScanBudget = 4;

// A debug build (and the fuzzers) checks the three ways of finding a name against each other for
// texts up to this size: every lookup the index answers against a scan of the text, and every
// document derived from an old one against the one parsing its text gives.
constexpr size_t kCheckedBytes = size_t{1} << 20;

// Sections with no more findable lines than this are searched line by line, not indexed.
constexpr uint32_t kScannedEntries = 12;

struct LineScan {
  size_t end;         // the line's first CR or LF, or the end of the text
  size_t last_close;  // its last ']', or 0 when it has none (a header's ']' is never at 0)
  bool has_equals;    // it holds an '='
};

// Where the line starting at `pos` ends, and what it holds; sixteen bytes at a time where the
// processor allows.
LineScan scan_line(const char* base, size_t pos, size_t size) {
  LineScan scan{size, 0, false};
  size_t i = pos;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i eq = _mm_set1_epi8('=');
  const __m128i close = _mm_set1_epi8(']');
  for (; i + 16 <= size; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    const unsigned ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr))));
    unsigned equals = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, eq)));
    unsigned closes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, close)));
    if (ends != 0) {
      const unsigned ahead = (1u << std::countr_zero(ends)) - 1;  // the bytes before the end
      equals &= ahead;
      closes &= ahead;
    }
    scan.has_equals |= equals != 0;
    if (closes != 0) scan.last_close = i + 31 - static_cast<size_t>(std::countl_zero(closes));
    if (ends != 0) {
      scan.end = i + static_cast<size_t>(std::countr_zero(ends));
      return scan;
    }
  }
#endif
  for (; i < size; ++i) {
    const char c = base[i];
    if (c == '\n' || c == '\r') {
      scan.end = i;
      return scan;
    }
    scan.has_equals |= c == '=';
    if (c == ']') scan.last_close = i;
  }
  return scan;
}

// What a text holds that its index is made of: line endings (LF, CR LF or a CR alone) and '['
// bytes, which every header has.
struct TextCounts {
  uint64_t endings = 0;
  uint64_t opens = 0;
};

// What count_text() counts in bytes [pos, size) of `base`, pos >= 1, where the processor has AVX2:
// thirty-two bytes at a time, in bytes of their own summed before any of them could wrap. An LF
// right after a CR is the same ending: the bytes one before are compared for it. Returns where it
// stopped.
#if defined(__x86_64__) || defined(__i386__)
#define KORVANE_COUNT_AVX2 1
[[gnu::target("avx2")]] size_t count_avx2(const char* base, size_t pos, size_t size,
                                          TextCounts& counts) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i open = _mm256_set1_epi8('[');
  const __m256i zero = _mm256_setzero_si256();
  alignas(32) uint64_t sums[4];
  size_t i = pos;
  while (i + 32 <= size) {
    __m256i endings = zero;
    __m256i opens = zero;
    for (int round = 0; round < 255 && i + 32 <= size; ++round, i += 32) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
      const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i - 1));
      const __m256i ends = _mm256_or_si256(
          _mm256_andnot_si256(_mm256_cmpeq_epi8(before, cr), _mm256_cmpeq_epi8(block, lf)),
          _mm256_cmpeq_epi8(block, cr));
      endings = _mm256_sub_epi8(endings, ends);
      opens = _mm256_sub_epi8(opens, _mm256_cmpeq_epi8(block, open));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), _mm256_sad_epu8(endings, zero));
    counts.endings += sums[0] + sums[1] + sums[2] + sums[3];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), _mm256_sad_epu8(opens, zero));
    counts.opens += sums[0] + sums[1] + sums[2] + sums[3];
  }
  return i;
}
#endif

TextCounts count_text(const char* base, size_t pos, size_t size) {
  TextCounts counts;
  size_t i = pos;
  if (i < size) {
    counts.endings += base[i] == '\r' || base[i] == '\n';
    counts.opens += base[i] == '[';
    ++i;
  }
#ifdef KORVANE_COUNT_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = count_avx2(base, i, size, counts);
#endif
#ifdef __SSE2__
  // The same sixteen bytes at a time.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i open = _mm_set1_epi8('[');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= size) {
    __m128i endings = zero;
    __m128i opens = zero;
    for (int round = 0; round < 255 && i + 16 <= size; ++round, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i - 1));
      const __m128i ends =
          _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(before, cr), _mm_cmpeq_epi8(block, lf)),
                       _mm_cmpeq_epi8(block, cr));
      endings = _mm_sub_epi8(endings, ends);
      opens = _mm_sub_epi8(opens, _mm_cmpeq_epi8(block, open));
    }
    const __m128i e = _mm_sad_epu8(endings, zero);
    const __m128i o = _mm_sad_epu8(opens, zero);
    counts.endings += static_cast<uint64_t>(_mm_cvtsi128_si32(e)) +
                      static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(e, 8)));
    counts.opens += static_cast<uint64_t>(_mm_cvtsi128_si32(o)) +
                    static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(o, 8)));
  }
#endif
  for (; i < size; ++i) {
    const char c = base[i];
    counts.endings += c == '\r' || (c == '\n' && base[i - 1] != '\r');
    counts.opens += c == '[';
  }
  return counts;
}

// Bytes of the line ending at `end` (a CR or LF, or the end of the text): 0, 1 or 2 (CR LF).
uint8_t ending_at(const char* base, size_t end, size_t size) {
  if (end >= size) return 0;
  return base[end] == '\r' && end + 1 < size && base[end + 1] == '\n' ? 2 : 1;
}

// The line that starts at `pos`; `next` is where the one after it starts.
Line scan_one(const char* base, size_t pos, size_t size, size_t& next) {
  // A line ends at LF, CR LF, or a CR on its own.
  const LineScan scan = scan_line(base, pos, size);
  const size_t end = scan.end;
  const uint8_t eol = ending_at(base, end, size);
  next = end + eol;
  Line line{static_cast<uint32_t>(pos), eol, LineKind::kOther};
  size_t first = pos;
  while (first < end && is_blank(base[first])) ++first;
  if (first < end) line.kind = kind_of(base[first], scan.last_close > first, scan.has_equals);
  return line;
}

}  // namespace

Document::Document() : index_(std::make_unique<Index>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::string Document::give_up_text() {
  decoded_.clear();
  index_ = std::make_unique<Index>();
  encoding_ = Encoding::kBytes;
  faithful_ = true;
  return std::exchange(text_, std::string());
}

Document Document::parse(std::string text) {
  Document doc;
  doc.text_ = std::move(text);
  doc.encoding_ = encoding_of(doc.text_);
  // Callers refuse a larger file before reading it. Should one come here all the same, it is kept
  // but indexed nowhere, and refused for any change that would need its decoded text: no offset
  // into it ever wraps.
  const bool fits = fits_document(doc.text_);
  assert(fits && "the caller refuses files past kMaxTextBytes");
  if (!fits) {
    doc.faithful_ = false;
    Index& ix = *doc.index_;
    std::call_once(ix.built, [&] {
      doc.index_sections(ix);
      ix.ready.store(true, std::memory_order_release);
    });
    return doc;
  }
  if (doc.encoding_ != Encoding::kBytes) {
    doc.faithful_ = decode_utf16(std::string_view(doc.text_).substr(2), doc.encoding_, doc.decoded_);
  }
  return doc;
}

uint64_t Document::usual_footprint(uint64_t file_size, Encoding encoding) {
  const uint64_t content = text_size_bound(file_size, encoding);
  const uint64_t decoded = encoding == Encoding::kBytes ? 0 : content;
  // build() makes room for a line in every 16 bytes at first.
  return file_size + decoded + (content / 16 + 16) * sizeof(Line) + sizeof(Document);
}

size_t Document::lines_start() const {
  return encoding_ == Encoding::kBytes && text_.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
}

const Document::Index& Document::index() const {
  Index& ix = *index_;
  // Once made, the index is never changed: the flag's acquire makes all of it visible.
  if (ix.ready.load(std::memory_order_acquire)) return ix;
  std::call_once(ix.built, [&] {
    build(ix);
    ix.ready.store(true, std::memory_order_release);
  });
  return ix;
}

void Document::build(Index& ix) const {
  const std::string& text = content();
  const size_t size = text.size();
  size_t pos = lines_start();
  // Room for lines of 16 bytes on average, so that with the usual longer lines the vector never
  // moves; what is left over is given back.
  ix.lines.reserve((size - pos) / 16 + 16);
  while (pos < size) ix.lines.push_back(scan_one(text.data(), pos, size, pos));
  if (ix.lines.capacity() - ix.lines.size() > ix.lines.size() / 8) ix.lines.shrink_to_fit();
  index_sections(ix);
}

void Document::find_line_ending(Index& ix) const {
  ix.line_ending = "\n";
  for (uint32_t i = 0; i < ix.lines.size(); ++i) {
    const uint8_t eol = ix.lines[i].eol;
    if (eol == 0) continue;
    if (eol == 2) {
      ix.line_ending = "\r\n";
    } else {
      ix.line_ending = content()[line_next(ix, i) - eol] == '\r' ? "\r" : "\n";
    }
    return;
  }
}

void Document::index_sections(Index& ix) const {
  find_line_ending(ix);
  std::vector<Section>& sections = ix.sections;
  sections.clear();
  sections.push_back(Section{kNone, 0, kNone, 0});
  for (uint32_t i = 0; i < ix.lines.size(); ++i) {
    const Line& line = ix.lines[i];
    switch (line.kind) {
      case LineKind::kHeader: {
        sections.back().end_line = i;
        sections.push_back(Section{i, 0, kNone, 0});
        const std::string_view text = line_text(ix, i);
        const std::string_view name = header_name(text);
        const auto from = static_cast<size_t>(name.data() - text.data());
        if (from < Line::kFar && name.size() <= UINT8_MAX) {
          ix.lines[i].name_from = static_cast<uint8_t>(from);
          ix.lines[i].name_size = static_cast<uint8_t>(name.size());
        }
        break;
      }
      case LineKind::kEntry:
        sections.back().last_entry = i;
        ++sections.back().entries;
        break;
      case LineKind::kHidden:
      case LineKind::kBare:
        ++sections.back().entries;
        break;
      case LineKind::kOther:
        break;
    }
  }
  sections.back().end_line = static_cast<uint32_t>(ix.lines.size());
  if (sections.capacity() - sections.size() > sections.size() / 8) sections.shrink_to_fit();

  ix.section_names.build(
      sections.size(),
      [&](auto&& add) {
        for (uint32_t s = 0; s < sections.size(); ++s) {
          const std::string_view name = section_name(ix, s);
          if (s != 0 && name.empty()) continue;  // "" is always the part above the first header
          add(s, name);
        }
      },
      [&](uint32_t s) { return section_name(ix, s); });
  prepare_entry_indexes(ix);
}

void Document::prepare_entry_indexes(Index& ix) {
  ix.large_sections.clear();
  for (uint32_t s = 0; s < ix.sections.size(); ++s) {
    if (ix.sections[s].entries > kScannedEntries) ix.large_sections.push_back(s);
  }
  ix.large_sections.shrink_to_fit();
  ix.entry_names = std::make_unique<EntryIndex[]>(ix.large_sections.size());
}

Document Document::derive(const Document& old, std::string text, SameEnds known) {
  if (!old.index_->ready.load(std::memory_order_acquire) || old.encoding_ != Encoding::kBytes ||
      encoding_of(text) != Encoding::kBytes || !fits_document(text) ||
      old.text_.starts_with(kUtf8Bom) != text.starts_with(kUtf8Bom) ||
      old.index_->lines.empty()) {
    return reparsed(old, std::move(text), known);
  }
  Document doc;
  doc.text_ = std::move(text);
  Index& ix = *doc.index_;
  std::call_once(ix.built, [&] {
    doc.build_from(ix, old, known);
    ix.ready.store(true, std::memory_order_release);
  });
  assert(doc.text_.size() > kCheckedBytes || doc == parse(doc.text_));
  return doc;
}

Document Document::reparsed(const Document& old, std::string text, SameEnds known) {
  Document doc = parse(std::move(text));
  // The section the old text's last scan found (the change's own, most often) is where it was
  // when the text differs only after its first line: the next read of it scans that section
  // alone.
  const uint64_t last = old.index_->last_section.load(std::memory_order_relaxed);
  if (last != kNoSection && old.encoding_ == Encoding::kBytes &&
      doc.encoding_ == Encoding::kBytes && (last & UINT32_MAX) <= known.front) {
    doc.index_->last_section.store(last, std::memory_order_relaxed);
  }
  return doc;
}

Document Document::spliced(Document&& old, size_t begin, size_t end, std::string_view insert) {
  const SameEnds known{begin, old.text_.size() - end};
  if (old.indexed()) {
    std::string text;
    text.reserve(old.text_.size() - (end - begin) + insert.size());
    text.append(old.text_, 0, begin).append(insert).append(old.text_, end);
    return derive(old, std::move(text), known);
  }
  // A file just read for a change: its bytes are the new file's but for the one stretch, and the
  // old document has no further use.
  std::string text = std::move(old.text_);
  old.decoded_.clear();
  text.replace(begin, end - begin, insert);
  return reparsed(old, std::move(text), known);
}

void Document::build_from(Index& ix, const Document& old, SameEnds known) const {
  const std::string& before = old.text_;
  const std::string& text = text_;
  // The one stretch in which the texts differ, found a block at a time with memcmp from what is
  // known to be the same.
  constexpr size_t kBlock = 4096;
  const size_t shorter = std::min(before.size(), text.size());
  size_t prefix = std::min(known.front, shorter);
  while (prefix + kBlock <= shorter &&
         std::memcmp(before.data() + prefix, text.data() + prefix, kBlock) == 0) {
    prefix += kBlock;
  }
  while (prefix < shorter && before[prefix] == text[prefix]) ++prefix;
  size_t suffix = std::min(known.back, shorter - prefix);
  while (suffix + kBlock <= shorter - prefix &&
         std::memcmp(before.data() + before.size() - suffix - kBlock,
                     text.data() + text.size() - suffix - kBlock, kBlock) == 0) {
    suffix += kBlock;
  }
  while (suffix < shorter - prefix &&
         before[before.size() - 1 - suffix] == text[text.size() - 1 - suffix]) {
    ++suffix;
  }

  const char* const base = text.data();
  const size_t size = text.size();
  const auto begins_before = [](const Line& line, size_t at) { return line.begin < at; };
  const auto& lines = old.index_->lines;
  // Scanning starts a line early: the ending of the line before a change can depend on the byte
  // after it (a CR followed by an LF).
  uint32_t first = static_cast<uint32_t>(
      std::lower_bound(lines.begin(), lines.end(), prefix + 1, begins_before) - lines.begin());
  first = first >= 2 ? first - 2 : 0;
  ix.lines.reserve(lines.size() + 16);
  ix.lines.assign(lines.begin(), lines.begin() + first);

  // Lines are scanned until one starts where an old line after the change started: from there on
  // the bytes, and so the lines, are the old ones, moved.
  const size_t old_end = before.size() - suffix;
  const size_t new_end = size - suffix;
  const int64_t shift = static_cast<int64_t>(size) - static_cast<int64_t>(before.size());
  size_t resume = static_cast<size_t>(
      std::lower_bound(lines.begin(), lines.end(), old_end, begins_before) - lines.begin());
  size_t pos = lines[first].begin;
  size_t taken_over = lines.size();  // the first old line taken over unscanned
  while (pos < size) {
    if (pos >= new_end) {
      while (resume < lines.size() && static_cast<int64_t>(lines[resume].begin) + shift <
                                          static_cast<int64_t>(pos)) {
        ++resume;
      }
      if (resume < lines.size() &&
          static_cast<int64_t>(lines[resume].begin) + shift == static_cast<int64_t>(pos)) {
        taken_over = resume;
        break;
      }
    }
    ix.lines.push_back(scan_one(base, pos, size, pos));
  }
  const size_t scanned_end = ix.lines.size();
  for (size_t i = taken_over; i < lines.size(); ++i) {
    Line line = lines[i];
    line.begin = static_cast<uint32_t>(static_cast<int64_t>(line.begin) + shift);
    ix.lines.push_back(line);
  }

  // Without a header among the lines scanned again, old or new, the sections are the old ones,
  // their lines moved: only the section that holds the change is counted again.
  const auto has_header = [](auto from, auto to) {
    return std::any_of(from, to, [](const Line& line) { return line.kind == LineKind::kHeader; });
  };
  if (has_header(lines.begin() + first, lines.begin() + static_cast<ptrdiff_t>(taken_over)) ||
      has_header(ix.lines.begin() + first,
                 ix.lines.begin() + static_cast<ptrdiff_t>(scanned_end))) {
    index_sections(ix);
    return;
  }
  const int64_t moved = static_cast<int64_t>(scanned_end) - static_cast<int64_t>(taken_over);
  const auto move = [moved](uint32_t& line) {
    if (line != kNone) line = static_cast<uint32_t>(static_cast<int64_t>(line) + moved);
  };
  ix.sections = old.index_->sections;
  ix.section_names = old.index_->section_names;
  uint32_t changed = 0;  // the section that holds the lines scanned again
  while (changed + 1 < ix.sections.size() && ix.sections[changed + 1].header < first) ++changed;
  for (uint32_t s = changed + 1; s < ix.sections.size(); ++s) {
    move(ix.sections[s].header);
    move(ix.sections[s].end_line);
    move(ix.sections[s].last_entry);
  }
  Section& section = ix.sections[changed];
  move(section.end_line);
  section.entries = 0;
  section.last_entry = kNone;
  for (uint32_t i = section.header == kNone ? 0 : section.header + 1; i < section.end_line; ++i) {
    const LineKind kind = ix.lines[i].kind;
    if (kind == LineKind::kEntry) section.last_entry = i;
    section.entries += findable(kind);
  }
  find_line_ending(ix);
  prepare_entry_indexes(ix);
}

const NameIndex& Document::entry_index(const Index& ix, uint32_t section) const {
  const size_t k = static_cast<size_t>(
      std::lower_bound(ix.large_sections.begin(), ix.large_sections.end(), section) -
      ix.large_sections.begin());
  EntryIndex& index = ix.entry_names[k];
  std::call_once(index.built, [&] {
    const Section& s = ix.sections[section];
    index.names.build(
        s.entries,
        [&](auto&& add) {
          for (uint32_t i = s.header == kNone ? 0 : s.header + 1; i < s.end_line; ++i) {
            if (findable(ix.lines[i].kind)) add(i, name_in(line_text(ix, i)));
          }
        },
        [&](uint32_t line) { return name_in(line_text(ix, line)); });
    index.bytes.store(index.names.footprint(), std::memory_order_release);
  });
  return index.names;
}

std::optional<uint32_t> Document::find_section(std::string_view name) const {
  const Index& ix = index();
  return ix.section_names.find(trim(name), [&](uint32_t s) { return section_name(ix, s); });
}

std::optional<uint32_t> Document::find_entry(uint32_t section, std::string_view name) const {
  const Index& ix = index();
  if (section >= ix.sections.size()) return std::nullopt;
  name = trim(name);
  const Section& s = ix.sections[section];
  if (s.entries <= kScannedEntries) {
    const uint32_t first = s.header == kNone ? 0 : s.header + 1;
    for (uint32_t i = first; i < s.end_line; ++i) {
      if (!findable(ix.lines[i].kind)) continue;
      const std::string_view text = line_text(ix, i);
      if (may_be_named(text, name) && same_name(name_in(text), name)) return i;
    }
    return std::nullopt;
  }
  return entry_index(ix, section).find(name,
                                       [&](uint32_t line) { return name_in(line_text(ix, line)); });
}

std::optional<std::string_view> Document::value_of(std::string_view section,
                                                   std::string_view entry) const {
  Index& ix = *index_;
  if (!ix.ready.load(std::memory_order_acquire)) {
    const size_t before = ix.scanned.load(std::memory_order_relaxed);
    if (before <= kScanBudget * content().size()) return value_on(scan_entry(section, entry));
  }
  std::optional<std::string_view> value;
  if (const std::optional<uint32_t> s = find_section(section)) {
    const std::optional<uint32_t> e = find_entry(*s, entry);
    if (e && ix.lines[*e].kind != LineKind::kBare) value = entry_value(*e);
  }
  assert(content().size() > kCheckedBytes || scan_value(section, entry) == value);
  return value;
}

std::optional<std::string_view> Document::scan_value(std::string_view section,
                                                     std::string_view entry) const {
  size_t scanned = 0;
  return value_on(scan(section, entry, scanned));
}

std::optional<Document::ScannedLine> Document::scan_entry(std::string_view section,
                                                          std::string_view entry,
                                                          size_t* insert_at) const {
  size_t scanned = 0;
  std::optional<ScannedLine> line = scan(section, entry, scanned, insert_at);
  index_->scanned.fetch_add(scanned + 1, std::memory_order_relaxed);
  return line;
}

std::optional<Document::ScannedLine> Document::scan(std::string_view section,
                                                    std::string_view entry, size_t& scanned,
                                                    size_t* insert_at) const {
  const std::string& text = content();
  const char* const base = text.data();
  const size_t size = text.size();
  const size_t start = lines_start();
  section = trim(section);
  entry = trim(entry);
  if (insert_at != nullptr) *insert_at = std::string_view::npos;
  size_t pos = start;  // the first line of the section
  // No name holds a line ending; refusing one here also keeps each comparison within a line.
  if (section.find_first_of("\r\n") != std::string_view::npos) {
    scanned = 0;
    return std::nullopt;
  }
  // Whether the header whose '[' is at `open`, scanned as `header`, names the section.
  const auto names_section = [&](size_t open, const LineScan& header) {
    return same_name(header_name({base + open, header.last_close - open + 1}), section);
  };
  // The section the last scan found, when it is the one asked for: its header was the first of
  // its name then, and the text has not changed since.
  bool found = false;
  if (!section.empty()) {
    const uint64_t last = index_->last_section.load(std::memory_order_relaxed);
    if (last != kNoSection) {
      const size_t open = static_cast<size_t>(last >> 32);
      if (names_section(open, scan_line(base, open, size))) {
        pos = static_cast<size_t>(last & UINT32_MAX);
        found = true;
      }
    }
  }
  const size_t section_start = found ? pos : start;
  if (!section.empty() && !found) {
    // Its header: the first line whose first non-blank byte is a '[' with a ']' after it on the
    // line, naming the section.
    for (size_t from = start; from < size && !found;) {
      const void* hit = std::memchr(base + from, '[', size - from);
      if (hit == nullptr) break;
      const size_t open = static_cast<size_t>(static_cast<const char*>(hit) - base);
      size_t line = open;
      while (line > start && base[line - 1] != '\n' && base[line - 1] != '\r' &&
             is_blank(base[line - 1])) {
        --line;
      }
      from = open + 1;
      if (line > start && base[line - 1] != '\n' && base[line - 1] != '\r') continue;
      // A header of that name has it first after its '[' and blanks: most are told apart there,
      // without looking for the end of their line.
      size_t at = open + 1;
      while (at < size && base[at] != '\r' && is_blank(base[at])) ++at;
      if (size - at < section.size() ||
          !same_name(std::string_view(base + at, section.size()), section)) {
        continue;
      }
      const LineScan header = scan_line(base, open, size);
      from = header.end;
      if (header.last_close <= open) continue;
      if (names_section(open, header)) {
        pos = header.end + ending_at(base, header.end, size);
        found = true;
        index_->last_section.store(static_cast<uint64_t>(open) << 32 | pos,
                                   std::memory_order_relaxed);
      }
    }
    if (!found) {
      scanned = size - start;
      return std::nullopt;
    }
  }
  // Its lines, up to the next header: the first of the entry's name holds the answer.
  const size_t first_line = pos;
  size_t after_entry = std::string_view::npos;  // after its last entry line
  while (pos < size) {
    size_t next;
    const Line line = scan_one(base, pos, size, next);
    if (line.kind == LineKind::kHeader) break;
    if (line.kind == LineKind::kEntry) after_entry = next;
    if (findable(line.kind)) {
      const std::string_view line_text(base + pos, next - pos - line.eol);
      if (may_be_named(line_text, entry) && same_name(name_in(line_text), entry)) {
        scanned = next - section_start;
        return ScannedLine{pos, line_text, line.kind, next};
      }
    }
    pos = next;
  }
  scanned = pos - section_start;
  if (insert_at != nullptr) {
    *insert_at = after_entry != std::string_view::npos ? after_entry
                 : section.empty()                     ? pos
                                                       : first_line;
  }
  return std::nullopt;
}

void Document::scan_lines(const std::function<bool(const ScannedLine&)>& visit) const {
  const std::string& text = content();
  const size_t size = text.size();
  for (size_t pos = lines_start(); pos < size;) {
    size_t next;
    const Line line = scan_one(text.data(), pos, size, next);
    if (!visit(ScannedLine{pos, std::string_view(text).substr(pos, next - pos - line.eol),
                           line.kind, next})) {
      return;
    }
    pos = next;
  }
}

std::string_view Document::line_ending() const {
  if (indexed()) return index_->line_ending;
  const std::string& text = content();
  const size_t end = text.find_first_of("\r\n", lines_start());
  if (end == std::string::npos || text[end] == '\n') return "\n";
  return end + 1 < text.size() && text[end + 1] == '\n' ? "\r\n" : "\r";
}

bool Document::ends_open() const {
  const std::string& text = content();
  return text.size() > lines_start() && text.back() != '\n' && text.back() != '\r';
}

std::string_view Document::section_name(const Index& ix, uint32_t section) const {
  const uint32_t header = ix.sections[section].header;
  if (header == kNone) return {};
  const Line& line = ix.lines[header];
  if (line.name_from == Line::kFar) return header_name(line_text(ix, header));
  return std::string_view(content()).substr(line.begin + line.name_from, line.name_size);
}

std::string_view Document::entry_name(uint32_t line) const {
  return name_in(line_text(index(), line));
}

std::string_view Document::name_of(std::string_view line) { return name_in(line); }

std::string_view Document::entry_value(uint32_t line) const {
  const Index& ix = index();
  if (ix.lines[line].kind == LineKind::kBare) return {};
  return value_in(line_text(ix, line));
}

bool Document::operator==(const Document& other) const {
  const Index& a = index();
  const Index& b = other.index();
  return text_ == other.text_ && a.lines == b.lines && a.sections == b.sections &&
         a.line_ending == b.line_ending && encoding_ == other.encoding_;
}

size_t Document::footprint_ceiling() const {
  const Index& ix = *index_;
  if (ix.ready.load(std::memory_order_acquire)) {
    // What is there, and the names of each large section not searched yet.
    size_t bytes = footprint();
    for (size_t k = 0; k < ix.large_sections.size(); ++k) {
      if (ix.entry_names[k].bytes.load(std::memory_order_acquire) == 0) {
        bytes += NameIndex::footprint_for(ix.sections[ix.large_sections[k]].entries);
      }
    }
    return bytes;
  }
  const std::string& text = content();
  const size_t start = lines_start();
  const TextCounts counts = count_text(text.data(), start, text.size());
  // build() and index_sections() leave a vector at most an eighth larger than what it holds.
  const auto held = [](uint64_t count) { return count + count / 8 + 1; };
  const uint64_t lines = counts.endings + 1;
  // Each part is bounded on its own: as many headers as there are '[', and as many lines found by
  // name as there can be (with a byte other than a blank and, but for the last, an ending). A line
  // is not both, but which way a line goes moves cost between the two (fewer headers can make a
  // section large enough for names of its own), so neither is taken from the other.
  const uint64_t headers = std::min(lines, counts.opens);
  const uint64_t sections = headers + 1;
  const uint64_t findable = std::min(lines, (text.size() - start + 1) / 2);
  // Only a section with more findable lines than kScannedEntries has names of its own indexed.
  // bit_ceil(2n + 2) slots are at most 4n + 3.
  const uint64_t large = std::min(sections, findable / (kScannedEntries + 1));
  const uint64_t entry_names = (4 * findable + 3 * large) * sizeof(uint32_t);
  const uint64_t bytes = sizeof(*this) + sizeof(Index) + text_.capacity() + decoded_.capacity() +
                         held(lines) * sizeof(Line) + held(sections) * sizeof(Section) +
                         NameIndex::footprint_for(sections) +
                         large * (sizeof(uint32_t) + sizeof(EntryIndex)) + entry_names;
  return static_cast<size_t>(std::min<uint64_t>(bytes, SIZE_MAX));
}

size_t Document::footprint() const {
  size_t bytes = sizeof(*this) + sizeof(Index) + text_.capacity() + decoded_.capacity();
  const Index& ix = *index_;
  if (!ix.ready.load(std::memory_order_acquire)) return bytes;
  bytes += ix.lines.capacity() * sizeof(Line) + ix.sections.capacity() * sizeof(Section) +
           ix.section_names.footprint() + ix.large_sections.capacity() * sizeof(uint32_t) +
           ix.large_sections.size() * sizeof(EntryIndex);
  for (size_t k = 0; k < ix.large_sections.size(); ++k) {
    bytes += ix.entry_names[k].bytes.load(std::memory_order_acquire);
  }
  return bytes;
}

}  // namespace korvane::store
