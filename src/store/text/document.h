// The document model: a profile file as the exact bytes it holds plus an index of its lines,
// sections and entries, made when first needed. A file with a UTF-16 byte-order mark is indexed
// over its text decoded to UTF-8, which is what names and values are in outside; any other file
// over its bytes. Parsing never fails and never changes a byte; the model is immutable to its
// users (the index is made once, under a once-flag), so one parsed document can serve any number
// of readers at once. No system calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/text/encoding.h"
#include "store/text/line_rules.h"
#include "store/text/name_index.h"

namespace korvane::store {

inline constexpr uint32_t kNone = UINT32_MAX;

struct Line {
  uint32_t begin;  // offset of the line's first byte in content(); it runs to the next line's begin
  uint8_t eol;     // bytes of its line ending: 0 (last line, none), 1 (LF or CR) or 2 (CR LF)
  LineKind kind;
  // Of an indexed header: where its name (header_name) starts, from the line's start, and its
  // length, found once as every lookup of a section compares it (in bytes the line leaves
  // unused); kFar where the name starts further in or is longer.
  uint8_t name_from = kFar;
  uint8_t name_size = 0;

  static constexpr uint8_t kFar = UINT8_MAX;

  bool operator==(const Line&) const = default;
};

struct Section {
  uint32_t header;      // line of its header; kNone for the part above the first header
  uint32_t end_line;    // one past its last line (the next header, or the end of the file)
  uint32_t last_entry;  // its last entry line, or kNone
  uint32_t entries;     // its lines that can be found by name, listed or not

  bool operator==(const Section&) const = default;
};

// How much of a new text is still the old text's, byte for byte: its first `front` bytes and its
// last `back` bytes (front + back is at most the size of either text). Zero is always true.
struct SameEnds {
  size_t front = 0;
  size_t back = 0;
};

class Document {
 public:
  // Takes `text`, which is kept as it is. `text` must fit (fits_document): the caller refuses a
  // larger file before reading it. Nothing more is done until something is looked up: a document
  // that serves a few reads finds them by scanning its text, and is indexed whole (lines,
  // sections, names) only once that would cost more than indexing it, or when anything else asks.
  static Document parse(std::string text);

  // The document of `text`, a file that differs from `old`'s in one stretch of bytes (as a change
  // leaves it): the same as parse(text), indexed at once where `old` was, with only the lines
  // around that stretch scanned again. `known` is what the caller knows to be unchanged (the
  // editor knows where it spliced); the texts are compared only beyond it, so a change of a large
  // file does not read both texts through.
  static Document derive(const Document& old, std::string text, SameEnds known = {});
  // derive() of `old`'s text with bytes [begin, end) replaced by `insert`. Where nothing indexed
  // `old` yet, its text becomes the new one in place, neither copied nor read through: `old` is
  // left empty. Otherwise `old` stays as it was.
  static Document spliced(Document&& old, size_t begin, size_t end, std::string_view insert);

  // What a document of a file of `file_size` bytes in `encoding` holds once indexed when its lines
  // are as long as most files' are: its text, a UTF-16 file's text decoded, and a line in every 16
  // bytes (names indexes aside). A guess, made before a file is read: footprint_ceiling() is the
  // bound.
  static uint64_t usual_footprint(uint64_t file_size, Encoding encoding);

  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The same bytes, indexed the same way.
  bool operator==(const Document& other) const;

  // The file's bytes, exactly as parsed.
  const std::string& text() const { return text_; }
  // Gives up the text's buffer, for a document that nothing shares any more (it is left empty):
  // so that the memory of a dying document can serve the next.
  std::string give_up_text();
  // The text that lines, names and values are taken from: the bytes themselves, or for a UTF-16
  // file its text after the mark, as UTF-8.
  const std::string& content() const { return encoding_ == Encoding::kBytes ? text_ : decoded_; }
  Encoding encoding() const { return encoding_; }
  // False for a UTF-16 file holding units that are not UTF-16, which content() cannot give back.
  bool faithful() const { return faithful_; }
  const std::vector<Line>& lines() const { return index().lines; }
  const std::vector<Section>& sections() const { return index().sections; }

  // The line ending that new lines get: the file's first one, LF for a file that has none. Found
  // without indexing a document that has no index yet.
  std::string_view line_ending() const;
  // Whether the last line has no line ending (false for a file of no lines).
  bool ends_open() const;

  // What a reader sees of `entry` in `section`: the value of the first entry of that name in the
  // first section of that name, or nothing where there is none or that line holds no value.
  std::optional<std::string_view> value_of(std::string_view section, std::string_view entry) const;
  // The same answer found by scanning the text from its start, whether indexed or not: what a
  // debug build checks every answer of the index against.
  std::optional<std::string_view> scan_value(std::string_view section,
                                             std::string_view entry) const;

  // A line found by scanning: where it begins in content(), its text before its line ending, its
  // kind, and where the line after it begins.
  struct ScannedLine {
    size_t begin;
    std::string_view text;
    LineKind kind;
    size_t next;
  };
  // The line that value_of reads for `entry` in `section` (one that holds no value included),
  // found as scan_value finds it; nothing where the section lists no line of that name. What it
  // scans counts towards indexing the document, as value_of's scans do. Where there is no such
  // line, `insert_at` (when given) tells where in content() a new entry of the section goes: after
  // its last entry line, or else after its header, or for the part above the first header, before
  // that header; npos when there is no such section.
  std::optional<ScannedLine> scan_entry(std::string_view section, std::string_view entry,
                                        size_t* insert_at = nullptr) const;

