// The cache of parsed documents: a read never serves a document the file no longer holds, even
// where the file's times cannot tell the two apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "korvane.h"
#include "linux_store.h"
#include "store/read/document_cache.h"
#include "store/system/file_system.h"
#include "store/text/query.h"

namespace {

using korvane::LinuxStore;
using korvane::store::Change;
using korvane::store::DocumentCache;
using korvane::store::FileSystem;
using korvane::store::SpareTexts;

constexpr std::chrono::milliseconds kWait{KORVANE_LOCK_WAIT_MS};

// The real file system seen through a coarse clock that never ticks: every file's modification and
// change times read as the one moment `stamp`, and the seam's clock stands at `clock`. So a change
// keeps the size and both times of the file, as one made within a clock tick does.
class FrozenClock : public FileSystem {
 public:
  static constexpr int64_t kTick = 1'700'000'000'123'456'789;
  int64_t stamp = kTick;
  int64_t clock = kTick + 1'000'000;  // one millisecond into the tick
  bool inotify = true;
  bool lose_events = false;  // the watches' queue overflows: every event in it is lost
  long file_system = 0;  // the kind fstatfs answers, when set
  // When set, the stamp moves on by a nanosecond at this call of futimens: a tick that falls just
  // then, between two looks at a file's times.
  int tick_at_futimens = 0;
  // The stamp moves on at every futimens, as on a file system that stamps every change after a
  // look at the times with a later time.
  bool times_move = false;
  // Runs once, right after the next read of a file's bytes, and right after the next close (the
  // end of a read, once it has looked at everything it looks at).
  std::function<void()> after_read;
  std::function<void()> after_close;
  // Run once: right after the next rename or removal of an extended attribute (the last steps of
  // the library's replacement and change in place), and right before the next stat of a path.
  std::function<void()> after_rename;
  std::function<void()> after_removexattr;
  std::function<void()> before_stat;
  uint64_t mount = 0;  // the mount every file lies on, when set
  bool mount_unknown = false;  // the kernel tells no file's mount
  // Runs once, right after the next open of a path.
  std::function<void()> after_open;

