// The operation logic over a recording store: which store calls each operation makes, in what
// order, and what it returns for what the store answers.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "operations.h"

namespace korvane {
namespace {

std::string show(const char* text) { return text ? std::string("\"") + text + "\"" : "null"; }

class RecordingStore : public ProfileStore {
 public:
  std::vector<std::string> calls;
  std::vector<int32_t> write_results;  // answers to successive non-flush writes; 1 when used up
  std::string read_bytes;              // what a read copies (cut to the buffer)
  std::optional<uint32_t> read_count;  // what a read returns; the bytes copied when unset
  bool placeholder_present = false;    // a read of "bogus" finds a value
  int refusals = 0;
  int error = 0;  // the platform's error value: a failed write sets 5, a flush sets 0

  int last_error() const override { return error; }
  void set_last_error(int value) override { error = value; }

  uint32_t read(const char* section, const char* entry, const char* fallback, char* buffer,
                uint32_t size, const char* file) override {
    calls.push_back("read " + show(section) + " " + show(entry) + " " + show(file));
    if (entry != nullptr && std::strcmp(entry, kPlaceholder) == 0) {
      const std::string value = placeholder_present ? "x" : (fallback ? fallback : "");
      std::snprintf(buffer, size, "%s", value.c_str());
      return static_cast<uint32_t>(std::strlen(buffer));
    }
    const size_t n = std::min<size_t>(read_bytes.size(), size);
    std::memcpy(buffer, read_bytes.data(), n);
    return read_count ? *read_count : static_cast<uint32_t>(n);
  }

  int32_t write(const char* section, const char* entry, const char* value,
                const char* file) override {
    const bool flush = !section && !entry && !value;
    calls.push_back((flush ? "flush " : "write " + show(section) + " " + show(entry) + " " +
                                            show(value) + " ") +
                    show(file));
    if (flush) {
      error = 0;
      return 7;  // never the operation's result
    }
    if (write_results.empty()) return 1;
    const int32_t result = write_results.front();
    write_results.erase(write_results.begin());
    if (result == 0) error = 5;
    return result;
  }

  void refuse_argument() override { ++refusals; }
};

TEST(WriteAndFlush, WritesThenFlushesAndReturnsTheWriteResult) {
  for (int32_t answer : {0, 1, 5}) {
    RecordingStore store;
    store.write_results = {answer};
    EXPECT_EQ(nWriteAndFlush(store, "s", "e", "v", "f.ini"), answer);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"write \"s\" \"e\" \"v\" \"f.ini\"",
                                                     "flush \"f.ini\""}));
  }
}

TEST(WriteAndFlush, TheWritesErrorSurvivesTheFlush) {
  RecordingStore store;
  store.write_results = {0};
  EXPECT_EQ(create_entry(store, "f", "s", "e", "v"), 0);
  EXPECT_EQ(store.calls.back(), "flush \"f\"");
  EXPECT_EQ(store.error, 5);
}

TEST(WriteAndFlush, NullFileMakesNoStoreCall) {
  RecordingStore store;
  EXPECT_EQ(create_entry(store, nullptr, "s", "e", "v"), 0);
  EXPECT_EQ(delete_entry(store, nullptr, "s", "e"), 0);
  EXPECT_EQ(delete_section(store, nullptr, "s"), 0);
  EXPECT_EQ(create_section(store, nullptr, "s"), 0);
  EXPECT_TRUE(store.calls.empty());
  EXPECT_EQ(store.refusals, 4);
}

