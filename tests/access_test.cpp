// Who may change a file, and which file a change reaches: the right to write the file itself, the
// kernel's rules for links, races on the path, waits for other programs, names and link targets
// of any length, and what a change leaves in its folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "fixture.h"
#include "korvane.h"
#include "linux_store.h"
#include "store/system/side_names.h"
#include "store/system/writer_lease.h"

namespace {

namespace fs = std::filesystem;
using korvane::testing::as_nobody;
using korvane::testing::kNobody;

std::string read_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a change must leave as it was: contents, the file itself (inode), owner, group and mode.
struct Snapshot {
  std::string text;
  struct stat st {};

  static Snapshot of(const std::string& file) {
    Snapshot s;
    s.text = read_file(file);
    lstat(file.c_str(), &s.st);
    return s;
  }
  bool operator==(const Snapshot& o) const {
    return text == o.text && st.st_ino == o.st.st_ino && st.st_uid == o.st.st_uid &&
           st.st_gid == o.st.st_gid && st.st_mode == o.st.st_mode &&
           st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec && st.st_mtim.tv_sec == o.st.st_mtim.tv_sec;
  }
};

// One expected refusal, checked in whichever process runs it; prints what went wrong.
bool refused(const std::string& file, int expected) {
  const Snapshot before = Snapshot::of(file);
  errno = 0;
  const int32_t result = nCreateEntry(file.c_str(), "S", "a", "changed");
  const int error = errno;
  const bool untouched = Snapshot::of(file) == before;
  if (result != 0 || error != expected || !untouched) {
    std::fprintf(stderr, "%s: result %d, errno %d (%s), expected %d, %s\n", file.c_str(), result,
                 error, std::strerror(error), expected, untouched ? "untouched" : "TOUCHED");
    return false;
  }
  return true;
}

class Access : public korvane::testing::FileTest {
 protected:
  std::string folder(const std::string& name, mode_t mode, uid_t owner = 0) const {
    const fs::path dir = dir_ / name;
    fs::create_directory(dir);
    EXPECT_EQ(chmod(dir.c_str(), mode), 0);
    EXPECT_EQ(chown(dir.c_str(), owner, owner), 0);
    return dir.string();
  }
  std::string file(const std::string& name, mode_t mode, uid_t owner = 0,
                   const std::string& text = "[S]\na=1\n") const {
    const std::string path = put(name, text);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    return path;
  }
  std::set<std::string> names_in(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename());
    return names;
  }
};

