// The writers' lease: which leases a change waits for, a take-over no reader can delay, races of
// writers staged at the seam, and what each gives back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "korvane.h"
#include "linux_store.h"
#include "store/change/writer_turns.h"
#include "store/system/side_names.h"
#include "store/system/writer_lease.h"

namespace {

using korvane::store::Change;
using korvane::store::WriterLease;
using korvane::store::kWriterLease;

// The lease as every version of this library lays it out on the file.
using LeaseBytes = korvane::store::LeaseRecord;
static_assert(offsetof(LeaseBytes, pid) == 4 && offsetof(LeaseBytes, boot) == 8 &&
              offsetof(LeaseBytes, pid_space) == 16 && offsetof(LeaseBytes, taken_at_s) == 20 &&
              offsetof(LeaseBytes, start) == 24 && offsetof(LeaseBytes, inode) == 32 &&
              offsetof(LeaseBytes, token) == 40 && sizeof(LeaseBytes) == 48);

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kLockWaitS = KORVANE_LOCK_WAIT_MS / 1000;

// The real file system on a wall clock moved by `wall_offset_s` and a steady clock that moves only
// by the waits; `before_create` runs once, before the next exclusive creation of a lease's link
// other than the root, and with `links_refused` there is no room for such a link.
class Played : public korvane::store::FileSystem {
 public:
  int64_t wall_offset_s = 0;
  std::chrono::steady_clock::time_point clock{};
  std::chrono::steady_clock::duration slept{};
  std::function<void()> before_create;
  bool links_refused = false;

  int64_t now_ns() override { return FileSystem::now_ns() + wall_offset_s * kNsPerSecond; }
  std::chrono::steady_clock::time_point steady_now() override { return clock; }
  void sleep_for(std::chrono::steady_clock::duration duration) override {
    clock += duration;
    slept += duration;
  }
  int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override {
    if (before_create && (flags & XATTR_CREATE) && std::strcmp(name, kWriterLease) != 0) {
      const auto hook = std::move(before_create);
      before_create = nullptr;
      hook();
    }
    if (links_refused && std::strcmp(name, kWriterLease) != 0) {
      errno = ENOSPC;
      return -1;
    }
    return FileSystem::fsetxattr(fd, name, value, size, flags);
  }
};

// When the process `pid` started, in clock ticks after the boot.
uint64_t start_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int n = 3; n <= 22; ++n) fields >> field;
  return std::stoull(field);
}

class Lease : public korvane::testing::FileTest {
 protected:
  // The lease attributes of `file`, by name.
  static std::map<std::string, std::string> leases(const std::string& file) {
    std::map<std::string, std::string> out;
    char names[4096];
    const ssize_t n = ::listxattr(file.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
      const std::string name = names + at;
      if (!korvane::store::is_writer_lease(name)) continue;
      std::string value(4096, '\0');
      const ssize_t size = ::getxattr(file.c_str(), name.c_str(), value.data(), value.size());
      value.resize(size > 0 ? static_cast<size_t>(size) : 0);
      out[name] = value;
    }
    return out;
  }

  static void set(const std::string& file, const std::string& name, const LeaseBytes& lease) {
    ASSERT_EQ(::setxattr(file.c_str(), name.c_str(), &lease, sizeof lease, 0), 0);
  }

  static LeaseBytes lease_at(const std::string& file, const std::string& name = kWriterLease) {
    LeaseBytes lease{};
    EXPECT_EQ(::getxattr(file.c_str(), name.c_str(), &lease, sizeof lease),
              static_cast<ssize_t>(sizeof lease));
    return lease;
  }

  // A lease this process took on `file`, read back and given up: one of a call that is over, with
  // this boot's identifier, this id namespace, and the file's inode.
  static LeaseBytes over(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    WriterLease taken(korvane::store::system_file_system());
    EXPECT_TRUE(taken.take(fd, std::chrono::steady_clock::now()));
    const LeaseBytes lease = lease_at(file);
    taken.give_back();
    ::close(fd);
    return lease;
  }

  static std::string successor(uint64_t token) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(token));
    return std::string(kWriterLease) + "." + digits;
  }
};

