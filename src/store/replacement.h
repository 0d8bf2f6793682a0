// The durable replacement of a whole file: the new contents go to a new file beside it, are synced,
// and take the old file's name in one rename, so that a reader or a crash sees the old contents or
// the new, never a mix. What a failure leaves is rolled back as far as it can be, and new files
// that a killed change left behind are found by their names and removed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/file_identity.h"
#include "store/file_stamp.h"
#include "store/file_system.h"

namespace korvane::store {

// What a replacement put in place: the new file's stamp (when it could be taken) and when its
// contents were written, for the cache.
struct Replaced {
  std::optional<FileStamp> stamp;
  int64_t written_at_ns = 0;
};

// Writes `text` to a new file in the folder `dir` and puts it in place of `name`, durably. `old` is
// the identity of the file being replaced (null for a new file), which the new file takes, and
// `old_text` its contents, put back should the change fail after the rename. Nothing on failure
// (errno set), the file as it was; `*carried` is false when the new file could not take the old
// one's identity (the caller then changes the file in place).
std::optional<Replaced> replace_file(FileSystem& fs, int dir, const std::string& name,
                                     std::string_view text, const FileIdentity* old,
                                     std::string_view old_text, bool* carried);

// Removes new files that an earlier replacement of `name`, killed before it finished, left in
// `dir`. Only for a caller that holds the file's lock, so that no live change's file is taken.
void remove_leftovers(FileSystem& fs, int dir, const std::string& name);

}  // namespace korvane::store