TEST_F(Access, AChangeNeedsTheRightToWriteTheFileItself) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files of two users";
  folder("mine", 0755, kNobody);
  const std::string own_read_only = file("mine/ro.ini", 0444, kNobody);
  folder("open", 0777);  // anyone may create and rename files here, but not write root's
  const std::string theirs_read_only = file("open/theirs.ini", 0444);
  const std::string theirs = file("open/theirs-rw.ini", 0644);
  folder("closed", 0755);
  const std::set<std::string> open_before = names_in(path("open"));

  ASSERT_TRUE(as_nobody([&] {
    bool ok = refused(own_read_only, EACCES) && refused(theirs_read_only, EACCES) &&
              refused(theirs, EACCES);
    // A removal needs that right too.
    errno = 0;
    ok = nDeleteEntry(theirs.c_str(), "S", "a") == 0 && errno == EACCES && ok;
    // A new file needs what any new file in that folder needs.
    errno = 0;
    ok = nCreateEntry((dir_ / "closed/new.ini").c_str(), "S", "a", "1") == 0 && errno == EACCES &&
         ok;
    return ok && nCreateEntry((dir_ / "mine/new.ini").c_str(), "S", "a", "1") != 0;
  }));
  EXPECT_EQ(names_in(path("open")), open_before);
  EXPECT_TRUE(names_in(path("closed")).empty());
  struct stat st {};
  ASSERT_EQ(stat(path("mine/new.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(contents(path("mine/new.ini")), "[S]\na=1\n");
}

TEST_F(Access, TheKernelsRefusalToWriteFailsTheChangeWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and to set the immutable flag";
  // An immutable file.
  const std::string immutable = file("immutable.ini", 0644);
  {
    const int fd = open(immutable.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (set) {
      EXPECT_TRUE(refused(immutable, EPERM));
      flags &= ~FS_IMMUTABLE_FL;
      EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    }
    close(fd);
  }

  // A running program.
  const std::string program = path("busy.ini");
  fs::copy_file("/bin/sleep", program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(running) + "/exe") !=
                                 fs::path(program);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused(program, ETXTBSY));
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);

  // A read-only mount.
  const std::string mount_point = folder("ro-mount", 0755);
  if (mount("korvane-test", mount_point.c_str(), "tmpfs", 0, "size=64k") == 0) {
    const std::string on_mount = put("ro-mount/a.ini", "[S]\na=1\n");
    ASSERT_EQ(mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_TRUE(refused(on_mount, EROFS));
    EXPECT_EQ(umount(mount_point.c_str()), 0);
  }
}

// fs.protected_symlinks switched on for one test, and put back whatever the test does.
class ProtectedLinks {
 public:
  ProtectedLinks() {
    std::ifstream in(kSetting);
    in >> before_;
    on_ = in && write("1");
  }
  ~ProtectedLinks() {
    if (on_) write(before_);
  }
  bool on() const { return on_; }

 private:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";
  static bool write(const std::string& value) {
    std::ofstream out(kSetting);
    out << value;
    out.close();
    return static_cast<bool>(out);
  }
  std::string before_;
  bool on_ = false;
};

// Runs `changes` in a child process and gives back its exit status (255 when it did not exit), so
// that a setting switched on for them is put back by the parent even should they crash.
template <typename Changes>
int in_child(Changes&& changes) {
  const pid_t child = fork();
  if (child < 0) return 255;
  if (child == 0) _exit(changes());
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

TEST_F(Access, LinksAreFollowedByTheKernelsRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch fs.protected_symlinks";
  folder("private", 0700);
  const std::string victim = file("private/victim.ini", 0600, 0, "[Secret]\nkey=root\n");
  const std::string own_target = file("private/own.ini", 0600, 0, "[S]\na=1\n");
  folder("shared", 01777);  // sticky and world-writable, as /tmp
  const auto link = [&](const std::string& name, const std::string& target, uid_t owner) {
    fs::create_symlink(target, dir_ / "shared" / name);
    EXPECT_EQ(lchown((dir_ / "shared" / name).c_str(), owner, owner), 0);
    return path("shared/" + name);
  };
  // Links another user planted, and the folder owner's own.
  const std::string planted = link("planted.ini", victim, kNobody);
  const std::string planted_new = link("planted-new.ini", path("private/new.ini"), kNobody);
  const std::string own = link("own.ini", own_target, 0);
  const std::string own_new = link("own-new.ini", path("private/own-new.ini"), 0);
  const Snapshot victim_before = Snapshot::of(victim);

  int failed = 0;
  {
    const ProtectedLinks protect;
    if (!protect.on()) GTEST_SKIP() << "fs.protected_symlinks cannot be switched on here";
    failed = in_child([&] {
      int failures = 0;
      // The kernel refuses root to follow the planted links, as it refuses cat.
      if (open(planted.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) failures |= 1;
      if (!refused(planted, EACCES)) failures |= 2;
      errno = 0;
      if (nCreateEntry(planted_new.c_str(), "S", "a", "1") != 0 || errno != EACCES) failures |= 4;
      // The folder owner's links are followed: the target is replaced (or created).
      if (nCreateEntry(own.c_str(), "S", "a", "2") == 0) failures |= 8;
      if (nCreateEntry(own_new.c_str(), "S", "a", "3") == 0) failures |= 16;
      return failures;
    });
  }
  EXPECT_EQ(failed, 0) << "1: root opened a planted link, 2: changed through it, 4: created "
                          "through a planted dangling link, 8 and 16: refused its own links";
  EXPECT_TRUE(Snapshot::of(victim) == victim_before);
  EXPECT_FALSE(fs::exists(path("private/new.ini")));
  EXPECT_EQ(contents(own_target), "[S]\na=2\n");
  EXPECT_EQ(contents(path("private/own-new.ini")), "[S]\na=3\n");
  EXPECT_TRUE(fs::is_symlink(own) && fs::is_symlink(own_new));
  EXPECT_EQ(names_in(path("private")),
            (std::set<std::string>{"victim.ini", "own.ini", "own-new.ini"}));
}

// The real system calls, with `step` run once, right after the first call of one kind: a change
// sees the world change between two of its steps.
class SteppedFileSystem : public korvane::store::FileSystem {
 public:
  // kExchange runs `step` just before the first swap of two names, the others right after.
  enum class Call { kOpen, kOpenAt, kLock, kStatAt, kLink, kRename, kSync, kExchange };

  SteppedFileSystem(Call when, std::function<void()> step) : when_(when), step_(std::move(step)) {}
  // A file system that cannot swap two names (the new file is renamed over the old one).
  bool no_swap = false;
  // Runs `step` at the first call of its kind from now on (after changes made without it).
  void then(std::function<void()> step) { step_ = std::move(step); }

  int open(const char* path, int flags, mode_t mode) override {
    return after(Call::kOpen, FileSystem::open(path, flags, mode));
  }
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    return after(Call::kOpenAt, FileSystem::openat(dir, name, flags, mode));
  }
  // The lock a change takes: its lease, an attribute of the file (the first one set).
  int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override {
    return after(Call::kLock, FileSystem::fsetxattr(fd, name, value, size, flags));
  }
  int fstatat(int dir, const char* name, struct stat* st, int flags) override {
    return after(Call::kStatAt, FileSystem::fstatat(dir, name, st, flags));
  }
  int linkat(int a, const char* from, int b, const char* to, int flags) override {
    return after(Call::kLink, FileSystem::linkat(a, from, b, to, flags));
  }
  int renameat2(int a, const char* from, int b, const char* to, unsigned flags) override {
    if ((flags & RENAME_EXCHANGE) != 0) {
      after(Call::kExchange, 0);
      if (no_swap) {
        errno = EINVAL;
        return -1;
      }
    }
    return after(Call::kRename, FileSystem::renameat2(a, from, b, to, flags));
  }
  int fsync(int fd) override { return after(Call::kSync, FileSystem::fsync(fd)); }

 private:
  template <typename Result>
  Result after(Call call, Result result) {
    if (call == when_ && step_) {
      const int error = errno;
      std::exchange(step_, nullptr)();
      errno = error;
    }
    return result;
  }
  Call when_;
  std::function<void()> step_;
};

TEST_F(Access, AFolderLinkSwappedDuringAChangeNeverTakesItElsewhere) {
  using Call = SteppedFileSystem::Call;
  for (const Call when : {Call::kOpen, Call::kOpenAt, Call::kLock, Call::kStatAt, Call::kLink,
                          Call::kRename, Call::kSync}) {
    SCOPED_TRACE(static_cast<int>(when));
    std::error_code ignored;
    for (const char* name : {"user", "root", "swap"}) fs::remove_all(dir_ / name, ignored);
    folder("user", 0755, kNobody);
    const std::string mine = file("user/a.ini", 0644, kNobody, "[S]\na=user\n");
    folder("root", 0700);
    const std::string victim = file("root/a.ini", 0600, 0, "[S]\na=victim\n");
    fs::create_directory_symlink("user", dir_ / "swap");
    const Snapshot victim_before = Snapshot::of(victim);

    SteppedFileSystem stepped(when, [&] {
      // What another user does between two steps: point the folder link elsewhere.
      fs::create_directory_symlink("root", dir_ / "swap.new");
      fs::rename(dir_ / "swap.new", dir_ / "swap");
    });
    korvane::LinuxStore store(stepped);
    EXPECT_EQ(store.set_entry(path("swap/a.ini").c_str(), "S", "b", "2"), 1);
    EXPECT_TRUE(Snapshot::of(victim) == victim_before);
    EXPECT_EQ(contents(mine), "[S]\na=user\nb=2\n");
    struct stat st {};
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(names_in(path("root")), std::set<std::string>{"a.ini"});
    EXPECT_EQ(names_in(path("user")), std::set<std::string>{"a.ini"});
  }
}

// The real system calls, with the path switched to a link to a FIFO right after the reader's stat
// of it, and every open of something other than a regular file for reading or writing counted.
class SwitchedToAFifo : public korvane::store::FileSystem {
 public:
  explicit SwitchedToAFifo(std::function<void()> then) : then_(std::move(then)) {}
  int opened_other = 0;

  int stat(const char* path, struct stat* st) override {
    const int result = FileSystem::stat(path, st);
    if (then_) std::exchange(then_, nullptr)();
    return result;
  }
  int open(const char* path, int flags, mode_t mode) override {
    const int fd = FileSystem::open(path, flags, mode);
    struct stat st {};
    if (fd >= 0 && (flags & O_PATH) == 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      ++opened_other;
    }
    return fd;
  }

 private:
  std::function<void()> then_;
};

TEST_F(Access, AReaderNeverOpensWhatThePathTurnedIntoUnlessItIsAFile) {
  // Opening some devices acts on them. A user without privilege cannot make a device node, only a
  // link to one: a link to a FIFO stands in for it.
  const std::string settings = file("settings.ini", 0644, 0, "[S]\na=1\n");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  SwitchedToAFifo switched([&] {
    fs::create_symlink("fifo", dir_ / "switch");
    fs::rename(dir_ / "switch", settings);
  });
  korvane::LinuxStore store(switched);
  char buffer[16] = "x";
  errno = 0;
  store.read_value(settings.c_str(), "S", "a", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(switched.opened_other, 0);
}

TEST_F(Access, AReaderReadsNothingOfWhatIsNoFile) {
  // A path that names a FIFO (or a folder) is never opened; one that becomes a FIFO after it was
  // looked at is opened (without waiting, which no FIFO minds) and read as nothing.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  fs::create_directory(dir_ / "folder");
  const struct {
    const char* what;
    std::string path;
    int error;
    bool switched;
  } cases[] = {
      {"a FIFO", path("fifo"), EINVAL, false},
      {"a folder", path("folder"), EISDIR, false},
      {"a file that became a FIFO", path("settings.ini"), EINVAL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.switched) file("settings.ini", 0644, 0, "[S]\na=1\n");
    SwitchedToAFifo switched([&] {
      if (!c.switched) return;
      ASSERT_EQ(mkfifo(path("new-fifo").c_str(), 0644), 0);
      fs::rename(dir_ / "new-fifo", c.path);
    });
    korvane::LinuxStore store(switched);
    char buffer[16] = "x";
    errno = 0;
    EXPECT_EQ(store.read_value(c.path.c_str(), "S", "a", buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(switched.opened_other, c.switched ? 1 : 0);
  }
}

TEST_F(Access, AModeOrGroupGivenDuringAChangeStays) {
  // What the file's owner (or root) makes of it while a change runs, as chmod, chgrp and setfacl
  // do without taking the file's lock, is what the file is once the change is done, on both
  // paths; set-ID bits too, given at the last moment before the new file takes the name. A
  // replacement then starts over, and a file that became a set-user-ID program is left as it is.
  using Call = SteppedFileSystem::Call;
  constexpr gid_t kSame = static_cast<gid_t>(-1);
  constexpr gid_t kOther = 4242;
  const struct {
    mode_t mode;
    gid_t group;
    Call when;
  } cases[] = {
      {0600, kSame, Call::kSync},      {04644, kSame, Call::kSync},
      {04644, kSame, Call::kExchange}, {02644, kSame, Call::kExchange},
      {0644, kOther, Call::kSync},     {0644, kOther, Call::kExchange},
  };
  for (const bool linked : {false, true}) {
    for (const auto& c : cases) {
      if (linked && c.when == Call::kExchange) continue;  // a change in place swaps no names
      SCOPED_TRACE(std::string(linked ? "changed in place" : "replaced") + ", mode " +
                   std::to_string(c.mode) + (c.group == kSame ? "" : ", another group") +
                   (c.when == Call::kExchange ? " just before the swap" : ""));
      const std::string name = linked ? "linked.ini" : "single.ini";
      fs::remove(path(name));
      fs::remove(path(name + ".link"));
      const std::string target = file(name, 0644);
      if (linked) {
        ASSERT_EQ(link(target.c_str(), (target + ".link").c_str()), 0);
      }
      // The first sync comes once the change has read the file and before it takes its place.
      SteppedFileSystem stepped(c.when, [&] {
        ASSERT_EQ(chown(target.c_str(), static_cast<uid_t>(-1), c.group), 0);
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
      });
      korvane::LinuxStore store(stepped);
      const bool refused = !linked && (c.mode & S_ISUID) != 0;
      errno = 0;
      EXPECT_EQ(store.set_entry(target.c_str(), "S", "b", "2"), refused ? 0 : 1);
      EXPECT_EQ(read_file(target), refused ? "[S]\na=1\n" : "[S]\na=1\nb=2\n");
      if (refused) {
        EXPECT_EQ(errno, EPERM);
      }
      struct stat st {};
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(st.st_gid, c.group == kSame ? 0 : c.group);
    }
  }
}

TEST_F(Access, WhatAFileIsGivenBeforeTheSwapStaysOnAMountKnownToSwap) {
  // Once a mount is known to swap two names, a replacement looks at the file only after the swap:
  // a mode, a group or a link given after the file was read and before the swap is still found,
  // the swap undone and the change made again from what the file is now. Where the swap is then
  // refused after all (another mount under the same device number), the file is looked at before
  // the plain rename that stands in for it.
  constexpr gid_t kOther = 4242;
  const struct {
    const char* what;
    std::function<void(const std::string&)> step;
    mode_t mode;
    gid_t group;
    nlink_t links;
  } cases[] = {
      {"a mode", [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0600), 0); }, 0600, 0, 1},
      {"a group", [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), -1, kOther), 0); }, 0644,
       kOther, 1},
      {"a link",
       [](const std::string& f) { ASSERT_EQ(link(f.c_str(), (f + ".link").c_str()), 0); }, 0644,
       0, 2},
  };
  for (const bool refused_later : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (refused_later ? ", the swap refused after all" : ""));
      fs::remove(path("single.ini.link"));
      const std::string target = file("single.ini", 0644);
      SteppedFileSystem stepped(SteppedFileSystem::Call::kSync, nullptr);
      korvane::LinuxStore store(stepped);
      ASSERT_EQ(store.set_entry(file("warm.ini", 0644).c_str(), "S", "a", "2"), 1);
      stepped.no_swap = refused_later;
      // The first sync of the next change comes once it has read the file.
      stepped.then([&] { c.step(target); });
      EXPECT_EQ(store.set_entry(target.c_str(), "S", "b", "2"), 1);
      EXPECT_EQ(read_file(target), "[S]\na=1\nb=2\n");
      struct stat st {};
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(st.st_gid, c.group);
      EXPECT_EQ(st.st_nlink, c.links);
    }
  }
}

