// Changes made in the file itself (a file of two links here): a writer killed at each step leaves
// the state before or after, which its next change puts right from the record in its private
// folder; a reader never sees a change under way; and nothing another user can write, on the file
// or beside it, ever makes a call restore, fail or write.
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
#include <cstdlib>
#include <cstring>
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
#include "store/change/in_place_recovery.h"
#include "store/system/undo_record.h"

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
  // What the private folder of the user the tests run as holds.
  std::set<std::string> records() const {
    std::set<std::string> names;
    std::error_code missing;
    for (const auto& item : std::filesystem::directory_iterator(state_ + "/korvane", missing)) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
};

const std::string kBefore = "; in place\n[S]\na=" + std::string(3000, 'o') + "\n";
const std::string kValue(6000, 'n');
const std::string kAfter = "; in place\n[S]\na=" + kValue + "\n";

// Whether `fd` is open on the file of inode `inode`.
bool is_file(int fd, ino_t inode) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_ino == inode;
}

ino_t inode_of(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The real calls, but the process ends (as a kill would end it) at one step of an in-place change
// of the file of inode `inode`: halfway through its record, halfway through the file's new
// contents, before they are synced, or when the record goes.
class KilledFileSystem : public FileSystem {
 public:
  enum class Step { kMidRecord, kMidWrite, kBeforeSync, kDropRecord };
  KilledFileSystem(Step step, ino_t inode) : step_(step), inode_(inode) {}

  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    const bool file = is_file(fd, inode_);
    if ((!file && step_ == Step::kMidRecord) || (file && step_ == Step::kMidWrite)) {
      FileSystem::pwrite(fd, data, size / 2, offset);
      _exit(9);
    }
    written_ = written_ || file;
    return FileSystem::pwrite(fd, data, size, offset);
  }
  int fsync(int fd) override {
    if (written_ && step_ == Step::kBeforeSync && is_file(fd, inode_)) _exit(9);
    return FileSystem::fsync(fd);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    if (written_ && step_ == Step::kDropRecord && std::string_view(name).starts_with("undo-")) {
      _exit(9);
    }
    return FileSystem::unlinkat(dir, name, flags);
  }

 private:
  Step step_;
  ino_t inode_;
  bool written_ = false;
};

void killed_change(const std::string& file, KilledFileSystem::Step step,
                   const std::string& value = kValue) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KilledFileSystem fs(step, inode_of(file));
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
    const std::string& state;  // what the next change finds
  };
  const Case cases[] = {
      {"killed halfway through its record", Step::kMidRecord, kBefore},
      {"killed halfway through the new contents", Step::kMidWrite, kBefore},
      {"killed before the new contents were synced", Step::kBeforeSync, kAfter},
      {"killed once the new contents were durable", Step::kDropRecord, kAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string file = linked(kBefore);
    killed_change(file, c.step);
    if (c.step == Step::kMidWrite) {
      ASSERT_NE(contents(file), kBefore);  // the kill did leave it half written
      ASSERT_NE(contents(file), kAfter);
      // A reader acts on no record: it reads the file as it is, and writes nothing.
      const std::string torn = contents(file);
      LinuxStore reader;
      ASSERT_NE(reader.load(path("b.ini").c_str()), nullptr);
      EXPECT_TRUE(contents(file) == torn);
    }
    EXPECT_EQ(records().size(), 1u);

    // Even a change that writes nothing puts the file right first, and drops the record.
    LinuxStore store;
    ASSERT_TRUE(store.change(path("b.ini").c_str(), {Change::Kind::kRemoveEntry, "S", "none", {}}))
        << strerror(errno);
    EXPECT_TRUE(contents(file) == c.state);
    EXPECT_TRUE(records().empty());
    ASSERT_TRUE(store.change(path("b.ini").c_str(), {Change::Kind::kSetEntry, "S", "z", "1"}))
        << strerror(errno);
    EXPECT_TRUE(contents(file) == c.state + "z=1\n");
    EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini"}));
    EXPECT_TRUE(records().empty());
  }
}

// The real calls, but the first write of the file of inode `inode` fails.
class FailedRestoreFileSystem : public FileSystem {
 public:
  explicit FailedRestoreFileSystem(ino_t inode) : inode_(inode) {}
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    if (!failed_ && is_file(fd, inode_)) {
      failed_ = true;
      errno = EIO;
      return -1;
    }
    return FileSystem::pwrite(fd, data, size, offset);
  }

 private:
  ino_t inode_;
  bool failed_ = false;
};

