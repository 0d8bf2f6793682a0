// Readers in other processes never go back in time, and a file of 100 MB reads and changes whole.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

class Concurrency : public korvane::testing::FileTest {
 protected:
  void readers_never_go_back(bool linked);
};

TEST_F(Concurrency, AReaderNeverSeesAValueOlderThanTheLastWrittenBeforeItsRead) {
  readers_never_go_back(false);
}

// A file of two links is changed in place: readers wait for each change rather than read it torn.
TEST_F(Concurrency, AReaderOfAFileChangedInPlaceNeverSeesAValueOlderOrHalfWritten) {
  readers_never_go_back(true);
}

void Concurrency::readers_never_go_back(bool linked) {
  const std::string file = put("a.ini", "[S]\nv=0\n");
  if (linked) std::filesystem::create_hard_link(file, path("b.ini"));
  // Shared with the child processes: the last value whose change has returned, and a failure flag.
  auto* shared = static_cast<std::atomic<long>*>(mmap(nullptr, 2 * sizeof(std::atomic<long>),
                                                      PROT_READ | PROT_WRITE,
                                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  std::atomic<long>& written = *new (shared) std::atomic<long>(0);
  std::atomic<long>& stale = *new (shared + 1) std::atomic<long>(0);
  constexpr long kWrites = 200;

  std::vector<pid_t> children;
  for (int reader = 0; reader < 3; ++reader) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      long previous = 0;
      while (previous < kWrites) {
        const long floor = written.load();
        char buffer[32];
        nGetEntryValue(sizeof buffer, buffer, file.c_str(), "S", "v");
        const long seen = std::stol(buffer);
        // A change under way is at most the one after the last that returned; a mix of two
        // values' digits would be another number.
        if (seen < floor || seen < previous || seen > written.load() + 1) stale.fetch_add(1);
        previous = seen;
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (long i = 1; i <= kWrites; ++i) {
    ASSERT_NE(nCreateEntry(file.c_str(), "S", "v", std::to_string(i).c_str()), 0);
    written.store(i);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(stale.load(), 0);
  munmap(shared, 2 * sizeof(std::atomic<long>));
}

TEST_F(Concurrency, AHundredMegabyteFileReadsAndChangesWhole) {
  std::string text;
  text.reserve(110u << 20);
  for (int s = 0; s < 1000; ++s) {
    text += "[Section" + std::to_string(s) + "]\r\n";
    for (int e = 0; e < 4200; ++e) {
      text += "key" + std::to_string(e) + " = value " + std::to_string(s) + "." + std::to_string(e) + "\r\n";
    }
  }
  ASSERT_GT(text.size(), 100u << 20);
  const std::string file = put("big.ini", text);

  EXPECT_EQ(value(file, "section500", "KEY2000"), "value 500.2000");
  EXPECT_EQ(value(file, "Section999", "key4199"), "value 999.4199");
  std::vector<char> list(64 * 1024);
  EXPECT_EQ(nGetAllEntries(static_cast<int32_t>(list.size()), list.data(), file.c_str(), "Section7"), 1);
  EXPECT_EQ(std::string(list.data(), 10), "key0\nkey1\n");

  ASSERT_NE(nCreateEntry(file.c_str(), "Section500", "key2000", "changed"), 0);
  const std::string old_line = "key2000 = value 500.2000\r\n";
  const size_t at = text.find("[Section500]");
  text.replace(text.find(old_line, at), old_line.size(), "key2000 = changed\r\n");
  EXPECT_TRUE(contents(file) == text);
  EXPECT_EQ(value(file, "Section500", "key2000"), "changed");
}

}  // namespace

namespace {

// GCC 12's AddressSanitizer runtime does not hold its allocator's lock across fork: a child forked
// while another thread allocates may inherit that lock taken and wait on it forever.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__) && __GNUC__ <= 12
constexpr const char* kForkUnsafeRuntime =
    "GCC 12's AddressSanitizer runtime can leave a forked child waiting forever on its allocator";
#else
constexpr const char* kForkUnsafeRuntime = nullptr;
#endif

TEST_F(Concurrency, AChildForkedDuringAChangeNeverHoldsTheFilesLock) {
  if (kForkUnsafeRuntime != nullptr) GTEST_SKIP() << kForkUnsafeRuntime;
  // One thread changes the file (replaced) and another (changed in place, two names) in a loop;
  // the main thread forks meanwhile, at whatever moment. Each child makes a change of its own to
  // both files, then stays alive past the lock wait with what it copied of its parent open: no
  // change of the parent's may fail for it.
  const std::string single = put("single.ini", "[S]\nv=0\n");
  const std::string linked = put("linked.ini", "[S]\nv=0\n");
  std::filesystem::create_hard_link(linked, path("other.ini"));
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (const std::string& file : {single, linked}) {
    writers.emplace_back([&, file] {
      for (int i = 0; !done; ++i) {
        if (nCreateEntry(file.c_str(), "S", "v", std::to_string(i).c_str()) == 0) ++failed;
      }
    });
  }
  std::vector<pid_t> children;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * i % 13));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);
      const std::string entry = "child" + std::to_string(i);
      const bool changed = nCreateEntry(single.c_str(), "C", entry.c_str(), "1") != 0 &&
                           nCreateEntry(linked.c_str(), "C", entry.c_str(), "1") != 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS + 500));
      _exit(changed ? 0 : 1);
    }
    children.push_back(child);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS + 200));
  done = true;
  for (std::thread& writer : writers) writer.join();
  int children_failed = 0;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++children_failed;
  }
  EXPECT_EQ(failed, 0) << "changes of the parent failed";
  EXPECT_EQ(children_failed, 0) << "children whose changes failed";
  for (const std::string& file : {single, linked}) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(value(file, "C", ("child" + std::to_string(i)).c_str()), "1") << file << " " << i;
    }
  }
}

}  // namespace
