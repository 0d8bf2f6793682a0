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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "fixture.h"
#include "korvane.h"
#include "linux_store.h"
#include "store/editor.h"
#include "store/in_place_recovery.h"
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
// change: when it sets the mark, before its first byte of the new contents, halfway through them,
// once they are written and before they are synced, or when it removes the mark.
class KilledFileSystem : public FileSystem {
 public:
  enum class Step { kMark, kBeforeWrite, kMidWrite, kBeforeSync, kUnmark };
  explicit KilledFileSystem(Step step) : step_(step) {}

  int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override {
    if (std::string_view(name) == kInPlaceMark) {
      if (step_ == Step::kMark) _exit(9);
      marked_ = true;
    }
    return FileSystem::fsetxattr(fd, name, value, size, flags);
  }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    if (marked_ && step_ == Step::kBeforeWrite) _exit(9);
    if (marked_ && step_ == Step::kMidWrite) {
      FileSystem::pwrite(fd, data, size / 2, offset);
      _exit(9);
    }
    written_ = written_ || marked_;
    return FileSystem::pwrite(fd, data, size, offset);
  }
  int fsync(int fd) override {
    if (written_ && step_ == Step::kBeforeSync) _exit(9);
    return FileSystem::fsync(fd);
  }
  int fremovexattr(int fd, const char* name) override {
    if (step_ == Step::kUnmark && marked_ && std::string_view(name) == kInPlaceMark) _exit(9);
    return FileSystem::fremovexattr(fd, name);
  }

 private:
  Step step_;
  bool marked_ = false;
  bool written_ = false;
};

void killed_change(const std::string& file, KilledFileSystem::Step step,
                   const std::string& value = kValue) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KilledFileSystem fs(step);
    LinuxStore store(fs);
    store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", value});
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
    if (std::string_view(name) == kInPlaceMark) marked_ = true;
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
      // Half written and no undo copy of its own left: the file is taken as it is.
      const std::string now = contents(file);

      LinuxStore store;
      ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "z", "1"}))
          << strerror(errno);
      EXPECT_EQ(contents(secret), "root only\n");
      EXPECT_TRUE(contents(file) == *apply(Document::parse(now), {Change::Kind::kSetEntry, "S",
                                                                   "z", "1"}));
      EXPECT_EQ(contents(file).find("attacker"), std::string::npos);
      EXPECT_FALSE(marked(file));
      EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini", "private",
                                                  undo_copy_name("a.ini")}));
      std::filesystem::remove(undo);
    }
  }
}

TEST_F(InPlace, WhatAnotherUserPutsUnderTheUndoCopyNameStaysAndAnotherNameServes) {
  // Root's file that anyone may write, in a shared folder: root changes it in place (it has two
  // names), and so does any other user (it is not theirs). A third user holds the undo copy's name
  // with something neither of them is to remove or follow.
  constexpr uid_t kThird = 4242;
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  std::filesystem::create_directory(dir_ / "private");
  const std::string secret = put("private/secret", "root only\n");
  const std::string undo = path(undo_copy_name("a.ini"));
  std::string forged(120, '\0');
  std::memcpy(forged.data(), "kv-undo2", 8);
  struct Plant {
    const char* what;
    std::function<bool()> plant;  // run as the third user
  };
  const Plant plants[] = {
      {"a FIFO", [&] { return mkfifo(undo.c_str(), 0666) == 0; }},
      {"an empty folder", [&] { return mkdir(undo.c_str(), 0777) == 0; }},
      {"a link to a root-only file", [&] { return symlink(secret.c_str(), undo.c_str()) == 0; }},
      {"a file of theirs", [&] { return put(undo.substr(dir_.string().size() + 1), "x\n") == undo; }},
      {"another file's undo copy, forged",
       [&] { return put(undo.substr(dir_.string().size() + 1), forged) == undo; }},
  };
  for (const bool as_root : {true, false}) {
    for (const Plant& p : plants) {
      SCOPED_TRACE(std::string(p.what) + (as_root ? ", changed by root" : ", by another user"));
      std::filesystem::remove(path("a.ini"));
      std::filesystem::remove(path("b.ini"));
      const std::string file = linked(kBefore);
      ASSERT_EQ(chmod(file.c_str(), 0666), 0);
      ASSERT_TRUE(korvane::testing::as_user(kThird, kThird, {}, p.plant));
      struct stat planted;
      ASSERT_EQ(lstat(undo.c_str(), &planted), 0);
      const auto change = [&] { return nCreateEntry(file.c_str(), "S", "z", "1") != 0; };
      EXPECT_TRUE(as_root ? change() : korvane::testing::as_nobody(change));
      EXPECT_TRUE(contents(path("b.ini")) == kBefore + "z=1\n");
      EXPECT_FALSE(marked(file));
      struct stat after;
      ASSERT_EQ(lstat(undo.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(after.st_mode, planted.st_mode);
      EXPECT_EQ(contents(secret), "root only\n");
      EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini", "private",
                                                  undo_copy_name("a.ini")}));
      std::filesystem::remove(undo);
    }
  }
}