  int64_t now_ns() override { return clock; }
  int close(int fd) override {
    const int result = FileSystem::close(fd);
    if (after_close) std::exchange(after_close, nullptr)();
    return result;
  }
  int fstat(int fd, struct stat* st) override { return freeze(FileSystem::fstat(fd, st), st); }
  int stat(const char* path, struct stat* st) override {
    if (before_stat) std::exchange(before_stat, nullptr)();
    return freeze(FileSystem::stat(path, st), st);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    const int result = FileSystem::renameat2(from_dir, from, to_dir, to, flags);
    if (result == 0 && after_rename) std::exchange(after_rename, nullptr)();
    return result;
  }
  int fremovexattr(int fd, const char* name) override {
    const int result = FileSystem::fremovexattr(fd, name);
    if (result == 0 && after_removexattr) std::exchange(after_removexattr, nullptr)();
    return result;
  }
  int inotify_init1(int flags) override {
    if (!inotify) {
      errno = EMFILE;
      return -1;
    }
    return inotify_fd_ = FileSystem::inotify_init1(flags);
  }
  ssize_t read(int fd, void* data, size_t size) override {
    const ssize_t n = FileSystem::read(fd, data, size);
    if (fd != inotify_fd_ && n > 0 && after_read) std::exchange(after_read, nullptr)();
    if (!lose_events || fd != inotify_fd_ || n <= 0) return n;
    inotify_event overflow{};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::memcpy(data, &overflow, sizeof overflow);
    return sizeof overflow;
  }
  int fstatfs(int fd, struct statfs* st) override {
    const int result = FileSystem::fstatfs(fd, st);
    if (result == 0 && file_system != 0) st->f_type = file_system;
    return result;
  }
  uint64_t mount_of(int fd) override {
    if (mount_unknown) return 0;
    return mount != 0 ? mount : FileSystem::mount_of(fd);
  }
  int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) override {
    const int result = FileSystem::statx(dir, path, flags, mask, st);
    if (result == 0) {
      st->stx_mtime = st->stx_ctime = {stamp / 1'000'000'000,
                                       static_cast<uint32_t>(stamp % 1'000'000'000), 0};
      if (mount != 0) st->stx_mnt_id = mount;
      if (mount_unknown) st->stx_mask &= ~0x4000u;  // STATX_MNT_ID_UNIQUE
    }
    return result;
  }
  int open(const char* path, int flags, mode_t mode) override {
    const int fd = FileSystem::open(path, flags, mode);
    if (fd >= 0 && after_open) std::exchange(after_open, nullptr)();
    return fd;
  }
  int futimens(int fd, const timespec times[2]) override {
    const int result = FileSystem::futimens(fd, times);
    if (++futimens_calls_ == tick_at_futimens || times_move) stamp += 1;
    return result;
  }

 private:
  int freeze(int result, struct stat* st) const {
    if (result == 0) {
      st->st_mtim = st->st_ctim = {stamp / 1'000'000'000, stamp % 1'000'000'000};
    }
    return result;
  }
  int inotify_fd_ = -1;
  int futimens_calls_ = 0;
};

class Cache : public korvane::testing::FileTest {
 protected:
  static std::string read(LinuxStore& store, const std::string& file, const char* entry) {
    char buffer[64] = "";
    store.read_value(file.c_str(), "S", entry, buffer, sizeof buffer);
    return buffer;
  }
  // "[S]\nk=old\n" in a.ini; with a second link where `in_place`, which keeps the library's
  // changes in the file itself.
  std::string put_file(bool in_place) {
    const std::string file = put("a.ini", "[S]\nk=old\n");
    const std::string link = file + ".link";
    ::unlink(link.c_str());
    if (in_place) {
      EXPECT_EQ(::link(file.c_str(), link.c_str()), 0);
    }
    return file;
  }
  // Another program's change of the file in place, at `offset`, leaving its size as it was.
  static void overwrite(const std::string& file, off_t offset, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // Two changes of "[S]\nk=...\n" by another program, in place within the tick of the stamp, a
  // millisecond apart: each is seen by the read after it.
  static void expect_changes_in_the_tick_seen(LinuxStore& store, FrozenClock& fs,
                                              const std::string& file) {
    for (const char* value : {"new", "two"}) {
      fs.clock += 1'000'000;
      overwrite(file, 6, value);
      EXPECT_EQ(read(store, file, "k"), value);
    }
  }
};

TEST_F(Cache, AChangeWithinTheTickOfTheLastReadOrChangeIsSeen) {
  // The document in the cache was read (or written by the library itself) within the tick that
  // stamps the file: a later change there keeps the stamp, so the stamp alone must not be trusted.
  struct Case {
    const char* what;
    bool own_change_first;
    bool inotify;
    bool in_place = false;  // a second link keeps the library's change in the file itself
    // When set: times of whole seconds only (some file systems keep even seconds), read this long
    // after them; a later change that the file system's lagging clock still stamps within that
    // time keeps them.
    int64_t whole_seconds_read_after_ns = 0;
    bool lost_events = false;  // the watches' events are lost, the loss reported
    // A tick falls within the first look the library takes at how the file system stamps its own
    // new files, so that one look alone would take every later change to move the change time.
    bool tick_in_first_probe = false;
  };
  for (const Case& c : {Case{"after a read", false, true}, Case{"after a read, no inotify", false, false},
                        Case{"after a read, whole-second times", false, true, false, 500'000'000},
                        Case{"after a read, even-second times, the clock lagging", false, true,
                             false, 2'050'000'000},
                        Case{"after a read, events lost", false, true, false, 0, true},
                        Case{"after the library's change", true, true},
                        Case{"after the library's change, no inotify", true, false},
                        Case{"after the library's change, a tick within its first probe", true,
                             false, false, 0, false, true},
                        Case{"after the library's change in place", true, true, true}}) {
    SCOPED_TRACE(c.what);
    FrozenClock fs;
    fs.inotify = c.inotify;
    fs.lose_events = c.lost_events;
    if (c.tick_in_first_probe) fs.tick_at_futimens = 2;
    if (c.whole_seconds_read_after_ns != 0) {
      fs.stamp = FrozenClock::kTick - FrozenClock::kTick % 2'000'000'000;
      fs.clock = fs.stamp + c.whole_seconds_read_after_ns;
    }
    LinuxStore store(fs);
    const std::string file = put_file(c.in_place);
    // Several of the library's own changes, so that whatever the cache learns of the file
    // system from them is learnt.
    for (const char* value : {"mi1", "mi2", "mi3", "mi4", "mid"}) {
      if (c.own_change_first) {
        ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "k", value}));
      }
    }
    const std::string before = c.own_change_first ? "mid" : "old";
    EXPECT_EQ(read(store, file, "k"), before);
    EXPECT_EQ(read(store, file, "k"), before);

    expect_changes_in_the_tick_seen(store, fs, file);
  }
}

TEST_F(Cache, AWriteUnderWayWhenTheFileIsReadIsSeenOnceItLands) {
  // Another program's write stamps the file when it starts and lands its bytes later: a read in
  // between takes the final stamp with the old bytes. Even on a file system known to move the
  // change time at every change, the next read must see what the write left; a read whose watch
  // reports the write landing before the read is over reads again at once.
  for (const bool during_read : {false, true}) {
    SCOPED_TRACE(during_read ? "landing during the read" : "landing once the read is over");
    FrozenClock fs;
    fs.times_move = true;
    LinuxStore store(fs);
    const std::string file = put("a.ini", "[S]\nk=old\n");
    for (const char* value : {"mi1", "mi2", "mi3", "mi4", "old"}) {
      ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "k", value}));
    }
    fs.times_move = false;
    fs.stamp += 1'000;  // the write's start
    fs.clock = fs.stamp + 1'000'000;
    (during_read ? fs.after_read : fs.after_close) = [&] { overwrite(file, 6, "new"); };
    EXPECT_EQ(read(store, file, "k"), during_read ? "new" : "old");
    EXPECT_EQ(read(store, file, "k"), "new");
    EXPECT_EQ(read(store, file, "k"), "new");
  }
}

