// Failed system calls during a change: whichever call fails, once or from then on, the change either
// happened and says so, or did not happen, says so with errno, and left the file byte for byte and
// no other file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "fixture.h"
#include "linux_store.h"

namespace korvane::store {
namespace {

// The real system calls, except that the Nth call (counting every call the store makes that could
// fail a change) fails; in persistent mode every later call of the same kind fails too.
class FaultyFileSystem : public FileSystem {
 public:
  enum class Kind {
    kNone, kOpen, kRead, kWrite, kSync, kMode, kRename, kLock, kStat, kLink, kAttribute
  };

  void arm(int fail_at, bool persistent, int error) {
    calls_ = 0;
    fail_at_ = fail_at;
    persistent_ = persistent;
    error_ = error;
    failing_ = Kind::kNone;
    injected_ = false;
  }
  bool injected() const { return injected_; }
  // Refuses what FAT and exFAT drivers refuse: unnamed files, hard links, a rename that must not
  // replace or that swaps, and any mode, owner or attribute (new files take the mount's mode).
  void act_as_fat() { fat_ = true; }

  int open(const char* path, int flags, mode_t mode) override {
    return fail(Kind::kOpen) ? -1 : FileSystem::open(path, flags, mode);
  }
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if (fail(Kind::kOpen)) return -1;
    if (fat_ && (flags & O_TMPFILE) == O_TMPFILE) return refuse(EOPNOTSUPP);
    const int fd = FileSystem::openat(dir, name, flags, mode);
    if (fat_ && fd >= 0 && (flags & O_CREAT) != 0) ::fchmod(fd, kFatMode);
    return fd;
  }
  ssize_t read(int fd, void* data, size_t size) override {
    return fail(Kind::kRead) ? -1 : FileSystem::read(fd, data, size);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    return fail(Kind::kWrite) ? -1 : FileSystem::write(fd, data, size);
  }
  int fsync(int fd) override { return fail(Kind::kSync) ? -1 : FileSystem::fsync(fd); }
  int fchmod(int fd, mode_t mode) override {
    if (fail(Kind::kMode)) return -1;
    return fat_ ? refuse(ENOSYS) : FileSystem::fchmod(fd, mode);
  }
  int fchown(int fd, uid_t owner, gid_t group) override {
    return fat_ ? refuse(ENOSYS) : FileSystem::fchown(fd, owner, group);
  }
  int renameat(int a, const char* from, int b, const char* to) override {
    return fail(Kind::kRename) ? -1 : FileSystem::renameat(a, from, b, to);
  }
  int renameat2(int a, const char* from, int b, const char* to, unsigned flags) override {
    if (fail(Kind::kRename)) return -1;
    return fat_ && flags != 0 ? refuse(EINVAL) : FileSystem::renameat2(a, from, b, to, flags);
  }
  int flock(int fd, int operation) override {
    return fail(Kind::kLock) ? -1 : FileSystem::flock(fd, operation);
  }
  ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
    return fail(Kind::kRead) ? -1 : FileSystem::pread(fd, data, size, offset);
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    return fail(Kind::kRead) ? -1 : FileSystem::lseek(fd, offset, whence);
  }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    return fail(Kind::kWrite) ? -1 : FileSystem::pwrite(fd, data, size, offset);
  }
  int ftruncate(int fd, off_t size) override {
    return fail(Kind::kWrite) ? -1 : FileSystem::ftruncate(fd, size);
  }
  ssize_t flistxattr(int fd, char* names, size_t size) override {
    if (fail(Kind::kAttribute)) return -1;
    return fat_ ? refuse(ENOTSUP) : FileSystem::flistxattr(fd, names, size);
  }
  ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override {
    if (fail(Kind::kAttribute)) return -1;
    return fat_ ? refuse(ENOTSUP) : FileSystem::fgetxattr(fd, name, value, size);
  }
  int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override {
    if (fail(Kind::kAttribute)) return -1;
    return fat_ ? refuse(ENOTSUP) : FileSystem::fsetxattr(fd, name, value, size, flags);
  }
  int fremovexattr(int fd, const char* name) override {
    if (fail(Kind::kAttribute)) return -1;
    return fat_ ? refuse(ENOTSUP) : FileSystem::fremovexattr(fd, name);
  }
  int fstat(int fd, struct stat* st) override {
    return fail(Kind::kStat) ? -1 : FileSystem::fstat(fd, st);
  }
  int stat(const char* path, struct stat* st) override {
    return fail(Kind::kStat) ? -1 : FileSystem::stat(path, st);
  }
  int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) override {
    return fail(Kind::kStat) ? -1 : FileSystem::statx(dir, path, flags, mask, st);
  }
  int fstatat(int dir, const char* name, struct stat* st, int flags) override {
    return fail(Kind::kStat) ? -1 : FileSystem::fstatat(dir, name, st, flags);
  }
  int linkat(int a, const char* from, int b, const char* to, int flags) override {
    if (fail(Kind::kLink)) return -1;
    return fat_ ? refuse(EPERM) : FileSystem::linkat(a, from, b, to, flags);
  }

  static constexpr mode_t kFatMode = 0755;

 private:
  static int refuse(int error) {
    errno = error;
    return -1;
  }

  bool fail(Kind kind) {
    ++calls_;
    if (calls_ == fail_at_ || (persistent_ && kind == failing_)) {
      failing_ = kind;
      injected_ = true;
      errno = error_;
      return true;
    }
    return false;
  }

  int calls_ = 0;
  int fail_at_ = 0;
  bool persistent_ = false;
  int error_ = EIO;
  Kind failing_ = Kind::kNone;
  bool fat_ = false;
  bool injected_ = false;
};