// Where the file holds neither text of a change killed after its mark, the next reader and
// change look at what it holds. Each case is a file (and what lies beside it) the way another
// program or user leaves it; `reads` is what every reader then finds, and the change applies to.
TEST_F(InPlace, AnEditMadeAfterAKilledChangeIsNeverReverted) {
  using Step = KilledFileSystem::Step;
  const std::string edited = "[S]\na=edited by another program\n";
  for (const Step step : {Step::kBeforeWrite, Step::kMidWrite, Step::kBeforeSync}) {
    SCOPED_TRACE("killed at step " + std::to_string(static_cast<int>(step)));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string file = linked(kBefore);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    killed_change(file, step);
    ASSERT_TRUE(marked(file));
    {
      // An editor saves the file in place: the same inode, its own text.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << edited;
    }
    EXPECT_TRUE(korvane::testing::as_nobody([&] {
      LinuxStore store;
      const auto doc = store.load(file.c_str());
      return doc && doc->text() == edited;
    }));
    LinuxStore store;
    const auto doc = store.load(path("b.ini").c_str());
    ASSERT_NE(doc, nullptr) << strerror(errno);
    EXPECT_TRUE(doc->text() == edited);
    ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "z", "1"}));
    EXPECT_TRUE(contents(path("b.ini")) == edited + "z=1\n");
    EXPECT_FALSE(marked(file));
    EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini"}));
  }
}

