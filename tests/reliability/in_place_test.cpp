// Changes made in the file itself (a file of two links here): a writer killed at each step leaves
// the state before or after, which the next reader and the next change both see; a reader never
// sees the file half written; and an undo copy that someone else put beside the file is never
// restored from.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fixture.h"
#include "korvane.h"
#include "linux_store.h"
#include "store/side_names.h"

namespace korvane::store {
namespace {

class InPlace : public korvane::testing::FileTest {
 protected:
  // a.ini and its second name b.ini: a new file could not stand in for both.
  std::string linked(const std::string& text) {
    const std::string file = put("a.ini", text);
    std::filesystem::create_hard_link(file, path("b.ini"));
    return file;
  }
  static bool marked(const std::string& file) {
    return getxattr(file.c_str(), kInPlaceMark, nullptr, 0) >= 0;
  }
};

const std::string kBefore = "; in place\n[S]\na=" + std::string(3000, 'o') + "\n";
const std::string kValue(6000, 'n');
const std::string kAfter = "; in place\n[S]\na=" + kValue + "\n";

// The real calls, but the process ends (as a kill would end it) at one step of an in-place
// change: when it sets the mark, halfway through writing the new contents, or when it removes
// the mark.
class KilledFileSystem : public FileSystem {
 public:
  enum class Step { kMark, kMidWrite, kUnmark };
  explicit KilledFileSystem(Step step) : step_(step) {}

  int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override {
    if (step_ == Step::kMark) _exit(9);
    marked_ = true;
    return FileSystem::fsetxattr(fd, name, value, size, flags);
  }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    if (marked_ && step_ == Step::kMidWrite) {
      FileSystem::pwrite(fd, data, size / 2, offset);
      _exit(9);
    }
    return FileSystem::pwrite(fd, data, size, offset);
  }
  int fremovexattr(int fd, const char* name) override {
    if (step_ == Step::kUnmark) _exit(9);
    return FileSystem::fremovexattr(fd, name);
  }

 private:
  Step step_;
  bool marked_ = false;
};

void killed_change(const std::string& file, KilledFileSystem::Step step) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KilledFileSystem fs(step);
    LinuxStore store(fs);
    store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", kValue});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "not killed where meant";
}

TEST_F(InPlace, AWriterKilledAtAnyStepLeavesTheStateBeforeOrAfter) {
  using Step = KilledFileSystem::Step;
  struct Case {
    const char* what;
    Step step;
    const std::string& state;  // what the next reader and the next change find
  };
  const Case cases[] = {
      {"killed after its undo copy, before the mark", Step::kMark, kBefore},
      {"killed halfway through the new contents", Step::kMidWrite, kBefore},
      {"killed once the new contents were durable", Step::kUnmark, kAfter},
  };
  for (const Case& c : cases) {
    for (const bool reader_first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (reader_first ? ", then a read" : ", then a change"));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      const std::string file = linked(kBefore);
      killed_change(file, c.step);
      if (c.step == Step::kMidWrite) {
        ASSERT_NE(contents(file), kBefore);  // the kill did leave it half written
        ASSERT_NE(contents(file), kAfter);
      }

      LinuxStore store;
      if (reader_first) {
        const auto doc = store.load(path("b.ini").c_str());
        ASSERT_NE(doc, nullptr) << strerror(errno);
        EXPECT_TRUE(doc->text() == c.state);
        EXPECT_TRUE(contents(file) == c.state);
      }
      ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "z", "1"}));
      EXPECT_TRUE(contents(path("b.ini")) == c.state + "z=1\n");
      EXPECT_FALSE(marked(file));
      EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini"}));
    }
  }
}

TEST_F(InPlace, AReaderOrWriterByALinkInAnotherFolderFindsTheUndoCopy) {
  for (const bool reader_first : {true, false}) {
    SCOPED_TRACE(reader_first ? "a read" : "a change");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "other");
    const std::string file = linked(kBefore);
    const std::string other = path("other/c.ini");
    std::filesystem::create_hard_link(file, other);
    killed_change(file, KilledFileSystem::Step::kMidWrite);
    LinuxStore store;
    if (reader_first) {
      const auto doc = store.load(other.c_str());
      ASSERT_NE(doc, nullptr);
      EXPECT_TRUE(doc->text() == kBefore);
    } else {
      ASSERT_TRUE(store.change(other.c_str(), {Change::Kind::kSetEntry, "S", "z", "1"}));
      EXPECT_TRUE(contents(file) == kBefore + "z=1\n");
    }
    EXPECT_FALSE(marked(file));
    EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini", "other"}));
  }
}