  // Calls `visit` for each line of content() in order, found by scanning as scan_entry finds them
  // (the index neither used nor made), while it returns true.
  void scan_lines(const std::function<bool(const ScannedLine&)>& visit) const;

  // Whether lines, sections and names are indexed yet: until then a lookup that scan_entry can
  // answer costs no more than a scan.
  bool indexed() const { return index_->ready.load(std::memory_order_acquire); }

  // The first section of that name (blanks around `name` ignored). The part above the first header
  // is the section named "", and a header "[]" names no section that can be found.
  std::optional<uint32_t> find_section(std::string_view name) const;

  // The first entry line of that name in `section`.
  std::optional<uint32_t> find_entry(uint32_t section, std::string_view name) const;

  std::string_view section_name(uint32_t section) const { return section_name(index(), section); }
  std::string_view line_text(uint32_t line) const { return line_text(index(), line); }
  // Where the line after `line` begins (the end of content() after the last line).
  uint32_t line_next(uint32_t line) const { return line_next(index(), line); }
  // Bytes of `line` before its line ending.
  uint32_t line_length(uint32_t line) const { return line_length(index(), line); }
  // Names and values as a reader sees them: trimmed, and ending at a NUL byte in them.
  std::string_view entry_name(uint32_t line) const;
  // The name of the entry line whose text (before its ending) is `line`.
  static std::string_view name_of(std::string_view line);
  // The value also loses one pair of matching quotes around it.
  std::string_view entry_value(uint32_t line) const;

  // Calls `visit(line)` for each listed entry line of `section`, in file order.
  template <typename Visit>
  void for_each_entry(uint32_t section, Visit&& visit) const {
    const Index& ix = index();
    const Section& s = ix.sections[section];
    const uint32_t first = s.header == kNone ? 0 : s.header + 1;
    for (uint32_t i = first; i < s.end_line; ++i) {
      if (ix.lines[i].kind == LineKind::kEntry) visit(i);
    }
  }

  // Size in bytes of the memory the document holds now: it grows, once, when the document is
  // indexed, and a little as large sections are first searched by name.
  size_t footprint() const;
  // The most footprint() can ever be, whatever is looked up: before the index is made, from the
  // line endings and '[' bytes of the text, counted in one pass (a file of tiny lines costs many
  // times its size once indexed); once it is made, from what it holds.
  size_t footprint_ceiling() const;

 private:
  // A large section's index of the first line of each name, built the first time a name is looked
  // up there; small sections are searched line by line.
  struct EntryIndex {
    std::once_flag built;
    NameIndex names;
    std::atomic<size_t> bytes{0};  // names' footprint, once built
  };
  static constexpr uint64_t kNoSection = UINT64_MAX;
  // Everything made of the text, built once, the first time it is needed.
  struct Index {
    std::once_flag built;
    std::atomic<bool> ready{false};
    // Bytes that lookups have scanned while there was no index.
    std::atomic<uint64_t> scanned{0};
    // The section a scan found last, while there is no index: the offset of its header's '[' in
    // the high half, of its first line in the low half (kNoSection when none), so that reads of one
    // section scan that section alone.
    std::atomic<uint64_t> last_section{kNoSection};
    std::vector<Line> lines;
    std::vector<Section> sections;
    NameIndex section_names;  // the first section of each name
    std::vector<uint32_t> large_sections;  // sections with an EntryIndex, in order
    std::unique_ptr<EntryIndex[]> entry_names;  // one for each of large_sections
    std::string_view line_ending = "\n";
  };

  const Index& index() const;
  // parse(text), keeping where the last scan of `old` found its section when `known` shows it
  // unchanged.
  static Document reparsed(const Document& old, std::string text, SameEnds known);
  // Fills `ix` from content(), every line scanned.
  void build(Index& ix) const;
  // Fills `ix` from `old`'s index and the one stretch in which their texts differ.
  void build_from(Index& ix, const Document& old, SameEnds known) const;
  // The sections, their index and the line ending of new lines, from the lines.
  void index_sections(Index& ix) const;
  // The line ending of new lines: the first line's that has one.
  void find_line_ending(Index& ix) const;
  // Sections with more findable lines than a few get an index of their names, built when first
  // searched.
  static void prepare_entry_indexes(Index& ix);
  const NameIndex& entry_index(const Index& ix, uint32_t section) const;
  // scan_entry, also telling how many bytes it looked at.
  std::optional<ScannedLine> scan(std::string_view section, std::string_view entry,
                                  size_t& scanned, size_t* insert_at = nullptr) const;
  // Where content()'s lines start: after a UTF-8 mark, which is no part of the first line.
  size_t lines_start() const;

  std::string_view section_name(const Index& ix, uint32_t section) const;
  std::string_view line_text(const Index& ix, uint32_t line) const {
    return std::string_view(content()).substr(ix.lines[line].begin, line_length(ix, line));
  }
  uint32_t line_next(const Index& ix, uint32_t line) const {
    return line + 1 < ix.lines.size() ? ix.lines[line + 1].begin
                                      : static_cast<uint32_t>(content().size());
  }
  uint32_t line_length(const Index& ix, uint32_t line) const {
    return line_next(ix, line) - ix.lines[line].begin - ix.lines[line].eol;
  }

  std::string text_;
  std::string decoded_;  // content() of a UTF-16 file
  std::unique_ptr<Index> index_;
  Encoding encoding_ = Encoding::kBytes;
  bool faithful_ = true;
};

}  // namespace korvane::store
