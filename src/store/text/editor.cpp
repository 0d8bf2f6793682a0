#include "store/text/editor.h"

#include <algorithm>

#include "store/text/encoding.h"
#include "store/text/text.h"

namespace korvane::store {

namespace {

// Bytes [begin, end) of the content replaced by `insert`.
Splice splice(size_t begin, size_t end, std::string_view insert) {
  return Splice{begin, end, std::string(insert)};
}

// Inserts `lines` (each already ending in the file's line ending) where a line begins in the
// content, or at its end. A last line without an ending gets one first, and the inserted text then
// goes without its final ending so that the file still ends as it did.
Splice insert_at(const Document& doc, size_t at, std::string lines) {
  const std::string_view eol = doc.line_ending();
  if (at == doc.content().size() && doc.ends_open()) {
    lines.erase(lines.size() - eol.size());
    lines.insert(0, eol);
  }
  return Splice{at, at, std::move(lines)};
}

// insert_at after `line`, or at the end of the file when `line` is kNone.
Splice insert_after(const Document& doc, uint32_t line, std::string lines) {
  return insert_at(doc, line == kNone ? doc.content().size() : doc.line_next(line),
                   std::move(lines));
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The spaces and tabs at the end (or, with `from_end` false, at the start) of `text`.
std::string_view spacing(std::string_view text, bool at_end) {
  size_t n = 0;
  while (n < text.size() && is_space_or_tab(at_end ? text[text.size() - 1 - n] : text[n])) ++n;
  return at_end ? text.substr(text.size() - n) : text.substr(0, n);
}

// The '=' with the spacing around it of an entry line, `text` of kind `kind`, when it shows one:
// a name and a value, each not blank, on either side.
std::optional<std::string> equals_in(std::string_view text, LineKind kind) {
  if (kind != LineKind::kEntry) return std::nullopt;
  const size_t at = text.find('=');
  const std::string_view name = text.substr(0, at);
  const std::string_view value = text.substr(at + 1);
  if (trim(name).empty() || trim(value).empty()) return std::nullopt;
  std::string equals(spacing(name, true));
  equals.append("=").append(spacing(value, false));
  return equals;
}

// equals_in for the indexed line `line`.
std::optional<std::string> equals_of(const Document& doc, uint32_t line) {
  return equals_in(doc.line_text(line), doc.lines()[line].kind);
}

// How a new entry written next to `line` (kNone: at the end of the file) sets its value apart: as
// the nearest entry above it does, else the nearest below it, else with a bare '='.
std::string equals_near(const Document& doc, uint32_t line) {
  const uint32_t count = static_cast<uint32_t>(doc.lines().size());
  if (line == kNone || line >= count) line = count == 0 ? 0 : count - 1;
  for (uint32_t i = line + 1; i-- > 0 && count > 0;) {
    if (std::optional<std::string> equals = equals_of(doc, i)) return *equals;
  }
  for (uint32_t i = line + 1; i < count; ++i) {
    if (std::optional<std::string> equals = equals_of(doc, i)) return *equals;
  }
  return "=";
}

// An entry line for `change`, its value set apart by `equals`, ending in `eol`.
std::string entry_text(std::string equals, std::string_view entry, const Change& change,
                       std::string_view eol) {
  // A value with blanks of its own, or none, takes none after the '='.
  if (change.value.empty() || is_blank(change.value.front())) equals.erase(equals.find('=') + 1);
  std::string text(entry);
  text.append(equals).append(change.value).append(eol);
  return text;
}

// An entry line for `change`, spaced as the entries near `line` are, ending in the file's ending.
std::string entry_line(const Document& doc, uint32_t line, std::string_view entry,
                       const Change& change) {
  return entry_text(equals_near(doc, line), entry, change, doc.line_ending());
}

bool blank_line(std::string_view text, LineKind kind) {
  return kind == LineKind::kOther && trim(text).empty();
}

bool is_blank_line(const Document& doc, uint32_t line) {
  return blank_line(doc.line_text(line), doc.lines()[line].kind);
}

bool reads_as_comment(std::string_view text, LineKind kind);
bool is_comment(const Document& doc, uint32_t line);

// Whether the file parts its sections with blank lines: the last header that follows other lines
// has one right before it, or before the comments right above it.
bool parts_sections(const Document& doc) {
  const auto& all = doc.sections();
  for (auto s = all.rbegin(); s != all.rend(); ++s) {
    if (s->header == kNone || s->header == 0) continue;
    uint32_t above = s->header - 1;
    while (above > 0 && is_comment(doc, above)) --above;
    return is_blank_line(doc, above);
  }
  return false;
}

// The header line of a new section, after a blank line where `parted`.
std::string header_text(bool parted, std::string_view section, std::string_view eol) {
  std::string lines;
  if (parted) lines.append(eol);
  return lines.append("[").append(section).append("]").append(eol);
}

// The header line of a new section at the end of the file, after a blank line where the file
// parts its sections so and does not end in one already.
std::string header_line(const Document& doc, std::string_view section) {
  const bool parted =
      parts_sections(doc) && !is_blank_line(doc, static_cast<uint32_t>(doc.lines().size() - 1));
  return header_text(parted, section, doc.line_ending());
}

// What equals_near and header_line tell, found by one scan of a document that has no index: the
// spacing of the entry nearest above `at` (else below it), and whether a new section at the end
// follows a blank line.
struct ScannedStyle {
  std::string equals = "=";
  bool parted = false;
};

ScannedStyle scanned_style(const Document& doc, size_t at) {
  std::optional<std::string> above;
  std::optional<std::string> below;
  bool parts = false;           // the last header past the first line is parted from above
  bool first = true;
  bool after_blank = false;     // the last line that is no comment is blank
  bool last_blank = false;      // the last line is blank
  doc.scan_lines([&](const Document::ScannedLine& line) {
    if (line.kind == LineKind::kHeader && !first) parts = after_blank;
    if (std::optional<std::string> equals = equals_in(line.text, line.kind)) {
      if (line.begin < at) {
        above = std::move(equals);
      } else if (!below) {
        below = std::move(equals);
      }
    }
    last_blank = blank_line(line.text, line.kind);
    if (!reads_as_comment(line.text, line.kind)) after_blank = last_blank;
    first = false;
    return true;
  });
  ScannedStyle style;
  if (above || below) style.equals = above ? *above : *below;
  style.parted = parts && !last_blank;
  return style;
}

// Sets the value of the entry line that begins at `begin` in the document's content, `text`
// before its line ending, of kind `kind`.
std::optional<Splice> set_value(size_t begin, std::string_view text, LineKind kind,
                                const Change& change) {
  if (kind == LineKind::kBare) {
    // A line without '=' is the entry of that name: it becomes the entry, in its place.
    const size_t name_begin = text.size() - trim_start(text).size();
    std::string replacement(Document::name_of(text));
    replacement.append("=").append(change.value);
    return splice(begin + name_begin, begin + text.size(), replacement);
  }
  // Keep the line's own spelling of the name and its spacing around '='; replace the value.
  // The blanks after '=' stay unless the new value brings blanks of its own.
  size_t value_begin = text.find('=') + 1;
  const bool own_blanks = !change.value.empty() && is_blank(change.value.front());
  while (!own_blanks && value_begin < text.size() && is_blank(text[value_begin])) ++value_begin;
  if (text.substr(value_begin) == change.value) return std::nullopt;
  return splice(begin + value_begin, begin + text.size(), change.value);
}

std::optional<Splice> set_entry(const Document& doc, const Change& change) {
  const std::string_view section = trim(change.section);
  const std::string_view entry = trim(change.entry);
  const std::string_view eol = doc.line_ending();
  // A document that has no index yet (one just read for this change) is not indexed for it: a
  // scan finds the entry, or where a new one goes, at less cost than the index, which nothing may
  // ever ask for (and which costs many times the size of a file of tiny lines).
  if (!doc.indexed()) {
    size_t at = 0;
    if (const auto line = doc.scan_entry(section, entry, &at)) {
      return set_value(line->begin, line->text, line->kind, change);
    }
    std::string lines;
    const bool new_one = at == std::string_view::npos;
    if (new_one) at = doc.content().size();
    const ScannedStyle style = scanned_style(doc, at);
    if (new_one) lines = header_text(style.parted, section, eol);
    lines.append(entry_text(style.equals, entry, change, eol));
    return insert_at(doc, at, std::move(lines));
  }
  const std::optional<uint32_t> s = doc.find_section(section);
  if (!s) {
    std::string lines = header_line(doc, section);
    lines.append(entry_line(doc, kNone, entry, change));
    return insert_after(doc, kNone, std::move(lines));
  }
  if (const std::optional<uint32_t> e = doc.find_entry(*s, entry)) {
    return set_value(doc.lines()[*e].begin, doc.line_text(*e), doc.lines()[*e].kind, change);
  }
  const Section& where = doc.sections()[*s];
  if (where.last_entry != kNone) {
    return insert_after(doc, where.last_entry, entry_line(doc, where.last_entry, entry, change));
  }
  if (where.header != kNone) {
    return insert_after(doc, where.header, entry_line(doc, where.header, entry, change));
  }
  // The first entry above the first header goes just before that header.
  if (where.end_line < doc.lines().size()) {
    const size_t at = doc.lines()[where.end_line].begin;
    return splice(at, at, entry_line(doc, where.end_line, entry, change));
  }
  return insert_after(doc, kNone, entry_line(doc, kNone, entry, change));
}

// Whether the section that the header line `header` begins is one of the name `name` (trimmed).
bool names_section(const Document::ScannedLine& header, std::string_view name) {
  return same_name(header_name(header.text), name);
}

// remove_entry for a document that has no index yet, found by scanning: the first line of the
// entry's name in a section of that name (the part above the first header being the first named
// "") is the first that the index path finds too.
std::optional<Splice> remove_scanned_entry(const Document& doc, const Change& change) {
  const std::string_view name = trim(change.section);
  const std::string_view entry = trim(change.entry);
  bool in = name.empty();
  std::optional<Splice> out;
  doc.scan_lines([&](const Document::ScannedLine& line) {
    if (line.kind == LineKind::kHeader) {
      in = names_section(line, name);
    } else if (in && findable(line.kind) && same_name(Document::name_of(line.text), entry)) {
      out = splice(line.begin, line.next, {});
      return false;
    }
    return true;
  });
  return out;
}

std::optional<Splice> remove_entry(const Document& doc, const Change& change) {
  if (!doc.indexed()) return remove_scanned_entry(doc, change);
  const std::optional<uint32_t> s = doc.find_section(change.section);
  if (!s) return std::nullopt;
  std::optional<uint32_t> e = doc.find_entry(*s, change.entry);
  // An entry that the first section of the name lacks is removed from the first later section of
  // that name that holds it, as the Windows store removes it.
  const std::string_view name = doc.section_name(*s);
  for (uint32_t later = *s + 1; !e && later < doc.sections().size(); ++later) {
    if (same_name(doc.section_name(later), name)) e = doc.find_entry(later, change.entry);
  }
  if (!e) return std::nullopt;
  const Line& line = doc.lines()[*e];
  return splice(line.begin, doc.line_next(*e), {});
}

// Whether a line, `text` of kind `kind`, reads as a comment to a person: it starts with ';', or
// with '#' and holds no '='.
bool reads_as_comment(std::string_view text, LineKind kind) {
  text = trim_start(text);
  if (text.starts_with(';')) return true;
  return text.starts_with('#') && kind == LineKind::kBare;
}

bool is_comment(const Document& doc, uint32_t line) {
  return reads_as_comment(doc.line_text(line), doc.lines()[line].kind);
}

// The first line of the run of comments that directly precedes the header at `next`, when a blank
// line parts that run from what comes before it: such a run introduces the next section, and a
// removal of the section above leaves it. `next` otherwise.
uint32_t comments_of_next(const Document& doc, uint32_t first, uint32_t next) {
  uint32_t run = next;
  while (run > first + 1 && is_comment(doc, run - 1)) --run;
  if (run == next || doc.lines()[run - 1].kind != LineKind::kOther) return next;
  return run;
}

// The part above the first header: its entries go, and its comments and blank lines stay, since
// they are most often the file's own introduction. Found by scanning, which costs what walking its
// indexed lines would.
std::optional<Splice> remove_headerless(const Document& doc) {
  const std::string& content = doc.content();
  // From the first entry that goes to the first header, what stays is spliced in.
  Splice out;
  out.end = content.size();
  bool removed = false;
  doc.scan_lines([&](const Document::ScannedLine& line) {
    if (line.kind == LineKind::kHeader) {
      out.end = line.begin;
      return false;
    }
    if ((line.kind == LineKind::kEntry || line.kind == LineKind::kBare) &&
        !reads_as_comment(line.text, line.kind)) {
      if (!removed) out.begin = line.begin;
      removed = true;
    } else if (removed) {
      out.insert.append(content, line.begin, line.next - line.begin);
    }
    return true;
  });
  if (!removed) return std::nullopt;
  return out;
}

// remove_section of a named section for a document that has no index yet, found by scanning: from
// the first header of the name to the next header, or to the run of comments before it that a line
// of another kind parts from the section (comments_of_next).
std::optional<Splice> remove_scanned_section(const Document& doc, std::string_view name) {
  std::optional<size_t> begin;
  size_t end = doc.content().size();
  size_t run = std::string_view::npos;  // where the comments just before this line begin
  bool parted = false;                  // a line of kind kOther is before them
  LineKind before = LineKind::kHeader;
  doc.scan_lines([&](const Document::ScannedLine& line) {
    if (!begin) {
      if (line.kind == LineKind::kHeader && names_section(line, name)) begin = line.begin;
      return true;
    }
    if (line.kind == LineKind::kHeader) {
      end = run != std::string_view::npos && parted ? run : line.begin;
      return false;
    }
    if (!reads_as_comment(line.text, line.kind)) {
      run = std::string_view::npos;
    } else if (run == std::string_view::npos) {
      run = line.begin;
      parted = before == LineKind::kOther;
    }
    before = line.kind;
    return true;
  });
  if (!begin) return std::nullopt;
  return splice(*begin, end, {});
}

std::optional<Splice> remove_section(const Document& doc, const Change& change) {
  const std::string_view name = trim(change.section);
  if (name.empty()) return remove_headerless(doc);
  if (!doc.indexed()) return remove_scanned_section(doc, name);
  const std::optional<uint32_t> s = doc.find_section(name);
  if (!s) return std::nullopt;
  const Section& section = doc.sections()[*s];
  const auto& lines = doc.lines();
  uint32_t end_line = section.end_line;
  if (end_line < lines.size()) end_line = comments_of_next(doc, section.header, end_line);
  const size_t begin = lines[section.header].begin;
  const size_t end = end_line < lines.size() ? lines[end_line].begin : doc.content().size();
  return splice(begin, end, {});
}

std::optional<Splice> ensure_section(const Document& doc, const Change& change) {
  if (has_section(doc, change.section)) return std::nullopt;
  const std::string_view section = trim(change.section);
  if (!doc.indexed()) {
    const bool parted = scanned_style(doc, doc.content().size()).parted;
    return insert_after(doc, kNone, header_text(parted, section, doc.line_ending()));
  }
  return insert_after(doc, kNone, header_line(doc, section));
}

// The bytes between the first and the last that differ, as the splice of `old` that gives `now`;
// nothing where the two are the same.
std::optional<Splice> difference(std::string_view old, std::string_view now) {
  const size_t shorter = std::min(old.size(), now.size());
  size_t front = 0;
  while (front < shorter && old[front] == now[front]) ++front;
  if (front == old.size() && front == now.size()) return std::nullopt;
  size_t back = 0;
  while (back < shorter - front && old[old.size() - 1 - back] == now[now.size() - 1 - back]) ++back;
  return splice(front, old.size() - back, now.substr(front, now.size() - back - front));
}

std::optional<Splice> edit(const Document& doc, const Change& change);

// The parts, each made to the text the ones before it left (a document derived from the last,
// which keeps its index), then taken as one splice of `doc`'s content.
std::optional<Splice> edit_batch(const Document& doc, std::span<const Change> parts) {
  std::optional<Document> now;
  for (const Change& part : parts) {
    const std::optional<Splice> step = edit(now ? *now : doc, part);
    if (!step) continue;
    if (now) {
      now = Document::spliced(std::move(*now), step->begin, step->end, step->insert);
    } else {
      now = Document::parse(step->applied_to(doc.content()));
    }
  }
  if (!now) return std::nullopt;
  return difference(doc.content(), now->text());
}

std::optional<Splice> edit(const Document& doc, const Change& change) {
  switch (change.kind) {
    case Change::Kind::kSetEntry:
      return set_entry(doc, change);
    case Change::Kind::kRemoveEntry:
      return remove_entry(doc, change);
    case Change::Kind::kRemoveSection:
      return remove_section(doc, change);
    case Change::Kind::kEnsureSection:
      return ensure_section(doc, change);
    case Change::Kind::kBatch:
      return edit_batch(doc, change.parts);
  }
  return std::nullopt;
}

}  // namespace

bool has_section(const Document& doc, std::string_view section) {
  section = trim(section);
  if (section.empty()) return true;
  if (doc.indexed()) return doc.find_section(section).has_value();
  // Not indexed for this: any line found, or a place for a new one, shows the section.
  size_t at = 0;
  return doc.scan_entry(section, {}, &at) || at != std::string_view::npos;
}

bool encodable(const Document& doc, const Change& change) {
  if (doc.encoding() == Encoding::kBytes && !doc.text().starts_with(kUtf8Bom)) return true;
  if (change.kind == Change::Kind::kBatch) {
    for (const Change& part : change.parts) {
      if (!encodable(doc, part)) return false;
    }
    return doc.faithful();
  }
  return doc.faithful() && valid_utf8(change.section) && valid_utf8(change.entry) &&
         valid_utf8(change.value);
}

std::optional<Splice> splice_of(const Document& doc, const Change& change) {
  std::optional<Splice> edited = edit(doc, change);
  if (!edited || doc.encoding() == Encoding::kBytes) return edited;
  // The whole text goes back to UTF-16; a faithful document gives every untouched line's units
  // back exactly as they were.
  const std::string& content = doc.content();
  std::string text = content.substr(0, edited->begin);
  text.append(edited->insert).append(content, edited->end);
  std::string units = doc.text().substr(0, 2);
  if (!encode_utf16(text, doc.encoding(), units)) return std::nullopt;
  return Splice{0, doc.text().size(), std::move(units)};
}

std::string Splice::applied_to(std::string_view text, std::string buffer) const {
  buffer.clear();
  buffer.reserve(size_after(text.size()));
  buffer.append(text.substr(0, begin)).append(insert).append(text.substr(end));
  return buffer;
}

std::optional<std::string> apply(const Document& doc, const Change& change, SameEnds* same) {
  if (same != nullptr) *same = {};
  const std::optional<Splice> edited = splice_of(doc, change);
  if (!edited) return std::nullopt;
  if (same != nullptr) *same = edited->same_ends(doc.text().size());
  return edited->applied_to(doc.text());
}

}  // namespace korvane::store
