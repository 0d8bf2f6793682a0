#include "store/document.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "store/text.h"

namespace korvane::store {

namespace {

// A line is split by its whole text, but a name or value ends at a NUL in it: the text is trimmed
// first, then cut at the NUL (blanks before the NUL stay).
std::string_view up_to_nul(std::string_view text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  return nul ? text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()))
             : text;
}

// A header's name: the text between its '[' and the line's last ']', trimmed.
std::string_view header_name(std::string_view line) {
  line = trim(line);
  return up_to_nul(trim(line.substr(1, line.rfind(']') - 1)));
}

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

bool findable(LineKind kind) {
  return kind == LineKind::kEntry || kind == LineKind::kHidden || kind == LineKind::kBare;
}

}  // namespace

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
    doc.index_sections();
    return doc;
  }
  if (doc.encoding_ != Encoding::kBytes) {
    doc.faithful_ = decode_utf16(std::string_view(doc.text_).substr(2), doc.encoding_, doc.decoded_);
  }
  doc.index();
  return doc;
}

// The line that starts at `pos`; `next` is where the one after it starts.
static Line scan_one(const char* base, size_t pos, size_t size, size_t& next) {
  // A line ends at LF, CR LF, or a CR on its own.
  const LineScan scan = scan_line(base, pos, size);
  const size_t end = scan.end;
  uint8_t eol = 0;
  if (end < size) eol = (base[end] == '\r' && end + 1 < size && base[end + 1] == '\n') ? 2 : 1;
  next = end + eol;
  Line line{static_cast<uint32_t>(pos), eol, LineKind::kOther};
  size_t first = pos;
  while (first < end && is_blank(base[first])) ++first;
  if (first < end) {
    if (base[first] == '[' && scan.last_close > first) {
      line.kind = LineKind::kHeader;
    } else if (scan.has_equals) {
      line.kind = base[first] == ';' ? LineKind::kHidden : LineKind::kEntry;
    } else if (base[first] != '\0') {
      line.kind = LineKind::kBare;
    }
  }
  return line;
}

void Document::index() {
  const std::string& text = content();
  const size_t size = text.size();
  size_t pos = encoding_ == Encoding::kBytes && text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  // Room for lines of 16 bytes on average: reserved address space costs nothing until used, and
  // with the usual longer lines the vector never moves.
  lines_.reserve((size - pos) / 16 + 16);
  while (pos < size) lines_.push_back(scan_one(text.data(), pos, size, pos));
  index_sections();
}

void Document::find_line_ending() {
  line_ending_ = "\n";
  for (uint32_t i = 0; i < lines_.size(); ++i) {
    const uint8_t eol = lines_[i].eol;
    if (eol == 0) continue;
    line_ending_ = eol == 2 ? "\r\n" : content()[line_next(i) - eol] == '\r' ? "\r" : "\n";
    return;
  }
}

void Document::index_sections() {
  find_line_ending();
  sections_.clear();
  sections_.push_back(Section{kNone, 0, kNone, 0});
  for (uint32_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    switch (line.kind) {
      case LineKind::kHeader:
        sections_.back().end_line = i;
        sections_.push_back(Section{i, 0, kNone, 0});
        break;
      case LineKind::kEntry:
        sections_.back().last_entry = i;
        ++sections_.back().entries;
        break;
      case LineKind::kHidden:
      case LineKind::kBare:
        ++sections_.back().entries;
        break;
      case LineKind::kOther:
        break;
    }
  }
  sections_.back().end_line = static_cast<uint32_t>(lines_.size());

  // Index the first section of each name; entries are indexed per section when first looked up.
  section_index_.build(
      sections_.size(),
      [&](auto&& add) {
        for (uint32_t s = 0; s < sections_.size(); ++s) {
          const std::string_view name = section_name(s);
          if (s != 0 && name.empty()) continue;  // "" is always the part above the first header
          add(s, name);
        }
      },
      [this](uint32_t s) { return section_name(s); });
  entry_indexes_ = std::make_unique<EntryIndex[]>(sections_.size());
}

