/*
 * Hands the store's calls to Linux, repeating those a signal interrupted. The longer operations
 * run on the class's own virtual methods, so a subclass that overrides write or getrandom also
 * changes what write_all or random_bytes does. The byte and attribute helpers report failure as
 * false, with the cause in errno. Two things outlive a call: a counter that numbers the
 * FileSystems of the process, and a process id per thread, which pid() fills and CallScope opens
 * and clears.
 */
#include "store/system/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace korvane::store {

namespace {

// Kernels that do not know this bit leave it clear in stx_mask, so the mask must be tested before
// stx_mnt_id is believed: it may hold an id that a later mount can reuse.
constexpr unsigned kUniqueMountId = 0x4000;  // STATX_MNT_ID_UNIQUE, Linux 6.8

template <typename Call>
auto retry(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Calls that fill a buffer: one of a few hundred bytes first, which holds most lists and values;
// where that is too small, of a size asked first. The size may grow between the two calls, so the
// pair is tried again, a bounded number of times (the kernel bounds names and values to 64 KiB).
template <typename Call>
bool fetch(std::string& out, Call call) {
  char first[256];
  const ssize_t got = call(first, sizeof first);
  if (got >= 0) {
    out.assign(first, static_cast<size_t>(got));
    return true;
  }
  // ERANGE alone says the 256 bytes were too few: a value of 300 goes on to the loop, while
  // ENODATA and the like reach the caller as they are.
  if (errno != ERANGE) return false;
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return false;
    out.resize(static_cast<size_t>(size));
    // Stops here because a call with size 0 only asks the size: had the value grown since, the
    // answer would be taken for bytes read and the string padded with zeros.
    if (size == 0) return true;
    const ssize_t n = call(out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  errno = ERANGE;
  return false;
}

}  // namespace

int FileSystem::open(const char* path, int flags, mode_t mode) {
  // The leading :: reaches the system's function; without it the name would find this method,
  // which would call itself without end.
  return retry([&] { return ::open(path, flags, mode); });
}
int FileSystem::openat(int dir, const char* name, int flags, mode_t mode) {
  return retry([&] { return ::openat(dir, name, flags, mode); });
}
int FileSystem::close(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry it.
  const int result = ::close(fd);
  // Another thread may already have been given the same number, and a second close would shut its
  // file. Other errors still reach the caller.
  return (result == -1 && errno == EINTR) ? 0 : result;
}
ssize_t FileSystem::read(int fd, void* data, size_t size) {
  return retry([&] { return ::read(fd, data, size); });
}
ssize_t FileSystem::write(int fd, const void* data, size_t size) {
  return retry([&] { return ::write(fd, data, size); });
}
int FileSystem::fsync(int fd) {
  return retry([&] { return ::fsync(fd); });
}
int FileSystem::fstat(int fd, struct stat* st) {
  return retry([&] { return ::fstat(fd, st); });
}
int FileSystem::stat(const char* path, struct stat* st) {
  return retry([&] { return ::stat(path, st); });
}
int FileSystem::fchmod(int fd, mode_t mode) {
  return retry([&] { return ::fchmod(fd, mode); });
}
int FileSystem::fchown(int fd, uid_t owner, gid_t group) {
  return retry([&] { return ::fchown(fd, owner, group); });
}
int FileSystem::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return retry([&] { return ::renameat(from_dir, from, to_dir, to); });
}
int FileSystem::renameat2(int from_dir, const char* from, int to_dir, const char* to,
                          unsigned flags) {
  return retry([&] { return ::renameat2(from_dir, from, to_dir, to, flags); });
}
int FileSystem::unlinkat(int dir, const char* name, int flags) {
  return retry([&] { return ::unlinkat(dir, name, flags); });
}
int FileSystem::flock(int fd, int operation) {
  return retry([&] { return ::flock(fd, operation); });
}
int FileSystem::fstatat(int dir, const char* name, struct stat* st, int flags) {
  return retry([&] { return ::fstatat(dir, name, st, flags); });
}
int FileSystem::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return retry([&] { return ::linkat(from_dir, from, to_dir, to, flags); });
}
ssize_t FileSystem::readlinkat(int dir, const char* name, char* out, size_t size) {
  return retry([&] { return ::readlinkat(dir, name, out, size); });
}
int FileSystem::mkdirat(int dir, const char* name, mode_t mode) {
  return retry([&] { return ::mkdirat(dir, name, mode); });
}
ssize_t FileSystem::getrandom(void* data, size_t size, unsigned flags) {
  return retry([&] { return ::getrandom(data, size, flags); });
}