TEST_F(InPlace, NoChangeIsMadeOnAFileThatCouldNotBePutRight) {
  // Putting the old contents back fails, or would write a program that gained set-ID bits since:
  // the change fails with the file as the cut write left it and the record kept, so that the
  // next change, once it can, still restores.
  for (const bool set_id : {false, true}) {
    SCOPED_TRACE(set_id ? "a set-user-ID program now" : "its write fails");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string file = linked(kBefore);
    killed_change(file, KilledFileSystem::Step::kMidWrite);
    const std::string torn = contents(file);
    if (set_id) {
      ASSERT_EQ(chmod(file.c_str(), 04755), 0);
    }
    FailedRestoreFileSystem failing(set_id ? 0 : inode_of(file));
    LinuxStore store(failing);
    errno = 0;
    EXPECT_FALSE(store.change(file.c_str(), {Change::Kind::kSetEntry, "T", "z", "1"}));
    EXPECT_EQ(errno, set_id ? EPERM : EIO);
    EXPECT_TRUE(contents(file) == torn);
    EXPECT_EQ(records().size(), 1u);
    if (set_id) {
      ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    LinuxStore again;
    ASSERT_TRUE(again.change(file.c_str(), {Change::Kind::kSetEntry, "T", "z", "1"}));
    EXPECT_TRUE(contents(file).starts_with(kBefore));
    EXPECT_EQ(value(file, "T", "z"), "1");
    EXPECT_TRUE(records().empty());
  }
}

TEST_F(InPlace, AnEditMadeAfterAKilledChangeIsNeverReverted) {
  // Whatever the file holds that the cut write cannot have left was written since by someone
  // else: the record restores nothing, and goes.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& torn)> edit;
  };
  const Case cases[] = {
      {"an editor saved other text", [](const std::string&) { return std::string("[S]\nb=2\n"); }},
      {"one byte changed", [](std::string torn) { torn[1] = 'X'; return torn; }},
      {"grown past both texts", [](const std::string& torn) { return torn + kAfter; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string file = linked(kBefore);
    killed_change(file, KilledFileSystem::Step::kMidWrite);
    const std::string edited = c.edit(contents(file));
    std::ofstream(file, std::ios::binary | std::ios::in) << edited;
    std::filesystem::resize_file(file, edited.size());
    LinuxStore store;
    ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "T", "z", "1"}));
    EXPECT_TRUE(contents(file).starts_with(edited));
    EXPECT_TRUE(records().empty());
  }
}

// The real calls, but the writer stops halfway through the new contents until let go.
class PausedFileSystem : public FileSystem {
 public:
  explicit PausedFileSystem(ino_t inode) : inode_(inode) {}
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    if (paused_ || !is_file(fd, inode_)) return FileSystem::pwrite(fd, data, size, offset);
    const ssize_t n = FileSystem::pwrite(fd, data, size / 2, offset);
    std::unique_lock lock(mutex_);
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return go_; });
    return n;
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
  ino_t inode_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool go_ = false;
};

TEST_F(InPlace, AReaderWaitsForAChangeUnderWay) {
  const std::string file = linked(kBefore);
  PausedFileSystem paused(inode_of(file));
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

TEST_F(InPlace, AReaderWaitsNoLongerThanTheLockWait) {
  // Any writer of the file can say a change in place is under way: past the wait, the file is
  // read as it is, and the read does not fail.
  const std::string file = linked(kBefore);
  PausedFileSystem paused(inode_of(file));
  LinuxStore writer(paused);
  std::thread change([&] {
    EXPECT_TRUE(writer.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", kValue}));
  });
  paused.wait_until_paused();
  const std::string now = contents(file);
  LinuxStore store;
  const auto began = std::chrono::steady_clock::now();
  const auto doc = store.load(file.c_str());
  const auto waited = std::chrono::steady_clock::now() - began;
  paused.let_go();
  change.join();
  ASSERT_NE(doc, nullptr) << strerror(errno);
  EXPECT_TRUE(doc->text() == now);
  EXPECT_GE(waited, std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS));
  EXPECT_LT(waited, std::chrono::milliseconds(2 * KORVANE_LOCK_WAIT_MS));
  const auto after = store.load(file.c_str());
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->text() == kAfter);
}

// A record of an earlier version's shape, as anyone who may write the file can set it: a mark
// naming sizes of up to 2^63 and an undo copy beside the file whose "old contents" are the
// forger's, plus undo text on the file itself.
void forge_records(const std::string& file, const std::string& folder, uint64_t size) {
  std::string mark = "kv-mark2";
  mark.append(8, '\0');                                              // writer: root
  for (int i = 0; i < 6; ++i) mark.append(reinterpret_cast<const char*>(&size), 8);
  mark.append(16, 'n');
  mark += ".kv-0000000000000000.undo";
  mark += '\0';
  ASSERT_EQ(setxattr(file.c_str(), "user.korvane.in-place", mark.data(), mark.size(), 0), 0);
  const std::string undo = "kv-undo2" + std::string(64, '\0') + "[S]\nowned=1\n";
  ASSERT_EQ(setxattr(file.c_str(), "user.korvane.undo", undo.data(), undo.size(), 0), 0);
  std::ofstream(folder + "/.kv-0000000000000000.undo", std::ios::binary) << undo;
}

