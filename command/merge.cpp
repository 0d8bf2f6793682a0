/*
 * Turns a list of section, entry and value records into library calls that write them to an INI
 * file. Values are first quoted where a read would otherwise alter them, and the old failure
 * reason is cleared. One branch then makes a call per record, while the other passes three
 * parallel arrays in a single call. If that single call fails, the position in its failure text is
 * mapped back to the record's names.
 */
#include "merge.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane.h"
#include "platform.h"
#include "printed_text.h"
#include "store/text/text.h"

namespace korvane::command {

namespace {

// The value to write so that a read gives `value` back: a read takes the blanks at either end and
// one pair of quotes off.
std::string written(const std::string& value) {
  // The empty test comes first because front() and back() are undefined on an empty string.
  const bool blanks = !value.empty() && (korvane::store::is_blank(value.front()) ||
                                         korvane::store::is_blank(value.back()));
  // A shorter result means a read would drop the value's own quotes: 'q' is written as "'q'", so
  // only the outer pair is lost.
  if (!blanks && korvane::store::strip_quotes(value).size() == value.size()) return value;
  return '"' + value + '"';
}

#ifndef _WIN32
// The reason for a failed batch, a refused change named by its entry rather than its place.
std::string reason_for(const std::vector<Merged>& merged) {
  std::string text = reason();
  constexpr std::string_view kPlace = "change ";
  if (!text.starts_with(kPlace)) return text;
  char* end = nullptr;
  const unsigned long place = std::strtoul(text.c_str() + kPlace.size(), &end, 10);
  // Positions count from 1, and strtoul gives 0 when no digits follow. With three records, "change
  // 2: text" selects merged[1], while "change 4: text" is returned unchanged.
  if (place == 0 || place > merged.size() || std::string_view(end).substr(0, 2) != ": ") {
    return text;
  }
  const Merged& which = merged[place - 1];
  const std::string named =
      which.section_only ? "section '" + for_terminal(which.section) + "'"
                         : "entry '" + for_terminal(which.entry) + "' in section '" +
                               for_terminal(which.section) + "'";
  return named + ": " + (end + 2);
}
#endif

}  // namespace

bool merge(const char* path, const std::vector<Merged>& merged, std::string& why) {
  std::vector<std::string> values;
  values.reserve(merged.size());
  for (const Merged& one : merged) values.push_back(written(one.value));
  // reason() can fall back on the thread's error code, so a stale one would be reported as this
  // failure.
  clear_reason();
#ifdef _WIN32
  for (size_t i = 0; i < merged.size(); ++i) {
    const Merged& one = merged[i];
    const int32_t made =
        one.section_only
            ? nCreateSection(path, one.section.c_str())
            : nCreateEntry(path, one.section.c_str(), one.entry.c_str(), values[i].c_str());
    if (made == 0) {
      why = reason();
      return false;
    }
  }
  return true;
#else
  // These hold borrowed pointers into `merged` and `values`, so neither may change before the call
  // returns.
  std::vector<const char*> sections;
  std::vector<const char*> entries;
  std::vector<const char*> texts;
  for (size_t i = 0; i < merged.size(); ++i) {
    sections.push_back(merged[i].section.c_str());
    // A null entry marks a record that only ensures its section; its slot keeps the three arrays
    // aligned.
    entries.push_back(merged[i].section_only ? nullptr : merged[i].entry.c_str());
    texts.push_back(values[i].c_str());
  }
  if (nChangeEntries(path, static_cast<int>(merged.size()), sections.data(), entries.data(),
                     texts.data()) != 0) {
    return true;
  }
  why = reason_for(merged);
  return false;
#endif
}

}  // namespace korvane::command
