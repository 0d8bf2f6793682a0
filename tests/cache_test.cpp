// The cache of parsed documents: a read never serves a document the file no longer holds, even
// where the file's times cannot tell the two apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fixture.h"
#include "linux_store.h"
#include "store/file_system.h"

namespace {

using korvane::LinuxStore;
using korvane::store::FileSystem;

// The real file system seen through a coarse clock that never ticks: every file's modification and
// change times read as the one moment `tick`, the seam's clock stands `clock` nanoseconds later.
// So a change keeps the size and both times of the file, as one made within a clock tick does.
class FrozenClock : public FileSystem {
 public:
  static constexpr int64_t kTick = 1'700'000'000'123'456'789;
  int64_t clock = kTick + 1'000'000;  // one millisecond into the tick
  bool inotify = true;

  int64_t now_ns() override { return clock; }
  int fstat(int fd, struct stat* st) override { return freeze(FileSystem::fstat(fd, st), st); }
  int stat(const char* path, struct stat* st) override {
    return freeze(FileSystem::stat(path, st), st);
  }
  int inotify_init1(int flags) override {
    if (!inotify) {
      errno = EMFILE;
      return -1;
    }
    return FileSystem::inotify_init1(flags);
  }

 private:
  static int freeze(int result, struct stat* st) {
    if (result == 0) {
      st->st_mtim = st->st_ctim = {kTick / 1'000'000'000, kTick % 1'000'000'000};
    }
    return result;
  }
};

class Cache : public korvane::testing::FileTest {
 protected:
  static std::string read(LinuxStore& store, const std::string& file, const char* entry) {
    char buffer[64] = "";
    store.read_value(file.c_str(), "S", entry, buffer, sizeof buffer);
    return buffer;
  }
  // Another program's change of the file in place, at `offset`, leaving its size as it was.
  static void overwrite(const std::string& file, off_t offset, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
};

TEST_F(Cache, AChangeWithinTheTickOfTheLastReadOrChangeIsSeen) {
  // The document in the cache was read (or written by the library itself) within the tick that
  // stamps the file: a later change there keeps the stamp, so the stamp alone must not be trusted.
  struct Case {
    const char* what;
    bool own_change_first;
    bool inotify;
  };
  for (const Case& c : {Case{"after a read", false, true}, Case{"after a read, no inotify", false, false},
                        Case{"after the library's change", true, true},
                        Case{"after the library's change, no inotify", true, false}}) {
    SCOPED_TRACE(c.what);
    FrozenClock fs;
    fs.inotify = c.inotify;
    LinuxStore store(fs);
    const std::string file = put("a.ini", "[S]\nk=old\n");
    if (c.own_change_first) {
      ASSERT_TRUE(store.change(file.c_str(), {korvane::store::Change::Kind::kSetEntry, "S", "k",
                                              "mid"}));
    }
    const std::string before = c.own_change_first ? "mid" : "old";
    EXPECT_EQ(read(store, file, "k"), before);
    EXPECT_EQ(read(store, file, "k"), before);

    fs.clock += 1'000'000;
    overwrite(file, 6, "new");
    EXPECT_EQ(read(store, file, "k"), "new");
    fs.clock += 1'000'000;
    overwrite(file, 6, "two");
    EXPECT_EQ(read(store, file, "k"), "two");
  }
}

}  // namespace
