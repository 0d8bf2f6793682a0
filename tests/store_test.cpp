// The Linux store on disk: durable replacement, links, modes, odd file types, other processes and
// outside changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>

#include "batch_change.h"
#include "fixture.h"
#include "korvane.h"
#include "linux_store.h"
#include "store/system/writer_lease.h"
#include "store/change/locked_file.h"
#include "store/system/paths.h"
#include "store/change/replacement.h"
#include "store/system/side_names.h"

namespace {

namespace fs = std::filesystem;

// Checks a store of INI files on the real file system, through the exported n... functions and
// through korvane::LinuxStore built over a FileSystem whose calls a test can count, refuse or
// fake. A typical test puts a file in the fixture's own folder, makes changes, then looks at the
// text, at the inode and times, at errno and at the folder's listing, where a leftover file would
// show. WatchedFileSystem tells how often a file was put in place or opened, and PlayedFileSystem
// stands in for the caller's user and the clock. The tests near the end use real processes and
// threads instead, so that changes contend for one file.
class Store : public korvane::testing::FileTest {};

// The split falls at the last slash: "etc//a.ini" keeps one slash in its folder "etc/", and "etc/"
// has an empty name. With no slash the folder is "." and with only a leading one it is "/", so the
// folder is never empty in these cases.
TEST(Paths, APathIsTheFolderItNamesAndItsLastName) {
  const struct {
    const char* path;
    const char* folder;
    const char* name;
  } cases[] = {
      {"a.ini", ".", "a.ini"},          {"/a.ini", "/", "a.ini"},
      {"/etc/a.ini", "/etc", "a.ini"},  {"etc/a.ini", "etc", "a.ini"},
      {"etc//a.ini", "etc/", "a.ini"},  {"etc/", "etc", ""},
      {"/", "/", ""},
  };
  for (const auto& c : cases) {
    const korvane::store::PathParts parts = korvane::store::split_path(c.path);
    EXPECT_EQ(parts.folder, c.folder) << c.path;
    EXPECT_EQ(parts.name, c.name) << c.path;
  }
}

using korvane::store::Change;
using korvane::testing::as_nobody;

// The real file system, with every call that could write refused: what works over it writes
// nothing. Counts the renames and links that put a new file in place, and the opens.
class WatchedFileSystem : public korvane::store::FileSystem {
 public:
  // Starts as false, so a test that expects changes must set it before it makes the first one.
  bool writable = false;
  // Counted before the real call is made, so an attempt that fails counts too, and a renameat2
  // followed by a renameat in its place would count as two.
  int replacements = 0;
  // Counts refused opens as well, and openat together with open, so an unchanged count means that
  // no file was opened through either.
  int opens = 0;