TEST_F(Cache, AWriteUnderWayWhenTheLibrarysOwnChangeEndsIsSeenOnceItLands) {
  // Another program's write starts once the library's change is in place, stamping the file
  // before the library takes its stamp, and lands its bytes only after the library has looked for
  // its event. The next read must see what the write left, on a file system known to move the
  // change time at every change as on one that stamps within ticks, whether the library replaced
  // the file or (a second link keeping it) changed it in place.
  for (const bool fresh : {true, false}) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(fresh ? "fresh times" : "ticks") + (in_place ? ", in place" : ""));
      FrozenClock fs;
      fs.times_move = fresh;
      LinuxStore store(fs);
      const std::string file = put_file(in_place);
      for (const char* value : {"mi1", "mi2", "mi3", "mi4"}) {
        ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "k", value}));
      }
      fs.times_move = false;
      const auto starts = [&] { fs.stamp += 1'000; };
      (in_place ? fs.after_removexattr : fs.after_rename) = starts;
      fs.clock = fs.stamp + 1'000'000;
      ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "k", "own"}));
      fs.before_stat = [&] { overwrite(file, 6, "new"); };
      EXPECT_EQ(read(store, file, "k"), "new");
      EXPECT_EQ(read(store, file, "k"), "new");
    }
  }
}

TEST_F(Cache, WhatOneMountShowedOfItsTimesIsNotTakenForTheNext) {
  // A medium mounted again keeps its device number and kind but may stamp otherwise (another
  // driver, other options): what the library learnt of the first mount must not vouch for it.
  FrozenClock fs;
  fs.times_move = true;
  fs.mount = 1;
  LinuxStore store(fs);
  const std::string file = put("a.ini", "[S]\nk=old\n");
  for (const char* value : {"mi1", "mi2", "mi3", "mi4"}) {
    ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "k", value}));
  }
  fs.times_move = false;
  fs.mount = 2;
  ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "k", "mid"}));
  EXPECT_EQ(read(store, file, "k"), "mid");
  fs.clock += 1'000'000;
  overwrite(file, 6, "new");
  EXPECT_EQ(read(store, file, "k"), "new");
}

