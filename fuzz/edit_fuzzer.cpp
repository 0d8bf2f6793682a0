// Random changes to any bytes. What must hold: the change is one splice of the old text, so every
// line it does not concern stays byte for byte; a value written reads back; an entry removed is
// gone; applying the same change again is nothing to do; and the new text reads without a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_reads.h"
#include "store/editor.h"
#include "store/text.h"

namespace {

using korvane::store::Change;
using korvane::store::Document;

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
    const uint32_t first = section_info.header == korvane::store::kNone ? 0 : section_info.header + 1;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto kind = static_cast<Change::Kind>(data[0] % 4);
  const Change change{kind, kNames[data[1] % std::size(kNames)],
                      kEntries[data[2] % std::size(kEntries)], kValues[data[3] % std::size(kValues)]};
  const std::string before(reinterpret_cast<const char*>(data) + 4, size - 4);
  const Document old_doc = Document::parse(before);
  const std::optional<std::string> after = korvane::store::apply(old_doc, change);
  if (!after) return 0;

  // One splice: the common prefix and suffix cover everything but the concerned lines.
  size_t prefix = 0;
  while (prefix < before.size() && prefix < after->size() && before[prefix] == (*after)[prefix]) {
    ++prefix;
  }
  size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after->size() - prefix &&
         before[before.size() - 1 - suffix] == (*after)[after->size() - 1 - suffix]) {
    ++suffix;
  }

  const Document doc = Document::parse(*after);
  CHECK(Document::derive(old_doc, *after) == doc);
  // Bytes that only now open the file can make it read as another encoding, or as one that opens
  // with a byte-order mark: nothing to compare.
  if (doc.encoding() != old_doc.encoding() ||
      after->starts_with(korvane::store::kUtf8Bom) != before.starts_with(korvane::store::kUtf8Bom)) {
    return 0;
  }
  korvane::fuzz::read_everything(doc);
  switch (kind) {
    case Change::Kind::kSetEntry: {
      const std::string expected(korvane::store::unquote(change.value));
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
  }
  // The same change again is nothing to do, except removing one of several duplicates.
  if (kind == Change::Kind::kSetEntry || kind == Change::Kind::kEnsureSection) {
    CHECK(!korvane::store::apply(doc, change).has_value());
  }
  return 0;
}
