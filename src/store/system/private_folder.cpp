#include "store/system/private_folder.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "store/system/descriptor.h"
#include "store/system/paths.h"

namespace korvane::store {

namespace {

constexpr char kFolderName[] = "korvane";
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens the folder `path`, making it mode 0700 where it is missing and `make`, and up to `depth`
// missing folders above it.
int open_folder(FileSystem& fs, const std::string& path, bool make, int depth) {
  const int fd = fs.open(path.c_str(), kOpenFolder);
  if (fd >= 0 || errno != ENOENT || !make || depth == 0) return fd;
  const PathParts parts = split_path(path);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") return -1;
  Fd above(fs, open_folder(fs, parts.folder, make, depth - 1));
  if (!above.ok()) return -1;
  if (fs.mkdirat(above.get(), parts.name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return fs.openat(above.get(), parts.name.c_str(), kOpenFolder | O_NOFOLLOW);
}

}  // namespace

bool may_hold(FileSystem& fs, const std::string& name) {
  const std::string home = fs.state_home();
  if (home.empty()) return false;
  // Opened for no access, so that nothing happens to whatever the name holds.
  Fd found(fs, fs.open((home + "/" + kFolderName + "/" + name).c_str(),
                       O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return found.ok() || (errno != ENOENT && errno != ENOTDIR);
}

int open_private_folder(FileSystem& fs, bool make) {
  const std::string home = fs.state_home();
  if (home.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Where nothing is to be made, one call opens it, never through a link of its own name.
  Fd folder(fs, fs.open((home + "/" + kFolderName).c_str(), kOpenFolder | O_NOFOLLOW));
  if (!folder.ok() && errno == ENOENT && make) {
    Fd state(fs, open_folder(fs, home, make, 2));
    if (!state.ok()) return -1;
    if (fs.mkdirat(state.get(), kFolderName, 0700) != 0 && errno != EEXIST) return -1;
    folder.assign(fs.openat(state.get(), kFolderName, kOpenFolder | O_NOFOLLOW));
  }
  if (!folder.ok()) return -1;
  struct stat st;
  if (fs.fstat(folder.get(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode) || st.st_uid != fs.geteuid() || (st.st_mode & 077) != 0) {
    errno = EPERM;
    return -1;
  }
  return folder.release();
}

}  // namespace korvane::store
