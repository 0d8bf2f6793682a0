// The durable replacement of a whole file: the new contents go to a new file in the same folder,
// are synced, and take the old file's name in one rename, so that a reader or a crash sees the old
// contents or the new, never a mix. The new file has no name while it is written (O_TMPFILE) and is
// then linked under one name derived from the file's own (side_names.h): a killed change leaves
// at most that one file, which the next change of the file finds by its name and removes, without
// listing the folder. Where the file system has no unnamed files, the new file is created under
// that name, exclusively and without following links. What a failure leaves is rolled back as far
// as it can be.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "store/file_system.h"
#include "store/locked_file.h"
#include "store/outcome.h"

namespace korvane::store {

// Writes `text` to a new file in the folder of the locked `file` and puts it in place of the file,
// durably: the new file takes the old one's identity, and `old_text` (its contents) is put back
// should the change fail after the rename. kOtherWay, nothing replaced, when the new file could
// not take the old one's identity (the file is then to be changed in place); kStartOver, nothing
// replaced, when someone gave the file another owner, mode, attribute or link meanwhile (chmod,
// chown, setfacl and ln take no lock), found by reading its identity again just before the new
// file takes the name; kFailed with the file as it was. `before_name`, when given, is called with
// the new file's descriptor once its contents and attributes are final, just before it takes the
// name (here and in create_file).
Outcome replace_file(FileSystem& fs, const LockedFile& file, std::string_view text,
                     std::string_view old_text, const std::function<void(int)>& before_name = {});

// Puts a new file holding `text` in the folder `dir` under `name`, which must be free: it appears
// whole, with the mode any new file gets there. kStartOver, nothing created, when another file
// took the name first; kFailed with errno.
Outcome create_file(FileSystem& fs, int dir, const std::string& name, std::string_view text,
                    const std::function<void(int)>& before_name = {});

}  // namespace korvane::store
