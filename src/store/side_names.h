// The names of what a change keeps beside a profile file, in its folder: the new file of a
// replacement (and the old file after it) under the leftover name, the undo copy of a change in
// place, and the name of the mark that records a change in place on the file itself. Each is made
// from the file's name, the same in every process, so that the next change finds what a killed one
// left without listing the folder, and each is of one length whatever the file's name, so that any
// name the folder accepts can be changed. No system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::store {

// The extended attribute that marks a file an in-place change may have left half written.
inline constexpr char kInPlaceMark[] = "user.korvane.in-place";

// The name under which a change of the file `name` keeps its new file until it takes the file's
// place (and the old file after that, until it is removed).
std::string leftover_name(std::string_view name);

// The name of the undo copy of the file `name`.
std::string undo_copy_name(std::string_view name);

// A name of the leftover's form that no change looks for, from `value` (a random one), for a new
// file whose leftover name cannot be taken.
std::string spare_name(uint64_t value);

}  // namespace korvane::store