// When another program acts between a change's last look at its file and the new file taking the
// name: just before two names are swapped, or, where the file system cannot swap them, just
// before the new file is renamed over the old one (its first sync comes after the last look).
struct Moment {
  const char* what;
  SteppedFileSystem::Call when;
  bool no_swap;
};
constexpr Moment kLastMoments[] = {
    {"just before the swap", SteppedFileSystem::Call::kExchange, false},
    {"before the rename, without swaps", SteppedFileSystem::Call::kSync, true},
};

TEST_F(Access, AFilePutUnderTheNameDuringAChangeKeepsEveryUpdate) {
  // Another program puts a file of its own under the name: an editor renames its new file into
  // place (the locked file moved aside first, or not), or the name is removed and another change
  // (which returns success) creates the file anew. The change starts over from that file.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> step;
    std::string after;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"renamed into place",
       [&](const std::string& target) {
         const std::string own = put("editor.tmp", "[S]\na=1\nc=3\n");
         ASSERT_EQ(rename(own.c_str(), target.c_str()), 0);
       },
       "[S]\na=1\nc=3\nb=2\n", {"single.ini"}},
      {"renamed into place, the locked file moved aside",
       [&](const std::string& target) {
         ASSERT_EQ(rename(target.c_str(), path("moved.ini").c_str()), 0);
         const std::string own = put("editor.tmp", "[S]\na=1\nc=3\n");
         ASSERT_EQ(rename(own.c_str(), target.c_str()), 0);
       },
       "[S]\na=1\nc=3\nb=2\n", {"single.ini", "moved.ini"}},
      {"removed, then created by another change",
       [&](const std::string& target) {
         ASSERT_EQ(unlink(target.c_str()), 0);
         korvane::LinuxStore other;
         ASSERT_EQ(other.set_entry(target.c_str(), "S", "c", "3"), 1);
       },
       "[S]\nc=3\nb=2\n", {"single.ini"}},
      {"removed", [&](const std::string& target) { ASSERT_EQ(unlink(target.c_str()), 0); },
       "[S]\nb=2\n", {"single.ini"}},
  };
  for (const Moment& moment : kLastMoments) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + moment.what);
      fs::remove(path("moved.ini"));
      const std::string target = file("single.ini", 0644);
      SteppedFileSystem stepped(moment.when, [&] { c.step(target); });
      stepped.no_swap = moment.no_swap;
      korvane::LinuxStore store(stepped);
      EXPECT_EQ(store.set_entry(target.c_str(), "S", "b", "2"), 1);
      EXPECT_EQ(read_file(target), c.after);
      if (c.names.count("moved.ini")) {
        EXPECT_EQ(read_file(path("moved.ini")), "[S]\na=1\n");
      }
      EXPECT_EQ(listing(), c.names);
    }
  }
}