TEST_F(Lease, OnlyALeaseThatCanBeGenuineIsWaitedFor) {
  // A lease naming pid 1, which is there for ever, with its real start: genuine only for as long
  // as a change may hold it (the wait for a lease, plus a second per MiB of the file).
  const uint64_t init_start = start_of(1);
  const auto pid_one = [&](LeaseBytes& l) {
    l.pid = 1;
    l.start = init_start;
  };
  // A process that is gone, but not reaped yet: a zombie, with its start still to be read.
  const pid_t zombie = fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) _exit(0);
  siginfo_t gone{};
  ASSERT_EQ(waitid(P_PID, zombie, &gone, WEXITED | WNOWAIT), 0);
  const uint64_t zombie_start = start_of(zombie);
  const std::string large_text = "[S]\na=1\n;" + std::string(8 << 20, 'x') + "\n";
  struct Case {
    const char* what;
    bool large;
    std::function<void(LeaseBytes&)> forge;
    int64_t age_s;
    bool waited;
  };
  const std::vector<Case> cases = {
      {"pid 1, just taken", false, pid_one, 0, true},
      {"pid 1, nearly as old as a change may hold it", false, pid_one, kLockWaitS - 1, true},
      {"pid 1, older than that", false, pid_one, kLockWaitS + 2, false},
      {"pid 1, an hour old", false, pid_one, 3600, false},
      {"pid 1 on a file of 8 MiB, older than a small file's bound", true, pid_one, kLockWaitS + 6,
       true},
      {"pid 1 on a file of 8 MiB, older than its bound", true, pid_one, kLockWaitS + 10, false},
      {"pid 1, taken in the future", false, pid_one, -2, false},
      {"pid 1, announcing a change in place", false,
       [&](LeaseBytes& l) {
         pid_one(l);
         l.taken_at_s |= 0x8000'0000u;
       },
       0, true},
      {"pid 1 with another start", false,
       [&](LeaseBytes& l) {
         pid_one(l);
         l.start = init_start + 1;
       },
       0, false},
      {"pid 1 of another boot", false,
       [&](LeaseBytes& l) {
         pid_one(l);
         l.boot[0] ^= 1;
       },
       0, false},
      {"pid 1 on another inode", false,
       [&](LeaseBytes& l) {
         pid_one(l);
         l.inode += 1;
       },
       0, false},
      {"a zombie with its start", false,
       [&](LeaseBytes& l) {
         l.pid = static_cast<uint32_t>(zombie);
         l.start = zombie_start;
       },
       0, false},
      {"another id namespace, just taken", false, [](LeaseBytes& l) { l.pid_space += 1; }, 0,
       true},
      {"another id namespace, older than a change may hold it", false,
       [](LeaseBytes& l) { l.pid_space += 1; }, kLockWaitS + 2, false},
      {"another id namespace, in the future", false, [](LeaseBytes& l) { l.pid_space += 1; }, -2,
       false},
      {"this process, a call that is over", false, [](LeaseBytes&) {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.large ? large_text : "[S]\na=1\n";
    const std::string file = put(std::to_string(&c - cases.data()) + ".ini", text);
    LeaseBytes lease = over(file);
    c.forge(lease);
    set(file, kWriterLease, lease);
    Played played;
    // The lease's own time stays as it was taken (in whole seconds, so up to one more than
    // `age_s` passes): the clock moves instead.
    played.wall_offset_s = c.age_s;
    korvane::LinuxStore store(played);
    errno = 0;
    const bool changed = store.change(file.c_str(), {Change::Kind::kSetEntry, "S", "a", "2"});
    if (c.waited) {
      EXPECT_FALSE(changed);
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_GE(played.slept, std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS - 2));
      EXPECT_EQ(contents(file), text);
    } else {
      // Taken over at once, and nothing of it left after the change.
      EXPECT_TRUE(changed) << std::strerror(errno);
      EXPECT_EQ(played.slept, std::chrono::steady_clock::duration{});
      EXPECT_EQ(value(file, "S", "a"), "2");
      EXPECT_TRUE(leases(file).empty());
    }
  }
  waitpid(zombie, nullptr, 0);
}

