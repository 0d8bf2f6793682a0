// The store's only door to the operating system: every call the store makes on files, on who the
// caller is, on the clocks and on the random source goes through one FileSystem, so a test can put
// a faulty one in its place, play another user, or run the waits without real time. Each method
// behaves exactly like the POSIX call of the same name (-1 and errno on failure), except that no
// method ever fails with EINTR: an interrupted call is made again, but close(), which Linux
// finishes even when it reports EINTR, and which then returns 0.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::store {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int open(const char* path, int flags, mode_t mode = 0);
  virtual int openat(int dir, const char* name, int flags, mode_t mode = 0);
  virtual int close(int fd);
  virtual ssize_t read(int fd, void* data, size_t size);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fsync(int fd);
  virtual int fstat(int fd, struct stat* st);
  virtual int stat(const char* path, struct stat* st);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchown(int fd, uid_t owner, gid_t group);
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
  virtual int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                        unsigned flags);
  virtual int unlinkat(int dir, const char* name, int flags);
  virtual int flock(int fd, int operation);
  virtual int fstatat(int dir, const char* name, struct stat* st, int flags);
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
  virtual ssize_t readlinkat(int dir, const char* name, char* out, size_t size);
  virtual int mkdirat(int dir, const char* name, mode_t mode);
  // Fills `size` bytes from the kernel's random source (getrandom with `flags`).
  virtual ssize_t getrandom(void* data, size_t size, unsigned flags);

  // Contents at an offset, size and extended attributes of an open file.
  virtual ssize_t pread(int fd, void* data, size_t size, off_t offset);
  virtual off_t lseek(int fd, off_t offset, int whence);
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
  virtual int ftruncate(int fd, off_t size);
  virtual ssize_t flistxattr(int fd, char* names, size_t size);
  virtual ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
  virtual int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
  virtual int fremovexattr(int fd, const char* name);

  // The clock that file times come from (CLOCK_REALTIME), in nanoseconds.
  virtual int64_t now_ns();
  virtual int futimens(int fd, const timespec times[2]);
  // The file system an open file lies on.
  virtual int fstatfs(int fd, struct statfs* st);
  // The mount an open file lies on, by an identifier that no later mount takes (so a medium
  // mounted again, with other options or by another driver, is told apart); 0 where the kernel does
  // not tell it.
  virtual uint64_t mount_of(int fd);
  virtual int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st);
  // Watches of files' contents; events are read from the instance with read().
  virtual int inotify_init1(int flags);
  virtual int inotify_add_watch(int fd, const char* path, uint32_t mask);
  virtual int inotify_rm_watch(int fd, int watch);

  // Who the caller is: its effective user and group, and its supplementary groups (empty where
  // they cannot be read).
  virtual uid_t geteuid();
  virtual gid_t getegid();
  virtual std::vector<gid_t> getgroups();
  // The folder under which the caller keeps state of its own, as a path: $XDG_STATE_HOME, else
  // $HOME/.local/state, else the same under the home its user entry names (neither variable counts
  // in a program run with privileges it was not started with). Empty where none is known.
  virtual std::string state_home();
  virtual pid_t getpid();
  // The caller's process id, asked of the system once in each call of the store on this thread
  // (a CallScope) and at every ask outside one. One call never outlives a fork of its process: a
  // forked child runs only the thread that forked, so all the steps of one call share an answer.
  pid_t pid();
  // The clock every wait is measured by, and a pause on it.
  virtual std::chrono::steady_clock::time_point steady_now();
  virtual void sleep_for(std::chrono::steady_clock::duration duration);

  // The loops over the calls above that every caller would write: all of `data` written (at
  // `offset`), or `size` bytes read at `offset`. False with errno set; EIO where the file took or
  // gave no more bytes (a file shorter than `size` for pread_all).
  bool write_all(int fd, std::string_view data);
  bool pwrite_all(int fd, std::string_view data, off_t offset);
  bool pread_all(int fd, void* data, size_t size, off_t offset);
  // The whole list of the extended attributes' names of `fd`, or the whole value of its attribute
  // `name`, whatever its size (which may grow while it is read). False with errno set (ENODATA
  // where `fd` has no attribute `name`).
  bool flistxattr_all(int fd, std::string& names);
  bool fgetxattr_all(int fd, const char* name, std::string& value);
  // Fills `size` bytes from the random source; EIO where it gave fewer.
  bool random_bytes(void* data, size_t size);
  // The status of the open file `fd` and its mount (as mount_of tells it) in one call; `mount` is
  // 0 where the kernel does not tell it. False with errno set.
  bool status_and_mount(int fd, struct stat& st, uint64_t& mount);

  // Tells this FileSystem from every other made in the process, so that what is learnt through
  // one (mount_facts.h) is kept for it alone.
  uint64_t serial() const { return serial_; }

 private:
  uint64_t serial_ = next_serial();
  static uint64_t next_serial();
};

// One call of the store on this thread, from a read or a change to its answer: within it,
// FileSystem::pid asks the system once. Scopes nest; the outermost one holds the answer.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool outermost_;
};

// The real system calls.
FileSystem& system_file_system();

}  // namespace korvane::store
