#include "store/text/profile_text.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/text/query.h"
#include "store/text/text.h"

namespace korvane::store {

namespace {

// No read finds a section or entry by a longer name: such an entry reads as empty.
constexpr size_t kLongestName = 32766;

// Copies pieces of text into the caller's buffer, cut to `size` - 1 bytes.
class TextOut {
 public:
  TextOut(char* buffer, uint32_t size) : buffer_(buffer), size_(size) {}
  void add(std::string_view piece) {
    const size_t room = size_ - 1 - used_;
    const size_t n = std::min(room, piece.size());
    if (n != 0) std::memcpy(buffer_ + used_, piece.data(), n);
    used_ += static_cast<uint32_t>(n);
    if (n < piece.size()) cut_ = true;
  }
  void cut() { cut_ = true; }
  bool full() const { return cut_; }
  // Ends the text: its length, `size` - 1 when it may have been cut.
  uint32_t finish() {
    buffer_[used_] = '\0';
    return cut_ ? size_ - 1 : used_;
  }

 private:
  char* buffer_;
  uint32_t size_;
  uint32_t used_ = 0;
  bool cut_ = false;
};

std::string folded(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = fold(c);
  return key;
}

// Each name of a list built by ListWriter (each followed by a NUL, an empty one ending it) once,
// the first of those that a read takes for the same (trimmed, as reads take a name).
template <typename Visit>
void each_distinct(const char* list, Visit&& visit) {
  std::unordered_set<std::string> seen;
  for (const char* name = list; *name != '\0'; name += std::strlen(name) + 1) {
    if (seen.insert(folded(trim(name))).second && !visit(std::string_view(name))) return;
  }
}

void add_entries(const Document& doc, std::string_view section, std::vector<char>& list,
                 TextOut& out) {
  section = trim(section);  // as reads take it, its length too
  if (section.size() > kLongestName) return;  // found by no read
  read_entry_names(&doc, section, list.data(), static_cast<uint32_t>(list.size()));
  each_distinct(list.data(), [&](std::string_view name) {
    out.add(name);
    out.add("=");
    if (name.size() <= kLongestName) {
      // value_of takes the name trimmed, as a read of the listed name does.
      if (const auto value = doc.value_of(section, name)) out.add(*value);
    }
    out.add("\n");
    return !out.full();
  });
}

}  // namespace

uint32_t read_profile_text(const Document* doc, const char* section, char* buffer, uint32_t size) {
  TextOut out(buffer, size);
  if (doc == nullptr) return out.finish();
  // No list is longer than the text it is taken from.
  const size_t room = std::min<size_t>(doc->content().size() + 2, UINT32_MAX);
  std::vector<char> sections(room);
  std::vector<char> entries(room);
  if (section != nullptr) {
    add_entries(*doc, section, entries, out);
    return out.finish();
  }
  read_section_names(doc, sections.data(), static_cast<uint32_t>(room));
  each_distinct(sections.data(), [&](std::string_view name) {
    out.add("[");
    out.add(name);
    out.add("]\n");
    add_entries(*doc, name, entries, out);
    return !out.full();
  });
  return out.finish();
}

namespace {

// One listed entry of the scanned text: its name as first listed and, once found, its value.
struct Listed {
  std::string name;
  std::string value;
  bool found = false;
};

// One listed section: its name as first listed, and its entries in list order.
struct ListedSection {
  std::string name;
  std::vector<size_t> entries;
  bool entered = false;  // the header that reads find for it was seen in this pass
};

// The two passes over the text: the first learns the sections and entries the lists show, in
// order; the second finds each entry's value. Names are matched as the reads match them: a listed
// name (trimmed, but a NUL may end it after a blank) is read by its trimmed form, which finds the
// first header or entry line whose name is exactly that. Held bytes never pass the caller's
// buffer: a text that needs more is cut there.
class Scan {
 public:
  Scan(TextStream& text, const char* section, uint32_t size)
      : text_(text), whole_(section == nullptr), wanted_(whole_ ? "" : trim(section)),
        budget_(size) {}

  bool list();
  bool find_values();
  uint32_t write(char* buffer, uint32_t size) const;

 private:
  static std::string key(size_t section, std::string_view name) {
    std::string k(reinterpret_cast<const char*>(&section), sizeof section);
    return k += folded(name);
  }
  bool spend(uint64_t bytes) {
    if (bytes > budget_ - held_) return false;
    held_ += bytes;
    return true;
  }
  bool give_up() {
    cut_ = true;
    return false;
  }
  static bool copy(const TextStream::Line& line, LineShape::Span span, std::string& out) {
    out.assign(span.size(), '\0');
    return line.copy(span, out.data());
  }
  // A header: the listed section whose entries follow it (-1 for none) in `current`; false to end
  // the pass.
  bool enter(const TextStream::Line& line, bool listing, int64_t& current);

