// Where an open file is found again as a name in its folder, links followed, so that a change
// writes the entry that is the file it locked.
#pragma once

#include <sys/stat.h>

#include <string>

#include "store/change/outcome.h"
#include "store/system/descriptor.h"
#include "store/system/file_system.h"

namespace korvane::store {

// Where the open file of status `file` is: starting from `name` in `dir` and following links there
// (any length, a bounded number of them), the folder and the name whose own entry is that file.
class FileLocation {
 public:
  explicit FileLocation(FileSystem& fs) : hop_(fs, -1) {}

  // Done where found; start over where the path no longer leads to that file (it was replaced or
  // moved since it was opened); failed at finding it again, with errno.
  Outcome find(FileSystem& fs, int dir, const std::string& name, const struct stat& file);

  int folder() const { return folder_; }
  const std::string& name() const { return name_; }

 private:
  Fd hop_;  // the folder a link led to, when it is not the one the search started from
  int folder_ = -1;
  std::string name_;
};

}  // namespace korvane::store