TEST_F(Access, ALinkGivenDuringAChangeSharesItsContents) {
  // The link comes once the change has read the file and before the new file would take its
  // place: both names hold the new contents, in one file.
  using Call = SteppedFileSystem::Call;
  const Moment moments[] = {{"after the last look", Call::kSync, false}, kLastMoments[0],
                            kLastMoments[1]};
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    const std::string target = put("single.ini", "[S]\na=1\n");
    const std::string other = path("other.ini");
    fs::remove(other);
    SteppedFileSystem stepped(moment.when,
                              [&] { ASSERT_EQ(link(target.c_str(), other.c_str()), 0); });
    stepped.no_swap = moment.no_swap;
    korvane::LinuxStore store(stepped);
    EXPECT_EQ(store.set_entry(target.c_str(), "S", "b", "2"), 1);
    EXPECT_EQ(read_file(target), "[S]\na=1\nb=2\n");
    EXPECT_EQ(read_file(other), "[S]\na=1\nb=2\n");
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(stat(target.c_str(), &a), 0);
    ASSERT_EQ(stat(other.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
  }
}

TEST_F(Access, EveryChangeEndsWhateverThePathTurnsInto) {
  // The file turns into a link to a missing file once it is locked: the change starts over and
  // does what an open through that link does (it creates the target here).
  const std::string file = put("a.ini", "[S]\na=1\n");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // a change that never ends fails the test instead of hanging it
    SteppedFileSystem stepped(SteppedFileSystem::Call::kLock, [&] {
      symlink("gone.ini", path("a.ini.new").c_str());
      rename(path("a.ini.new").c_str(), file.c_str());
    });
    korvane::LinuxStore store(stepped);
    const bool changed = store.set_entry(file.c_str(), "S", "b", "2") == 1;
    _exit(changed && contents(path("gone.ini")) == "[S]\nb=2\n" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(fs::is_symlink(file));

  // Links in a loop.
  fs::create_symlink("loop-b.ini", dir_ / "loop-a.ini");
  fs::create_symlink("loop-a.ini", dir_ / "loop-b.ini");
  errno = 0;
  EXPECT_EQ(nCreateEntry(path("loop-a.ini").c_str(), "S", "a", "1"), 0);
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(Access, AReaderHoldingEveryLockItCanTakeDelaysNoWriter) {
  // Root's files that anyone may read, one replaced and one changed in place (two names), and a
  // file of another user's: a user who may only read them holds every lock it can take, on each
  // file and on the folder, for as long as the changes run.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string single = file("single.ini", 0644);
  const std::string linked = file("linked.ini", 0644);
  ASSERT_EQ(link(linked.c_str(), path("linked-too.ini").c_str()), 0);
  const std::string owned = file("owned.ini", 0644, 4242);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    alarm(60);  // gone even should the test end early
    bool held = setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                setresuid(kNobody, kNobody, kNobody) == 0;
    for (const std::string& name : {single, linked, owned, dir_.string()}) {
      const int flocked = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      const int posix = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      const int described = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      struct flock whole {};
      whole.l_type = F_RDLCK;
      whole.l_whence = SEEK_SET;  // from 0 to any length
      held = held && flock(flocked, LOCK_EX | LOCK_NB) == 0 &&
             fcntl(posix, F_SETLK, &whole) == 0 && fcntl(described, F_OFD_SETLK, &whole) == 0;
    }
    const char byte = held ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  const auto began = std::chrono::steady_clock::now();
  EXPECT_NE(nCreateEntry(single.c_str(), "S", "b", "2"), 0) << strerror(errno);
  EXPECT_NE(nCreateEntry(linked.c_str(), "S", "b", "2"), 0) << strerror(errno);
  EXPECT_TRUE(korvane::testing::as_user(4242, 4242, {}, [&] {
    return nCreateEntry(owned.c_str(), "S", "b", "2") != 0;
  }));
  // Not one lock wait's worth: none waited for the reader.
  EXPECT_LT(std::chrono::steady_clock::now() - began,
            std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS / 2));
  for (const std::string& name : {single, linked, owned}) {
    EXPECT_EQ(read_file(name), "[S]\na=1\nb=2\n") << name;
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(Access, AnotherWritersLockIsWaitedForBoundedly) {
  const std::string held = put("held.ini", "[S]\na=1\n");
  const std::string other = put("other.ini", "[S]\na=1\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // A writer in the middle of its change holds the file's lease.
    const int fd = open(held.c_str(), O_RDWR | O_CLOEXEC);
    korvane::store::WriterLease lease(korvane::store::system_file_system());
    const char byte = lease.take(fd, std::chrono::steady_clock::now()) ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    alarm(KORVANE_LOCK_WAIT_MS / 1000 + 60);  // gone even should the test end early
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  std::atomic<bool> waiting_done{false};
  int32_t result = -1;
  int error = 0;
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    result = nCreateEntry(held.c_str(), "S", "a", "2");
    error = errno;
    waited = std::chrono::steady_clock::now() - start;
    waiting_done = true;
  });
  // A change of another file goes ahead meanwhile: turns are per file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(nCreateEntry(other.c_str(), "S", "a", "2"), 0);
  EXPECT_FALSE(waiting_done);
  waiter.join();
  // Killed, and not reaped yet: a zombie holds nothing.
  kill(holder, SIGKILL);
  siginfo_t gone{};
  ASSERT_EQ(waitid(P_PID, holder, &gone, WEXITED | WNOWAIT), 0);
  close(ready[0]);
  close(ready[1]);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, EAGAIN);
  EXPECT_GE(waited, std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS));
  EXPECT_LT(waited, std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS + 5000));
  EXPECT_EQ(contents(held), "[S]\na=1\n");
  EXPECT_EQ(listing(), (std::set<std::string>{"held.ini", "other.ini"}));
  // Once the holder is gone (killed, its lease left on the file), the change goes through.
  EXPECT_NE(nCreateEntry(held.c_str(), "S", "a", "2"), 0);
  EXPECT_EQ(contents(held), "[S]\na=2\n");
  waitpid(holder, nullptr, 0);
}

