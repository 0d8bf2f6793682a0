#include "store/document.h"

#include <bit>
#include <cstring>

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

size_t table_size(size_t count) { return std::bit_ceil(count * 2 + 2); }

}  // namespace

Document Document::parse(std::string text) {
  Document doc;
  doc.text_ = std::move(text);
  doc.encoding_ = encoding_of(doc.text_);
  if (doc.encoding_ != Encoding::kBytes) {
    doc.faithful_ = decode_utf16(std::string_view(doc.text_).substr(2), doc.encoding_, doc.decoded_);
  }
  doc.index();
  return doc;
}

void Document::index() {
  const std::string& text = content();
  const char* const base = text.data();
  const size_t size = text.size();
  size_t pos = encoding_ == Encoding::kBytes && text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;

  sections_.push_back(Section{kNone, 0, kNone});
  bool first_ending = true;
  size_t entries = 0;
  while (pos < size) {
    // A line ends at LF, CR LF, or a CR on its own.
    const void* lf = std::memchr(base + pos, '\n', size - pos);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : size;
    if (const void* cr = std::memchr(base + pos, '\r', end - pos)) {
      end = static_cast<size_t>(static_cast<const char*>(cr) - base);
    }
    uint8_t eol = 0;
    if (end < size) eol = (base[end] == '\r' && end + 1 < size && base[end + 1] == '\n') ? 2 : 1;
    if (eol != 0 && first_ending) {
      line_ending_ = std::string_view(base + end, eol) == "\r\n" ? "\r\n"
                     : base[end] == '\r'                      ? "\r"
                                                               : "\n";
      first_ending = false;
    }
    Line line{static_cast<uint32_t>(pos), static_cast<uint32_t>(end - pos),
              static_cast<uint32_t>(sections_.size() - 1), eol, LineKind::kOther};
    size_t first = pos;
    while (first < end && is_blank(base[first])) ++first;
    const uint32_t index = static_cast<uint32_t>(lines_.size());
    const bool has_equals = first < end && std::memchr(base + first, '=', end - first) != nullptr;
    if (first < end && base[first] == '[' &&
        std::memchr(base + first + 1, ']', end - first - 1) != nullptr) {
      line.kind = LineKind::kHeader;
      line.section = static_cast<uint32_t>(sections_.size());
      sections_.back().end_line = index;
      sections_.push_back(Section{index, 0, kNone});
    } else if (has_equals && base[first] == ';') {
      line.kind = LineKind::kHidden;
      ++entries;
    } else if (has_equals) {
      line.kind = LineKind::kEntry;
      sections_.back().last_entry = index;
      ++entries;
    } else if (first < end && base[first] != '\0') {
      line.kind = LineKind::kBare;
      ++entries;
    }
    lines_.push_back(line);
    pos = end + eol;
  }
  sections_.back().end_line = static_cast<uint32_t>(lines_.size());

  // Index the first section of each name and the first entry of each name within a section.
  section_slots_.assign(table_size(sections_.size()), 0);
  const size_t smask = section_slots_.size() - 1;
  for (uint32_t s = 0; s < sections_.size(); ++s) {
    const std::string_view name = section_name(s);
    if (s != 0 && name.empty()) continue;  // "" is always the part above the first header
    for (size_t slot = name_hash(name) & smask;; slot = (slot + 1) & smask) {
      const uint32_t held = section_slots_[slot];
      if (held == 0) {
        section_slots_[slot] = s + 1;
        break;
      }
      if (same_name(section_name(held - 1), name)) break;
    }
  }
  entry_slots_.assign(table_size(entries), 0);
  const size_t emask = entry_slots_.size() - 1;
  for (uint32_t i = 0; i < lines_.size(); ++i) {
    const LineKind kind = lines_[i].kind;
    if (kind != LineKind::kEntry && kind != LineKind::kHidden && kind != LineKind::kBare) continue;
    const std::string_view name = entry_name(i);
    const uint32_t section = lines_[i].section;
    for (size_t slot = name_hash(name, section) & emask;; slot = (slot + 1) & emask) {
      const uint32_t held = entry_slots_[slot];
      if (held == 0) {
        entry_slots_[slot] = i + 1;
        break;
      }
      if (lines_[held - 1].section == section && same_name(entry_name(held - 1), name)) break;
    }
  }
}

std::optional<uint32_t> Document::find_section(std::string_view name) const {
  if (section_slots_.empty()) return std::nullopt;
  name = trim(name);
  const size_t mask = section_slots_.size() - 1;
  for (size_t slot = name_hash(name) & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = section_slots_[slot];
    if (held == 0) return std::nullopt;
    if (same_name(section_name(held - 1), name)) return held - 1;
  }
}

std::optional<uint32_t> Document::find_entry(uint32_t section, std::string_view name) const {
  if (entry_slots_.empty()) return std::nullopt;
  name = trim(name);
  const size_t mask = entry_slots_.size() - 1;
  for (size_t slot = name_hash(name, section) & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = entry_slots_[slot];
    if (held == 0) return std::nullopt;
    if (lines_[held - 1].section == section && same_name(entry_name(held - 1), name)) {
      return held - 1;
    }
  }
}

std::string_view Document::line_text(uint32_t line) const {
  return std::string_view(content()).substr(lines_[line].begin, lines_[line].length);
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

size_t Document::footprint() const {
  return sizeof(*this) + text_.capacity() + decoded_.capacity() + lines_.capacity() * sizeof(Line) +
         sections_.capacity() * sizeof(Section) +
         (section_slots_.capacity() + entry_slots_.capacity()) * sizeof(uint32_t);
}

}  // namespace korvane::store