TEST_F(Cache, WhatAFileSystemIsIsLearntAgainForAnotherMount) {
  // The kind of file system is learnt once per mount. A device number may come back as another
  // mount of another kind (a network one here, whose stamps prove nothing), or the kernel may not
  // tell the mount at all: the kind learnt before must not vouch for the file then.
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "another mount" : "no mount told");
    FrozenClock fs;
    fs.inotify = false;
    fs.clock = FrozenClock::kTick + 60'000'000'000;  // every stamp old
    fs.file_system = 0xEF53;                          // ext4
    fs.mount = 1;
    fs.mount_unknown = !told;
    LinuxStore store(fs);
    const std::string file = put("a.ini", "[S]\nk=old\n");
    EXPECT_EQ(read(store, file, "k"), "old");
    if (told) fs.mount = 2;
    fs.file_system = 0x6969;  // NFS
    overwrite(file, 6, "new");
    fs.stamp += 1;
    EXPECT_EQ(read(store, file, "k"), "new");
    overwrite(file, 6, "two");  // its stamp as it was
    EXPECT_EQ(read(store, file, "k"), "two");
  }
}

TEST_F(Cache, AWatchVouchesOnlyForTheFileRead) {
  // The name is switched to another file between the open and the watch, and back once the read
  // is over: the watch must be on the file read, so that a later change of it (its stamp kept, as
  // within a tick) is seen, not on the file that had the name for a moment.
  FrozenClock fs;
  LinuxStore store(fs);
  const std::string file = put("a.ini", "[S]\nk=old\n");
  const std::string other = put("b.ini", "[S]\nk=not\n");
  const std::string aside = file + ".aside";
  fs.after_open = [&] {
    ASSERT_EQ(std::rename(file.c_str(), aside.c_str()), 0);
    ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
  };
  fs.after_close = [&] {
    ASSERT_EQ(std::rename(file.c_str(), other.c_str()), 0);
    ASSERT_EQ(std::rename(aside.c_str(), file.c_str()), 0);
  };
  EXPECT_EQ(read(store, file, "k"), "old");
  expect_changes_in_the_tick_seen(store, fs, file);
}

TEST_F(Cache, AForkedChildLeavesTheParentsWatchesAlone) {
  // A child inherits the cache and its watches' queue: what it reads there must not take the
  // events that tell the parent of a change.
  FrozenClock fs;
  LinuxStore store(fs);
  const std::string file = put("a.ini", "[S]\nk=old\n");
  EXPECT_EQ(read(store, file, "k"), "old");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    overwrite(file, 6, "new");
    const bool seen = read(store, file, "k") == "new" && read(store, file, "k") == "new";
    _exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read(store, file, "k"), "new");
}

// The real file system, with another program's change made at a chosen moment of the library's
// own: right after the new file has taken the name, before the library looks at it again.
class ChangeAfterRename : public FileSystem {
 public:
  std::function<void()> then;
  bool inotify = true;

  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    return after(FileSystem::renameat(from_dir, from, to_dir, to));
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    return after(FileSystem::renameat2(from_dir, from, to_dir, to, flags));
  }
  int inotify_init1(int flags) override {
    if (!inotify) {
      errno = ENOSYS;
      return -1;
    }
    return FileSystem::inotify_init1(flags);
  }

 private:
  int after(int result) {
    if (result == 0 && then) std::exchange(then, nullptr)();
    return result;
  }
};

// Another program's same-size change in place, its modification time put back.
void change_in_place(const std::string& file, const std::string& value) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, value.data(), value.size(), 6), static_cast<ssize_t>(value.size()));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

TEST_F(Cache, AChangeRightAfterTheLibrarysOwnIsSeen) {
  // Right after a change, with no time for file times to age: made before the library looks at
  // the new file again, or once the change has returned. Several changes first, so that whatever
  // the cache learns of the file system from its own changes is learnt.
  for (const bool inotify : {true, false}) {
    for (const bool before_the_stamp : {true, false}) {
      SCOPED_TRACE(std::string(inotify ? "inotify" : "no inotify") +
                   (before_the_stamp ? ", before the stamp" : ", after the change"));
      ChangeAfterRename fs;
      fs.inotify = inotify;
      LinuxStore store(fs);
      const std::string file = put("a.ini", "[S]\nk=000\n");
      for (int round = 1; round <= 5; ++round) {
        const std::string mine = "00" + std::to_string(round);
        const std::string theirs = "x0" + std::to_string(round);
        if (before_the_stamp) fs.then = [&] { change_in_place(file, theirs); };
        ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "k", mine}));
        if (!before_the_stamp) {
          EXPECT_EQ(read(store, file, "k"), mine);
          change_in_place(file, theirs);
        }
        EXPECT_EQ(read(store, file, "k"), theirs);
        EXPECT_EQ(read(store, file, "k"), theirs);
      }
    }
  }
}