TEST_F(Access, AnyNameTheFolderAcceptsAndAnyLinkTargetWork) {
  // The longest name a folder takes, with what a killed change of it would have left.
  const std::string longest(251, 'n');
  const std::string file = path(longest + ".ini");
  put(korvane::store::leftover_name(longest + ".ini"), "left by a killed change");
  EXPECT_NE(nCreateEntry(file.c_str(), "S", "a", "1"), 0);
  EXPECT_NE(nCreateEntry(file.c_str(), "S", "b", "2"), 0);
  EXPECT_NE(nDeleteEntry(file.c_str(), "S", "a"), 0);
  EXPECT_EQ(contents(file), "[S]\nb=2\n");
  EXPECT_EQ(listing(), std::set<std::string>{longest + ".ini"});
  errno = 0;
  EXPECT_EQ(nCreateEntry(path(longest + ".ini2").c_str(), "S", "a", "1"), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // A link whose target is thousands of bytes long.
  fs::remove(file);
  const std::string real = put("real.ini", "[S]\na=1\n");
  std::string target;
  while (target.size() < 4000) target += "./";
  target += "real.ini";
  fs::create_symlink(target, dir_ / "far.ini");
  EXPECT_NE(nCreateEntry(path("far.ini").c_str(), "S", "a", "2"), 0);
  EXPECT_EQ(contents(real), "[S]\na=2\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "far.ini"));
  EXPECT_EQ(listing(), (std::set<std::string>{"real.ini", "far.ini"}));
}

TEST_F(Access, ALeftoverNameThatCannotBeTakenGivesWayToARandomOne) {
  // Something that cannot be removed as a file sits under the leftover name.
  const std::string file = put("a.ini", "[S]\na=1\n");
  const std::string blocked = korvane::store::leftover_name("a.ini");
  fs::create_directory(dir_ / blocked);
  EXPECT_NE(nCreateEntry(file.c_str(), "S", "a", "2"), 0);
  EXPECT_EQ(contents(file), "[S]\na=2\n");
  EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", blocked}));
}

// A system without /proc: what a change does through the kernel's links to open files, it does by
// the file's name, checked to be the file opened.
class NoProc : public korvane::store::FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    return missing(path) ? -1 : FileSystem::open(path, flags, mode);
  }
  int linkat(int a, const char* from, int b, const char* to, int flags) override {
    return missing(from) ? -1 : FileSystem::linkat(a, from, b, to, flags);
  }

 private:
  static bool missing(const char* path) {
    if (std::strncmp(path, "/proc/", 6) != 0) return false;
    errno = ENOENT;
    return true;
  }
};