TEST_F(InPlace, AMarkThatCannotBeActedOnIsNoError) {
  // A file left half written by a killed change of root's, and the mark as each case leaves it.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& file)> leave;  // the file then read
  };
  const Case cases[] = {
      {"its undo copy removed",
       [&](const std::string& file) {
         std::filesystem::remove(path(undo_copy_name("a.ini")));
         return file;
       }},
      {"copied with every attribute (cp -a)",
       [&](const std::string&) {
         EXPECT_EQ(std::system(("cp -a " + path("a.ini") + " " + path("c.ini")).c_str()), 0);
         return path("c.ini");
       }},
      {"its mark set by another user on a file of theirs",
       [&](const std::string& file) {
         char mark[4096];
         const ssize_t size = getxattr(file.c_str(), kInPlaceMark, mark, sizeof mark);
         EXPECT_GT(size, 0);
         const std::string own = put("c.ini", "[S]\na=theirs\n");
         EXPECT_EQ(chown(own.c_str(), korvane::testing::kNobody, korvane::testing::kNobody), 0);
         EXPECT_TRUE(korvane::testing::as_nobody([&] {
           return setxattr(own.c_str(), kInPlaceMark, mark, static_cast<size_t>(size), 0) == 0;
         }));
         return own;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string torn = linked(kBefore);
    ASSERT_EQ(chmod(torn.c_str(), 0644), 0);
    killed_change(torn, KilledFileSystem::Step::kMidWrite);
    const std::string file = c.leave(torn);
    ASSERT_TRUE(marked(file));
    const std::string held = contents(file);

    EXPECT_TRUE(korvane::testing::as_nobody([&] {
      LinuxStore store;
      const auto doc = store.load(file.c_str());
      return doc && doc->text() == held;
    }));
    LinuxStore store;
    const auto doc = store.load(file.c_str());
    ASSERT_NE(doc, nullptr) << strerror(errno);
    EXPECT_TRUE(doc->text() == held);
    const Change change{Change::Kind::kSetEntry, "S", "z", "1"};
    ASSERT_TRUE(store.change(file.c_str(), change)) << strerror(errno);
    EXPECT_TRUE(contents(file) == *apply(Document::parse(held), change));
    EXPECT_FALSE(marked(file));
  }
}

TEST_F(InPlace, OnlyTheUndoCopyOfTheFileItselfIsRemoved) {
  // a.ini and b.ini, left half written; then another program puts a new file in place of a.ini.
  const std::string file = linked(kBefore);
  killed_change(file, KilledFileSystem::Step::kMidWrite);
  const std::string fresh = put("fresh", "[S]\na=new file\n");
  ASSERT_EQ(rename(fresh.c_str(), file.c_str()), 0);
  LinuxStore store;
  ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "z", "1"}));
  EXPECT_EQ(contents(file), "[S]\na=new file\nz=1\n");
  // The undo copy still belongs to the file behind b.ini, which it restores.
  const auto doc = store.load(path("b.ini").c_str());
  ASSERT_NE(doc, nullptr) << strerror(errno);
  EXPECT_TRUE(doc->text() == kBefore);
  EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini"}));
}

// An attacker's own copy of the library, whose calls lie to it about one file: it reads
// `payload` where the file holds other bytes of the same length, and sees neither set-ID bits nor a
// capability on it. Its change in place then leaves a mark and an undo copy that vouch for the
// payload as the file's old contents; it is killed before it writes a byte of the file.
class LyingFileSystem : public KilledFileSystem {
 public:
  LyingFileSystem(ino_t inode, std::string payload)
      : KilledFileSystem(Step::kBeforeWrite), inode_(inode), payload_(std::move(payload)) {}
  ssize_t read(int fd, void* data, size_t size) override {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const ssize_t n = FileSystem::read(fd, data, size);
    if (n > 0 && is_target(fd)) {
      std::memcpy(data, payload_.data() + at, static_cast<size_t>(n));
    }
    return n;
  }
  int fstat(int fd, struct stat* st) override {
    const int result = FileSystem::fstat(fd, st);
    if (result == 0 && st->st_ino == inode_) st->st_mode &= ~(S_ISUID | S_ISGID);
    return result;
  }
  ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override {
    if (std::string_view(name) == "security.capability" && is_target(fd)) {
      errno = ENODATA;
      return -1;
    }
    return FileSystem::fgetxattr(fd, name, value, size);
  }

 private:
  bool is_target(int fd) {
    struct stat st;
    return FileSystem::fstat(fd, &st) == 0 && st.st_ino == inode_;
  }
  ino_t inode_;
  std::string payload_;
};