TEST_F(Cache, OnANetworkFileSystemEveryReadComparesTheFile) {
  // Times there may come from another machine's clock or lag another client's change: even a stamp
  // long past the window proves nothing, after the library's own change too, whether it replaced
  // the file or (a second link keeping it) changed it in place.
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "replaced");
    FrozenClock fs;
    fs.clock = FrozenClock::kTick + 60'000'000'000;
    fs.file_system = 0x6969;  // NFS
    LinuxStore store(fs);
    const std::string file = put_file(in_place);
    EXPECT_EQ(read(store, file, "k"), "old");
    EXPECT_EQ(read(store, file, "k"), "old");
    overwrite(file, 6, "new");
    EXPECT_EQ(read(store, file, "k"), "new");
    ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "k", "own"}));
    overwrite(file, 6, "two");
    EXPECT_EQ(read(store, file, "k"), "two");
    EXPECT_EQ(read(store, file, "k"), "two");
  }
}

// Resident memory of this process.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(Cache, AFileTooLargeForADocumentIsRefusedBeforeItIsRead) {
  // 4 GiB and more, and a UTF-16 file whose text could pass that once decoded: sparse files, read
  // as missing with EFBIG and refused for changes, with no memory spent on their size.
  struct Case {
    const char* what;
    std::string head;
    off_t size;
  };
  for (const Case& c : {Case{"4 GiB and 8 bytes", "[S]\nk=v\n", (off_t{4} << 30) + 8},
                        Case{"UTF-16 of 3 GiB", std::string("\xFF\xFE[\0S\0]\0\n\0", 10),
                             off_t{3} << 30}}) {
    SCOPED_TRACE(c.what);
    const std::string file = put("huge.ini", c.head);
    ASSERT_EQ(::truncate(file.c_str(), c.size), 0);
    const size_t resident = resident_bytes();
    char buffer[16] = "x";
    errno = 0;
    nGetEntryValue(sizeof buffer, buffer, file.c_str(), "S", "k");
    EXPECT_EQ(errno, EFBIG);
    EXPECT_STREQ(buffer, "");
    errno = 0;
    EXPECT_EQ(nCreateEntry(file.c_str(), "S", "k", "w"), 0);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(nCreateSection(file.c_str(), "T"), 0);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_LT(resident_bytes(), resident + (size_t{64} << 20));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size);  // untouched
  }
}

TEST_F(Cache, TheDocumentsKeptStayWithinTheBudget) {
  constexpr size_t kBudget = 256 << 10;
  DocumentCache cache(korvane::store::system_file_system(), kWait, kBudget);
  std::string text = "[S]\n";
  for (int i = 0; i < 1000; ++i) text += "key" + std::to_string(i) + "=value\n";
  size_t largest = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string file = put("f" + std::to_string(i) + ".ini", text);
    const auto doc = cache.load(file.c_str());
    ASSERT_TRUE(doc);
    largest = std::max(largest, doc->footprint_ceiling());
    EXPECT_LE(cache.kept_bytes(), kBudget);
  }
  ASSERT_LT(largest * 4, kBudget);  // several fit: the budget, not the count, bounds them
  EXPECT_GT(cache.kept_bytes(), kBudget - 2 * largest);

  // Documents grow once they are indexed (here by a lookup after they were kept): what the cache
  // keeps alive stays within the budget all the same, each counted at the most it can grow to.
  std::vector<std::weak_ptr<const korvane::store::Document>> loaded;
  DocumentCache indexed(korvane::store::system_file_system(), kWait, kBudget);
  for (int i = 0; i < 60; ++i) {
    auto doc = indexed.load(put("f" + std::to_string(i) + ".ini", text).c_str());
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->find_entry(*doc->find_section("S"), "key500"));
    loaded.push_back(doc);
    doc.reset();
    size_t alive = 0;
    for (const auto& held : loaded) {
      if (const auto kept = held.lock()) alive += kept->footprint();
    }
    EXPECT_LE(alive, kBudget) << "after " << i + 1 << " files";
  }

  // A document larger than the whole budget is served, and not kept.
  std::string large = "[S]\n";
  while (large.size() < kBudget) large += "a-long-entry-name=a-long-value-to-fill-the-file\n";
  const std::string file = put("large.ini", large);
  DocumentCache small(korvane::store::system_file_system(), kWait, kBudget);
  EXPECT_TRUE(small.load(file.c_str()));
  EXPECT_EQ(small.kept_bytes(), 0u);
}