TEST(Writes, MapTheirArgumentsOntoOneWrite) {
  struct Case {
    const char* name;
    int32_t (*run)(ProfileStore&);
    const char* expected_write;
  };
  const Case cases[] = {
      {"create entry", [](ProfileStore& s) { return create_entry(s, "f", "S", "E", "V"); },
       "write \"S\" \"E\" \"V\" \"f\""},
      {"create entry, null value", [](ProfileStore& s) { return create_entry(s, "f", "S", "E", nullptr); },
       "write \"S\" \"E\" null \"f\""},
      {"delete entry", [](ProfileStore& s) { return delete_entry(s, "f", "S", "E"); },
       "write \"S\" \"E\" null \"f\""},
      {"delete entry, null name", [](ProfileStore& s) { return delete_entry(s, "f", "S", nullptr); },
       "write \"S\" null null \"f\""},
      {"create entry, null name and value",
       [](ProfileStore& s) { return create_entry(s, "f", "S", nullptr, nullptr); },
       "write \"S\" null null \"f\""},
      {"delete section", [](ProfileStore& s) { return delete_section(s, "f", "S"); },
       "write \"S\" null null \"f\""},
      // The platform's store finds no section or entry by a name with blanks around it when it
      // removes one; names reach every store without them. A value keeps its own.
      {"create entry, blanks around the names",
       [](ProfileStore& s) { return create_entry(s, "f", " S\t", "\vE ", " V "); },
       "write \"S\" \"E\" \" V \" \"f\""},
      {"delete entry, blanks around the names",
       [](ProfileStore& s) { return delete_entry(s, "f", "\fS", "E  "); },
       "write \"S\" \"E\" null \"f\""},
      {"delete section, blanks around the name",
       [](ProfileStore& s) { return delete_section(s, "f", " S "); }, "write \"S\" null null \"f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    store.write_results = {3};
    EXPECT_EQ(c.run(store), 3);
    EXPECT_EQ(store.calls, (std::vector<std::string>{c.expected_write, "flush \"f\""}));
  }
}

TEST(CreateSection, PlacesAndRemovesThePlaceholderWithAFlushAfterEach) {
  RecordingStore store;
  store.write_results = {1, 9};
  EXPECT_EQ(create_section(store, "f", "S"), 9);
  const std::vector<std::string> writes(store.calls.begin() + 2, store.calls.end());
  EXPECT_EQ(writes, (std::vector<std::string>{"write \"S\" \"bogus\" \"bogus\" \"f\"", "flush \"f\"",
                                              "write \"S\" \"bogus\" null \"f\"", "flush \"f\""}));
}

TEST(CreateSection, StopsWhenThePlaceholderCannotBeWritten) {
  RecordingStore store;
  store.write_results = {0};
  EXPECT_EQ(create_section(store, "f", "S"), 0);
  EXPECT_EQ(store.calls.back(), "flush \"f\"");
  EXPECT_EQ(store.calls.size(), 4u);  // two probing reads, one write, one flush
}

TEST(CreateSection, LeavesASectionHoldingThePlaceholderEntryAlone) {
  RecordingStore store;
  store.placeholder_present = true;
  EXPECT_NE(create_section(store, "f", "S"), 0);
  for (const std::string& call : store.calls) EXPECT_EQ(call.rfind("read", 0), 0u) << call;
}

TEST(Writes, RefuseTextThatWouldChangeTheFileStructure) {
  struct Case {
    const char* section;
    const char* entry;
    const char* value;
  };
  const Case cases[] = {
      {"a\nb", "e", "v"}, {"a\rb", "e", "v"}, {"s", "e\n", "v"},   {"s", "e\r", "v"},
      {"s", "e", "v\n"},  {"s", "e", "\rv"},  {"s", "a=b", "v"},   {"s", "=", "v"},
      {"s", "", "v"},     {"s", " \t", "v"},  {"s", ";e", "v"},    {"s", "  ;e", "v"},
      {"s", "[x]e", "v"}, {"s", " [e", "v]"}, {nullptr, "e", "v"}, {nullptr, nullptr, "v"},
      {"s", nullptr, "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.section) + " " + show(c.entry) + " " + show(c.value));
    RecordingStore store;
    EXPECT_EQ(create_entry(store, "f", c.section, c.entry, c.value), 0);
    EXPECT_TRUE(store.calls.empty());
    EXPECT_EQ(store.refusals, 1);
  }
  RecordingStore store;
  EXPECT_EQ(create_section(store, "f", "x\ny"), 0);
  EXPECT_EQ(delete_section(store, "f", "x\ny"), 0);
  EXPECT_EQ(delete_entry(store, "f", "s", "a\nb"), 0);
  EXPECT_TRUE(store.calls.empty());
  EXPECT_EQ(delete_section(store, "f", nullptr), 0);
  EXPECT_EQ(create_section(store, "f", nullptr), 0);
  EXPECT_TRUE(store.calls.empty());
  // These read back as written.
  EXPECT_EQ(create_entry(store, "f", "a=b", "e", "x=y"), 1);
  EXPECT_EQ(create_entry(store, "f", "[s]", "[e", "v"), 1);
  EXPECT_EQ(create_entry(store, "f", "s", "a]b", "v"), 1);
  EXPECT_EQ(create_entry(store, "f", "s", "#e", "v"), 1);
  EXPECT_EQ(create_entry(store, "f", "", " e ", ""), 1);
}

TEST(Reads, RefuseAnUnusableBufferWithoutAStoreCall) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  for (int32_t size : {0, -1, INT32_MIN}) {
    RecordingStore store;
    EXPECT_EQ(get_entry_value(store, size, buffer, "f", "s", "e"), 0);
    EXPECT_EQ(get_all_entries(store, size, buffer, "f", "s"), 0);
    EXPECT_TRUE(store.calls.empty());
  }
  RecordingStore store;
  EXPECT_EQ(get_entry_value(store, 4, nullptr, "f", "s", "e"), 0);
  EXPECT_EQ(get_all_entries(store, 4, nullptr, "f", "s"), 0);
  EXPECT_TRUE(store.calls.empty());
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

TEST(Reads, AValueIsCompleteUnlessItFilledTheBuffer) {
  struct Case {
    uint32_t count;
    int32_t size;
    int32_t result;
  };
  for (const Case& c : {Case{0, 1, 0}, Case{0, 3, 1}, Case{3, 4, 0}, Case{1, 4, 1}, Case{0, 4, 1}}) {
    RecordingStore store;
    store.read_count = c.count;
    char buffer[8] = {};
    EXPECT_EQ(get_entry_value(store, c.size, buffer, "f", "s", "e"), c.result)
        << c.count << " of " << c.size;
    EXPECT_EQ(store.calls, (std::vector<std::string>{"read \"s\" \"e\" \"f\""}));
  }
}

// The platform's store with its one fault in reading a value: one in quotes that would just fill
// the buffer comes back a character short, counted as complete.
class QuoteCuttingStore : public RecordingStore {
 public:
  std::string value;  // the value as a reader sees it, its quotes taken off
  uint32_t read(const char* section, const char* entry, const char* fallback, char* buffer,
                uint32_t size, const char* file) override {
    RecordingStore::read(section, entry, fallback, buffer, size, file);
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(value.size(), size - 1));
    if (value.size() == size - 1) --n;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return n;
  }
};

TEST(Reads, AValueThatTheStoreCutShortIsReadAgain) {
  // A count of size - 2 may be such a value: a second read with a byte more room tells.
  struct Case {
    int32_t size;
    const char* text;
    int32_t result;
    size_t reads;
  };
  for (const Case& c : {Case{5, "sing", 0, 1}, Case{6, "singl", 0, 1}, Case{7, "single", 0, 2},
                        Case{8, "single", 1, 2}, Case{9, "single", 1, 1}, Case{2, "s", 0, 1}}) {
    QuoteCuttingStore store;
    store.value = "single";
    std::string guarded(static_cast<size_t>(c.size) + 2, '#');
    EXPECT_EQ(get_entry_value(store, c.size, guarded.data() + 1, "f", "s", "e"), c.result) << c.size;
    EXPECT_STREQ(guarded.data() + 1, c.text) << c.size;
    EXPECT_EQ(store.calls.size(), c.reads) << c.size;
    EXPECT_EQ(guarded.front(), '#');
    EXPECT_EQ(guarded.back(), '#');
  }
}

TEST(Operations, TextsTooLongForThePlatformsStoreAreRefusedOrFindNothing) {
  // The platform's store garbles a name or value of more than 32766 bytes when it writes it, and
  // reads by a longer name as if by another.
  const std::string longest(32766, 'x');
  const std::string longer(32767, 'x');
  for (const std::string* text : {&longest, &longer}) {
    const bool fits = text == &longest;
    SCOPED_TRACE(text->size());
    RecordingStore store;
    EXPECT_EQ(create_entry(store, "f", text->c_str(), "e", "v"), fits ? 1 : 0);
    EXPECT_EQ(create_entry(store, "f", "s", text->c_str(), "v"), fits ? 1 : 0);
    EXPECT_EQ(create_entry(store, "f", "s", "e", text->c_str()), fits ? 1 : 0);
    EXPECT_EQ(delete_entry(store, "f", "s", text->c_str()), fits ? 1 : 0);
    EXPECT_EQ(delete_section(store, "f", text->c_str()), fits ? 1 : 0);
    EXPECT_EQ(store.refusals, fits ? 0 : 5);
    store.calls.clear();
    store.read_bytes = std::string("found\0\0", 7);
    store.read_count = 5;
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(get_entry_value(store, sizeof buffer, buffer, "f", text->c_str(), "e"), 1);
    EXPECT_STREQ(buffer, fits ? "found" : "");
    EXPECT_EQ(get_all_entries(store, sizeof buffer, buffer, "f", text->c_str()), 1);
    EXPECT_EQ(store.calls.size(), fits ? 2u : 0u);
  }
  // Blanks around a name are no part of it.
  RecordingStore store;
  EXPECT_EQ(create_entry(store, "f", (" " + longest + " ").c_str(), "e", "v"), 1);
}

TEST(Reads, ListBecomesLineFeedTerminatedNames) {
  RecordingStore store;
  store.read_bytes = std::string("a\0bc\0\0zz", 8);
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(get_all_entries(store, 16, buffer, "f", "s"), 1);
  EXPECT_EQ(std::string(buffer, 10), std::string("a\nbc\n\0zz##", 10));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"read \"s\" null \"f\""}));
}