TEST_F(InPlace, RecordsAnotherUserCanWriteAreNeverActedOn) {
  // A group's file in a folder the group may write: a member forges what earlier versions kept
  // on the file and beside it, and a record in a folder of its own named as root's would be.
  constexpr gid_t kGroup = 4243;
  const uid_t nobody = korvane::testing::kNobody;
  ASSERT_EQ(chmod(dir_.c_str(), 0775), 0);
  ASSERT_EQ(chown(dir_.c_str(), 0, kGroup), 0);
  for (const uint64_t size : {uint64_t{1} << 63, uint64_t{1} << 40, uint64_t{4} << 30, uint64_t{12}}) {
    SCOPED_TRACE(size);
    const std::string file = linked(kBefore);
    ASSERT_EQ(chown(file.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    EXPECT_TRUE(korvane::testing::as_user(nobody, nobody, {kGroup}, [&] {
      forge_records(file, dir_.string(), size);
      return !::testing::Test::HasFailure();
    }));
    // Reads, root's and a reader's who may not write the file, serve it as it is and write
    // nothing; root's change goes ahead on the file's own bytes.
    EXPECT_EQ(value(file, "S", "a"), std::string(3000, 'o').substr(0, 511));
    EXPECT_TRUE(korvane::testing::as_nobody([&] {
      LinuxStore store;
      const auto doc = store.load(file.c_str());
      return doc && doc->text() == kBefore;
    }));
    EXPECT_TRUE(contents(file) == kBefore);
    EXPECT_NE(nCreateEntry(file.c_str(), "S", "z", "1"), 0) << strerror(errno);
    EXPECT_TRUE(contents(file) == kBefore + "z=1\n");
    EXPECT_TRUE(records().empty());
    std::filesystem::remove(file);
    std::filesystem::remove(path("b.ini"));
    std::filesystem::remove(path(".kv-0000000000000000.undo"));
  }
}

TEST_F(InPlace, ARecordOutsideAPrivateFolderIsNeverRestoredFrom) {
  // A torn file and its real record, in a state folder that is not the caller's alone: the
  // folder's owner or mode would let someone else have written it, so nothing is restored.
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"another user's folder", korvane::testing::kNobody, 0700},
      {"a folder others may write", 0, 0777},
      {"a folder others may enter", 0, 0711},
      {"a link to a folder of the caller's own", 0, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(dir_);
    const std::string file = linked(kBefore);
    killed_change(file, KilledFileSystem::Step::kMidWrite);
    const std::string torn = contents(file);
    const std::string folder = state_ + "/korvane";
    if (c.mode == 0700 && c.owner == 0) {
      std::filesystem::rename(folder, state_ + "/elsewhere");
      std::filesystem::create_directory_symlink("elsewhere", folder);
    } else {
      ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
      ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    }
    LinuxStore store;
    ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "T", "z", "1"}))
        << strerror(errno);
    EXPECT_TRUE(contents(file).starts_with(torn));
    EXPECT_EQ(records().size(), 1u);  // not the caller's: left as it is
  }
}

TEST_F(InPlace, WithoutAPrivateFolderAChangeInPlaceStillGoesAhead) {
  // No state folder to be had (none named, and a user without a home): the change is made
  // without a record, and leaves nothing anywhere.
  const std::string file = linked(kBefore);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  EXPECT_TRUE(korvane::testing::as_user(4242, 4242, {}, [&] {
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    return nCreateEntry(file.c_str(), "S", "z", "1") != 0;
  }));
  EXPECT_TRUE(contents(path("b.ini")) == kBefore + "z=1\n");
  EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini"}));
}