ssize_t FileSystem::pread(int fd, void* data, size_t size, off_t offset) {
  return retry([&] { return ::pread(fd, data, size, offset); });
}
off_t FileSystem::lseek(int fd, off_t offset, int whence) {
  return retry([&] { return ::lseek(fd, offset, whence); });
}
ssize_t FileSystem::pwrite(int fd, const void* data, size_t size, off_t offset) {
  return retry([&] { return ::pwrite(fd, data, size, offset); });
}
int FileSystem::ftruncate(int fd, off_t size) {
  return retry([&] { return ::ftruncate(fd, size); });
}
ssize_t FileSystem::flistxattr(int fd, char* names, size_t size) {
  return retry([&] { return ::flistxattr(fd, names, size); });
}
ssize_t FileSystem::fgetxattr(int fd, const char* name, void* value, size_t size) {
  return retry([&] { return ::fgetxattr(fd, name, value, size); });
}
int FileSystem::fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return retry([&] { return ::fsetxattr(fd, name, value, size, flags); });
}
int FileSystem::fremovexattr(int fd, const char* name) {
  return retry([&] { return ::fremovexattr(fd, name); });
}

int64_t FileSystem::now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  // Widened before the product, and the same sum as to_ns in file_stamp.h, so the two compare: 2 s
  // and 5 ns give 2,000,000,005.
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}
int FileSystem::futimens(int fd, const timespec times[2]) {
  return retry([&] { return ::futimens(fd, times); });
}
int FileSystem::fstatfs(int fd, struct statfs* st) {
  return retry([&] { return ::fstatfs(fd, st); });
}
uint64_t FileSystem::mount_of(int fd) {
  struct statx st {};
  // The empty path with AT_EMPTY_PATH asks about fd itself. A failure gives 0 too, so callers
  // cannot tell it from a kernel without such ids.
  if (statx(fd, "", AT_EMPTY_PATH, kUniqueMountId, &st) != 0) return 0;
  return (st.stx_mask & kUniqueMountId) != 0 ? st.stx_mnt_id : 0;
}
int FileSystem::statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  return retry([&] { return ::statx(dir, path, flags, mask, st); });
}
int FileSystem::inotify_init1(int flags) {
  return retry([&] { return ::inotify_init1(flags); });
}
int FileSystem::inotify_add_watch(int fd, const char* path, uint32_t mask) {
  return retry([&] { return ::inotify_add_watch(fd, path, mask); });
}
int FileSystem::inotify_rm_watch(int fd, int watch) {
  return retry([&] { return ::inotify_rm_watch(fd, watch); });
}

