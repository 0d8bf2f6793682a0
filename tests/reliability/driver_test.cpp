// What user-space file system drivers do that local file systems do not: a FUSE driver that moves
// a file aside (while a program holds it open) before another file takes its name shows the name
// missing for a moment, and a change that took it for missing would make the file from nothing;
// one that names files by their path (bindfs, exfat-fuse) answers ENOENT for a descriptor of a file
// found a moment ago once another program has replaced it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "fixture.h"
#include "linux_store.h"

namespace korvane::store {
namespace {

constexpr int64_t kFuseType = 0x65735546;

// The real calls on a file system that says it is FUSE, and that hides the file `name` from the
// first look of a change at it (moved aside, as a driver does) until the `back_after`-th look
// after that, when another program's replacement puts it back under its name.
class MovingAsideFileSystem : public FileSystem {
 public:
  MovingAsideFileSystem(std::string folder, std::string name, int back_after)
      : folder_(std::move(folder)), name_(std::move(name)), back_after_(back_after) {}

  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if (name == name_ && (flags & O_PATH) != 0 && state_ == State::kThere) {
      state_ = std::rename(path().c_str(), aside().c_str()) == 0 ? State::kAside : State::kBack;
    }
    look(name);
    return FileSystem::openat(dir, name, flags, mode);
  }
  int fstatat(int dir, const char* name, struct stat* st, int flags) override {
    look(name);
    return FileSystem::fstatat(dir, name, st, flags);
  }
  int fstatfs(int fd, struct statfs* st) override {
    const int result = FileSystem::fstatfs(fd, st);
    st->f_type = kFuseType;
    return result;
  }

 private:
  enum class State { kThere, kAside, kBack };
  std::string path() const { return folder_ + "/" + name_; }
  std::string aside() const { return folder_ + "/.fuse_hidden0000001"; }
  // Each look at the name while it is aside counts; the last one finds it back.
  void look(const char* name) {
    if (state_ != State::kAside || name != name_ || ++looks_ <= back_after_) return;
    std::rename(aside().c_str(), path().c_str());
    state_ = State::kBack;
  }

  std::string folder_;
  std::string name_;
  int back_after_;
  int looks_ = 0;
  State state_ = State::kThere;
};

// The real calls on a file system whose driver names files by path: just after a change has
// looked the file `name` up, or once it has read the status of what it found, another program
// replaces it (`other` under its name). From then on the descriptor of that look answers ENOENT
// to being opened again through /proc, the replaced file having no path left, and to `fstat` too
// unless the kernel still answers that from the status it keeps (`kept_status`, exfat-fuse).
class PathNamingFileSystem : public FileSystem {
 public:
  enum class When { kAtLook, kAfterStatus };
  PathNamingFileSystem(std::string folder, std::string name, std::string other, When when,
                       bool kept_status)
      : folder_(std::move(folder)), name_(std::move(name)), other_(std::move(other)),
        at_look_(when == When::kAtLook), kept_status_(kept_status) {}

  int openat(int dir, const char* name, int flags, mode_t mode) override {
    const int fd = FileSystem::openat(dir, name, flags, mode);
    if (fd >= 0 && name == name_ && (flags & O_PATH) != 0 && look_ == -1) {
      look_ = fd;
      if (at_look_) replace();
    }
    return fd;
  }
  int fstat(int fd, struct stat* st) override {
    if (fd == look_ && replaced_ && !kept_status_) return gone();
    const int result = FileSystem::fstat(fd, st);
    if (fd == look_ && !replaced_) replace();
    return result;
  }
  // The status of the descriptor read with its mount: the same step as fstat.
  int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) override {
    if (dir == look_ && replaced_ && !kept_status_) return gone();
    const int result = FileSystem::statx(dir, path, flags, mask, st);
    if (dir == look_ && !replaced_) replace();
    return result;
  }
  int open(const char* path, int flags, mode_t mode) override {
    if (replaced_ && look_ >= 0 && path == "/proc/self/fd/" + std::to_string(look_)) return gone();
    return FileSystem::open(path, flags, mode);
  }
  int close(int fd) override {
    if (fd == look_) look_ = -2;  // that look is over; later ones are answered as they are
    return FileSystem::close(fd);
  }

 private:
  static int gone() {
    errno = ENOENT;
    return -1;
  }
  void replace() {
    const std::string path = folder_ + "/" + name_;
    std::ofstream(path + ".new", std::ios::binary) << other_;
    std::rename((path + ".new").c_str(), path.c_str());
    replaced_ = true;
  }

  std::string folder_;
  std::string name_;
  std::string other_;
  bool at_look_;
  bool kept_status_;
  bool replaced_ = false;
  int look_ = -1;
};

class Drivers : public korvane::testing::FileTest {};

TEST_F(Drivers, AFileMovedAsideForAMomentIsChangedNotMadeFromNothing) {
  for (int back_after : {1, 2, 4}) {
    SCOPED_TRACE("back after " + std::to_string(back_after) + " looks");
    const std::string file = put("a.ini", "; first\n[S]\na=1\n");
    MovingAsideFileSystem fs(dir_.string(), "a.ini", back_after);
    LinuxStore files(fs);
    EXPECT_EQ(files.set_entry(file.c_str(), "S", "b", "2"), 1);
    EXPECT_EQ(contents(file), "; first\n[S]\na=1\nb=2\n");
  }
}

TEST_F(Drivers, AFileReplacedJustAfterItWasFoundIsChangedWhereItIsNow) {
  // A change never fails because another one just replaced the file it had found, and keeps what
  // that one wrote.
  using When = PathNamingFileSystem::When;
  const struct {
    When when;
    bool kept_status;
    const char* name;
  } cases[] = {
      {When::kAtLook, false, "replaced at the look"},
      {When::kAfterStatus, false, "replaced once its status was read"},
      {When::kAfterStatus, true, "replaced once its status was read, which the kernel keeps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = put("a.ini", "; first\n[S]\na=1\n");
    PathNamingFileSystem fs(dir_.string(), "a.ini", "; first\n[S]\na=1\nother=1\n", c.when,
                            c.kept_status);
    LinuxStore files(fs);
    EXPECT_EQ(files.set_entry(file.c_str(), "S", "b", "2"), 1) << std::strerror(errno);
    EXPECT_EQ(contents(file), "; first\n[S]\na=1\nother=1\nb=2\n");
  }
}

}  // namespace
}  // namespace korvane::store
