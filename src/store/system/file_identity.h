// What a file is, apart from its contents: owner, group, mode with its special bits, and every
// extended attribute (ACLs and security labels included). A replacement gives its new file all of
// it before the new file takes the old one's name; where a new file cannot carry all of it, the
// change is made in the file itself instead (see in_place_change.h).
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "store/system/file_system.h"

namespace korvane::store {

struct FileIdentity {
  struct stat status {};
  // Every extended attribute the caller can list, name and value, in the order listed. The
  // library's own (side_names.h: the writers' lease, and marks an earlier version left) are never
  // among them.
  std::vector<std::pair<std::string, std::string>> attributes;
};

// What the open file `fd` is. False with errno set when its status or attributes cannot be read.
bool read_identity(FileSystem& fs, int fd, FileIdentity& out);
// The same for `fd` of status `st`, taken just now: its attributes alone are read.
bool read_identity(FileSystem& fs, int fd, const struct stat& st, FileIdentity& out);

// Whether the file is a program that runs with privileges of its own: set-user-ID, set-group-ID
// with group execute (without it the bit marks mandatory locking), or a file capability. No change
// writes such a file: a write takes the privileges, and putting them back would give them to bytes
// that whoever else may write the file can have written meanwhile.
bool carries_privileges(const FileIdentity& identity);

// Whether a write by this caller would take a bit from the file's mode: set-group-ID without group
// execute, on a file of a group the caller (without privilege) is not in.
bool write_takes_mode_bits(FileSystem& fs, const FileIdentity& identity);

// Whether `a` and `b` have the same owner, group, mode and attributes.
bool same_identity(const FileIdentity& a, const FileIdentity& b);

// Gives the new file `new_fd` (whose contents are already written: a write may clear set-ID bits)
// the owner, group, mode and attributes of `identity`, removes attributes it has that `identity`
// lacks (one inherited from the folder's default ACL), and checks that the result is the same.
// `status` is the new file's status since it was made (its owner, group and mode), and on return
// its status as checked. False with errno set when it cannot (EMLINK for a file of more than one
// link, EPERM for an owner or group the caller may not give, or the attribute call's error): the
// caller then discards the new file and changes the old one in place.
bool carry_identity(FileSystem& fs, int new_fd, struct stat& status, const FileIdentity& identity);

}  // namespace korvane::store
