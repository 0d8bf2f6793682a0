// The editor: the new text of a file after one change. Only the lines the change concerns are
// touched; every other byte stays as it was. No system calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/document.h"

namespace korvane::store {

struct Change {
  // kEnsureSection adds `section` as an empty section when it is missing.
  enum class Kind { kSetEntry, kRemoveEntry, kRemoveSection, kEnsureSection };
  Kind kind;
  std::string_view section;
  std::string_view entry;  // kSetEntry and kRemoveEntry
  std::string_view value;  // kSetEntry
};

// Whether `doc` has the section `section` (blanks around it ignored); the part above the first
// header, named "", always is.
bool has_section(const Document& doc, std::string_view section);

// False when `change` cannot be made to `doc` without corrupting it: a UTF-16 file that holds units
// that are not UTF-16, or a name or value that is not UTF-8 for a file whose text is Unicode (it has
// a UTF-16 or UTF-8 byte-order mark). Such a change is refused (EILSEQ) rather than guessed at.
bool encodable(const Document& doc, const Change& change);

// The bytes of `doc`'s file after `change`, in the file's own encoding, or nothing when the change
// leaves the file as it is (a value set to what it holds already, a section that exists already, or a
// removal of something missing). `change` must be encodable. `same`, when given, is set to how much
// of the new bytes is known to be the old ones at either end (for Document::derive).
std::optional<std::string> apply(const Document& doc, const Change& change,
                                 SameEnds* same = nullptr);

}  // namespace korvane::store