class Faults : public korvane::testing::FileTest {
 protected:
  // Runs `change` on a fresh copy of `before` with the Nth call failing, for every N until the
  // change goes through untouched by faults. A `linked` file has a second name, b.ini, and is
  // changed in place; should even putting its old contents back fail (a fault that persists), the
  // next change restores them.
  void check_every_failure(const std::string& before, const Change& change, bool persistent,
                           int error, bool linked = false, bool fat = false) {
    const std::string file = path("a.ini");
    const std::string after = before.empty() ? *apply(Document::parse({}), change)
                                             : *apply(Document::parse(before), change);
    for (int n = 1;; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + (persistent ? " on" : " once"));
      std::filesystem::remove(file);
      std::filesystem::remove(path("b.ini"));
      if (!before.empty()) put("a.ini", before);
      if (fat && !before.empty()) {
        std::filesystem::permissions(file, std::filesystem::perms(FaultyFileSystem::kFatMode));
      }
      if (linked) std::filesystem::create_hard_link(file, path("b.ini"));
      const auto files_before = listing();

      FaultyFileSystem fs;
      if (fat) fs.act_as_fat();
      LinuxStore files(fs);
      if (!before.empty()) {
        ASSERT_NE(files.load(file.c_str()), nullptr);  // a warm cache too
      }
      fs.arm(n, persistent, error);
      errno = 0;
      const bool changed = files.change(file.c_str(), change);
      const int reason = errno;
      const bool injected = fs.injected();
      fs.arm(0, false, 0);

      if (changed) {
        EXPECT_EQ(contents(file), after);
        if (linked) {
          EXPECT_EQ(contents(path("b.ini")), after);
        }
        auto names = files_before;
        names.insert("a.ini");
        EXPECT_EQ(listing(), names);
        const auto doc = files.load(file.c_str());
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->text(), after);
        if (!injected) return;  // every call of the change has been failed once
      } else {
        EXPECT_TRUE(injected);
        EXPECT_EQ(reason, error);
        if (linked && persistent) {
          // Should even putting the old contents back have failed, the caller's next change puts
          // them back from its record before it reads the file.
          ASSERT_TRUE(files.change(path("b.ini").c_str(),
                                   {Change::Kind::kRemoveEntry, "Nothing", "here", {}}));
        }
        // Without unnamed files a new file first takes its name empty; should the folder's sync
        // fail once it was filled, what is put back is that empty file, which reads as none.
        if (fat && before.empty() && std::filesystem::exists(file) && contents(file).empty()) {
          std::filesystem::remove(file);
        }
        EXPECT_EQ(listing(), files_before);
        if (before.empty()) {
          EXPECT_FALSE(std::filesystem::exists(file));
        } else {
          EXPECT_EQ(contents(file), before);
          if (linked) {
            EXPECT_EQ(contents(path("b.ini")), before);
          }
          const auto doc = files.load(file.c_str());
          ASSERT_NE(doc, nullptr);
          EXPECT_EQ(doc->text(), before);
        }
      }
      ASSERT_LT(n, 200) << "the change never went through";
    }
  }
};