  int open(const char* path, int flags, mode_t mode) override {
    ++opens;
    // O_RDONLY is 0 on Linux and so has none of these bits: a plain read passes, also with
    // O_CLOEXEC added, while a flag that could create, empty or write the file is refused.
    if (!writable && (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) return refuse();
    return FileSystem::open(path, flags, mode);
  }
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    ++opens;
    if (!writable && (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) return refuse();
    return FileSystem::openat(dir, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (!writable) return refuse();
    return FileSystem::write(fd, data, size);
  }
  int fsync(int fd) override { return writable ? FileSystem::fsync(fd) : refuse(); }
  int fchmod(int fd, mode_t mode) override { return writable ? FileSystem::fchmod(fd, mode) : refuse(); }
  int fchown(int fd, uid_t owner, gid_t group) override {
    return writable ? FileSystem::fchown(fd, owner, group) : refuse();
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    if (!writable) return refuse();
    ++replacements;
    return FileSystem::renameat(from_dir, from, to_dir, to);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    if (!writable) return refuse();
    ++replacements;
    return FileSystem::renameat2(from_dir, from, to_dir, to, flags);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    if (!writable) return refuse();
    // A link under a new file's own name puts nothing in place.
    if (!std::string_view(to).starts_with(".kv-")) ++replacements;
    return FileSystem::linkat(from_dir, from, to_dir, to, flags);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    return writable ? FileSystem::unlinkat(dir, name, flags) : refuse();
  }
  // A lock writes no byte, but it is refused as well: an operation that passes over a refusing
  // instance did its work without getting a lock by flock.
  int flock(int fd, int operation) override {
    return writable ? FileSystem::flock(fd, operation) : refuse();
  }

 private:
  // Gives what a read-only mount would: -1 with EROFS. The int result converts to ssize_t as well,
  // so write can share it.
  static int refuse() {
    errno = EROFS;
    return -1;
  }
};

// A replacement by rename shows in the inode and a write in place in the modification time. The
// change time also moves with a new mode, owner or attribute, and utimensat cannot set it back, so
// equal identities mean that the file was left alone.
struct Identity {
  ino_t inode;
  timespec modified;
  timespec changed;
  bool operator==(const Identity& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

// Uses stat, which follows links, so for a link this is the identity of the file it leads to.
Identity identity(const std::string& file) {
  struct stat st {};
  stat(file.c_str(), &st);
  return {st.st_ino, st.st_mtim, st.st_ctim};
}

TEST_F(Store, CreatingAnExistingSectionWritesNothing) {
  // A valueless "bogus" line, a section at the end without a final line ending: all stays.
  const std::string before = "[Keep]\nbogus\nbogus=1\n[Last]\nk=v";
  const std::string file = put("a.ini", before);
  // Taken before the store sees the file, so that even a change that writes the same bytes back
  // would show.
  const Identity was = identity(file);
  WatchedFileSystem watched;
  korvane::LinuxStore store(watched);
  // "last" and " Last " must find [Last], so case and outer blanks do not count. The empty name
  // must count as existing although the text has no header for it.
  for (const char* section : {"Keep", "last", "", " Last "}) {
    errno = 0;
    EXPECT_EQ(store.ensure_section(file.c_str(), section), 1) << section << ": " << errno;
  }
  EXPECT_EQ(contents(file), before);
  EXPECT_TRUE(identity(file) == was);

  // Through the export too, and without the right to write in the folder.
  ASSERT_TRUE(as_nobody([&] {
    return nCreateSection(file.c_str(), "Keep") != 0 && nCreateSection(file.c_str(), "LAST") != 0;
  }));
  EXPECT_EQ(contents(file), before);
  EXPECT_TRUE(identity(file) == was);
  EXPECT_EQ(listing(), std::set<std::string>{"a.ini"});

  // A missing section needs that right.
  ASSERT_TRUE(as_nobody([&] {
    // errno is cleared first and tested straight after the call, inside the callback, so that
    // nothing as_nobody does later can disturb it.
    errno = 0;
    return nCreateSection(file.c_str(), "New") == 0 && errno == EACCES;
  }));
  EXPECT_EQ(contents(file), before);
}

TEST_F(Store, CreatingAMissingSectionIsOneReplacement) {
  const std::string file = put("a.ini", "[A]\na=1\n");
  WatchedFileSystem watched;
  watched.writable = true;
  korvane::LinuxStore store(watched);
  EXPECT_EQ(store.ensure_section(file.c_str(), "B"), 1);
  EXPECT_EQ(watched.replacements, 1);
  // The new header goes straight after the last line, with no blank line put before it.
  EXPECT_EQ(contents(file), "[A]\na=1\n[B]\n");
  EXPECT_EQ(store.ensure_section(path("new.ini").c_str(), "C"), 1);
  // The count runs on from the first file, so 2 means that making new.ini took one step as well.
  EXPECT_EQ(watched.replacements, 2);
  EXPECT_EQ(contents(path("new.ini")), "[C]\n");
  EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "new.ini"}));
}

TEST_F(Store, TheLibrarysOwnChangeIsReadBackWithoutOpeningTheFile) {
  // What a change leaves is kept under the stamp the file has once the change is over: a replaced
  // file and one made anew alike are read back by a look at the file's status alone, also once
  // the mount's times are known to be fresh.
  const std::string file = put("a.ini", "[S]\na=1\n");
  // Not put on disk here: the first round's change makes this file and the later rounds replace
  // it, so both ways of leaving a file are covered.
  const std::string created = path("new.ini");
  WatchedFileSystem watched;
  watched.writable = true;
  korvane::LinuxStore store(watched);
  for (int i = 0; i < 5; ++i) {
    for (const std::string& name : {file, created}) {
      SCOPED_TRACE(name + ", change " + std::to_string(i));
      const std::string value = std::to_string(i);
      ASSERT_TRUE(store.change(name.c_str(), {Change::Kind::kSetEntry, "S", "a", value}));
      // Sampled after the change, which opens files itself. From here on only the load can raise
      // the count.
      const int opens = watched.opens;
      const auto doc = store.load(name.c_str());
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->value_of("S", "a"), value);
      EXPECT_EQ(watched.opens, opens);
    }
  }
}

TEST_F(Store, AReaderNeverSeesASectionBeingCreated) {
  const std::string file = put("a.ini", "[S]\na=1\n");
  std::atomic<bool> done{false};
  // Counts each sight of an entry in a section N0 to N39. These are created without entries, so
  // any entry seen would be a state halfway through a change.
  std::atomic<int> placeholders{0};
  std::thread reader([&] {
    char buffer[4096];
    while (!done) {
      nGetAllEntries(sizeof buffer, buffer, file.c_str(), nullptr);
      for (int i = 0; i < 40; ++i) {
        const std::string section = "N" + std::to_string(i);
        // The section may not exist yet at this moment. A missing one reads as empty too, so the
        // check holds whenever the reader gets here.
        if (!entries(file, section.c_str()).empty()) ++placeholders;
      }
    }
  });
  for (int i = 0; i < 40; ++i) {
    EXPECT_NE(nCreateSection(file.c_str(), ("N" + std::to_string(i)).c_str()), 0);
  }
  // The reader finishes its pass over the 40 sections before it sees this, so at least the end of
  // that pass may run on the finished file.
  done = true;
  reader.join();
  EXPECT_EQ(placeholders, 0);
  EXPECT_EQ(contents(file).find("bogus"), std::string::npos);
}

TEST_F(Store, AFileThatCannotBeReadReadsAsEmptyAndComplete) {
  const std::string file = put("secret.ini", "[S]\na=1\n");
  // Leaves the file to its owner alone, so that the reads made as nobody are refused with EACCES.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(as_nobody([&] {
    // Filled with x so that the NUL at the start must have been written by the read. The result is
    // that of an empty value, and errno alone tells the caller that the file could not be read.
    char buffer[8] = "xxxxxxx";
    errno = 0;
    if (nGetEntryValue(sizeof buffer, buffer, file.c_str(), "S", "a") != 1) return false;
    if (errno != EACCES || buffer[0] != '\0') return false;
    errno = 0;
    std::memset(buffer, 'x', sizeof buffer);
    return nGetAllEntries(sizeof buffer, buffer, file.c_str(), "S") == 1 && errno == EACCES &&
           buffer[0] == '\0';
  }));
}

