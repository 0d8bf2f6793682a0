// Files of gigabytes, made sparse so that they cost no disk: what the store does at the edges of
// the sizes a document can hold. Each test may hold a few gigabytes of memory, so this group runs
// on its own (ctest --preset linux-heavy), one test at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "korvane.h"
#include "store/text/encoding.h"
#include "store/text/text_stream.h"

namespace {

class Heavy : public korvane::testing::FileTest {};

TEST_F(Heavy, AChangeThatWouldGrowAUtf16FilePastTheReadLimitIsRefused) {
  // The largest UTF-16 file a read takes: its text could reach the most a document holds once
  // decoded. Adding an entry would make a file that every later read refuses as too large, so the
  // change is refused with EFBIG and the file stays as it was.
  using korvane::store::Encoding;
  using korvane::store::kMaxTextBytes;
  using korvane::store::text_size_bound;
  const std::string head("\xFF\xFE[\0S\0]\0\n\0k\0=\0v\0\n\0", 18);
  off_t size = 2 + static_cast<off_t>(kMaxTextBytes / 3 * 2);
  ASSERT_LE(text_size_bound(static_cast<uint64_t>(size), Encoding::kUtf16Le), kMaxTextBytes);
  ASSERT_GT(text_size_bound(static_cast<uint64_t>(size) + 2, Encoding::kUtf16Le), kMaxTextBytes);
  const std::string file = put("wide.ini", head);
  ASSERT_EQ(::truncate(file.c_str(), size), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  errno = 0;
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", "new", "w"), 0);
  EXPECT_EQ(errno, EFBIG);

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string now(head.size(), '\0');
  EXPECT_EQ(::read(fd, now.data(), now.size()), static_cast<ssize_t>(now.size()));
  char tail[2] = {1, 1};
  EXPECT_EQ(::pread(fd, tail, sizeof tail, size - 2), 2);
  ::close(fd);
  EXPECT_EQ(now, head);
  EXPECT_EQ(tail[0], 0);
  EXPECT_EQ(tail[1], 0);
}

// The peak of this process's resident memory since the last reset_peak(), in bytes.
size_t peak_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST_F(Heavy, AReadOfAFileOfGigabytesHoldsABoundedPartOfIt) {
  // 4 GiB less 2 bytes, nearly all of it one line of NULs that uses no disk: every read is
  // answered, entries at either end included, with no more memory than a few parts of the file,
  // from one thread or several at once; so is making sure that a section there is there. The long
  // line begins a few bytes before the end of the second part read, so that it is first held
  // whole, and then let go once it has grown past the longest line held across parts.
  const off_t size = (off_t{4} << 30) - 2;
  const std::string tail = "\n[T]\nlast=1\n";
  std::string head = "[S]\nk=v\n";
  const size_t long_line_at = 2 * korvane::store::TextStream::kPartBytes - 16;
  while (head.size() + 8 <= long_line_at) head += "; short\n";
  head.append(long_line_at - head.size(), '\n');
  const std::string file = put("sparse.ini", head);
  ASSERT_EQ(::truncate(file.c_str(), size), 0);
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(size - static_cast<off_t>(tail.size()));
    out << tail;
  }
  const auto reads = [&] {
    char buffer[64];
    bool right = nGetEntryValue(sizeof buffer, buffer, file.c_str(), "S", "k") == 1 &&
                 std::string(buffer) == "v";
    right &= nGetEntryValue(sizeof buffer, buffer, file.c_str(), "T", "last") == 1 &&
             std::string(buffer) == "1";
    right &= nGetAllEntries(sizeof buffer, buffer, file.c_str(), "T") == 1 &&
             std::string(buffer) == "last\n";
    // A section that is there needs no change: the file is read as a read would.
    right &= nCreateSection(file.c_str(), "t") == 1;
    return right;
  };
  constexpr size_t kBound = size_t{16} << 20;
  ASSERT_TRUE(reset_peak());
  size_t before = peak_bytes();
  EXPECT_TRUE(reads());
  EXPECT_LT(peak_bytes(), before + kBound);

  ASSERT_TRUE(reset_peak());
  before = peak_bytes();
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { right += reads(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 3);
  // Each thread's stack aside, a read holds what it did alone.
  EXPECT_LT(peak_bytes(), before + 3 * kBound);
}

TEST_F(Heavy, AFileOfTinyLinesIsListedAndChangedInBoundedMemory) {
  // 41 MiB of "[]" lines, 3 bytes each: small enough by its size to keep, but its index would cost
  // many times the file. A child process lists a section, reads, sets entries, adds a section,
  // reads the new entry back and removes an entry and a section, its peak resident memory growing
  // by a bounded amount all the while.
  constexpr size_t kTinyLines = (size_t{41} << 20) / 3;
  std::string file;
  {
    std::string text = "[S]\nk=v\n";
    text.reserve(text.size() + kTinyLines * 3 + 16);
    for (size_t i = 0; i < kTinyLines; ++i) text += "[]\n";
    text += "[T]\nlast=1\n";
    file = put("tiny.ini", text);
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    size_t result[2] = {0, 0};  // whether every answer was right, and the peak's growth
    if (reset_peak()) {
      const size_t before = peak_bytes();
      char buffer[64];
      bool right = nGetAllEntries(sizeof buffer, buffer, file.c_str(), "S") == 1 &&
                   std::string(buffer) == "k\n";
      right &= nGetEntryValue(sizeof buffer, buffer, file.c_str(), "T", "last") == 1 &&
               std::string(buffer) == "1";
      right &= nCreateEntry(file.c_str(), "T", "new", "2") == 1;
      right &= nCreateEntry(file.c_str(), "S", "k", "w") == 1;
      right &= nCreateSection(file.c_str(), "U") == 1;
      right &= nGetEntryValue(sizeof buffer, buffer, file.c_str(), "T", "new") == 1 &&
               std::string(buffer) == "2";
      right &= nGetAllEntries(sizeof buffer, buffer, file.c_str(), "T") == 1 &&
               std::string(buffer) == "last\nnew\n";
      right &= nDeleteEntry(file.c_str(), "T", "last") == 1;
      right &= nDeleteSection(file.c_str(), "U") == 1;
      right &= nGetAllEntries(sizeof buffer, buffer, file.c_str(), "T") == 1 &&
               std::string(buffer) == "new\n";
      result[0] = right;
      result[1] = peak_bytes() - before;
    }
    const bool sent = ::write(report[1], result, sizeof result) == sizeof result;
    ::_exit(sent ? 0 : 1);
  }
  ::close(report[1]);
  size_t result[2] = {0, 0};
  const bool got = ::read(report[0], result, sizeof result) == sizeof result;
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(result[0]);
  EXPECT_LT(result[1], size_t{256} << 20) << "peak grew by " << (result[1] >> 20) << " MiB";
  RecordProperty("peak_growth_bytes", std::to_string(result[1]));

  // The file holds every change, each line as it was otherwise.
  std::ifstream in(file, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now.substr(0, 8), "[S]\nk=w\n");
  EXPECT_EQ(now.substr(now.size() - 10), "[T]\nnew=2\n");
  EXPECT_EQ(now.size(), 8 + kTinyLines * 3 + 10);
}

}  // namespace
