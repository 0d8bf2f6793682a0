// Any bytes parse, keep every byte, and read back without a fault; a document that answers by
// scanning its text (a first read) gives the same answers as its index, and so does the text read
// a part at a time, as a file too large to keep is; and what it holds once indexed stays within
// the ceiling told before.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The text as a file that pread alone reads.
class MemoryFile : public korvane::store::FileSystem {
 public:
  explicit MemoryFile(const std::string& bytes) : bytes_(bytes) {}
  ssize_t pread(int, void* data, size_t size, off_t offset) override {
    const auto at = static_cast<size_t>(offset);
    if (at >= bytes_.size()) return 0;
    const size_t n = std::min(size, bytes_.size() - at);
    std::memcpy(data, bytes_.data() + at, n);
    return static_cast<ssize_t>(n);
  }

 private:
  const std::string& bytes_;
};

// The reads of check_scanned's names, and the lists, from the text read in parts of 3 bytes with
// no line held (every line's bytes read again; for inputs up to 64 KiB) and in the parts a large
// file is read in.
void check_streamed(const Document& doc, const std::string& text) {
  using korvane::store::TextStream;
  MemoryFile fs(text);
  char want[64];
  char got[64];
  for (const size_t part : {size_t{3}, TextStream::kPartBytes}) {
    if (part == 3 && text.size() > (size_t{64} << 10)) continue;  // a large input: too slow so
    const size_t held = part == 3 ? 0 : TextStream::kHeldBytes;
    const auto same = [&](auto&& from_doc, auto&& from_text) {
      std::memset(want, 0, sizeof want);
      std::memset(got, 0, sizeof got);
      const uint32_t expected = from_doc(want);
      TextStream stream(fs, 0, text.size(), part, held);
      uint32_t length = 0;
      if (!from_text(stream, got, length) || length != expected ||
          std::memcmp(want, got, sizeof want) != 0) {
        std::abort();
      }
    };
    same([&](char* b) { return korvane::store::read_section_names(&doc, b, 16); },
         [&](TextStream& s, char* b, uint32_t& n) {
           return korvane::store::read_section_names(s, b, 16, n);
         });
    for (uint32_t s = 0; s < doc.sections().size() && s < 16; ++s) {
      const std::string section(doc.section_name(s));
      same([&](char* b) { return korvane::store::read_entry_names(&doc, section, b, 16); },
           [&](TextStream& t, char* b, uint32_t& n) {
             return korvane::store::read_entry_names(t, section, b, 16, n);
           });
      const auto& info = doc.sections()[s];
      uint32_t asked = 0;
      for (uint32_t line = info.header == korvane::store::kNone ? 0 : info.header + 1;
           line < info.end_line && asked < 8; ++line) {
        if (!korvane::store::findable(doc.lines()[line].kind)) continue;
        const std::string entry(doc.entry_name(line));
        ++asked;
        same([&](char* b) { return korvane::store::read_value(&doc, section, entry, "", b, 16); },
             [&](TextStream& t, char* b, uint32_t& n) {
               return korvane::store::read_value(t, section, entry, "", b, 16, n);
             });
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Document doc = Document::parse(text);
  if (doc.text() != text) std::abort();
  // What the cache counts a document at before it is indexed: never less than it comes to hold.
  const size_t ceiling = doc.footprint_ceiling();
  korvane::fuzz::read_everything(doc);
  for (uint32_t s = 0; s < doc.sections().size(); ++s) doc.find_entry(s, "");
  if (doc.footprint() > ceiling || doc.footprint_ceiling() > ceiling) std::abort();
  check_scanned(doc, Document::parse(text));
  check_streamed(doc, text);
  return 0;
}
