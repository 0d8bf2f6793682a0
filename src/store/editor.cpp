#include "store/editor.h"

#include "store/encoding.h"
#include "store/text.h"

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

// The header line of a new section `section`.
std::string new_section(std::string_view section, std::string_view eol) {
  std::string lines;
  return lines.append("[").append(section).append("]").append(eol);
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
    if (at == std::string_view::npos) {
      lines = new_section(section, eol);
      at = doc.content().size();
    }
    lines.append(entry).append("=").append(change.value).append(eol);
    return insert_at(doc, at, std::move(lines));
  }
  const std::optional<uint32_t> s = doc.find_section(section);
  if (!s) {
    std::string lines = new_section(section, eol);
    lines.append(entry).append("=").append(change.value).append(eol);
    return insert_after(doc, kNone, std::move(lines));
  }
  if (const std::optional<uint32_t> e = doc.find_entry(*s, entry)) {
    return set_value(doc.lines()[*e].begin, doc.line_text(*e), doc.lines()[*e].kind, change);
  }
  const Section& where = doc.sections()[*s];
  std::string lines;
  lines.append(entry).append("=").append(change.value).append(eol);
  if (where.last_entry != kNone) return insert_after(doc, where.last_entry, std::move(lines));
  if (where.header != kNone) return insert_after(doc, where.header, std::move(lines));
  // The first entry above the first header goes just before that header.
  if (where.end_line < doc.lines().size()) {
    const size_t at = doc.lines()[where.end_line].begin;
    return splice(at, at, lines);
  }
  return insert_after(doc, kNone, std::move(lines));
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
  return insert_after(doc, kNone, new_section(trim(change.section), doc.line_ending()));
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

std::string Splice::applied_to(std::string_view text) const {
  std::string out;
  out.reserve(size_after(text.size()));
  out.append(text.substr(0, begin)).append(insert).append(text.substr(end));
  return out;
}

std::optional<std::string> apply(const Document& doc, const Change& change, SameEnds* same) {
  if (same != nullptr) *same = {};
  const std::optional<Splice> edited = splice_of(doc, change);
  if (!edited) return std::nullopt;
  if (same != nullptr) *same = edited->same_ends(doc.text().size());
  return edited->applied_to(doc.text());
}

}  // namespace korvane::store
