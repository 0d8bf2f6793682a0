#include "store/text/query.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "store/text/text.h"

namespace korvane::store {

namespace {

// Whether the name of entry `line` is blanks alone, not text that a NUL cut away.
bool blank_name(const Document& doc, uint32_t line) {
  const std::string_view text = doc.line_text(line);
  return trim(text.substr(0, text.find('='))).empty();
}

// The fallback a read gives where no value is found, read as a value would be: without its trailing
// blanks and one pair of quotes.
uint32_t copy_fallback(std::string_view fallback, char* buffer, uint32_t size) {
  return copy_text(strip_quotes(trim_end(fallback)), buffer, size);
}

}  // namespace

uint32_t copy_text(std::string_view text, char* buffer, uint32_t size) {
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), size - 1));
  if (n != 0) std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

bool ListWriter::add(std::string_view name) {
  const uint64_t shown = std::min<uint64_t>(room(), name.size());
  if (shown != 0) std::memcpy(next(), name.data(), shown);
  return add_placed(name.size());
}

bool ListWriter::add_placed(uint64_t length) {
  if (cut_) return false;
  // Room for the name, its NUL and the list's final NUL, with a byte to spare: a list that fills the
  // buffer exactly is cut as the platform's store cuts it (what fits of the name is in place).
  if (size_ >= 2 && used_ + length + 2 < size_) {
    used_ += static_cast<uint32_t>(length);
    buffer_[used_++] = '\0';
    return true;
  }
  cut_ = true;
  return false;
}

ListedEntries::Step ListedEntries::next(LineKind kind, bool blank_line, bool empty_name,
                                        bool blank_name) {
  // A list whose first name is empty is empty, as the platform's store gives it; an empty name
  // further on stays (and ends what the caller sees of the list). The platform's store leaves out
  // an entry whose name is blanks alone when it comes right after one of no name (blank lines
  // between them, but no other line found by name), and counts a line that a NUL ends before any
  // text as such an entry that is never listed; a name that a NUL ends before it starts is always
  // listed. The list's length is then the store's.
  if (kind == LineKind::kOther) {
    // A blank line leaves a run as it is; one that a NUL ends before any text is in it.
    if (!blank_line) after_empty_ = true;
    return Step::kSkip;
  }
  if (kind != LineKind::kEntry) {  // found by name, never listed: it ends a run
    after_empty_ = false;
    return Step::kSkip;
  }
  Step step = Step::kSkip;
  if (!(empty_name && after_empty_ && blank_name)) {
    if (first_ && empty_name) return Step::kEnd;
    first_ = false;
    step = Step::kList;
  }
  after_empty_ = empty_name;
  return step;
}

uint32_t ListWriter::finish() {
  if (size_ < 2) {
    buffer_[0] = '\0';
    return 0;
  }
  if (cut_) {
    buffer_[size_ - 2] = '\0';
    buffer_[size_ - 1] = '\0';
    return size_ - 2;
  }
  buffer_[used_] = '\0';
  return used_;
}

uint32_t read_value(const Document* doc, std::string_view section, std::string_view entry,
                    std::string_view fallback, char* buffer, uint32_t size) {
  // A line without '=' is found by its name but holds no value: the fallback stands for it.
  if (doc != nullptr) {
    if (const auto value = doc->value_of(section, entry)) return copy_text(*value, buffer, size);
  }
  return copy_fallback(fallback, buffer, size);
}

uint32_t read_entry_names(const Document* doc, std::string_view section, char* buffer,
                          uint32_t size) {
  ListWriter list(buffer, size);
  if (doc != nullptr) {
    if (const auto s = doc->find_section(section)) {
      const Section& range = doc->sections()[*s];
      const std::vector<Line>& lines = doc->lines();
      ListedEntries listed;
      for (uint32_t line = range.header == kNone ? 0 : range.header + 1; line < range.end_line;
           ++line) {
        const LineKind kind = lines[line].kind;
        const bool entry = kind == LineKind::kEntry;
        const std::string_view name = entry ? doc->entry_name(line) : std::string_view();
        const ListedEntries::Step step =
            listed.next(kind, kind == LineKind::kOther && trim(doc->line_text(line)).empty(),
                        name.empty(), entry && name.empty() && blank_name(*doc, line));
        if (step == ListedEntries::Step::kEnd) break;
        if (step == ListedEntries::Step::kList && !list.add(name)) break;
      }
    }
  }
  return list.finish();
}

