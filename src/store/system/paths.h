// Paths and the files they lead to: a path cut into its folder and name, a link's target read
// whole, an open file opened again without looking its name up, whether two statuses are one file,
// (the change part finds an open file again in its folder: file_location.h).
#pragma once

#include <sys/stat.h>

#include <string>

#include "store/system/descriptor.h"
#include "store/system/file_system.h"

namespace korvane::store {

// `path` as the folder it is in and its last name ("." for a bare name).
struct PathParts {
  std::string folder;
  std::string name;
};
PathParts split_path(const std::string& path);

// The target of the link `name` in `dir`, whole, whatever its length.
bool read_link(FileSystem& fs, int dir, const std::string& name, std::string& target);

// The path of an open file or folder, as the kernel knows it; false without /proc.
bool path_of(FileSystem& fs, int fd, std::string& out);

// Opens `fd` again, the same file, with `flags` (for reading or for writing): through the kernel's
// own link to the open file, so that the rights are checked on that file and no name is looked up;
// where there is no /proc, `name` in `dir` is opened and must be the same file. -1 and errno.
int reopen(FileSystem& fs, int fd, int dir, const std::string& name, int flags);

// Whether `a` and `b` are the same file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace korvane::store