TEST_F(Faults, AFailedCallLeavesTheFileAsItWas) {
  const std::string before = "; keep me\n[S]\na=1\n\n[T]\nb=2\n";
  const Change changes[] = {
      {Change::Kind::kSetEntry, "S", "a", "changed"},
      {Change::Kind::kSetEntry, "New", "x", "1"},
      {Change::Kind::kRemoveEntry, "T", "b", ""},
      {Change::Kind::kRemoveSection, "S", "", ""},
      {Change::Kind::kEnsureSection, "New", "", ""},
  };
  for (const Change& change : changes) {
    for (bool persistent : {false, true}) {
      for (int error : {EIO, ENOSPC}) check_every_failure(before, change, persistent, error);
    }
  }
}

TEST_F(Faults, AFailedCallLeavesAFileChangedInPlaceAsItWas) {
  const std::string before = "; keep me\n[S]\na=1\n\n[T]\nb=2\n";
  const Change changes[] = {
      {Change::Kind::kSetEntry, "S", "a", "longer than it was"},
      {Change::Kind::kRemoveSection, "S", "", ""},
  };
  for (const Change& change : changes) {
    for (bool persistent : {false, true}) {
      for (int error : {EIO, ENOSPC}) check_every_failure(before, change, persistent, error, true);
    }
  }
}

TEST_F(Faults, AFailedCallCreatesNoFile) {
  for (bool persistent : {false, true}) {
    check_every_failure("", {Change::Kind::kSetEntry, "S", "a", "1"}, persistent, EIO);
  }
}

// Where the file system has no unnamed files, no links and no modes of its own, a file is created
// and replaced all the same, and a failed call leaves it (or its absence) as it was.
TEST_F(Faults, OnAFileSystemLikeFatEveryChangeWorksOrLeavesTheFileAsItWas) {
  for (bool persistent : {false, true}) {
    check_every_failure("", {Change::Kind::kSetEntry, "S", "a", "1"}, persistent, EIO, false, true);
    check_every_failure("; keep me\n[S]\na=1\n", {Change::Kind::kSetEntry, "S", "a", "2"},
                        persistent, ENOSPC, false, true);
  }
}

// A file system that gives at most a few bytes a read, as a pipe or some network and FUSE file
// systems do: a short read is no end of the file, and nothing of it is lost to a read or a change.
TEST_F(Faults, ShortReadsLoseNothing) {
  class FewBytesARead : public FileSystem {
   public:
    ssize_t read(int fd, void* data, size_t size) override {
      return FileSystem::read(fd, data, std::min<size_t>(size, 5));
    }
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
      return FileSystem::pread(fd, data, std::min<size_t>(size, 5), offset);
    }
  };
  for (const std::string& before :
       {std::string("[S]\na=1\n"), "[S]\na=" + std::string(70'000, 'x') + "\nz=last\n",
        std::string("\xFF\xFE[\0S\0]\0\n\0z\0=\0l\0a\0s\0t\0\n\0", 24)}) {
    SCOPED_TRACE(before.size());
    const std::string file = put("a.ini", before);
    const std::string text(LinuxStore().load(file.c_str())->text());
    const Change change{Change::Kind::kSetEntry, "S", "new", "1"};
    FewBytesARead fs;
    LinuxStore files(fs);
    const auto doc = files.load(file.c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->text(), text);
    ASSERT_TRUE(files.change(file.c_str(), change));
    EXPECT_EQ(LinuxStore().load(file.c_str())->text(), *apply(Document::parse(text), change));
  }
}

// A file system without unnamed files, where a new file first takes its name empty. `created`
// runs once, right after the first file is created under its own name; the first sync of a file
// fails (with `meanwhile` run just before) where `fail_sync` is set.
class NoUnnamedFiles : public FileSystem {
 public:
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    const int fd = FileSystem::openat(dir, name, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0 && created) std::exchange(created, nullptr)();
    return fd;
  }
  int fsync(int fd) override {
    struct stat st {};
    if (!fail_sync || failed || FileSystem::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return FileSystem::fsync(fd);
    }
    failed = true;
    if (meanwhile) meanwhile();
    errno = EIO;
    return -1;
  }
  std::function<void()> created;
  bool fail_sync = false;
  std::function<void()> meanwhile;
  bool failed = false;
};

// Should a change that made the file fail, its empty file goes, unless the name leads to another
// file by then: that one is another program's.
TEST_F(Faults, AFailedFirstChangeRemovesOnlyItsOwnEmptyFile) {
  const std::string file = path("a.ini");
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another file put under the name" : "the name left alone");
    std::filesystem::remove(file);
    NoUnnamedFiles fs;
    fs.fail_sync = true;
    if (replaced) {
      fs.meanwhile = [&] {
        const std::string other = put("other.tmp", "[S]\nother=1\n");
        ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
      };
    }
    LinuxStore files(fs);
    errno = 0;
    EXPECT_FALSE(files.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", "1"}));
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(fs.failed);
    if (replaced) {
      EXPECT_EQ(contents(file), "[S]\nother=1\n");
      EXPECT_EQ(listing(), std::set<std::string>{"a.ini"});
    } else {
      EXPECT_EQ(listing(), std::set<std::string>{});
    }
  }
}