TEST(Reads, ListIsCompleteOnlyWithRoomToSpare) {
  // The store reports a cut list as size - 2; a list of size - 2 characters may be complete or
  // cut, so only a count below that is known to be whole.
  struct Case {
    uint32_t count;
    int32_t size;
    int32_t result;
  };
  for (const Case& c : {Case{0, 1, 0}, Case{0, 2, 0}, Case{0, 3, 1}, Case{4, 6, 0}, Case{4, 7, 1},
                        Case{5, 6, 0}}) {
    RecordingStore store;
    store.read_count = c.count;
    char buffer[8] = {};
    EXPECT_EQ(get_all_entries(store, c.size, buffer, "f", "s"), c.result)
        << c.count << " of " << c.size;
  }
}

TEST(Reads, ListRewriteStaysInsideTheBuffer) {
  // A store that left no list end in the buffer: nothing outside it is read or written.
  for (int32_t size = 1; size <= 6; ++size) {
    RecordingStore store;
    store.read_bytes = std::string(static_cast<size_t>(size), 'n');
    std::string guarded(static_cast<size_t>(size) + 2, '#');
    EXPECT_EQ(get_all_entries(store, size, guarded.data() + 1, "f", "s"), 0);
    EXPECT_EQ(guarded.front(), '#');
    EXPECT_EQ(guarded.back(), '#');
    EXPECT_EQ(guarded[static_cast<size_t>(size)], '\0');
  }
}

TEST(EntryPoint, DrivesTheRuntimeRoutineAndAnswersOneOrZero) {
  static std::vector<std::string> seen;
  seen.clear();
  static int answer = 0;
  const RuntimeRoutine routine = [](void* module, uint32_t reason, void* reserved) {
    seen.push_back(std::to_string(reinterpret_cast<uintptr_t>(module)) + "/" +
                   std::to_string(reason) + "/" + std::to_string(reinterpret_cast<uintptr_t>(reserved)));
    return answer;
  };
  for (uint32_t reason : {0u, 1u, 2u, 3u}) {
    for (int routine_answer : {0, 1, 42}) {
      answer = routine_answer;
      seen.clear();
      EXPECT_EQ(entry_point(routine, reinterpret_cast<void*>(16), reason, reinterpret_cast<void*>(32)),
                routine_answer != 0 ? 1 : 0);
      EXPECT_EQ(seen, (std::vector<std::string>{"16/" + std::to_string(reason) + "/32"}));
    }
  }
  seen.clear();
  for (uint32_t reason : {4u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(entry_point(routine, nullptr, reason, nullptr), 1);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace korvane