TEST_F(InPlace, ANameOfAnyLengthTheFolderAcceptsIsChangedInPlaceAndPutRight) {
  const std::string name(255, 'n');
  const std::string file = put(name, kBefore);
  std::filesystem::create_hard_link(file, path("b.ini"));
  killed_change(file, KilledFileSystem::Step::kMidWrite);
  ASSERT_NE(contents(file), kBefore);
  LinuxStore store;
  ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "z", "1"}))
      << strerror(errno);
  EXPECT_TRUE(contents(path("b.ini")) == kBefore + "z=1\n");
  EXPECT_FALSE(marked(file));
  EXPECT_EQ(listing(), (std::set<std::string>{name, "b.ini"}));
}

// The real calls, but the first folder a reader opens by path is swapped, just before, for a link
// to another folder: the reader that puts a killed change right must act on the file it opened,
// never on a name in that other folder.
class FolderSwapFileSystem : public FileSystem {
 public:
  FolderSwapFileSystem(std::string folder, std::string elsewhere, std::string moved)
      : folder_(std::move(folder)), elsewhere_(std::move(elsewhere)), moved_(std::move(moved)) {}
  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_DIRECTORY) && !swapped_ && std::string(path).rfind(folder_, 0) == 0) {
      swapped_ = true;
      std::filesystem::rename(folder_, moved_);
      std::filesystem::create_directory_symlink(elsewhere_, folder_);
    }
    return FileSystem::open(path, flags, mode);
  }

 private:
  std::string folder_, elsewhere_, moved_;
  bool swapped_ = false;
};

TEST_F(InPlace, AReaderPuttingAKilledChangeRightTouchesNothingInAFolderSwappedIn) {
  std::filesystem::create_directories(dir_ / "real");
  std::filesystem::create_directories(dir_ / "victim");
  const std::string file = put("real/a.ini", kBefore);
  std::filesystem::create_hard_link(file, path("real/b.ini"));
  // The victim folder holds a file of its own under the name an undo copy of a.ini would have.
  const std::string precious = put("victim/" + undo_copy_name("a.ini"), "precious\n");
  killed_change(file, KilledFileSystem::Step::kUnmark);  // the new contents whole, the mark left
  ASSERT_TRUE(marked(file));

  FolderSwapFileSystem fs(path("real"), path("victim"), path("moved"));
  LinuxStore store(fs);
  const auto doc = store.load(file.c_str());
  ASSERT_NE(doc, nullptr) << strerror(errno);
  EXPECT_TRUE(doc->text() == kAfter);
  ASSERT_TRUE(std::filesystem::exists(precious));
  EXPECT_EQ(contents(precious), "precious\n");
  EXPECT_FALSE(marked(path("moved/a.ini")));
}

TEST_F(InPlace, AReaderThatMayNotWriteAHalfWrittenFileReadsNothingOfIt) {
  const std::string file = linked(kBefore);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  killed_change(file, KilledFileSystem::Step::kMidWrite);
  EXPECT_TRUE(korvane::testing::as_nobody([&] {
    LinuxStore store;
    errno = 0;
    return store.load(file.c_str()) == nullptr && errno == EIO;
  }));
  // One who may write it puts it right.
  LinuxStore store;
  const auto doc = store.load(file.c_str());
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->text() == kBefore);
}

// The real calls, but the writer stops halfway through the new contents until let go.
class PausedFileSystem : public FileSystem {
 public:
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    if (!marked_ || paused_) return FileSystem::pwrite(fd, data, size, offset);
    const ssize_t n = FileSystem::pwrite(fd, data, size / 2, offset);
    std::unique_lock lock(mutex_);
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return go_; });
    return n;
  }
  int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override {
    marked_ = true;
    return FileSystem::fsetxattr(fd, name, value, size, flags);
  }
  void wait_until_paused() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return paused_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    go_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<bool> marked_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool go_ = false;
};