TEST_F(Cache, AFileWhoseDocumentTheBudgetCannotKeepIsScannedAfreshEveryTime) {
  // A document larger than the budget is never made: the read is answered from the text scanned a
  // part at a time, nothing is kept, and a change that keeps the file's size and times is seen.
  constexpr size_t kBudget = 256 << 10;
  DocumentCache cache(korvane::store::system_file_system(), kWait, kBudget);
  const auto value_of = [&](const std::string& file, bool& scanned) {
    char buffer[32] = "";
    uint32_t length = 0;
    const auto doc = cache.load(
        file.c_str(),
        [&](korvane::store::TextStream& text) {
          return korvane::store::read_value(text, "S", "last", "-", buffer, sizeof buffer, length);
        },
        scanned);
    if (doc) {
      length = korvane::store::read_value(doc.get(), "S", "last", "-", buffer, sizeof buffer);
    }
    return std::string(buffer, length);
  };
  std::string text = "[S]\n";
  while (text.size() < kBudget) text += "a-long-entry-name=a-long-value-to-fill-the-file\n";
  const std::string file = put("large.ini", text + "last=one\n");
  bool scanned = false;
  EXPECT_EQ(value_of(file, scanned), "one");
  EXPECT_TRUE(scanned);
  EXPECT_EQ(cache.kept_bytes(), 0u);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(text.size() + 5));
    out << "two";
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(value_of(file, scanned), "two");

  // A UTF-16 file counts its decoded text; a small file is a document, kept.
  std::string wide = "\xFF\xFE";
  const std::string third = text.substr(0, text.find('\n', kBudget / 3) + 1);
  ASSERT_TRUE(korvane::store::encode_utf16(third + "last=w\n", korvane::store::Encoding::kUtf16Le,
                                           wide));
  EXPECT_EQ(value_of(put("wide.ini", wide), scanned), "w");
  EXPECT_TRUE(scanned);
  EXPECT_EQ(value_of(put("small.ini", "[S]\nlast=s\n"), scanned), "s");
  EXPECT_FALSE(scanned);
  EXPECT_GT(cache.kept_bytes(), 0u);

  // A file a fifth of the budget, of tiny lines whose index would cost many times that, is judged
  // by what its lines cost: scanned, and not kept. The same bytes in long lines are kept.
  const size_t kept = cache.kept_bytes();
  std::string tiny = "[S]\n";
  while (tiny.size() < kBudget / 5) tiny += "[]\n";
  EXPECT_EQ(value_of(put("tiny.ini", tiny + "[S]\nlast=t\n"), scanned), "-");
  EXPECT_TRUE(scanned);
  EXPECT_EQ(cache.kept_bytes(), kept);
  // A read that does not index what it is given (a value found by scanning) keeps the document
  // of its first read uncounted, the text alone; served again, it is counted first, and goes.
  const std::string tiny_file = put("tiny-value.ini", tiny + "[S]\nlast=t\n");
  for (const bool again : {false, true}) {
    char buffer[32] = "";
    uint32_t length = 0;
    bool by_scan = false;
    const auto doc = cache.load(
        tiny_file.c_str(),
        [&](korvane::store::TextStream& text) {
          return korvane::store::read_value(text, "S", "last", "-", buffer, sizeof buffer, length);
        },
        by_scan, false);
    EXPECT_EQ(by_scan, again);
    EXPECT_EQ(doc == nullptr, again);
    EXPECT_LE(cache.kept_bytes(), kBudget);
    EXPECT_TRUE(doc == nullptr || !doc->indexed());
  }
  EXPECT_EQ(cache.kept_bytes(), kept);
  const std::string long_lines = text.substr(0, text.find('\n', kBudget / 5) + 1);
  EXPECT_EQ(value_of(put("long.ini", long_lines + "last=l\n"), scanned), "l");
  EXPECT_FALSE(scanned);
  EXPECT_GT(cache.kept_bytes(), kept);
}

