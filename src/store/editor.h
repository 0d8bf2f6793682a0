// The editor: the new text of a file after one change. Only the lines the change concerns are
// touched; every other byte stays as it was. No system calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/document.h"

namespace korvane::store {

struct Change {
  enum class Kind { kSetEntry, kRemoveEntry, kRemoveSection };
  Kind kind;
  std::string_view section;
  std::string_view entry;  // kSetEntry and kRemoveEntry
  std::string_view value;  // kSetEntry
};

// The text of `doc` after `change`, or nothing when the change leaves the file as it is (a value
// set to what it holds already, or a removal of something missing).
std::optional<std::string> apply(const Document& doc, const Change& change);

}  // namespace korvane::store