TEST_F(Store, AFileThatIsReadLeavesErrnoAsTheCallerSetIt) {
  // First reads, cached reads and reads after the library's own change, of a file with text and
  // of an empty one: none of them may look like the unreadable file above.
  const std::string full = put("full.ini", "[S]\na=1\n");
  const std::string empty = put("empty.ini", "");
  for (const std::string& file : {full, empty}) {
    for (int round = 0; round < 3; ++round) {
      char buffer[16];
      errno = 0;
      nGetEntryValue(sizeof buffer, buffer, file.c_str(), "S", "a");
      EXPECT_EQ(errno, 0) << file << " round " << round;
      errno = 0;
      nGetAllEntries(sizeof buffer, buffer, file.c_str(), "S");
      EXPECT_EQ(errno, 0) << file << " round " << round;
      errno = 0;
      nGetAllEntries(sizeof buffer, buffer, file.c_str(), nullptr);
      EXPECT_EQ(errno, 0) << file << " round " << round;
      // Round 0 makes the first reads and round 1 repeats them on an unchanged file. The change
      // comes at the end of round 1, so round 2 reads what the library itself wrote, and the empty
      // file has text by then.
      if (round == 1) {
        ASSERT_EQ(nCreateEntry(file.c_str(), "S", "b", "2"), 1);
      }
    }
  }
}