TEST_F(InPlace, AReaderWaitsForAChangeUnderWay) {
  const std::string file = linked(kBefore);
  PausedFileSystem paused;
  LinuxStore writer(paused);
  std::thread change([&] {
    EXPECT_TRUE(writer.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", kValue}))
        << strerror(errno);
  });
  paused.wait_until_paused();
  ASSERT_NE(contents(file), kBefore);  // half written, right now
  std::atomic<bool> read{false};
  std::string seen;
  std::thread reader([&] {
    LinuxStore store;  // another cache: it has to read the file
    const auto doc = store.load(path("b.ini").c_str());
    if (doc) seen = doc->text();
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(read);  // still waiting for the writer
  paused.let_go();
  change.join();
  reader.join();
  EXPECT_TRUE(seen == kAfter);
}

TEST_F(InPlace, AReaderGivesUpOnAChangeThatTakesTooLong) {
  const std::string file = linked(kBefore);
  PausedFileSystem paused;
  LinuxStore writer(paused);
  std::thread change([&] {
    EXPECT_TRUE(writer.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", kValue}));
  });
  paused.wait_until_paused();
  LinuxStore store;
  const auto began = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(store.load(file.c_str()), nullptr);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS));
  paused.let_go();
  change.join();
  const auto doc = store.load(file.c_str());
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->text() == kAfter);
}

TEST_F(InPlace, AnUndoCopySomeoneElsePutThereIsNeverRestoredFrom) {
  // A shared folder, and a root-only file elsewhere that a planted link points at.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  std::filesystem::create_directory(dir_ / "private");
  const std::string secret = put("private/secret", "root only\n");
  const std::string undo = path(undo_copy_name("a.ini"));

  struct Plant {
    const char* what;
    std::function<void()> plant;  // run as another user
  };
  const Plant plants[] = {
      {"a file of the attacker's text", [&] { put(undo.substr(dir_.string().size() + 1),
                                                 "[S]\na=attacker\n"); }},
      {"a link to a root-only file", [&] { symlink(secret.c_str(), undo.c_str()); }},
  };
  for (const Plant& p : plants) {
    for (const bool crashed : {false, true}) {
      SCOPED_TRACE(std::string(p.what) + (crashed ? ", after a killed change" : ""));
      std::filesystem::remove(path("a.ini"));
      std::filesystem::remove(path("b.ini"));
      const std::string file = linked(kBefore);
      if (crashed) {
        // A root writer killed halfway: its own undo copy holds the state before. The attacker
        // cannot remove it from the shared folder, so the plant goes under the name once it is gone.
        killed_change(file, KilledFileSystem::Step::kMidWrite);
        ASSERT_EQ(std::filesystem::remove(undo), true);
      }
      ASSERT_TRUE(korvane::testing::as_nobody([&] {
        p.plant();
        return true;
      }));

      LinuxStore store;
      const bool changed = store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "z", "1"});
      EXPECT_EQ(contents(secret), "root only\n");
      EXPECT_EQ(contents(file).find("attacker"), std::string::npos);
      if (crashed) {
        // Half written, and no undo copy of its own: the change refuses rather than guess.
        EXPECT_FALSE(changed);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(store.load(file.c_str()), nullptr);
      } else {
        EXPECT_TRUE(changed);
        EXPECT_TRUE(contents(file) == kBefore + "z=1\n");
        EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini", "private"}));
      }
      std::filesystem::remove(undo);
    }
  }
}

TEST_F(InPlace, WhatAnotherUserPutUnderTheUndoCopyNameGivesWayToACallerWhoMayRemoveIt) {
  // A shared folder, where root may remove anything another user puts there.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to remove another user's plant";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string undo = path(undo_copy_name("a.ini"));
  // What an undo copy of some other file begins with: its mark and that file's inode.
  std::string forged(56, '\0');
  std::memcpy(forged.data(), "kv-undo1", 8);
  forged[16] = 1;
  struct Plant {
    const char* what;
    std::function<bool()> plant;  // run as another user
  };
  const Plant plants[] = {
      {"a FIFO", [&] { return mkfifo(undo.c_str(), 0644) == 0; }},
      {"an empty folder", [&] { return mkdir(undo.c_str(), 0755) == 0; }},
      {"another file's undo copy, forged",
       [&] { return put(undo.substr(dir_.string().size() + 1), forged) == undo; }},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    std::filesystem::remove(path("a.ini"));
    std::filesystem::remove(path("b.ini"));
    const std::string file = linked(kBefore);
    ASSERT_TRUE(korvane::testing::as_nobody(p.plant));
    EXPECT_NE(nCreateEntry(file.c_str(), "S", "z", "1"), 0);
    EXPECT_TRUE(contents(path("b.ini")) == kBefore + "z=1\n");
    EXPECT_FALSE(marked(file));
    EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini"}));
  }
}

TEST_F(InPlace, AChangeWhoseUndoCopyNameAnotherUserHoldsFailsAndTouchesNothing) {
  // Root's file that anyone may write, in a shared folder where root holds the undo copy's name:
  // another user's change goes in place, and may not remove what holds the name.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string file = put("a.ini", kBefore);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  const std::string taken = put(undo_copy_name("a.ini"), "root's\n");
  EXPECT_TRUE(korvane::testing::as_nobody([&] {
    errno = 0;
    return nCreateEntry(file.c_str(), "S", "z", "1") == 0 && errno == EEXIST;
  }));
  EXPECT_TRUE(contents(file) == kBefore);
  EXPECT_FALSE(marked(file));
  EXPECT_EQ(contents(taken), "root's\n");
  EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", undo_copy_name("a.ini")}));
}

}  // namespace
}  // namespace korvane::store