  TextStream& text_;
  const bool whole_;
  const std::string_view wanted_;
  const uint64_t budget_;
  uint64_t held_ = 0;
  bool cut_ = false;
  std::vector<ListedSection> sections_;
  std::vector<Listed> entries_;
  std::unordered_map<std::string, size_t> entry_at_;    // by section and folded, trimmed name
  std::unordered_map<std::string, size_t> section_at_;  // whole file: by folded, trimmed name
  size_t missing_ = 0;                                  // entries whose value is not yet found
};

bool Scan::enter(const TextStream::Line& line, bool listing, int64_t& current) {
  const LineShape::Span span = line.shape().header();
  if (!whole_) {
    // The section ends at the next header: the first of its name is the one read.
    if (current >= 0) return false;
    if (line.names(span, wanted_)) current = 0;
    return true;
  }
  current = -1;
  if (span.size() == 0) return true;  // a header of no name names no section that can be reached
  if (span.size() > (listing ? budget_ : kLongestName)) {
    // Past what the buffer holds, or found by no read.
    return listing ? give_up() : true;
  }
  std::string name;
  if (!copy(line, span, name)) return false;
  const std::string_view trimmed = trim(name);
  std::string folded_name = folded(trimmed);
  auto at = section_at_.find(folded_name);
  if (at == section_at_.end()) {
    if (!listing) return !cut_;  // past where the list was cut
    if (!spend(name.size() + 3)) return give_up();
    at = section_at_.emplace(std::move(folded_name), sections_.size()).first;
    sections_.push_back({std::move(name), {}});
  }
  ListedSection& listed = sections_[at->second];
  // Reads find a section by its trimmed name, exactly, the first header of it.
  if (trimmed.size() == span.size() && trimmed.size() <= kLongestName && !listed.entered) {
    listed.entered = true;
    current = static_cast<int64_t>(at->second);
  }
  return true;
}

bool Scan::list() {
  if (!whole_) {
    if (wanted_.size() > kLongestName) return true;  // no read finds a section by such a name
    sections_.push_back({});
  }
  int64_t current = !whole_ && wanted_.empty() ? 0 : -1;
  ListedEntries listed;
  bool ended = false;
  return text_.each_line([&](const TextStream::Line& line) {
    const LineShape& shape = line.shape();
    const LineKind kind = shape.kind();
    if (kind == LineKind::kHeader) {
      if (!enter(line, true, current)) return false;
      listed = ListedEntries();
      ended = false;
      return true;
    }
    if (current < 0 || ended) return true;
    const LineShape::Span span = shape.name();
    const ListedEntries::Step step = listed.next(kind, shape.blank(), span.size() == 0,
                                                 kind == LineKind::kEntry && shape.blank_name());
    if (step == ListedEntries::Step::kSkip) return true;
    // The list ends at its first name that is empty, as a caller of the list sees it.
    if (step == ListedEntries::Step::kEnd || span.size() == 0) {
      ended = true;
      return true;
    }
    if (span.size() >= budget_) return give_up();
    std::string name;
    if (!copy(line, span, name)) return false;
    const auto section = static_cast<size_t>(current);
    const std::string_view trimmed = trim(name);
    std::string entry_key = key(section, trimmed);
    if (entry_at_.count(entry_key) != 0) return true;  // listed once: the first is read
    if (!spend(name.size() + 2)) return give_up();
    entry_at_.emplace(std::move(entry_key), entries_.size());
    sections_[section].entries.push_back(entries_.size());
    entries_.push_back({std::move(name), {}});
    ++missing_;
    return true;
  });
}

bool Scan::find_values() {
  if (missing_ == 0) return true;
  for (ListedSection& section : sections_) section.entered = false;
  int64_t current = !whole_ && wanted_.empty() ? 0 : -1;
  const bool read = text_.each_line([&](const TextStream::Line& line) {
    const LineShape& shape = line.shape();
    const LineKind kind = shape.kind();
    if (kind == LineKind::kHeader) return enter(line, false, current);
    if (current < 0 || !findable(kind)) return true;
    const LineShape::Span span = shape.name();
    if (span.size() > kLongestName) return true;
    std::string name;
    if (!copy(line, span, name)) return false;
    const auto at = entry_at_.find(key(static_cast<size_t>(current), name));
    if (at == entry_at_.end() || entries_[at->second].found) return true;
    Listed& entry = entries_[at->second];
    // The value is empty on a line without '=', which holds none.
    const LineShape::Span value = shape.value();
    if (!spend(value.size())) return give_up();
    if (!copy(line, value, entry.value)) return false;
    entry.found = true;
    return --missing_ != 0;
  });
  if (!read) return false;
  // Read to its end: a name that no line has (one too long to find among them) reads as empty.
  if (!cut_) {
    for (Listed& entry : entries_) entry.found = true;
  }
  return true;
}

uint32_t Scan::write(char* buffer, uint32_t size) const {
  TextOut out(buffer, size);
  for (const ListedSection& section : sections_) {
    if (whole_) {
      out.add("[");
      out.add(section.name);
      out.add("]\n");
    }
    for (const size_t i : section.entries) {
      const Listed& entry = entries_[i];
      // A value not found before the text was cut ends what can be told.
      if (!entry.found) {
        out.cut();
        return out.finish();
      }
      out.add(entry.name);
      out.add("=");
      out.add(entry.value);
      out.add("\n");
    }
  }
  if (cut_) out.cut();
  return out.finish();
}

}  // namespace

bool read_profile_text(TextStream& text, const char* section, char* buffer, uint32_t size,
                       uint32_t& length) {
  Scan scan(text, section, size);
  if (!scan.list() || !scan.find_values()) {
    buffer[0] = '\0';
    return false;
  }
  length = scan.write(buffer, size);
  return true;
}

}  // namespace korvane::store