TEST_F(Access, WithoutProcTheRightToWriteIsCheckedAllTheSame) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up another user's folder";
  folder("mine", 0755, kNobody);
  const std::string read_only = file("mine/ro.ini", 0444, kNobody);
  const std::string writable = file("mine/rw.ini", 0644, kNobody);
  ASSERT_TRUE(as_nobody([&] {
    NoProc system;
    korvane::LinuxStore store(system);
    const Snapshot before = Snapshot::of(read_only);
    errno = 0;
    const bool refused = store.set_entry(read_only.c_str(), "S", "a", "2") == 0 && errno == EACCES;
    return refused && Snapshot::of(read_only) == before &&
           store.set_entry(writable.c_str(), "S", "a", "2") == 1 &&
           store.set_entry((dir_ / "mine/new.ini").c_str(), "S", "a", "3") == 1;
  }));
  EXPECT_EQ(contents(writable), "[S]\na=2\n");
  EXPECT_EQ(contents(path("mine/new.ini")), "[S]\na=3\n");
  EXPECT_EQ(names_in(path("mine")), (std::set<std::string>{"ro.ini", "rw.ini", "new.ini"}));
}

TEST_F(Access, WithoutProcAReaderNeverReadsWhatALinkWasTurnedToAfterItsLook) {
  // The path is a link to a file; right after the reader found that file through it, the link
  // is pointed at a FIFO that another program writes to. Opened again by name, as it must be
  // without /proc, the FIFO is not the file found: its bytes are left to their reader.
  const std::string settings = put("settings.ini", "[S]\na=1\n");
  fs::create_symlink("settings.ini", dir_ / "link.ini");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  const int pipe = ::open(path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  ASSERT_EQ(write(pipe, "[S]\na=2\n", 8), 8);
  class Switched : public NoProc {
   public:
    explicit Switched(std::function<void()> then) : then_(std::move(then)) {}
    int open(const char* path, int flags, mode_t mode) override {
      const int fd = NoProc::open(path, flags, mode);
      if ((flags & O_PATH) != 0 && then_) std::exchange(then_, nullptr)();
      return fd;
    }

   private:
    std::function<void()> then_;
  } switched([&] {
    fs::create_symlink("fifo", dir_ / "switch");
    fs::rename(dir_ / "switch", dir_ / "link.ini");
  });
  korvane::LinuxStore store(switched);
  char buffer[16] = "x";
  store.read_value(path("link.ini").c_str(), "S", "a", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  char left[16] = {};
  EXPECT_EQ(read(pipe, left, sizeof left), 8);
  close(pipe);
}

// A file system that cannot swap two names and whose folders cannot be synced: a change renames
// its new file over the old one and must then put the old contents back.
class NoSwapNoFolderSync : public korvane::store::FileSystem {
 public:
  int renameat2(int, const char*, int, const char*, unsigned) override {
    errno = EINVAL;
    return -1;
  }
  int fsync(int fd) override {
    struct stat st {};
    if (FileSystem::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return FileSystem::fsync(fd);
  }
};

TEST_F(Access, PuttingTheOldContentsBackKeepsTheOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const std::string file = this->file("a.ini", 0640, kNobody);
  NoSwapNoFolderSync system;
  korvane::LinuxStore store(system);
  errno = 0;
  EXPECT_EQ(store.set_entry(file.c_str(), "S", "a", "2"), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(contents(file), "[S]\na=1\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(), std::set<std::string>{"a.ini"});
}

}  // namespace
