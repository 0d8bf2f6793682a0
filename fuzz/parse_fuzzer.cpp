// Any bytes parse, keep every byte, and read back without a fault; a document that answers by
// scanning its text (a first read) gives the same answers as its index.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_reads.h"

namespace {

using korvane::store::Document;
using korvane::store::LineKind;

// The first sections and entries of `doc` (indexed), and names in none, asked of `scanned` too.
void check_scanned(const Document& doc, const Document& scanned) {
  const auto agree = [&](std::string_view section, std::string_view entry) {
    if (scanned.scan_value(section, entry) != doc.value_of(section, entry)) std::abort();
  };
  agree("", "");
  agree("no such section", "k");
  for (uint32_t s = 0; s < doc.sections().size() && s < 64; ++s) {
    const std::string section(doc.section_name(s));
    agree(section, "no such entry");
    const auto& info = doc.sections()[s];
    uint32_t asked = 0;
    for (uint32_t line = info.header == korvane::store::kNone ? 0 : info.header + 1;
         line < info.end_line && asked < 16; ++line) {
      const LineKind kind = doc.lines()[line].kind;
      if (kind == LineKind::kHeader || kind == LineKind::kOther) continue;
      agree(section, doc.entry_name(line));
      ++asked;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Document doc = Document::parse(text);
  if (doc.text() != text) std::abort();
  korvane::fuzz::read_everything(doc);
  check_scanned(doc, Document::parse(text));
  return 0;
}