uint32_t read_section_names(const Document* doc, char* buffer, uint32_t size) {
  ListWriter list(buffer, size);
  if (doc != nullptr) {
    const auto& sections = doc->sections();
    for (uint32_t s = 1; s < sections.size(); ++s) {
      // A header of blanks names no section that can be reached, and is not listed.
      const std::string_view name = doc->section_name(s);
      if (!name.empty() && !list.add(name)) break;
    }
  }
  return list.finish();
}

namespace {

// Finds the section a read asks for in a scanned text (the first of its name; "" is the part above
// the first header, and a header of no name is never found), and calls `visit` for each line of
// it, header aside, while it returns true. `section` is trimmed.
template <typename Visit>
bool each_line_of(TextStream& text, std::string_view section, Visit&& visit) {
  bool inside = section.empty();
  text.only_headers(!inside);
  return text.each_line([&](const TextStream::Line& line) {
    const LineShape& shape = line.shape();
    if (shape.kind() != LineKind::kHeader) return !inside || visit(line);
    if (inside) return false;  // the section ends here
    inside = line.names(shape.header(), section);  // `section` is not "" here
    text.only_headers(!inside);
    return true;
  });
}

// Adds the name `span` of `line` to `list`; false once the list is full or the line could not be
// read again (which the stream then reports).
bool add_name(ListWriter& list, const TextStream::Line& line, LineShape::Span span) {
  const uint64_t shown = std::min(list.room(), span.size());
  return line.copy({span.begin, span.begin + shown}, list.next()) && list.add_placed(span.size());
}

}  // namespace

bool read_value(TextStream& text, std::string_view section, std::string_view entry,
                std::string_view fallback, char* buffer, uint32_t size, uint32_t& length) {
  section = trim(section);
  entry = trim(entry);
  std::optional<uint32_t> found;
  // No name holds a line ending.
  if (section.find_first_of("\r\n") == std::string_view::npos) {
    const bool read = each_line_of(text, section, [&](const TextStream::Line& line) {
      const LineShape& shape = line.shape();
      const LineKind kind = shape.kind();
      if (!findable(kind) || !line.names(shape.name(), entry)) return true;
      if (kind != LineKind::kBare) {  // a line without '=' holds no value
        const LineShape::Span value = shape.value();
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(value.size(), size - 1));
        if (line.copy({value.begin, value.begin + n}, buffer)) {
          buffer[n] = '\0';
          found = n;
        }
      }
      return false;
    });
    if (!read) return false;
  }
  length = found ? *found : copy_fallback(fallback, buffer, size);
  return true;
}

bool read_entry_names(TextStream& text, std::string_view section, char* buffer, uint32_t size,
                      uint32_t& length) {
  section = trim(section);
  ListWriter list(buffer, size);
  ListedEntries listed;
  if (section.find_first_of("\r\n") == std::string_view::npos) {
    const bool read = each_line_of(text, section, [&](const TextStream::Line& line) {
      const LineShape& shape = line.shape();
      const LineKind kind = shape.kind();
      const bool entry = kind == LineKind::kEntry;
      const LineShape::Span name = shape.name();
      const ListedEntries::Step step =
          listed.next(kind, shape.blank(), name.size() == 0, entry && shape.blank_name());
      if (step == ListedEntries::Step::kEnd) return false;
      return step != ListedEntries::Step::kList || add_name(list, line, name);
    });
    if (!read) return false;
  }
  length = list.finish();
  return true;
}

bool has_section(TextStream& text, std::string_view section, bool& found) {
  section = trim(section);
  found = section.empty();  // the part above the first header is always there
  if (found || section.find_first_of("\r\n") != std::string_view::npos) return true;
  text.only_headers(true);
  return text.each_line([&](const TextStream::Line& line) {
    const LineShape& shape = line.shape();
    found = shape.kind() == LineKind::kHeader && line.names(shape.header(), section);
    return !found;
  });
}

bool read_section_names(TextStream& text, char* buffer, uint32_t size, uint32_t& length) {
  ListWriter list(buffer, size);
  text.only_headers(true);
  const bool read = text.each_line([&](const TextStream::Line& line) {
    const LineShape& shape = line.shape();
    if (shape.kind() != LineKind::kHeader) return true;
    // A header of blanks names no section that can be reached, and is not listed.
    const LineShape::Span name = shape.header();
    return name.size() == 0 || add_name(list, line, name);
  });
  if (!read) return false;
  length = list.finish();
  return true;
}

}  // namespace korvane::store