TEST_F(InPlace, AWriterOfTheFileWhoMayNotWriteItsFolderChangesItInPlace) {
  // A folder only root may write, holding a file its group may write, and one its owner may: the
  // change goes in place, its record in the writer's own private folder, and leaves nothing
  // behind; killed halfway, that writer's next change puts the text before back.
  const std::string before = "; shared\n[S]\na=1\n";
  constexpr gid_t kGroup = 4243;
  const uid_t nobody = korvane::testing::kNobody;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string home = dir_.string() + ".nobody";
  std::filesystem::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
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
      return korvane::testing::as_user(nobody, nobody, {kGroup}, [&] {
        setenv("XDG_STATE_HOME", home.c_str(), 1);
        return check();
      });
    };
    EXPECT_TRUE(as_writer([&] { return nCreateEntry(file.c_str(), "S", "z", "1") != 0; }));
    EXPECT_TRUE(contents(file) == before + "z=1\n");
    EXPECT_EQ(listing(), (std::set<std::string>{"app.ini"}));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    ASSERT_EQ(stat((home + "/korvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    put("app.ini", before);
    EXPECT_TRUE(as_writer([&] {
      const pid_t child = fork();
      if (child == 0) {
        KilledFileSystem fs(KilledFileSystem::Step::kMidWrite, inode_of(file));
        LinuxStore store(fs);
        store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", std::string(500, 'n')});
        _exit(0);
      }
      int status = 0;
      return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 9;
    }));
    ASSERT_NE(contents(file), before);
    EXPECT_TRUE(as_writer([&] { return nCreateEntry(file.c_str(), "S", "z", "1") != 0; }));
    EXPECT_TRUE(contents(file) == before + "z=1\n");
    EXPECT_EQ(listing(), (std::set<std::string>{"app.ini"}));
  }
}

TEST_F(InPlace, AFileWhoseAttributeSpaceIsFullIsStillChanged) {
  // Anyone who may write the file may fill the room for its attributes: the lease cannot be set
  // then, and the file's lock stands in for it, on both paths.
  for (const bool linked_file : {true, false}) {
    SCOPED_TRACE(linked_file ? "changed in place" : "replaced");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string file = linked_file ? linked(kBefore) : put("a.ini", kBefore);
    const std::string filler(200, 'f');
    int set = 0;
    for (; set < 10'000; ++set) {
      const std::string name = "user.fill" + std::to_string(set);
      if (setxattr(file.c_str(), name.c_str(), filler.data(), filler.size(), 0) != 0) break;
    }
    ASSERT_TRUE(errno == ENOSPC || errno == E2BIG) << strerror(errno);
    ASSERT_GT(set, 0);
    EXPECT_NE(nCreateEntry(file.c_str(), "S", "z", "1"), 0) << strerror(errno);
    EXPECT_TRUE(contents(file) == kBefore + "z=1\n");
  }
}

TEST(UndoRecord, OnlyAWholeRecordOfTheFileItselfIsRead) {
  const std::string record = make_undo_record(7, 9, "old", "new text");
  UndoTexts texts;
  ASSERT_TRUE(parse_undo_record(record, 9, texts));
  EXPECT_EQ(texts.old_text, "old");
  EXPECT_EQ(texts.new_text, "new text");
  struct Case {
    const char* what;
    std::string record;
    uint64_t inode;
  };
  std::string huge = record;
  const uint64_t big = ~uint64_t{0} - 2;
  std::memcpy(huge.data() + offsetof(UndoHeader, old_size), &big, sizeof big);
  std::string summed = record;
  summed.back() = 'X';
  // Sizes that do not add up to the record's own, each with texts whose checksums still match:
  // a new size of 0, and an old size one past the end with a new size of what the rest less it
  // wraps to.
  const auto with_sizes = [&](uint64_t old_size, uint64_t new_size) {
    std::string changed = record;
    std::memcpy(changed.data() + offsetof(UndoHeader, old_size), &old_size, sizeof old_size);
    std::memcpy(changed.data() + offsetof(UndoHeader, new_size), &new_size, sizeof new_size);
    return changed;
  };
  const uint64_t rest = record.size() - sizeof(UndoHeader);
  const Case cases[] = {
      {"another inode", record, 10},
      {"cut short", record.substr(0, record.size() - 1), 9},
      {"a header only", record.substr(0, sizeof(UndoHeader) - 1), 9},
      {"longer", record + "x", 9},
      {"a size past the end", huge, 9},
      {"a checksum that does not match", summed, 9},
      {"a new size that does not add up", with_sizes(3, 0), 9},
      {"an old size past the end", with_sizes(rest + 1, ~uint64_t{0}), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_undo_record(c.record, c.inode, texts));
  }
}

TEST(UndoRecord, WhatACutWriteCanLeave) {
  struct Case {
    std::string text;
    bool left;
  };
  const Case cases[] = {
      {"abc", true},       {"xyz1", true},  {"xbc", true}, {"xyc1", true},
      {std::string("abc\0", 4), true},      {"ab", false}, {"xyz12", false},
      {std::string("xyz1\0", 5), false},   {std::string("\0bc", 3), false},
      {"qbc", false},      {"abq1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(left_by_write(c.text, "abc", "xyz1"), c.left);
  }
}

}  // namespace
}  // namespace korvane::store