TEST_F(InPlace, AMarkAnotherUserVouchesForGivesRootsReadsNoPrivilege) {
  // Root's program, which its group (nobody's) may write, in a folder anyone may write: set-user-ID,
  // or holding a file capability.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string text = "[S]\na=root's\n";
  const std::string payload = "[S]\na=pwned!\n";
  ASSERT_EQ(text.size(), payload.size());
  const bool capabilities = std::system("command -v setcap >/dev/null 2>&1") == 0;
  for (const bool capability : {false, true}) {
    if (capability && !capabilities) continue;
    for (const bool read_only : {true, false}) {
      SCOPED_TRACE(std::string(capability ? "a capability" : "set-user-ID") +
                   (read_only ? ", then root reads" : ", then root changes"));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
      const std::string file = put("prog", text);
      ASSERT_EQ(chown(file.c_str(), 0, korvane::testing::kNobody), 0);
      ASSERT_EQ(chmod(file.c_str(), capability ? 0775 : 04775), 0);
      if (capability) {
        ASSERT_EQ(std::system(("setcap cap_net_raw+ep " + file).c_str()), 0);
      }
      struct stat st;
      ASSERT_EQ(stat(file.c_str(), &st), 0);

      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const gid_t group = korvane::testing::kNobody;
        if (setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 ||
            setresuid(korvane::testing::kNobody, korvane::testing::kNobody,
                      korvane::testing::kNobody) != 0) {
          _exit(1);
        }
        LyingFileSystem fs(st.st_ino, payload);
        LinuxStore store(fs);
        store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "b", "1"});
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "no mark was left";
      ASSERT_TRUE(marked(file));

      if (read_only) {
        EXPECT_EQ(value(file, "S", "a"), "root's");
      } else {
        EXPECT_NE(nCreateEntry(file.c_str(), "S", "c", "1"), 0);
      }
      EXPECT_EQ(contents(file).find("pwned"), std::string::npos);
      struct stat now;
      ASSERT_EQ(stat(file.c_str(), &now), 0);
      EXPECT_EQ(now.st_mode & 07777, st.st_mode & 07777);
      if (capability) {
        EXPECT_GT(getxattr(file.c_str(), "security.capability", nullptr, 0), 0);
      }
    }
  }
}

TEST_F(InPlace, AWriterOfTheFileWhoMayNotWriteItsFolderChangesItInPlace) {
  // A folder only root may write, holding a file its group may write, and one its owner may: the
  // change goes in place, with its undo text kept on the file itself (a small file: the text has
  // to fit in one attribute), and leaves nothing behind. A larger one is refused as the folder
  // refuses it.
  const std::string before = "; shared\n[S]\na=1\n";
  const std::string after = "; shared\n[S]\na=" + std::string(500, 'n') + "\n";
  constexpr gid_t kGroup = 4243;
  const uid_t nobody = korvane::testing::kNobody;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
  };
  const Case cases[] = {{"a member of its group", 0, kGroup}, {"its owner", nobody, nobody}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = put("app.ini", before);
    ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    const auto as_writer = [&](auto&& check) {
      return korvane::testing::as_user(nobody, nobody, {kGroup}, check);
    };
    EXPECT_TRUE(as_writer([&] { return nCreateEntry(file.c_str(), "S", "z", "1") != 0; }));
    EXPECT_TRUE(contents(file) == before + "z=1\n");
    EXPECT_EQ(listing(), (std::set<std::string>{"app.ini"}));
    EXPECT_FALSE(marked(file));
    EXPECT_LT(getxattr(file.c_str(), kInPlaceUndo, nullptr, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);

    // Killed halfway: that writer's next read puts the text before back from the file's own
    // undo text.
    put("app.ini", before);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const gid_t groups[] = {kGroup};
      if (setgroups(1, groups) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
          setresuid(nobody, nobody, nobody) != 0) {
        _exit(1);
      }
      KilledFileSystem fs(KilledFileSystem::Step::kMidWrite);
      LinuxStore store(fs);
      store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", std::string(500, 'n')});
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    ASSERT_TRUE(marked(file));
    ASSERT_NE(contents(file), before);
    ASSERT_NE(contents(file), after);
    EXPECT_TRUE(as_writer([&] {
      LinuxStore store;
      const auto doc = store.load(file.c_str());
      return doc && doc->text() == before;
    }));
    EXPECT_TRUE(contents(file) == before);
    EXPECT_FALSE(marked(file));
    EXPECT_EQ(listing(), (std::set<std::string>{"app.ini"}));

    put("app.ini", kBefore);
    EXPECT_TRUE(as_writer([&] {
      errno = 0;
      return nCreateEntry(file.c_str(), "S", "z", "1") == 0 && errno == EACCES;
    }));
    EXPECT_TRUE(contents(file) == kBefore);
    EXPECT_FALSE(marked(file));
  }
}

}  // namespace
}  // namespace korvane::store
