// The durable replacement of a whole file: the new contents go to a new file in the same folder,
// are synced, and take the old file's name in one rename, so that a reader or a crash sees the old
// contents or the new, never a mix. The new file has no name while it is written (O_TMPFILE) and is
// then linked under one name derived from the file's own (side_names.h): a killed change leaves
// at most that one file, which the next change of the file finds by its name and removes, without
// listing the folder. Where the file system has no unnamed files, the new file is created under
// that name, exclusively and without following links. What a failure leaves is rolled back as far
// as it can be. A replacement starts over where the name no longer leads to the file it locked.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "store/system/file_system.h"
#include "store/change/locked_file.h"
#include "store/change/outcome.h"

namespace korvane::store {

// The bytes of a new file, in the pieces they come in: a change's are the old file's two ends and
// the stretch between them that changed, written as they are rather than copied into one text.
class Pieces {
 public:
  Pieces(std::string_view whole) : pieces_{whole}, count_(1) {}  // implicit: a text is one piece
  Pieces(std::string_view front, std::string_view middle, std::string_view back)
      : pieces_{front, middle, back}, count_(3) {}
  const std::string_view* begin() const { return pieces_; }
  const std::string_view* end() const { return pieces_ + count_; }

 private:
  std::string_view pieces_[3];
  size_t count_;
};

// Called with the new file's descriptor and status once its contents and attributes are final,
// just before it takes the name.
using BeforeName = std::function<void(int fd, const struct stat& st)>;

// Writes `text` to a new file in the folder of the locked `file` and puts it in place of the file,
// durably: the new file takes the old one's identity, and `old_text` (its contents) is put back
// should the change fail after the rename. Failed with the way closed, nothing replaced, when the
// new file could not take the old one's identity, or could not be made in a folder this caller
// may not write (the file is then to be changed in place); kStartOver, nothing replaced, when
// someone gave the file another owner, mode (set-ID bits included), attribute or link meanwhile
// (chmod, chown, setfacl and ln take no lock), found by reading its identity again once the names
// are swapped (and, where the mount is not known to swap, just before the new file takes the
// name), or when what the swap took off the name is not the file (another program renamed a file
// of its own into place, or removed the name and made a new file): the swap is then undone, so
// that no update another program made meanwhile is lost; kFailed with the file as it was.
Outcome replace_file(FileSystem& fs, const LockedFile& file, const Pieces& text,
                     std::string_view old_text, const BeforeName& before_name = {});

// Puts a new file holding `text` in the folder `dir` under `name`, which must be free: it appears
// whole, with the mode any new file gets there. kStartOver, nothing created, when another file
// took the name first; failed with the way closed, nothing created, where the file system has no
// unnamed files (the name is then taken by an empty file first, which replace_file fills); kFailed
// with errno.
Outcome create_file(FileSystem& fs, int dir, const std::string& name, std::string_view text,
                    const BeforeName& before_name = {});

}  // namespace korvane::store