TEST_F(Store, AReplacementAloneKeepsTheModeAndItsLeftoversAreKnownByName) {
  namespace store = korvane::store;
  store::FileSystem& system = store::system_file_system();
  const std::string file = put("a.ini", "old");
  ASSERT_EQ(chmod(file.c_str(), 0604), 0);
  struct stat old {};
  ASSERT_EQ(stat(file.c_str(), &old), 0);
  // The calls below take the folder as a descriptor and the file as a bare name within it, so this
  // must stay open until the last of them.
  const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);

  // What a killed change of a.ini left under its name goes, even a link planted there (its target
  // stays as it is); another file's leftover stays.
  const std::string killed = store::leftover_name("a.ini");
  const std::string other = store::leftover_name("b.ini");
  // Linux allows names of at most 255 bytes. A leftover name that grew with the file's name would
  // not fit for the longest ones, so it must be as long for 255 bytes as for the 5 of "a.ini".
  EXPECT_EQ(killed.size(), store::leftover_name(std::string(255, 'n')).size());
  EXPECT_NE(killed, other);
  put(other, "x");
  put("target", "keep");
  fs::create_symlink("target", dir_ / killed);

  {
    // Declared before the opening that is given it, so it is destroyed after it. The block ends
    // before dir is closed, so the locked file goes while its folder's descriptor is still open.
    store::WriterTurns turns;
    store::LockedFile::Opening opened = store::LockedFile::open(
        system, dir, "a.ini", std::chrono::steady_clock::now() + std::chrono::seconds(5), turns);
    ASSERT_EQ(opened.how.kind, store::Outcome::Kind::kDone);
    const std::optional<store::LockedFile>& locked = opened.file;
    const store::Outcome replaced =
        store::replace_file(system, *locked, std::string_view("new"), "old");
    ASSERT_EQ(replaced.kind, store::Outcome::Kind::kDone);
    ASSERT_TRUE(replaced.written.stamp.has_value());
    struct stat now {};
    ASSERT_EQ(stat(file.c_str(), &now), 0);
    // The stamp must be that of the new file. Old and new exist side by side until the rename, so
    // their inode numbers cannot be the same.
    EXPECT_EQ(replaced.written.stamp->inode, now.st_ino);
    EXPECT_NE(now.st_ino, old.st_ino);
    // The mask drops the file type and keeps the permission bits. 0604 is an unusual mode, which a
    // file made with the usual defaults would not have by chance.
    EXPECT_EQ(now.st_mode & 07777, 0604u);
  }
  EXPECT_EQ(contents(file), "new");
  EXPECT_EQ(contents(path("target")), "keep");

  // A new file appears whole, and never over one that is there.
  EXPECT_EQ(store::create_file(system, dir, "b.ini", "b").kind, store::Outcome::Kind::kDone);
  EXPECT_EQ(store::create_file(system, dir, "b.ini", "again").kind,
            store::Outcome::Kind::kStartOver);
  close(dir);
  EXPECT_EQ(contents(path("b.ini")), "b");
  // The planted link is gone, while the leftover under b.ini's name is still there although b.ini
  // has been created since: create_file does not clear it away.
  EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini", "target", other}));
}

// The real file system, but for who the caller is and the clock its waits run on: a test plays
// another user and waits seconds without forking or sleeping.
class PlayedFileSystem : public korvane::store::FileSystem {
 public:
  // Starts as the real user, so a test that leaves it alone gets the usual behaviour.
  uid_t user = ::geteuid();
  // Moves only in sleep_for. A wait that looked at this clock without sleeping through the seam
  // would never reach its deadline.
  std::chrono::steady_clock::time_point clock{};
  std::chrono::steady_clock::duration slept{};

  uid_t geteuid() override { return user; }
  std::chrono::steady_clock::time_point steady_now() override { return clock; }
  void sleep_for(std::chrono::steady_clock::duration duration) override {
    clock += duration;
    slept += duration;
  }
};

TEST_F(Store, TheCallerAndTheWaitsAreTheSeams) {
  const std::string file = put("a.ini", "[S]\na=1\n");
  PlayedFileSystem played;
  korvane::LinuxStore store(played);

  // Another user's file (of one link) cannot be replaced by one of the caller's: it changes in
  // place, keeping its inode.
  played.user = ::geteuid() + 4242;
  // Read before the change, while the store already takes the caller for someone other than the
  // file's owner.
  const ino_t inode = identity(file).inode;
  ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", "2"}));
  EXPECT_EQ(identity(file).inode, inode);
  EXPECT_EQ(contents(file), "[S]\na=2\n");
  played.user = ::geteuid();
  ASSERT_TRUE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", "3"}));
  // With the owner back as the caller, the same kind of change goes by replacement again, which
  // gives the path another inode.
  EXPECT_NE(identity(file).inode, inode);

  // Another writer's lease is waited for on the seam's clock, for the whole wait, then given up.
  const int holder = open(file.c_str(), O_RDWR | O_CLOEXEC);
  korvane::store::WriterLease lease(korvane::store::system_file_system());
  // Taken through the real file system on a descriptor of its own. The store must treat it as
  // another writer's although both are in one process.
  ASSERT_TRUE(lease.take(holder, std::chrono::steady_clock::now()));
  const auto began = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_FALSE(store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", "4"}));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(played.slept, std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS) -
                              std::chrono::milliseconds(2));
  // The real time spent stays short while the played clock has moved by the lock wait: the waiting
  // went through sleep_for and not through a real sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  // Given back while the descriptor it was taken on is still open.
  lease.give_back();
  close(holder);
  EXPECT_EQ(contents(file), "[S]\na=3\n");
}