uid_t FileSystem::geteuid() { return ::geteuid(); }
std::string FileSystem::state_home() {
  const auto absolute = [](const char* path) { return path != nullptr && path[0] == '/'; };
  // A relative value counts as unset; an absolute one is returned as it stands, with no suffix
  // added.
  if (const char* state = secure_getenv("XDG_STATE_HOME"); absolute(state)) return state;
  std::string home;
  if (const char* named = secure_getenv("HOME"); absolute(named)) {
    home = named;
  } else {
    // The user entry, read into a buffer of a bounded size.
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    for (int tries = 0; tries < 4; ++tries) {
      // The error is the return value, not errno, and a user without an entry gives 0 with found
      // null. The strings of entry lie in buffer, so the home is copied out before it goes. The
      // tries use 4, 16, 64 and 256 KiB.
      const int error = getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
      if (error != ERANGE) break;
      buffer.resize(buffer.size() * 4);
    }
    if (found == nullptr || !absolute(found->pw_dir)) return {};
    home = found->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Without the case for the root folder, / would give //.local/state; /home/a// has been trimmed
  // to /home/a by now.
  return (home == "/" ? "" : home) + "/.local/state";
}
gid_t FileSystem::getegid() { return ::getegid(); }
std::vector<gid_t> FileSystem::getgroups() {
  // The list may grow between asking its size and reading it: asked again, a bounded number of
  // times.
  std::vector<gid_t> groups;
  for (int tries = 0; tries < 4; ++tries) {
    const int size = ::getgroups(0, nullptr);
    if (size < 0) break;
    groups.resize(static_cast<size_t>(size));
    const int count = ::getgroups(size, groups.data());
    if (count >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    if (errno != EINVAL) break;
  }
  // resize fills new places with 0, the id of root's group, so a list that could not be read must
  // not be returned.
  groups.clear();
  return groups;
}
pid_t FileSystem::getpid() { return ::getpid(); }

namespace {
// The process id the calling thread's outermost CallScope learnt: -1 outside any scope, 0 in one
// that has not asked yet.
thread_local pid_t scoped_pid = -1;
}  // namespace

pid_t FileSystem::pid() {
  // Outside a scope nothing is stored, as nothing would clear it. The virtual getpid is asked, so
  // a subclass's answer is the one kept.
  if (scoped_pid < 0) return getpid();
  if (scoped_pid == 0) scoped_pid = getpid();
  return scoped_pid;
}

// Entering takes -1 to 0, and the first pid() takes 0 to, say, 4242; a nested scope finds a value
// not below 0 and leaves it alone.
CallScope::CallScope() : outermost_(scoped_pid < 0) {
  if (outermost_) scoped_pid = 0;
}

CallScope::~CallScope() {
  // If a nested scope cleared this, the rest of the outer call would ask the system again.
  if (outermost_) scoped_pid = -1;
}
std::chrono::steady_clock::time_point FileSystem::steady_now() {
  return std::chrono::steady_clock::now();
}
void FileSystem::sleep_for(std::chrono::steady_clock::duration duration) {
  std::this_thread::sleep_for(duration);  // goes on sleeping where a signal woke it early
}

// Empty data succeeds without a call. On failure some bytes may already be in the file, and the
// caller is not told how many.
bool FileSystem::write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) return false;
    // Bytes were offered and none taken: going round again could loop for ever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Leaves the descriptor's own position alone. Offset and data move together: of 10 bytes at 100,
// if 4 are taken, the other 6 go to 104. Linux ignores the offset on a descriptor opened with
// O_APPEND.
bool FileSystem::pwrite_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

bool FileSystem::pread_all(int fd, void* data, size_t size, off_t offset) {
  auto* out = static_cast<char*>(data);
  for (size_t used = 0; used < size;) {
    const ssize_t n = pread(fd, out + used, size - used, offset + static_cast<off_t>(used));
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    used += static_cast<size_t>(n);
  }
  return true;
}

// Each name in the list ends with a null character, so walk it by its size, not as one C string.
bool FileSystem::flistxattr_all(int fd, std::string& names) {
  return fetch(names, [&](char* data, size_t size) { return flistxattr(fd, data, size); });
}

bool FileSystem::fgetxattr_all(int fd, const char* name, std::string& value) {
  return fetch(value, [&](char* data, size_t size) { return fgetxattr(fd, name, data, size); });
}

// With flags 0 the call waits until the kernel's source is ready. A short count is not continued
// but fails: Linux gives up to 256 bytes whole, while a signal can cut a larger request short.
bool FileSystem::random_bytes(void* data, size_t size) {
  const ssize_t n = getrandom(data, size, 0);
  if (n == static_cast<ssize_t>(size)) return true;
  if (n >= 0) errno = EIO;
  return false;
}

uint64_t FileSystem::next_serial() {
  // Counts from 1, and atomically, as FileSystems may be made on several threads; mount_facts.cpp
  // keys its facts by this number.
  static std::atomic<uint64_t> made{0};
  return ++made;
}

FileSystem& system_file_system() {
  static FileSystem instance;
  return instance;
}

bool FileSystem::status_and_mount(int fd, struct stat& st, uint64_t& mount) {
  struct statx x {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | kUniqueMountId, &x) != 0) {
    // A kernel without statx: the status alone.
    if (errno != ENOSYS) return false;
    mount = 0;
    return fstat(fd, &st) == 0;
  }
  st = {};
  // Joined into one number as fstat gives it, so that same_file and FileStamp can compare this
  // status with one from fstat.
  st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st.st_ino = x.stx_ino;
  st.st_mode = x.stx_mode;
  st.st_nlink = x.stx_nlink;
  st.st_uid = x.stx_uid;
  st.st_gid = x.stx_gid;
  st.st_size = static_cast<off_t>(x.stx_size);
  st.st_blksize = static_cast<blksize_t>(x.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  const auto time = [](const statx_timestamp& t) { return timespec{t.tv_sec, t.tv_nsec}; };
  st.st_atim = time(x.stx_atime);
  st.st_mtim = time(x.stx_mtime);
  st.st_ctim = time(x.stx_ctime);
  mount = (x.stx_mask & kUniqueMountId) != 0 ? x.stx_mnt_id : 0;
  return true;
}

}  // namespace korvane::store
