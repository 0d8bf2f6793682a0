// Random changes to any bytes. What must hold: the change is one splice of the old text, so every
// line it does not concern stays byte for byte; a value written reads back; an entry removed is
// gone; applying the same change again is nothing to do; and the new text reads without a fault.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_reads.h"
#include "store/text/editor.h"
#include "store/text/encoding.h"
#include "store/text/text.h"

namespace {

using korvane::store::Change;
using korvane::store::Document;
using korvane::store::kNone;
using korvane::store::LineKind;

// Names and values a caller may pass: one line, names without '=' that can be listed.
constexpr std::string_view kNames[] = {"", "S", "s", " S ", "Section", "a]b", "[x]", "#c", "bogus"};
constexpr std::string_view kEntries[] = {"a", "A", " a ", "key", "[k", "#h", "bogus", "x y"};
constexpr std::string_view kValues[] = {"", "1", "two words", "a=b", "'q'", " padded ", "\"", "\xff"};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}
#define CHECK(condition) check(condition, #condition)

std::optional<std::string> read(const Document& doc, std::string_view section,
                                std::string_view entry) {
  const auto s = doc.find_section(section);
  if (!s) return std::nullopt;
  const auto e = doc.find_entry(*s, entry);
  if (!e) return std::nullopt;
  return std::string(doc.entry_value(*e));
}

size_t count_sections(const Document& doc, std::string_view name) {
  size_t n = 0;
  for (uint32_t s = 1; s < doc.sections().size(); ++s) {
    n += korvane::store::same_name(doc.section_name(s), korvane::store::trim(name));
  }
  return n;
}

// The lines named `entry` that can be found by name, in every section named `section`.
size_t count_entries(const Document& doc, std::string_view section, std::string_view entry) {
  size_t n = 0;
  for (uint32_t s = 0; s < doc.sections().size(); ++s) {
    if (!korvane::store::same_name(doc.section_name(s), korvane::store::trim(section))) continue;
    const auto& section_info = doc.sections()[s];
    const uint32_t first = section_info.header == kNone ? 0 : section_info.header + 1;
    for (uint32_t line = first; line < section_info.end_line; ++line) {
      const auto kind = doc.lines()[line].kind;
      if (kind == korvane::store::LineKind::kHeader || kind == korvane::store::LineKind::kOther) {
        continue;
      }
      n += korvane::store::same_name(doc.entry_name(line), korvane::store::trim(entry));
    }
  }
  return n;
}

// Where `line` begins: the end of the text for one past the last line.
size_t line_begin(const Document& doc, uint32_t line) {
  return line < doc.lines().size() ? doc.lines()[line].begin : doc.content().size();
}

// How the new text relates to the old one, byte for byte from either end.
class Splice {
 public:
  Splice(std::string_view old_text, std::string_view new_text) : old_(old_text), new_(new_text) {
    const size_t shorter = std::min(old_.size(), new_.size());
    while (same_start_ < shorter && old_[same_start_] == new_[same_start_]) ++same_start_;
    while (same_end_ < shorter &&
           old_[old_.size() - 1 - same_end_] == new_[new_.size() - 1 - same_end_]) {
      ++same_end_;
    }
  }

  // What took the place of the old bytes [begin, end) when every other old byte stays as it was
  // (those before `begin` open the new text, those from `end` on close it); nothing otherwise.
  std::optional<std::string_view> replacement(size_t begin, size_t end) const {
    const size_t kept_end = old_.size() - end;
    if (begin > same_start_ || kept_end > same_end_ || begin + kept_end > new_.size()) {
      return std::nullopt;
    }
    return new_.substr(begin, new_.size() - kept_end - begin);
  }

  // True when `insert` went in at `at`, and nothing else changed.
  bool inserted(size_t at, std::string_view insert) const {
    return new_.size() == old_.size() + insert.size() && replacement(at, at) == insert;
  }

 private:
  std::string_view old_;
  std::string_view new_;
  size_t same_start_ = 0;  // bytes the two texts open with alike
  size_t same_end_ = 0;    // and close with, counted from each end on its own
};

