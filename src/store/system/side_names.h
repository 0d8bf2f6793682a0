// The names of what a change keeps beside a profile file, in its folder (the new file of a
// replacement, and the old file after it, under the leftover name), and of the library's own
// attributes on the file. The leftover name is made from the file's name, the same in every
// process, so that the next change finds what a killed one left without listing the folder, and is
// of one length whatever the file's name, so that any name the folder accepts can be changed. No
// system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::store {

// The prefix of the extended attributes that are the library's own, never part of what a file is:
// the writers' lease, and the marks and undo text of changes in place that earlier versions kept.
inline constexpr char kOwnAttributes[] = "user.korvane.";
// The attribute that holds a file's capabilities.
inline constexpr char kCapability[] = "security.capability";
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

// A name of the leftover's form that no change looks for, from `value` (a random one), for a new
// file whose leftover name cannot be taken.
std::string spare_name(uint64_t value);

}  // namespace korvane::store
