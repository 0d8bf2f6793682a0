// The durable replacement of a whole file: the new contents go to a new file in the same folder,
// are synced, and take the old file's name in one rename, so that a reader or a crash sees the old
// contents or the new, never a mix. The new file has no name while it is written (O_TMPFILE) and is
// then linked under one name derived from the file's own, of fixed length: a killed change leaves
// at most that one file, which the next change of the file finds by its name and removes, without
// listing the folder. Where the file system has no unnamed files, the new file is created under
// that name, exclusively and without following links. What a failure leaves is rolled back as far
// as it can be.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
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

// The name in its folder under which a change of the file `name` keeps its new file until it
// takes the file's place (and the old file after that, until it is removed). Of the same length
// for every name, so that any name the folder accepts can be changed.
std::string leftover_name(std::string_view name);

// A name in the folder of the file `name`, made from it (the same in every process) and ending in
// `end`: ".kv-", sixteen hexadecimal digits, then `end`, whatever the length of `name`.
std::string name_beside(std::string_view name, std::string_view end);

// Writes `text` to a new file in the folder `dir` and puts it in place of `name`, durably. `old` is
// the identity of the file being replaced, which the new file takes, and `old_text` its contents,
// put back should the change fail after the rename. Only for a caller that holds the file's lock.
// Nothing on failure (errno set), the file as it was; `*carried` is false when the new file could
// not take the old one's identity (the caller then changes the file in place). Where `old_fd` is
// the old file, open, its identity is read again just before the new file takes its name: should
// someone have given it another owner, mode (set-ID bits included), attribute or link meanwhile
// (chmod, chown, setfacl and ln take no lock), nothing is replaced and `*stale` is true, so that the
// change starts over from what the file is now. The same holds once the names are swapped: should
// what the swap took off the name not be that file as it was (another program renamed a file of
// its own into place, or removed the name and made a new file), the swap is undone and `*stale` is
// true, so that no update another program made meanwhile is lost. `before_name`, when given, is called with the new file's descriptor once
// its contents and attributes are final, just before it takes the name (here and in create_file).
std::optional<Replaced> replace_file(FileSystem& fs, int dir, const std::string& name,
                                     std::string_view text, const FileIdentity& old,
                                     std::string_view old_text, bool* carried,
                                     int old_fd = -1, bool* stale = nullptr,
                                     const std::function<void(int)>& before_name = {});

// Puts a new file holding `text` in the folder `dir` under `name`, which must be free: it appears
// whole, with the mode any new file gets there. Nothing on failure (errno set); EEXIST when another
// file took the name first.
std::optional<Replaced> create_file(FileSystem& fs, int dir, const std::string& name,
                                    std::string_view text,
                                    const std::function<void(int)>& before_name = {});

}  // namespace korvane::store
