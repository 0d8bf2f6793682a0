// What one change costs in calls to the operating system, counted through the seam: an entry set
// in an existing file, replaced durably, with nothing held by anyone else. A regression that adds
// a look at the file, a second listing of its attributes or a probe of its mount on every change
// fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "fixture.h"
#include "linux_store.h"
#include "store/system/file_system.h"

namespace {

using korvane::store::FileSystem;

// The real system, every call that reaches the kernel counted by its name. The clocks, the pause
// and the state folder's path (read from the environment) are no calls of their own.
class Counted : public FileSystem {
 public:
  std::map<std::string, int> calls;
  int total() const {
    int sum = 0;
    for (const auto& [name, count] : calls) sum += count;
    return sum;
  }
  std::string listed() const {
    std::string out;
    for (const auto& [name, count] : calls) out += name + " " + std::to_string(count) + "\n";
    return out;
  }

#define KORVANE_COUNTED(ret, name, params, args) \
  ret name params override {                     \
    ++calls[#name];                              \
    return FileSystem::name args;                \
  }
  KORVANE_COUNTED(int, open, (const char* p, int f, mode_t m), (p, f, m))
  KORVANE_COUNTED(int, openat, (int d, const char* n, int f, mode_t m), (d, n, f, m))
  KORVANE_COUNTED(int, close, (int fd), (fd))
  KORVANE_COUNTED(ssize_t, read, (int fd, void* d, size_t s), (fd, d, s))
  KORVANE_COUNTED(ssize_t, write, (int fd, const void* d, size_t s), (fd, d, s))
  KORVANE_COUNTED(int, fsync, (int fd), (fd))
  KORVANE_COUNTED(int, fstat, (int fd, struct stat* st), (fd, st))
  KORVANE_COUNTED(int, stat, (const char* p, struct stat* st), (p, st))
  KORVANE_COUNTED(int, fchmod, (int fd, mode_t m), (fd, m))
  KORVANE_COUNTED(int, fchown, (int fd, uid_t u, gid_t g), (fd, u, g))
  KORVANE_COUNTED(int, renameat, (int a, const char* b, int c, const char* d), (a, b, c, d))
  KORVANE_COUNTED(int, renameat2, (int a, const char* b, int c, const char* d, unsigned f),
                  (a, b, c, d, f))
  KORVANE_COUNTED(int, unlinkat, (int d, const char* n, int f), (d, n, f))
  KORVANE_COUNTED(int, flock, (int fd, int op), (fd, op))
  KORVANE_COUNTED(int, fstatat, (int d, const char* n, struct stat* st, int f), (d, n, st, f))
  KORVANE_COUNTED(int, linkat, (int a, const char* b, int c, const char* d, int f),
                  (a, b, c, d, f))
  KORVANE_COUNTED(ssize_t, readlinkat, (int d, const char* n, char* o, size_t s), (d, n, o, s))
  KORVANE_COUNTED(int, mkdirat, (int d, const char* n, mode_t m), (d, n, m))
  KORVANE_COUNTED(ssize_t, getrandom, (void* d, size_t s, unsigned f), (d, s, f))
  KORVANE_COUNTED(ssize_t, pread, (int fd, void* d, size_t s, off_t o), (fd, d, s, o))
  KORVANE_COUNTED(off_t, lseek, (int fd, off_t o, int w), (fd, o, w))
  KORVANE_COUNTED(ssize_t, pwrite, (int fd, const void* d, size_t s, off_t o), (fd, d, s, o))
  KORVANE_COUNTED(int, ftruncate, (int fd, off_t s), (fd, s))
  KORVANE_COUNTED(ssize_t, flistxattr, (int fd, char* n, size_t s), (fd, n, s))
  KORVANE_COUNTED(ssize_t, fgetxattr, (int fd, const char* n, void* v, size_t s), (fd, n, v, s))
  KORVANE_COUNTED(int, fsetxattr, (int fd, const char* n, const void* v, size_t s, int f),
                  (fd, n, v, s, f))
  KORVANE_COUNTED(int, fremovexattr, (int fd, const char* n), (fd, n))
  KORVANE_COUNTED(int, futimens, (int fd, const timespec t[2]), (fd, t))
  KORVANE_COUNTED(int, fstatfs, (int fd, struct statfs* st), (fd, st))
  KORVANE_COUNTED(uint64_t, mount_of, (int fd), (fd))
  KORVANE_COUNTED(int, statx, (int d, const char* p, int f, unsigned m, struct statx* st),
                  (d, p, f, m, st))
  KORVANE_COUNTED(int, inotify_init1, (int f), (f))
  KORVANE_COUNTED(int, inotify_add_watch, (int fd, const char* p, uint32_t m), (fd, p, m))
  KORVANE_COUNTED(int, inotify_rm_watch, (int fd, int w), (fd, w))
  KORVANE_COUNTED(uid_t, geteuid, (), ())
  KORVANE_COUNTED(gid_t, getegid, (), ())
  KORVANE_COUNTED(std::vector<gid_t>, getgroups, (), ())
  KORVANE_COUNTED(pid_t, getpid, (), ())
#undef KORVANE_COUNTED
};

// The most calls one such change may take.
constexpr int kMostCalls = 40;

class CallCount : public korvane::testing::FileTest {};

// Once a process knows who it is and what the mount offers, a change, with or without a private
// folder for records, pays for the change alone.
TEST_F(CallCount, AnEntrySetInAnExistingFileTakesAFewCalls) {
  for (const bool private_folder : {true, false}) {
    SCOPED_TRACE(private_folder ? "private folder" : "no private folder");
    if (private_folder) {
      std::filesystem::create_directories(state_ + "/korvane");
      std::filesystem::permissions(state_ + "/korvane", std::filesystem::perms::owner_all);
    } else {
      std::filesystem::remove_all(state_);
    }
    const std::string file = put(private_folder ? "a.ini" : "b.ini", "[S]\na=1\nb=2\n");
    Counted system;
    korvane::LinuxStore store(system);
    // The first changes learn who the process is and what its mount offers.
    for (const char* value : {"2", "4", "5", "6"}) {
      ASSERT_EQ(store.set_entry(file.c_str(), "S", "a", value), 1);
    }
    system.calls.clear();
    ASSERT_EQ(store.set_entry(file.c_str(), "S", "a", "3"), 1);
    EXPECT_EQ(contents(file), "[S]\na=3\nb=2\n");
    EXPECT_LE(system.total(), kMostCalls) << system.listed();
  }
}

}  // namespace