Document Document::derive(const Document& old, std::string text) {
  const std::string& before = old.text_;
  if (old.encoding_ != Encoding::kBytes || encoding_of(text) != Encoding::kBytes ||
      !fits_document(text) ||
      before.starts_with(kUtf8Bom) != text.starts_with(kUtf8Bom) || old.lines_.empty()) {
    return parse(std::move(text));
  }
  // The one stretch in which the texts differ, found a block at a time with memcmp.
  constexpr size_t kBlock = 4096;
  const size_t shorter = std::min(before.size(), text.size());
  size_t prefix = 0;
  while (prefix + kBlock <= shorter &&
         std::memcmp(before.data() + prefix, text.data() + prefix, kBlock) == 0) {
    prefix += kBlock;
  }
  while (prefix < shorter && before[prefix] == text[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix + kBlock <= shorter - prefix &&
         std::memcmp(before.data() + before.size() - suffix - kBlock,
                     text.data() + text.size() - suffix - kBlock, kBlock) == 0) {
    suffix += kBlock;
  }
  while (suffix < shorter - prefix &&
         before[before.size() - 1 - suffix] == text[text.size() - 1 - suffix]) {
    ++suffix;
  }

  Document doc;
  doc.text_ = std::move(text);
  const char* const base = doc.text_.data();
  const size_t size = doc.text_.size();
  const auto begins_before = [](const Line& line, size_t at) { return line.begin < at; };
  const auto& lines = old.lines_;
  // Scanning starts a line early: the ending of the line before a change can depend on the byte
  // after it (a CR followed by an LF).
  uint32_t first = static_cast<uint32_t>(
      std::lower_bound(lines.begin(), lines.end(), prefix + 1, begins_before) - lines.begin());
  first = first >= 2 ? first - 2 : 0;
  doc.lines_.reserve(lines.size() + 16);
  doc.lines_.assign(lines.begin(), lines.begin() + first);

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
    doc.lines_.push_back(scan_one(base, pos, size, pos));
  }
  const size_t scanned_end = doc.lines_.size();
  for (size_t i = taken_over; i < lines.size(); ++i) {
    Line line = lines[i];
    line.begin = static_cast<uint32_t>(static_cast<int64_t>(line.begin) + shift);
    doc.lines_.push_back(line);
  }

  // Without a header among the lines scanned again, old or new, the sections are the old ones,
  // their lines moved: only the section that holds the change is counted again.
  const auto has_header = [](auto from, auto to) {
    return std::any_of(from, to, [](const Line& line) { return line.kind == LineKind::kHeader; });
  };
  if (has_header(lines.begin() + first, lines.begin() + static_cast<ptrdiff_t>(taken_over)) ||
      has_header(doc.lines_.begin() + first,
                 doc.lines_.begin() + static_cast<ptrdiff_t>(scanned_end))) {
    doc.index_sections();
    return doc;
  }
  const int64_t moved = static_cast<int64_t>(scanned_end) - static_cast<int64_t>(taken_over);
  const auto move = [moved](uint32_t& line) {
    if (line != kNone) line = static_cast<uint32_t>(static_cast<int64_t>(line) + moved);
  };
  doc.sections_ = old.sections_;
  doc.section_index_ = old.section_index_;
  uint32_t changed = 0;  // the section that holds the lines scanned again
  while (changed + 1 < doc.sections_.size() && doc.sections_[changed + 1].header < first) ++changed;
  for (uint32_t s = changed + 1; s < doc.sections_.size(); ++s) {
    move(doc.sections_[s].header);
    move(doc.sections_[s].end_line);
    move(doc.sections_[s].last_entry);
  }
  Section& section = doc.sections_[changed];
  move(section.end_line);
  section.entries = 0;
  section.last_entry = kNone;
  for (uint32_t i = section.header == kNone ? 0 : section.header + 1; i < section.end_line; ++i) {
    const LineKind kind = doc.lines_[i].kind;
    if (kind == LineKind::kEntry) section.last_entry = i;
    section.entries += findable(kind);
  }
  doc.find_line_ending();
  doc.entry_indexes_ = std::make_unique<EntryIndex[]>(doc.sections_.size());
  return doc;
}

const NameIndex& Document::entry_index(uint32_t section) const {
  EntryIndex& index = entry_indexes_[section];
  std::call_once(index.built, [&] {
    const Section& s = sections_[section];
    index.names.build(
        s.entries,
        [&](auto&& add) {
          for (uint32_t i = s.header == kNone ? 0 : s.header + 1; i < s.end_line; ++i) {
            if (findable(lines_[i].kind)) add(i, entry_name(i));
          }
        },
        [this](uint32_t line) { return entry_name(line); });
  });
  return index.names;
}

std::optional<uint32_t> Document::find_section(std::string_view name) const {
  return section_index_.find(trim(name), [this](uint32_t s) { return section_name(s); });
}

std::optional<uint32_t> Document::find_entry(uint32_t section, std::string_view name) const {
  if (section >= sections_.size()) return std::nullopt;
  name = trim(name);
  const Section& s = sections_[section];
  if (s.entries <= kScannedEntries) {
    const uint32_t first = s.header == kNone ? 0 : s.header + 1;
    for (uint32_t i = first; i < s.end_line; ++i) {
      if (findable(lines_[i].kind) && same_name(entry_name(i), name)) return i;
    }
    return std::nullopt;
  }
  return entry_index(section).find(name, [this](uint32_t line) { return entry_name(line); });
}

std::string_view Document::line_text(uint32_t line) const {
  return std::string_view(content()).substr(lines_[line].begin, line_length(line));
}

std::string_view Document::section_name(uint32_t section) const {
  const uint32_t header = sections_[section].header;
  return header == kNone ? std::string_view() : header_name(line_text(header));
}

std::string_view Document::entry_name(uint32_t line) const {
  const std::string_view text = line_text(line);
  return up_to_nul(trim(text.substr(0, text.find('='))));
}

std::string_view Document::entry_value(uint32_t line) const {
  if (lines_[line].kind == LineKind::kBare) return {};
  const std::string_view text = line_text(line);
  return strip_quotes(up_to_nul(trim(text.substr(text.find('=') + 1))));
}

bool Document::operator==(const Document& other) const {
  return text_ == other.text_ && lines_ == other.lines_ && sections_ == other.sections_ &&
         line_ending_ == other.line_ending_ && encoding_ == other.encoding_;
}

size_t Document::footprint() const {
  size_t bytes = sizeof(*this) + text_.capacity() + decoded_.capacity() +
                 lines_.capacity() * sizeof(Line) + sections_.capacity() * sizeof(Section) +
                 section_index_.footprint() + sections_.size() * sizeof(EntryIndex);
  for (size_t s = 0; s < sections_.size(); ++s) bytes += entry_indexes_[s].names.footprint();
  return bytes;
}

}  // namespace korvane::store