// The first line after a section's header and every listed entry it holds.
uint32_t after_entries(const korvane::store::Section& section) {
  if (section.last_entry != kNone) return section.last_entry + 1;
  return section.header != kNone ? section.header + 1 : 0;
}

// True when the new text is the old one with `lines` added at one line boundary of lines
// [first, last]: the bytes go in as one line ending in the file's line ending, or after a last
// line that had none, as one ending then the lines.
bool lines_inserted(const Document& doc, const Splice& splice, uint32_t first, uint32_t last,
                    const std::string& lines) {
  const std::string_view eol = doc.line_ending();
  const std::string closed = lines + std::string(eol);
  const bool ends_open = !doc.lines().empty() && doc.lines().back().eol == 0;
  for (uint32_t line = first; line <= last; ++line) {
    const bool after_open_end = ends_open && line == doc.lines().size();
    const std::string open = std::string(eol) + lines;
    if (splice.inserted(line_begin(doc, line), after_open_end ? open : closed)) return true;
  }
  return false;
}

// The ways a new entry may set its value apart: a bare '=', or the spacing around '=' of an entry
// line the file holds, without the blanks after it for a value that brings its own or none.
std::set<std::string> equals_forms(const Document& doc, std::string_view value) {
  std::set<std::string> forms{"="};
  const bool own_blanks = value.empty() || korvane::store::is_blank(value.front());
  for (uint32_t line = 0; line < doc.lines().size(); ++line) {
    if (doc.lines()[line].kind != LineKind::kEntry) continue;
    const std::string_view text = doc.line_text(line);
    const size_t at = text.find('=');
    size_t begin = at;
    while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
    size_t end = at + 1;
    while (!own_blanks && end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    forms.emplace(text.substr(begin, end - begin));
  }
  return forms;
}

// The line `change` removes: the first of its name in the first section of its name that holds
// one.
std::optional<uint32_t> entry_to_remove(const Document& doc, const Change& change) {
  const std::optional<uint32_t> s = doc.find_section(change.section);
  if (!s) return std::nullopt;
  for (uint32_t later = *s; later < doc.sections().size(); ++later) {
    if (later != *s && !korvane::store::same_name(doc.section_name(later), doc.section_name(*s))) {
      continue;
    }
    if (const auto e = doc.find_entry(later, change.entry)) return e;
  }
  return std::nullopt;
}

// The change is one splice of the old text, and only the lines it concerns are in it: every byte
// before them and after them stays as it was. `new_text` is the new file in the old one's terms:
// its bytes for a file of bytes, and for a UTF-16 file what its units encode, as content() is.
void check_splice(const Document& old_doc, std::string_view new_text, const Change& change) {
  const Splice splice(old_doc.content(), new_text);
  const std::string section(korvane::store::trim(change.section));
  const std::string entry(korvane::store::trim(change.entry));
  const std::string_view eol = old_doc.line_ending();
  const std::optional<uint32_t> s = old_doc.find_section(section);
  switch (change.kind) {
    case Change::Kind::kSetEntry: {
      // A new entry is spaced as an entry of the file is, or with a bare '='.
      const std::set<std::string> forms = equals_forms(old_doc, change.value);
      const auto inserted = [&](uint32_t first, uint32_t last, const std::string& before) {
        return std::any_of(forms.begin(), forms.end(), [&](const std::string& equals) {
          const std::string line = before + entry + equals + std::string(change.value);
          return lines_inserted(old_doc, splice, first, last, line);
        });
      };
      if (!s) {
        // A new section goes at the end of the file, after a blank line or not.
        const auto end = static_cast<uint32_t>(old_doc.lines().size());
        const std::string header = "[" + section + "]" + std::string(eol);
        CHECK(inserted(end, end, header) || inserted(end, end, std::string(eol) + header));
        break;
      }
      const korvane::store::Section& where = old_doc.sections()[*s];
      if (const std::optional<uint32_t> e = old_doc.find_entry(*s, entry)) {
        // The entry's line, and only it, is written again: as one line with the ending it had,
        // the name as the file spelt it.
        const size_t end = old_doc.line_next(*e);
        const uint8_t line_eol = old_doc.lines()[*e].eol;
        const auto old_eol = std::string_view(old_doc.content()).substr(end - line_eol, line_eol);
        const auto now = splice.replacement(old_doc.lines()[*e].begin, end);
        CHECK(now.has_value());
        CHECK(now->size() >= line_eol && now->ends_with(old_eol));
        CHECK(now->substr(0, now->size() - line_eol).find_first_of("\r\n") == now->npos);
        const std::string_view old_text = old_doc.line_text(*e);
        if (old_doc.lines()[*e].kind == LineKind::kEntry) {
          CHECK(now->starts_with(old_text.substr(0, old_text.find('=') + 1)));
        }
        break;
      }
      // A new entry goes into its section after every entry it holds.
      CHECK(inserted(after_entries(where), where.end_line, ""));
      break;
    }
    case Change::Kind::kRemoveEntry: {
      // That one line goes, with its ending.
      const std::optional<uint32_t> e = entry_to_remove(old_doc, change);
      CHECK(e.has_value());
      CHECK(splice.replacement(old_doc.lines()[*e].begin, old_doc.line_next(*e)) == "");
      break;
    }
    case Change::Kind::kRemoveSection: {
      // One stretch of whole lines goes: from the section's first line through at least its last
      // entry, and no further than its end. What may stay of it (lines that belong with the next
      // header) stays whole.
      CHECK(s.has_value());
      const korvane::store::Section& where = old_doc.sections()[*s];
      if (where.header == kNone) {
        // Above the first header only entry lines go; every other line stays whole, in order.
        const std::string& old_text = old_doc.content();
        const std::string_view now = new_text;
        // What comes before the first line (a byte-order mark) stays as it was.
        size_t at = old_doc.lines().empty() ? 0 : old_doc.lines().front().begin;
        CHECK(now.substr(0, at) == std::string_view(old_text).substr(0, at));
        for (uint32_t line = 0; line < where.end_line; ++line) {
          const size_t from = old_doc.lines()[line].begin;
          const std::string_view text(old_text.data() + from, old_doc.line_next(line) - from);
          if (now.substr(at).starts_with(text)) {
            at += text.size();
            continue;
          }
          const LineKind kind = old_doc.lines()[line].kind;
          CHECK(kind == LineKind::kEntry || kind == LineKind::kBare);
        }
        CHECK(now.substr(at) == std::string_view(old_text).substr(line_begin(old_doc, where.end_line)));
        break;
      }
      const size_t begin = line_begin(old_doc, where.header != kNone ? where.header : 0);
      CHECK(new_text.size() <= old_doc.content().size());
      const size_t end = begin + (old_doc.content().size() - new_text.size());
      bool on_boundary = false;
      for (uint32_t line = after_entries(where); line <= where.end_line; ++line) {
        on_boundary |= line_begin(old_doc, line) == end;
      }
      CHECK(on_boundary);
      CHECK(splice.replacement(begin, end) == "");
      break;
    }
    case Change::Kind::kEnsureSection: {
      // Only a missing section changes the file: its header goes at the end.
      CHECK(!s.has_value());
      const auto end = static_cast<uint32_t>(old_doc.lines().size());
      const std::string header = "[" + section + "]";
      CHECK(lines_inserted(old_doc, splice, end, end, header) ||
            lines_inserted(old_doc, splice, end, end, std::string(eol) + header));
      break;
    }
    case Change::Kind::kBatch:
      break;  // never made here: a batch is its parts, each checked as one
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto kind = static_cast<Change::Kind>(data[0] % 4);
  const Change change{kind, kNames[data[1] % std::size(kNames)],
                      kEntries[data[2] % std::size(kEntries)], kValues[data[3] % std::size(kValues)]};
  const std::string before(reinterpret_cast<const char*>(data) + 4, size - 4);
  const Document old_doc = Document::parse(before);
  korvane::store::SameEnds same;
  const std::optional<std::string> after = korvane::store::apply(old_doc, change, &same);
  // A document just parsed is changed by scanning its text where it can; one indexed whole by its
  // index: the same change either way.
  const Document indexed = Document::parse(before);
  indexed.lines();
  CHECK(korvane::store::apply(indexed, change) == after);
  if (!after) return 0;

  // What the editor says is unchanged is the old bytes, and a document derived from it alone is
  // the one parsing gives.
  CHECK(same.front + same.back <= std::min(before.size(), after->size()));
  CHECK(after->compare(0, same.front, before, 0, same.front) == 0);
  CHECK(after->compare(after->size() - same.back, same.back, before, before.size() - same.back,
                       same.back) == 0);
  const Document doc = Document::parse(*after);
  CHECK(Document::derive(old_doc, *after) == doc);
  CHECK(Document::derive(old_doc, *after, same) == doc);
  // A change never takes the file's byte-order mark away.
  using korvane::store::kUtf8Bom;
  CHECK(!before.starts_with(kUtf8Bom) || after->starts_with(kUtf8Bom));
  // Only a removal can bring bytes to the front that make the file read as another encoding, or
  // as one that opens with a byte-order mark; a UTF-16 file stays one, in the same byte order.
  const bool reopened =
      doc.encoding() != old_doc.encoding() ||
      after->starts_with(korvane::store::kUtf8Bom) != before.starts_with(korvane::store::kUtf8Bom);
  CHECK(!reopened || kind == Change::Kind::kRemoveEntry || kind == Change::Kind::kRemoveSection);
  const bool bytes = old_doc.encoding() == korvane::store::Encoding::kBytes;
  CHECK(bytes || doc.encoding() == old_doc.encoding());
  // The splice holds of the bytes even then.
  check_splice(old_doc, bytes ? std::string_view(*after) : std::string_view(doc.content()), change);
  // What reads differently once the file opens differently: nothing more to compare.
  if (reopened) return 0;
  korvane::fuzz::read_everything(doc);
  switch (kind) {
    case Change::Kind::kSetEntry: {
      // A value as a reader sees it: trimmed, and without one pair of matching quotes around it.
      const std::string expected(korvane::store::strip_quotes(korvane::store::trim(change.value)));
      CHECK(read(doc, change.section, change.entry) == expected);
      // Nothing else changed for a reader: every other entry of every section reads as before.
      for (uint32_t s = 0; s < old_doc.sections().size(); ++s) {
        const std::string_view section = old_doc.section_name(s);
        old_doc.for_each_entry(s, [&](uint32_t line) {
          const std::string_view entry = old_doc.entry_name(line);
          // A name that a NUL cut short can end in a blank, and no lookup can name it.
          if (korvane::store::trim(entry) != entry || korvane::store::trim(section) != section) {
            return;
          }
          if (korvane::store::same_name(section, korvane::store::trim(change.section)) &&
              korvane::store::same_name(entry, korvane::store::trim(change.entry))) {
            return;
          }
          CHECK(read(doc, section, entry) == read(old_doc, section, entry));
        });
      }
      break;
    }
    case Change::Kind::kRemoveEntry:
      // One line of that name goes, from the first section of the name that holds one.
      CHECK(count_entries(doc, change.section, change.entry) + 1 ==
            count_entries(old_doc, change.section, change.entry));
      CHECK(after->size() < before.size());
      break;
    case Change::Kind::kRemoveSection:
      if (!korvane::store::trim(change.section).empty()) {
        CHECK(count_sections(doc, change.section) + 1 == count_sections(old_doc, change.section));
      }
      break;
    case Change::Kind::kEnsureSection:
      CHECK(korvane::store::has_section(doc, change.section));
      break;
    case Change::Kind::kBatch:
      break;
  }
  // The same change again is nothing to do, except removing one of several duplicates.
  if (kind == Change::Kind::kSetEntry || kind == Change::Kind::kEnsureSection) {
    CHECK(!korvane::store::apply(doc, change).has_value());
  }
  return 0;
}
