#include "store/query.h"

#include <algorithm>
#include <cstring>

#include "store/text.h"

namespace korvane::store {

namespace {

// Whether the name of entry `line` is blanks alone, not text that a NUL cut away.
bool blank_name(const Document& doc, uint32_t line) {
  const std::string_view text = doc.line_text(line);
  return trim(text.substr(0, text.find('='))).empty();
}

}  // namespace

uint32_t copy_text(std::string_view text, char* buffer, uint32_t size) {
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), size - 1));
  if (n != 0) std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

bool ListWriter::add(std::string_view name) {
  if (cut_) return false;
  // Room for the name, its NUL and the list's final NUL, with a byte to spare: a list that fills the
  // buffer exactly is cut as the platform's store cuts it.
  if (size_ >= 2 && used_ + name.size() + 2 < size_) {
    std::memcpy(buffer_ + used_, name.data(), name.size());
    used_ += static_cast<uint32_t>(name.size());
    buffer_[used_++] = '\0';
    return true;
  }
  cut_ = true;
  // Whatever of the name fits before the two closing NULs.
  if (size_ >= 2 && used_ < size_ - 2) {
    std::memcpy(buffer_ + used_, name.data(), std::min<size_t>(size_ - 2 - used_, name.size()));
  }
  return false;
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
  return copy_text(strip_quotes(trim_end(fallback)), buffer, size);
}

uint32_t read_entry_names(const Document* doc, std::string_view section, char* buffer,
                          uint32_t size) {
  ListWriter list(buffer, size);
  if (doc != nullptr) {
    if (const auto s = doc->find_section(section)) {
      // A list whose first name is empty is empty, as the platform's store gives it; an empty
      // name further on stays (and ends what the caller sees of the list). The platform's store
      // leaves out an entry whose name is blanks alone when it comes right after one of no name
      // (blank lines between them, but no other line found by name), and counts a line that a
      // NUL ends before any text as such an entry that is never listed; a name that a NUL ends
      // before it starts is always listed. The list's length is then the store's.
      const Section& range = doc->sections()[*s];
      const std::vector<Line>& lines = doc->lines();
      bool room = true;
      bool first = true;
      bool after_empty = false;
      for (uint32_t line = range.header == kNone ? 0 : range.header + 1;
           room && line < range.end_line; ++line) {
        const LineKind kind = lines[line].kind;
        if (kind == LineKind::kOther) {
          // A blank line leaves a run as it is; one that a NUL ends before any text is in it.
          if (!trim(doc->line_text(line)).empty()) after_empty = true;
          continue;
        }
        if (kind != LineKind::kEntry) {  // found by name, never listed: it ends a run
          after_empty = false;
          continue;
        }
        const std::string_view name = doc->entry_name(line);
        const bool empty = name.empty();
        if (!(empty && after_empty && blank_name(*doc, line))) {
          if (first && empty) room = false;
          first = false;
          if (room) room = list.add(name);
        }
        after_empty = empty;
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

}  // namespace korvane::store
