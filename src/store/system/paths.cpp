#include "store/system/paths.h"

#include <fcntl.h>

#include <cerrno>

namespace korvane::store {

namespace {

// Link targets are read whole whatever their length, up to a size no file system keeps.
constexpr size_t kMaxLinkTarget = size_t{1} << 20;

}  // namespace

PathParts split_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool read_link(FileSystem& fs, int dir, const std::string& name, std::string& target) {
  for (size_t size = 256; size <= kMaxLinkTarget; size *= 2) {
    target.resize(size);
    const ssize_t n = fs.readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < size) {
      target.resize(static_cast<size_t>(n));
      return true;
    }
  }
  errno = ENAMETOOLONG;
  return false;
}

int reopen(FileSystem& fs, int fd, int dir, const std::string& name, int flags) {
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  const int again = fs.open(own.c_str(), flags);
  if (again >= 0 || errno != ENOENT) return again;
  // No /proc: the name, checked to be the file opened before.
  Fd named(fs, fs.openat(dir, name.c_str(), flags));
  struct stat was;
  struct stat now;
  if (!named.ok() || fs.fstat(fd, &was) != 0 || fs.fstat(named.get(), &now) != 0) return -1;
  if (!same_file(was, now)) {
    errno = EAGAIN;
    return -1;
  }
  return named.release();
}

bool path_of(FileSystem& fs, int fd, std::string& out) {
  return read_link(fs, AT_FDCWD, "/proc/self/fd/" + std::to_string(fd), out);
}

}  // namespace korvane::store
