// The editor: the new text of a file after one change. Only the lines the change concerns are
// touched; every other byte stays as it was. No system calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/text/document.h"

namespace korvane::store {

struct Change {
  // kEnsureSection adds `section` as an empty section when it is missing. kBatch makes `parts`,
  // one after another, each to the text the ones before it left, as one change of the file.
  enum class Kind { kSetEntry, kRemoveEntry, kRemoveSection, kEnsureSection, kBatch };
  Kind kind;
  std::string_view section;  // all but kBatch
  std::string_view entry;    // kSetEntry and kRemoveEntry
  std::string_view value;    // kSetEntry
  std::span<const Change> parts = {};  // kBatch
};

// Whether `doc` has the section `section` (blanks around it ignored); the part above the first
// header, named "", always is.
bool has_section(const Document& doc, std::string_view section);

// False when `change` cannot be made to `doc` without corrupting it: a UTF-16 file that holds units
// that are not UTF-16, or a name or value that is not UTF-8 for a file whose text is Unicode (it has
// a UTF-16 or UTF-8 byte-order mark). Such a change is refused (EILSEQ) rather than guessed at.
bool encodable(const Document& doc, const Change& change);

// The bytes of a file after a change: its old bytes with bytes [begin, end) replaced by `insert`.
struct Splice {
  size_t begin = 0;
  size_t end = 0;
  std::string insert;

  size_t size_after(size_t old_size) const { return old_size - (end - begin) + insert.size(); }
  // How much of the new bytes is known to be the old ones at either end (for Document::derive).
  SameEnds same_ends(size_t old_size) const { return {begin, old_size - end}; }
  // The new bytes, made from `text`, the old ones; written into `buffer`'s memory where it has
  // room (what it holds is not kept), so that memory already touched can take them.
  std::string applied_to(std::string_view text, std::string buffer = {}) const;
};

// `change` made to `doc`'s file, as a splice of its bytes (doc.text()), or nothing when the change
// leaves the file as it is (a value set to what it holds already, a section that exists already, a
// removal of something missing, or a batch whose parts together change nothing). `change` must be
// encodable. A UTF-16 file is encoded again whole: its splice replaces all of its bytes.
std::optional<Splice> splice_of(const Document& doc, const Change& change);

// The bytes of `doc`'s file after `change` (splice_of, applied), or nothing when it leaves the file
// as it is. `same`, when given, is set to how much of the new bytes is known to be the old ones at
// either end.
std::optional<std::string> apply(const Document& doc, const Change& change,
                                 SameEnds* same = nullptr);

}  // namespace korvane::store
