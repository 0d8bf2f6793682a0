// merge: the entries of an INI fragment set in a file, on Linux as one change.
#pragma once

#include <string>
#include <vector>

namespace korvane::command {

// One entry of the fragment, or a section of it without entries (`section_only`).
struct Merged {
  std::string section;
  std::string entry;
  std::string value;
  bool section_only;
};

// Sets every entry of `merged` in the file at `path` (the library's path), and makes sure of each
// section_only one. On Linux one change, through nChangeEntries; the Windows DLL has no batch, so
// there they are one change each, in order, up to the first that fails. A value that would not
// read back the same (blanks at either end, or in a pair of quotes) is written in double quotes.
// False with `why` set when they could not be made, the failure of a refused one naming it.
bool merge(const char* path, const std::vector<Merged>& merged, std::string& why);

}  // namespace korvane::command