// A link made to the empty file before the change that made it took its lock is never split off:
// whatever the change does, every name left holds one file.
TEST_F(Faults, ALinkToANewEmptyFileIsNeverSplitOff) {
  const std::string file = path("a.ini");
  const std::string link = path("b.ini");
  NoUnnamedFiles fs;
  fs.created = [&] { ASSERT_EQ(::link(file.c_str(), link.c_str()), 0); };
  LinuxStore files(fs);
  errno = 0;
  const bool changed = files.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", "1"});
  const int reason = errno;
  ASSERT_FALSE(fs.created);
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(stat(link.c_str(), &b), 0);
  if (stat(file.c_str(), &a) == 0) {
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
  if (changed) {
    EXPECT_EQ(contents(file), "[S]\na=1\n");
  } else {
    EXPECT_EQ(reason, EMLINK);  // the reason, not whatever a step after it left in errno
  }
}

}  // namespace
}  // namespace korvane::store

namespace korvane::store {
namespace {

// A real full disk: a small tmpfs, mounted where the tests may (as root).
class FullDisk : public korvane::testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    mount_ = dir_ / "disk";
    std::filesystem::create_directory(mount_);
    const std::string command = "mount -t tmpfs -o size=256k korvane-test " + mount_.string() +
                                " 2>/dev/null";
    mounted_ = geteuid() == 0 && std::system(command.c_str()) == 0;
  }
  void TearDown() override {
    if (mounted_) {
      const std::string command = "umount " + mount_.string();
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
    FileTest::TearDown();
  }

  std::filesystem::path mount_;
  bool mounted_ = false;
};

TEST_F(FullDisk, AChangeThatDoesNotFitLeavesTheFileAsItWas) {
  if (!mounted_) GTEST_SKIP() << "no tmpfs can be mounted here; a full disk is covered by ENOSPC injection";
  const std::string file = (mount_ / "a.ini").string();
  const std::string before = "[S]\na=" + std::string(60 * 1024, 'x') + "\n";
  std::ofstream(file, std::ios::binary) << before;
  {
    // Fill what is left.
    std::ofstream filler(mount_ / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  LinuxStore files;
  const std::string grown(120 * 1024, 'y');
  errno = 0;
  EXPECT_FALSE(files.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", grown}));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(contents(file), before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(mount_)) ++entries;
  EXPECT_EQ(entries, 2u);  // a.ini and the filler: no stray new file

  std::filesystem::remove(mount_ / "filler");
  EXPECT_TRUE(files.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", grown}));
  EXPECT_EQ(files.load(file.c_str())->entry_value(1), grown);
}

}  // namespace
}  // namespace korvane::store

namespace korvane::store {
namespace {

// The real calls, but one throws, as code under them might on input it cannot handle.
class ThrowingFileSystem : public FileSystem {
 public:
  explicit ThrowingFileSystem(std::function<void()> thrower) : throw_(std::move(thrower)) {}
  int fstat(int fd, struct stat* st) override {
    throw_();
    return FileSystem::fstat(fd, st);
  }
  int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) override {
    throw_();
    return FileSystem::statx(dir, path, flags, mask, st);
  }

 private:
  std::function<void()> throw_;
};

TEST_F(Faults, NoExceptionLeavesACall) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    int error;
  };
  const Case cases[] = {
      {"out of range", [] { throw std::out_of_range("substr"); }, EIO},
      {"too long", [] { throw std::length_error("basic_string"); }, ENOMEM},
      {"out of memory", [] { throw std::bad_alloc(); }, ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = put("a.ini", "[S]\na=1\n");
    ThrowingFileSystem fs(c.thrower);
    LinuxStore store(fs);
    errno = 0;
    EXPECT_EQ(store.set_entry(file.c_str(), "S", "a", "2"), 0);
    EXPECT_EQ(errno, c.error);
    char buffer[16] = "x";
    errno = 0;
    store.read_value(file.c_str(), "S", "a", buffer, sizeof buffer);
    EXPECT_EQ(errno, c.error);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(contents(file), "[S]\na=1\n");
  }
}

}  // namespace
}  // namespace korvane::store
