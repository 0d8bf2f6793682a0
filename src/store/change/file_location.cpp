/*
 * Follows a name through its links, one entry at a time, until an entry's own status matches the
 * open file. Each link moves the folder and name on together; an entry that is neither the file
 * nor a link makes the change start over.
 */
#include "store/change/file_location.h"

#include <fcntl.h>

#include <cerrno>

#include "store/system/paths.h"

namespace korvane::store {

namespace {
// More links than the kernel itself follows on one path.
constexpr int kMaxLinks = 40;
}  // namespace

Outcome FileLocation::find(FileSystem& fs, int dir, const std::string& name,
                           const struct stat& file) {
  // Borrowed: the caller's folder must stay open as long as folder() is used.
  folder_ = dir;
  name_ = name;
  constexpr const char* kStep = "finding {file} again in its folder";
  std::string target;
  for (int links = 0;; ++links) {
    struct stat st;
    if (fs.fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Outcome::start_over() : Outcome::failed(kStep);
    }
    if (same_file(st, file)) return Outcome::done();
    if (!S_ISLNK(st.st_mode)) return Outcome::start_over();
    // Forty links may be followed and the entry after them still match; a forty-first link fails.
    if (links == kMaxLinks) {
      errno = ELOOP;
      return Outcome::failed(kStep);
    }
    if (!read_link(fs, folder_, name_, target)) return Outcome::failed(kStep);
    PathParts next = split_path(target);
    if (next.name.empty()) return Outcome::start_over();  // a link to a folder: not the file opened
    if (next.folder != ".") {
      // A relative target starts from the folder holding the link; an absolute one ignores it.
      const int opened = fs.openat(folder_, next.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (opened < 0) {
        return errno == ENOENT || errno == ENOTDIR ? Outcome::start_over()
                                                   : Outcome::failed(kStep);
      }
      hop_.assign(opened);
      folder_ = opened;
    }
    name_ = std::move(next.name);
  }
}

}  // namespace korvane::store