TEST_F(Lease, AReadersFlockDelaysNoTakeOverOfAStaleLease) {
  const std::string file = put("a.ini", "[S]\na=1\n");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  char byte = 0;
  // A user who may only read the file holds its flock, shared and then exclusive.
  for (const int operation : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(operation == LOCK_SH ? "shared" : "exclusive");
    // Left by a holder that is gone (a call of this process that is over, as a killed writer's).
    set(file, kWriterLease, over(file));
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      const bool dropped = setgroups(0, nullptr) == 0 &&
                           setresgid(korvane::testing::kNobody, korvane::testing::kNobody,
                                     korvane::testing::kNobody) == 0 &&
                           setresuid(korvane::testing::kNobody, korvane::testing::kNobody,
                                     korvane::testing::kNobody) == 0;
      const int fd = dropped ? open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      const char held = fd >= 0 && open(file.c_str(), O_RDWR) < 0 && flock(fd, operation) == 0
                            ? 'y'
                            : 'n';
      (void)!write(ready[1], &held, 1);
      alarm(KORVANE_LOCK_WAIT_MS / 1000 + 60);  // gone even should the test end early
      pause();
      _exit(0);
    }
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    const auto began = std::chrono::steady_clock::now();
    EXPECT_NE(nCreateEntry(file.c_str(), "S", "a", operation == LOCK_SH ? "2" : "3"), 0)
        << std::strerror(errno);
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS / 2));
    EXPECT_EQ(value(file, "S", "a"), operation == LOCK_SH ? "2" : "3");
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
  }
  close(ready[0]);
  close(ready[1]);
}

TEST_F(Lease, OfWritersTakingOverOneStaleLeaseOneHoldsIt) {
  // Staged between the walk that found the root stale and the creation of its successor.
  struct Case {
    const char* what;
    bool taken_afresh;  // the stale root is given back and another lease taken in its place
  };
  for (const Case c : {Case{"another writer takes it over first", false},
                       Case{"it is given back, and the root taken afresh", true}}) {
    SCOPED_TRACE(c.what);
    const std::string file = put("a.ini", "[S]\na=1\n");
    const LeaseBytes stale = over(file);
    set(file, kWriterLease, stale);
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    const int other_fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    Played played;
    WriterLease other(korvane::store::system_file_system());
    played.before_create = [&] {
      if (c.taken_afresh) {
        ASSERT_EQ(removexattr(file.c_str(), kWriterLease), 0);
      }
      ASSERT_TRUE(other.take(other_fd, std::chrono::steady_clock::now()));
    };
    WriterLease late(played);
    errno = 0;
    EXPECT_FALSE(late.take(fd, played.steady_now()));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(other.held());

    // What the other holds is all there is: the late writer left no link behind.
    const std::map<std::string, std::string> held = leases(file);
    const LeaseBytes others = lease_at(file, c.taken_afresh ? kWriterLease : successor(stale.token));
    EXPECT_EQ(held.size(), c.taken_afresh ? 1u : 2u);
    EXPECT_TRUE(WriterLease::held_by_live_writer(played, fd));
    other.give_back();
    EXPECT_TRUE(leases(file).empty());
    EXPECT_NE(others.token, 0u);
    close(fd);
    close(other_fd);
  }
}