TEST_F(Store, ALeaseAttributeOfAnotherSizeIsTakenOver) {
  // What a killed writer of an older layout left, or any bytes at all, of any size the kernel
  // takes: no live lease, so a change takes the attribute over and goes on.
  const std::string file = put("a.ini", "[S]\na=1\n");
  for (const size_t size : {size_t{1}, size_t{47}, size_t{49}, size_t{72}, size_t{3000}}) {
    const std::string junk(size, 'x');
    // Set again in each pass, on whatever file the path names by then. Flags of 0 let the call
    // create the attribute or overwrite one that is there.
    ASSERT_EQ(::setxattr(file.c_str(), korvane::store::kWriterLease, junk.data(), junk.size(), 0),
              0);
    errno = 0;
    EXPECT_NE(nCreateEntry(file.c_str(), "S", "a", std::to_string(size).c_str()), 0)
        << size << ": " << std::strerror(errno);
    // The size doubles as the value, so each pass asks for a text not seen before, such as a=47,
    // and a change that did nothing could not pass.
    EXPECT_EQ(contents(file), "[S]\na=" + std::to_string(size) + "\n");
  }
}

TEST_F(Store, ChangesLeaveNoOtherFileBehind) {
  const std::string file = put("a.ini", "[S]\na=1\n");
  EXPECT_NE(nCreateEntry(file.c_str(), "S", "b", "2"), 0);
  EXPECT_NE(nCreateSection(file.c_str(), "T"), 0);
  EXPECT_NE(nDeleteEntry(file.c_str(), "S", "a"), 0);
  EXPECT_NE(nCreateEntry(path("b.ini").c_str(), "S", "x", "1"), 0);
  EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "b.ini"}));
  // The new entry joined the end of [S] and the new section came after it. Removing a=1 then took
  // out its line and nothing else.
  EXPECT_EQ(contents(file), "[S]\nb=2\n[T]\n");
}

TEST_F(Store, ReplacementKeepsTheModeAndWritesThroughLinks) {
  const std::string file = put("real.ini", "[S]\na=1\n");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  fs::create_directory(dir_ / "links");
  // A relative target counts from the folder that holds the link, so this leads to real.ini only
  // if it is resolved from links, not from the folder of second.ini where the path began.
  fs::create_symlink("../real.ini", dir_ / "links" / "first.ini");
  fs::create_symlink(dir_ / "links" / "first.ini", dir_ / "second.ini");
  EXPECT_NE(nCreateEntry(path("second.ini").c_str(), "S", "a", "2"), 0);
  EXPECT_TRUE(fs::is_symlink(dir_ / "second.ini"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "first.ini"));
  EXPECT_EQ(contents(file), "[S]\na=2\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(), (std::set<std::string>{"real.ini", "links", "second.ini"}));
}

TEST_F(Store, ANewFileGetsTheUsualModeAndADanglingLinkItsTarget) {
  const mode_t old_mask = umask(022);
  fs::create_symlink("target.ini", dir_ / "link.ini");
  EXPECT_NE(nCreateEntry(path("link.ini").c_str(), "S", "a", "1"), 0);
  // The mask belongs to the whole process, so it is put back before the first assertion that could
  // leave the test early. A new file's 0666 less 022 gives the 0644 expected below.
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path("target.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.ini"));
  EXPECT_EQ(value(path("link.ini"), "S", "a"), "1");
}

