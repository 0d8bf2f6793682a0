// Reads never touch a byte outside the caller's buffer, whatever its size: each buffer sits right
// against an inaccessible page, at its end and at its start, so a stray byte faults at once.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixture.h"

namespace {

class GuardedBuffer {
 public:
  GuardedBuffer() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    base_ = static_cast<char*>(
        mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + 2 * page_, page_, PROT_NONE);
  }
  ~GuardedBuffer() { munmap(base_, 3 * page_); }

  // `size` usable bytes ending at the guard page after them, or starting at the one before them.
  char* ending_at_guard(int32_t size) { return base_ + 2 * page_ - (size > 0 ? size : 0); }
  char* starting_at_guard() { return base_ + page_; }

 private:
  size_t page_;
  char* base_;
};

class BufferSafety : public korvane::testing::FileTest {};

TEST_F(BufferSafety, ReadsStayInsideEveryBufferSize) {
  const std::string file =
      put("a.ini", "[S]\nlong=" + std::string(100, 'v') + "\nshort=1\n" + "name_" +
                       std::string(40, 'n') + "=x\n[Empty]\n");
  GuardedBuffer guard;
  struct Read {
    const char* section;
    const char* entry;  // null: the list of the section's entries
  };
  const Read reads[] = {{"S", "long"}, {"S", "short"}, {"S", "missing"}, {"S", nullptr},
                        {"Empty", nullptr}, {"Missing", nullptr}, {nullptr, nullptr}};
  for (int32_t size = -1; size <= 64; ++size) {
    for (const Read& read : reads) {
      SCOPED_TRACE("size " + std::to_string(size));
      for (char* buffer : {guard.ending_at_guard(size), guard.starting_at_guard()}) {
        if (size > 0) std::memset(buffer, '#', static_cast<size_t>(size));
        const int32_t result = read.entry ? nGetEntryValue(size, buffer, file.c_str(), read.section, read.entry)
                                          : nGetAllEntries(size, buffer, file.c_str(), read.section);
        if (size <= 0) {
          EXPECT_EQ(result, 0);
          continue;
        }
        EXPECT_NE(std::memchr(buffer, '\0', static_cast<size_t>(size)), nullptr);
      }
    }
  }
  EXPECT_EQ(nGetEntryValue(16, nullptr, file.c_str(), "S", "short"), 0);
  EXPECT_EQ(nGetAllEntries(16, nullptr, file.c_str(), "S"), 0);
}

}  // namespace