TEST_F(Cache, UnderBudgetPressureTheDocumentJustReadIsKept) {
  // Each new file takes the cache past its budget: older documents make room, never the one just
  // read, which the next read is served from rather than reading and parsing the file again. The
  // document read before it is read again each time, and indexed, so that it is as recent as the
  // newest and larger than when it was kept.
  constexpr size_t kBudget = 256 << 10;
  DocumentCache cache(korvane::store::system_file_system(), kWait, kBudget);
  std::string text = "[S]\n";
  for (int i = 0; i < 2000; ++i) text += "key" + std::to_string(i) + "=value\n";
  std::string before;
  for (int i = 0; i < 12; ++i) {
    const std::string file = put("f" + std::to_string(i) + ".ini", text);
    const auto doc = cache.load(file.c_str());
    ASSERT_TRUE(doc);
    ASSERT_GT(doc->footprint_ceiling() * 5, kBudget);  // a few fill the budget
    if (!before.empty()) {
      const auto old = cache.load(before.c_str());
      ASSERT_TRUE(old && old->find_entry(*old->find_section("S"), "key700"));
    }
    EXPECT_EQ(cache.load(file.c_str()), doc) << "file " << i;
    EXPECT_LE(cache.kept_bytes(), kBudget);
    before = file;
  }
}

// A text of `bytes` bytes (lines of about 64), all of them `fill` but the line breaks, so that
// texts of different fills tell which file a document was made of.
std::string large_text(size_t bytes, char fill) {
  std::string text = "[S]\n";
  while (text.size() + 64 < bytes) {
    text += "k" + std::to_string(text.size()) + "=" + std::string(48, fill) + "\n";
  }
  text.resize(bytes - 1, fill);
  return text + "\n";
}

TEST(SpareTexts, TheSpareIsKeptAndHandedOutOnlyWhereItFits) {
  constexpr size_t kBudget = size_t{8} << 20;
  constexpr size_t kLarge = size_t{2} << 20;
  SpareTexts spares(kBudget);
  std::string text(kLarge, 'a');
  const char* memory = text.data();
  spares.give(std::move(text));
  ASSERT_GE(spares.bytes(), kLarge);

  // Too small for the room asked, or more than twice as large: it stays spare.
  EXPECT_TRUE(spares.take(kLarge + 1024).empty());
  EXPECT_TRUE(spares.take(kLarge / 2 - 1024).empty());
  EXPECT_GE(spares.bytes(), kLarge);

  std::string taken = spares.take(kLarge - 100);
  EXPECT_EQ(taken.data(), memory);
  EXPECT_EQ(taken.size(), taken.capacity());  // shortening it for a read writes nothing
  EXPECT_TRUE(spares.take(kLarge - 100).empty());  // handed out once
  EXPECT_EQ(spares.bytes(), std::string().capacity());

  // Kept only while it and the documents kept fit the budget together; small texts are not kept.
  struct Case {
    size_t kept;
    size_t size;
    bool kept_spare;
  };
  for (const Case& c : {Case{0, SpareTexts::kMinBytes / 2, false},
                        Case{0, kBudget + 1, false},
                        Case{kBudget - kLarge / 2, kLarge, false},
                        Case{kBudget - 2 * kLarge, kLarge, true}}) {
    SpareTexts bounded(kBudget);
    bounded.kept = c.kept;
    bounded.give(std::string(c.size, 'b'));
    EXPECT_EQ(bounded.bytes() >= c.size, c.kept_spare) << c.kept << " kept, " << c.size;
    EXPECT_LE(bounded.kept + bounded.bytes(), kBudget);
  }

  // Once the documents kept grow, the spare gives way.
  SpareTexts squeezed(kBudget);
  squeezed.give(std::string(kLarge, 'c'));
  EXPECT_TRUE(squeezed.fit().empty());
  squeezed.kept = kBudget - kLarge / 2;
  EXPECT_GE(squeezed.fit().capacity(), kLarge);
  EXPECT_EQ(squeezed.bytes(), std::string().capacity());
}