TEST_F(Store, FailuresSetErrnoAndCreateNothing) {
  // Opening a FIFO to read waits for a writer unless O_NONBLOCK is given, and no writer ever comes
  // here: a careless open would hang the test.
  ASSERT_EQ(mkfifo(path("fifo.ini").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir.ini");
  struct Case {
    std::string file;
    int error;
  };
  for (const Case& c : {Case{path("missing/a.ini"), ENOENT}, Case{path("dir.ini"), EISDIR},
                        Case{path("fifo.ini"), EINVAL}, Case{"/dev/null", EINVAL}}) {
    SCOPED_TRACE(c.file);
    errno = 0;
    EXPECT_EQ(nCreateEntry(c.file.c_str(), "S", "a", "1"), 0);
    EXPECT_EQ(errno, c.error);
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(nGetEntryValue(sizeof buffer, buffer, c.file.c_str(), "S", "a"), 1);  // never blocks
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(nGetAllEntries(sizeof buffer, buffer, c.file.c_str(), "S"), 1);
  }
  errno = 0;
  // A line break in a name would split the entry over two lines of the file. It is refused before
  // a.ini is made, as the listing below shows.
  EXPECT_EQ(nCreateEntry(path("a.ini").c_str(), "S", "bad\nname", "1"), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(listing(), (std::set<std::string>{"fifo.ini", "dir.ini"}));
}

// The arrays of a batch of changes, as nChangeEntries takes them.
struct Batch {
  std::vector<std::string> texts;  // owns what the arrays point to
  std::vector<const char*> sections, entries, values;
  // Keeps the pointers and not the text, so the strings must outlive the batch. The result is the
  // batch itself, so that calls can be chained.
  Batch& add(const char* section, const char* entry, const char* value) {
    sections.push_back(section);
    entries.push_back(entry);
    values.push_back(value);
    return *this;
  }
  int count() const { return static_cast<int>(sections.size()); }
};

TEST_F(Store, ABatchOfChangesIsOneReplacement) {
  const std::string file = put("a.ini", "[A]\na = 1\n\n[Gone]\ng=1\n");
  WatchedFileSystem watched;
  watched.writable = true;
  korvane::LinuxStore store(watched);
  Batch batch;
  // Room for all 200 names and 200 values at once. Without it the vector would move its strings as
  // it grew, and short strings hold their characters inside themselves, so pointers already in the
  // batch would dangle.
  batch.texts.reserve(400);
  std::string expected = "[A]\n";
  for (int i = 0; i < 200; ++i) {
    const std::string& name = batch.texts.emplace_back("k" + std::to_string(i));
    const std::string& value = batch.texts.emplace_back(std::to_string(i));
    batch.add("A", name.c_str(), value.c_str());
    // New entries are written with the blanks around '=' that the section's line "a = 1" has, so
    // k0 appears as "k0 = 0".
    expected += name + " = " + value + "\n";
  }
  // A null value removes and a null entry means the section itself, so these remove [Gone], create
  // [New] and remove a, which is found in spite of the blanks and the capital.
  batch.add("Gone", nullptr, nullptr).add("New", nullptr, "").add(" a ", " A ", nullptr);
  EXPECT_EQ(korvane::change_entries(store, file.c_str(), batch.count(), batch.sections.data(),
                                    batch.entries.data(), batch.values.data()),
            1);
  EXPECT_EQ(watched.replacements, 1);
  // The 200 entries went in ahead of the blank line that ended [A], and that line stays between
  // them and [New].
  EXPECT_EQ(contents(file), expected + "\n[New]\n");

  // Creating a file, with one replacement too; removals alone create none, and no changes at all
  // succeed and touch nothing.
  Batch made;
  // Changes apply in their order: a is set and then removed by the same batch, so only b reaches
  // the file.
  made.add("S", "a", "1").add("S", "b", "2").add("S", "a", nullptr);
  EXPECT_EQ(korvane::change_entries(store, path("new.ini").c_str(), made.count(),
                                    made.sections.data(), made.entries.data(), made.values.data()),
            1);
  EXPECT_EQ(watched.replacements, 2);
  EXPECT_EQ(contents(path("new.ini")), "[S]\nb=2\n");
  Batch removals;
  removals.add("S", "a", nullptr).add("T", nullptr, nullptr);
  EXPECT_NE(nChangeEntries(path("none.ini").c_str(), removals.count(), removals.sections.data(),
                           removals.entries.data(), removals.values.data()),
            0);
  // With a count of 0 the three arrays may be null.
  EXPECT_NE(nChangeEntries(path("none.ini").c_str(), 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(listing(), (std::set<std::string>{"a.ini", "new.ini"}));
}

TEST_F(Store, ABatchWithOneRefusedChangeMakesNone) {
  const std::string before = "[A]\na=1\n";
  const std::string file = put("a.ini", before);
  Batch batch;
  // The first change would be valid alone. That a=1 is still in the file afterwards shows that it
  // was not made ahead of the refused second one.
  batch.add("A", "a", "2").add("A", "b=c", "3");
  const std::string missing = path("missing.ini");
  struct Case {
    const char* why;
    const char* file;
    int count;
    const Batch& batch;
    const char* text;
  };
  const Batch none;
  const Case cases[] = {
      {"a change that breaks a rule, named by its place", file.c_str(), 2, batch,
       "change 2: a name may not contain '='"},
      {"a negative count", file.c_str(), -1, batch, "a count of changes may not be negative"},
      {"no arrays for a count above 0", file.c_str(), 1, none,
       "a batch of changes needs its three arrays"},
      {"no file", nullptr, 1, batch, "a change must name a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    errno = 0;
    EXPECT_EQ(nChangeEntries(c.file, c.count, c.batch.sections.data(), c.batch.entries.data(),
                             c.batch.values.data()),
              0);
    EXPECT_EQ(errno, EINVAL);
    char text[128];
    nGetFailureText(sizeof text, text);
    // Each case expects a text of its own, so a message left from the case before would fail here.
    EXPECT_STREQ(text, c.text);
  }
  EXPECT_EQ(contents(file), before);
  EXPECT_EQ(listing(), std::set<std::string>{"a.ini"});
}

TEST_F(Store, RemovalsNeverCreateAFile) {
  // Removing what is not there counts as success, even when the file itself is missing.
  EXPECT_NE(nDeleteEntry(path("a.ini").c_str(), "S", "a"), 0);
  EXPECT_NE(nDeleteSection(path("a.ini").c_str(), "S"), 0);
  EXPECT_TRUE(listing().empty());
}

TEST_F(Store, ARelativePathIsRelativeToTheCurrentDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  EXPECT_NE(nCreateEntry("relative.ini", "S", "a", "here"), 0);
  // The current directory belongs to the whole process. The check above is an EXPECT, so this line
  // is reached even when the change fails.
  fs::current_path(before);
  EXPECT_EQ(value(path("relative.ini"), "S", "a"), "here");
}

TEST_F(Store, ASameSizeChangeInPlaceIsSeenEvenWithTheOldTimesPutBack) {
  const std::string file = put("a.ini", "[S]\nk=old\n");
  // Age the file so that its snapshot is trusted on times alone.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  // Setting the times has just renewed the change time, which utimensat cannot choose, so only
  // waiting can age it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(value(file, "S", "k"), "old");
  // The second read can be answered from what the first one kept, which is the state that the edit
  // below must get past.
  EXPECT_EQ(value(file, "S", "k"), "old");

  {
    // Opening for both in and out keeps the contents. The block closes the stream, so the bytes
    // are written before the old times are put back; a later flush would renew the modification
    // time.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    // "[S]\n" takes 4 bytes and "k=" 2 more, so offset 6 is the start of "old", and three new
    // letters leave the size as it was.
    out.seekp(6);
    out << "new";
  }
  // Size, inode and modification time now match the earlier reads again. Only the change time
  // still differs.
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  EXPECT_EQ(value(file, "S", "k"), "new");
}

TEST_F(Store, ChangesFromAnotherProcessAreSeenAtOnce) {
  const std::string file = put("a.ini", "[S]\nk=0\n");
  for (int round = 1; round <= 20; ++round) {
    // Makes this process hold the current text before the child changes the file, so that the read
    // after the child must notice the change.
    EXPECT_EQ(value(file, "S", "k"), std::to_string(round - 1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // _exit ends the child without the parent's exit handlers and without destroying the
      // fixture, whose folder the parent still uses.
      _exit(nCreateEntry(file.c_str(), "S", "k", std::to_string(round).c_str()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(value(file, "S", "k"), std::to_string(round));
  }
}

TEST_F(Store, ProcessesAddingEntriesAtOnceLoseNone) {
  // Also while a reader holds every lock it can take on the file: writers exclude each other by a
  // lock of their own.
  const std::string file = put("shared.ini", "");
  constexpr int kProcesses = 8;
  constexpr int kEntries = 250;
  const int flocked = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int described = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Zeroed, so start and length are 0. From SEEK_SET a length of 0 covers the file to its end
  // however far it grows, and an F_OFD_ call requires l_pid to be 0.
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(flock(flocked, LOCK_SH), 0);
  // flock and open file description locks are separate kinds of lock, so the reader holds one of
  // each, on a descriptor of its own.
  ASSERT_EQ(fcntl(described, F_OFD_SETLK, &whole), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      for (int e = 0; e < kEntries; ++e) {
        const std::string name = "p" + std::to_string(p) + "e" + std::to_string(e);
        // A change that waited its whole lock wait for the others (EAGAIN) touched nothing and
        // is made again: eight processes that change one file without a pause can keep one of
        // them waiting that long on a loaded machine. Any other failure fails the test.
        int tries = 0;
        while (!nCreateEntry(file.c_str(), (e % 2) ? "Odd" : "Even", name.c_str(),
                             name.c_str())) {
          // Another error ends the loop at once, without being counted. EAGAIN is counted afresh
          // for each entry, and the tenth in a row gives up.
          if (errno != EAGAIN || ++tries == 10) {
            char why[512];
            nGetFailureText(sizeof why, why);
            std::fprintf(stderr, "%s: %s\n", name.c_str(), why);
            ok = false;
            break;
          }
        }
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  // All the children are waited for before the file is read, so the check below sees the final
  // text.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int e = 0; e < kEntries; ++e) {
      const std::string name = "p" + std::to_string(p) + "e" + std::to_string(e);
      // The 8 processes added 250 entries each, half to each section. Every value is its entry's
      // own name, so both a lost entry and a mixed-up one show among the 2000.
      EXPECT_EQ(value(file, (e % 2) ? "Odd" : "Even", name.c_str()), name);
    }
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"shared.ini"}));
  close(flocked);
  close(described);
}

TEST_F(Store, ThreadsLookingUpALargeSectionAtOnceAllFindTheirEntries) {
  // A large section is indexed on its first lookup; many threads may make that lookup together.
  std::string text = "[Big]\n";
  for (int e = 0; e < 500; ++e) text += "k" + std::to_string(e) + "=" + std::to_string(e) + "\n";
  for (int round = 0; round < 5; ++round) {
    // A new file in each round, so that its section has not been looked up before and the threads
    // meet at the first lookup again.
    const std::string file = put("big" + std::to_string(round) + ".ini", text);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        // The threads share out the 500 entries without overlap: thread 3 takes 3, 19, 35 and so
        // on up to 499.
        for (int e = t; e < 500; e += 16) {
          // Asks for "big" and "K..." where the file has [Big] and "k...", so the lookups must
          // ignore case as well.
          if (value(file, "big", ("K" + std::to_string(e)).c_str()) != std::to_string(e)) ++wrong;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST_F(Store, ThreadsMixingEveryOperationLoseNothing) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  // Not created beforehand, so the first changes of several threads may race to make it. One that
  // comes second must add to the file that is there, or an entry would be lost.
  const std::string shared = path("shared.ini");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = path("own" + std::to_string(t) + ".ini");
      const std::string mine = "T" + std::to_string(t);
      char buffer[4096];
      for (int r = 0; r < kRounds; ++r) {
        const std::string entry = "e" + std::to_string(r);
        // One scratch section for each thread, so that no thread deletes a section that another
        // has just made.
        const std::string scratch = "Scratch" + mine;
        // && stops at the first call that fails, so a bad round adds 1 to failures however many
        // calls it skipped.
        const bool ok = nCreateEntry(shared.c_str(), mine.c_str(), entry.c_str(), entry.c_str()) &&
                        nCreateEntry(own.c_str(), "S", entry.c_str(), "1") &&
                        nCreateSection(shared.c_str(), scratch.c_str()) &&
                        nDeleteSection(shared.c_str(), scratch.c_str()) &&
                        nDeleteEntry(own.c_str(), "S", entry.c_str());
        if (!ok) failures.fetch_add(1);
        // The results of these two reads are not looked at. They are here to run among the other
        // threads' changes.
        nGetAllEntries(sizeof buffer, buffer, shared.c_str(), mine.c_str());
        nGetEntryValue(sizeof buffer, buffer, shared.c_str(), mine.c_str(), entry.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    const std::string mine = "T" + std::to_string(t);
    for (int r = 0; r < kRounds; ++r) {
      const std::string entry = "e" + std::to_string(r);
      EXPECT_EQ(value(shared, mine.c_str(), entry.c_str()), entry);
    }
    // Each round deletes the entry it added. Removing the last entry of a section leaves its
    // header in place.
    EXPECT_EQ(contents(path("own" + std::to_string(t) + ".ini")), "[S]\n");
  }
}

}  // namespace