TEST_F(Lease, WritersThatDieHoldingTheLeaseLoseNoOnesTurn) {
  // Processes count in a file under the lease, one step read and written apart; now and then one
  // forks a writer that takes the lease and exits holding it, whose lease the others take over.
  const std::string file = put("a.ini", "[S]\na=1\n");
  const std::string count = path("count");
  { std::ofstream(count) << std::string(8, '\0'); }
  constexpr int kWriters = 4;
  constexpr int kSteps = 150;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer != 0) {
      writers.push_back(writer);
      continue;
    }
    alarm(60);
    auto& fs = korvane::store::system_file_system();
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    const int counter = open(count.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0 && counter >= 0;
    for (int step = 0; ok && step < kSteps; ++step) {
      if (step % 16 == w) {
        const pid_t dying = fork();
        if (dying == 0) {
          WriterLease lease(fs);
          _exit(lease.take(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10)) ? 0
                                                                                            : 1);
        }
        int status = 0;
        ok = waitpid(dying, &status, 0) == dying && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      WriterLease lease(fs);
      ok = ok && lease.take(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      uint64_t n = 0;
      ok = ok && pread(counter, &n, sizeof n, 0) == sizeof n;
      sched_yield();
      ++n;
      ok = ok && pwrite(counter, &n, sizeof n, 0) == sizeof n;
    }
    _exit(ok ? 0 : 1);
  }
  for (const pid_t writer : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  uint64_t n = 0;
  std::ifstream(count, std::ios::binary).read(reinterpret_cast<char*>(&n), sizeof n);
  EXPECT_EQ(n, uint64_t{kWriters * kSteps});
  // What the last dead writer left is stale, and the next take-over removes it all.
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  WriterLease last(korvane::store::system_file_system());
  ASSERT_TRUE(last.take(fd, std::chrono::steady_clock::now()));
  last.give_back();
  EXPECT_TRUE(leases(file).empty());
  close(fd);
}

TEST_F(Lease, AGiveBackRemovesOnlyItsOwnLease) {
  const std::string file = put("a.ini", "[S]\na=1\n");
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  const int other_fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  Played played;

  // Taken over once older than a change may hold it (a holder frozen that long): the first
  // holder's give-back leaves the other's chain as it is.
  WriterLease first(played);
  ASSERT_TRUE(first.take(fd, played.steady_now()));
  const LeaseBytes firsts = lease_at(file);
  played.wall_offset_s = 3600;
  EXPECT_FALSE(WriterLease::held_by_live_writer(played, fd));
  WriterLease second(played);
  ASSERT_TRUE(second.take(other_fd, played.steady_now()));
  EXPECT_EQ(played.slept, std::chrono::steady_clock::duration{});
  const std::map<std::string, std::string> chain = leases(file);
  ASSERT_EQ(chain.size(), 2u);
  ASSERT_EQ(chain.count(successor(firsts.token)), 1u);
  first.give_back();
  EXPECT_EQ(leases(file), chain);
  EXPECT_TRUE(WriterLease::held_by_live_writer(played, fd));
  second.give_back();
  EXPECT_TRUE(leases(file).empty());

  // The root replaced under a holder (by anyone who may write the file): its value stays.
  ASSERT_TRUE(first.take(fd, played.steady_now()));
  LeaseBytes someone_elses = lease_at(file);
  someone_elses.token ^= 1;
  set(file, kWriterLease, someone_elses);
  first.give_back();
  EXPECT_EQ(lease_at(file).token, someone_elses.token);

  // A stale root taken over, then taken afresh under the taker (as a peer of an older version
  // takes one over): the taker gives back its own link and leaves the new root.
  ASSERT_EQ(removexattr(file.c_str(), kWriterLease), 0);
  const LeaseBytes stale = over(file);
  set(file, kWriterLease, stale);
  ASSERT_TRUE(first.take(fd, played.steady_now()));
  ASSERT_EQ(leases(file).size(), 2u);
  ASSERT_EQ(removexattr(file.c_str(), kWriterLease), 0);
  ASSERT_TRUE(second.take(other_fd, played.steady_now()));
  const LeaseBytes seconds = lease_at(file);
  first.give_back();
  EXPECT_EQ(leases(file).size(), 1u);
  EXPECT_EQ(lease_at(file).token, seconds.token);
  second.give_back();
  EXPECT_TRUE(leases(file).empty());
  close(fd);
  close(other_fd);
}

TEST_F(Lease, AChangeInPlaceIsAnnouncedOnTheLease) {
  const std::string file = put("a.ini", "[S]\na=1\n");
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  Played played;
  WriterLease lease(played);
  EXPECT_FALSE(lease.announce_in_place());  // none held
  ASSERT_TRUE(lease.take(fd, played.steady_now()));
  EXPECT_FALSE(WriterLease::in_place_under_way(played, fd));
  ASSERT_TRUE(lease.announce_in_place());
  EXPECT_TRUE(WriterLease::in_place_under_way(played, fd));
  EXPECT_TRUE(WriterLease::held_by_live_writer(played, fd));
  // The rest of the lease as it was, for a peer that reads no announcement.
  const LeaseBytes announced = lease_at(file);
  EXPECT_EQ(std::memcmp(announced.magic, "kvl1", 4), 0);
  EXPECT_EQ(announced.pid, static_cast<uint32_t>(getpid()));

  // Once too old to be genuine, it announces nothing; nor does the lease that takes its place.
  played.wall_offset_s = 3600;
  EXPECT_FALSE(WriterLease::in_place_under_way(played, fd));
  WriterLease next(played);
  ASSERT_TRUE(next.take(fd, played.steady_now()));
  EXPECT_TRUE(WriterLease::held_by_live_writer(played, fd));
  EXPECT_FALSE(WriterLease::in_place_under_way(played, fd));
  next.give_back();
  lease.give_back();
  EXPECT_TRUE(leases(file).empty());
  close(fd);
}

TEST_F(Lease, PastTheChainTheFlockStandsIn) {
  // Sixteen killed writers in a row, each having taken over the one before.
  const std::string file = put("a.ini", "[S]\na=1\n");
  LeaseBytes stale = over(file);
  std::string name = kWriterLease;
  for (int link = 0; link < 16; ++link) {
    stale.token = 0x5eed0000u + static_cast<uint64_t>(link);
    set(file, name, stale);
    name = successor(stale.token);
  }
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  Played played;
  WriterLease lease(played);
  ASSERT_TRUE(lease.take(fd, played.steady_now()));
  EXPECT_EQ(leases(file).size(), 16u);
  EXPECT_FALSE(lease.announce_in_place());
  // Another writer waits for the flock meanwhile.
  const int other_fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  WriterLease other(played);
  errno = 0;
  EXPECT_FALSE(other.take(other_fd, played.steady_now()));
  EXPECT_EQ(errno, EAGAIN);
  lease.give_back();
  EXPECT_TRUE(leases(file).empty());
  ASSERT_TRUE(other.take(other_fd, played.steady_now()));
  EXPECT_EQ(leases(file).size(), 1u);
  other.give_back();

  // No room for a successor: the flock stands in, and the stale root stays for the writers that
  // may yet find room after it.
  set(file, kWriterLease, stale);
  played.links_refused = true;
  ASSERT_TRUE(lease.take(fd, played.steady_now()));
  EXPECT_FALSE(other.take(other_fd, played.steady_now()));
  lease.give_back();
  EXPECT_EQ(leases(file).size(), 1u);
  close(fd);
  close(other_fd);
}

// A debug build stops at a step that the chart (writer_lease.h) has no arrow for. Each of these
// goes on quietly in a release build: a lease taken again while held (given back in the middle of
// a change), a thread that waits out its deadline for the turn it holds, a turn given back while
// the lease taken in it still holds other threads off, a reader that waits for its own lease.
TEST_F(Lease, AStepTheChartHasNoArrowForStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the chart is checked in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = put("a.ini", "[S]\na=1\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  korvane::store::FileSystem& system = korvane::store::system_file_system();
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(1); };
  const auto leased = [&](WriterLease& lease) {
    ASSERT_TRUE(lease.take(open(file.c_str(), O_RDWR | O_CLOEXEC), soon()));
  };
  korvane::store::WriterTurns turns;
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"a step the chart does not take here",
       [&] {
         WriterLease lease(system);
         leased(lease);
         leased(lease);
       }},
      {"a thread waits for the turn it holds",
       [&] {
         const auto turn = turns.take(st.st_dev, st.st_ino, soon());
         turns.take(st.st_dev, st.st_ino, soon());
       }},
      {"a turn given back before the lease taken in it",
       [&] {
         auto turn = turns.take(st.st_dev, st.st_ino, soon());
         WriterLease lease(system);
         leased(lease);
         turn = {};
       }},
      {"a reader waits for its own lease",
       [&] {
         WriterLease lease(system);
         leased(lease);
         char value[8];
         korvane::LinuxStore(system).read_value(file.c_str(), "S", "a", value, sizeof value);
       }},
  };
  for (const auto& [message, step] : steps) {
    SCOPED_TRACE(message);
    EXPECT_DEATH(step(), message);
  }
#endif
}

}  // namespace