TEST(SpareTexts, NoTwoThreadsHoldTheSpareAtOnce) {
  constexpr size_t kLarge = size_t{2} << 20;
  SpareTexts spares(size_t{64} << 20);
  spares.give(std::string(kLarge, '\0'));
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (char mark = 'a'; mark < 'e'; ++mark) {
    threads.emplace_back([&, mark] {
      for (int i = 0; i < 2000; ++i) {
        std::string text = spares.take(kLarge);
        if (text.empty()) continue;
        text[0] = mark;
        text[kLarge - 1] = mark;
        std::this_thread::yield();
        if (text[0] != mark || text[kLarge - 1] != mark) clashes.fetch_add(1);
        spares.give(std::move(text));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
}

TEST_F(Cache, ALargeTextFreedServesTheNextReadButNeverOneStillHeld) {
  constexpr size_t kBudget = size_t{16} << 20;
  constexpr size_t kLarge = size_t{2} << 20;
  auto cache = std::make_unique<DocumentCache>(korvane::store::system_file_system(), kWait,
                                               kBudget);
  // Each version of the file gets a modification time of its own, so none can pass for another.
  int64_t version = 0;
  const auto put_version = [&](const std::string& text) {
    const std::string file = put("large.ini", text);
    const timespec times[2] = {{1'600'000'000 + ++version, 0}, {1'600'000'000 + version, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    return file;
  };
  const std::string first = large_text(kLarge, 'x');
  const std::string file = put_version(first);
  auto held = cache->load(file.c_str());
  ASSERT_TRUE(held);
  const char* held_memory = held->text().data();

  // The cache drops the first version, which a reader still holds: it keeps its bytes.
  const std::string second = large_text(kLarge, 'y');
  put_version(second);
  auto dropped = cache->load(file.c_str());
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->text(), second);
  EXPECT_EQ(held->text(), first);
  EXPECT_NE(dropped->text().data(), held_memory);

  // Let go, its memory is the spare.
  held.reset();
  EXPECT_GE(cache->spare_bytes(), kLarge);
  EXPECT_LE(cache->kept_bytes() + cache->spare_bytes(), kBudget);
  const std::string third = large_text(kLarge - 4096, 'z');
  put_version(third);
  // The second version, the cache's alone now, goes as the third is read: the latest freed is the
  // spare then, and takes the third version, a little shorter, which it holds alone.
  const char* second_memory = dropped->text().data();
  dropped.reset();
  const auto reused = cache->load(file.c_str());
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->text(), third);
  EXPECT_EQ(reused->text().data(), second_memory);

  // A document outlives the cache that made it, and is freed after it without harm.
  cache.reset();
  EXPECT_EQ(reused->text(), third);
}

TEST_F(Cache, TheSpareAndTheDocumentsKeptStayWithinTheBudget) {
  constexpr size_t kBudget = size_t{8} << 20;
  DocumentCache cache(korvane::store::system_file_system(), kWait, kBudget);
  bool spare_seen = false;
  for (int i = 0; i < 12; ++i) {
    // Sizes that vary, so that a spare sometimes fits the next read and sometimes not.
    const size_t size = (size_t{1} << 20) + static_cast<size_t>(i % 4) * (size_t{700} << 10);
    const std::string text = large_text(size, static_cast<char>('a' + i));
    const std::string file = put("f" + std::to_string(i % 5) + ".ini", text);
    const auto doc = cache.load(file.c_str());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->text(), text);
    spare_seen = spare_seen || cache.spare_bytes() >= SpareTexts::kMinBytes;
    EXPECT_LE(cache.kept_bytes() + cache.spare_bytes(), kBudget) << "after " << i + 1 << " files";
  }
  EXPECT_TRUE(spare_seen);
}

TEST_F(Cache, ChangesOfALargeFileMadeInSpareMemoryHoldTheirOwnBytes) {
  // Each change's new document is made in the memory of a text freed before (the old version's,
  // or the first read's): what a read then serves from it is the file as changed, to its last
  // entry, and a value that grows or shrinks moves every byte after it.
  LinuxStore store(korvane::store::system_file_system());
  std::string text = large_text(size_t{3} << 20, 'v');
  text += "last=end\n";
  const std::string file = put("large.ini", text);
  ASSERT_EQ(read(store, file, "last"), "end");
  const char* values[] = {"a much longer first value than before", "b", "", "fourth"};
  for (const char* value : values) {
    ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "k4", value}));
    EXPECT_EQ(read(store, file, "k4"), value);
    EXPECT_EQ(read(store, file, "last"), "end");
    ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "last", value}));
    EXPECT_EQ(read(store, file, "last"), value);
    ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "last", "end"}));
  }
  EXPECT_EQ(read(store, file, "k4"), "fourth");
}

}  // namespace
