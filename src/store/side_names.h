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
// The attribute that keeps the undo text of such a change on the file itself, where its folder may
// not be written.
inline constexpr char kInPlaceUndo[] = "user.korvane.undo";
// The attribute through which the writers of a file exclude each other (writer_lease.h).
inline constexpr char kWriterLease[] = "user.korvane.writer";

// Whether `name` is that attribute or one of the links that take over a stale one from it.
inline bool is_writer_lease(std::string_view name) {
  constexpr std::string_view root = kWriterLease;
  return name.substr(0, root.size()) == root &&
         (name.size() == root.size() || name[root.size()] == '.');
}

// The name under which a change of the file `name` keeps its new file until it takes the file's
// place (and the old file after that, until it is removed).
std::string leftover_name(std::string_view name);

// The name of the undo copy of the file `name`.
std::string undo_copy_name(std::string_view name);

// A name of the leftover's form that no change looks for, from `value` (a random one), for a new
// file whose leftover name cannot be taken.
std::string spare_name(uint64_t value);

// A name of the undo copy's form that no change looks for, from `value` (a random one), for an
// undo copy whose own name is taken by something else (the mark names the one it has).
std::string spare_undo_name(uint64_t value);

}  // namespace korvane::store
