// The operation logic: what a reader sees after each operation over a store held in memory, and,
// where the sequence of calls is the contract, the Windows store's calls of the platform's profile
// functions (the placeholder written and removed for a new section, a flush after each write).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "operations.h"
#include "win32_store.h"

namespace korvane {
namespace {

// Keeps null apart from the empty string in recorded calls and traces: nullptr gives the bare word
// null, "" gives a pair of quotes.
std::string show(const char* text) { return text ? std::string("\"") + text + "\"" : "null"; }

constexpr int kRefused = 22;  // what refuse_argument() sets
constexpr int kFailed = 5;    // what a failing change sets

// A store of one file's sections held in memory, names compared exactly (the operations take the
// blanks off names before they reach a store). What it holds is what a reader of the file sees.
class MemoryStore : public ProfileStore {
 public:
  using Section = std::vector<std::pair<std::string, std::string>>;
  // Vectors rather than maps, because the tests compare the whole contents: the order of sections
  // and entries counts, and so does a section left without entries.
  std::vector<std::pair<std::string, Section>> sections;
  // Makes the four changing calls return 0 before they touch the sections. Reads pay no attention
  // to it.
  bool fail_changes = false;
  // Stands in for the platform's error value. It stays 0 until a refusal or a failed change sets
  // it, and no call here sets it back, so a test that needs a fresh value makes a new store.
  int error = 0;

  // A missing section or entry reads as the empty string, with count 0, so a caller cannot tell it
  // from an entry whose value is empty. The first entry of the name wins.
  uint32_t read_value(const char*, const char* section, const char* entry, char* buffer,
                      uint32_t size) override {
    const Section* s = find(section);
    std::string value;
    if (s != nullptr) {
      for (const auto& [name, held] : *s) {
        if (name == entry) {
          value = held;
          break;
        }
      }
    }
    return copy(value, buffer, size);
  }
  uint32_t list_entries(const char*, const char* section, char* buffer, uint32_t size) override {
    std::vector<std::string> names;
    if (const Section* s = find(section)) {
      for (const auto& entry : *s) names.push_back(entry.first);
    }
    return list(names, buffer, size);
  }
  uint32_t list_sections(const char*, char* buffer, uint32_t size) override {
    std::vector<std::string> names;
    for (const auto& section : sections) names.push_back(section.first);
    return list(names, buffer, size);
  }
  // A held entry is replaced where it stands, so its place in the order is kept; a new entry goes
  // to the end, and a missing section is added after the others.
  int32_t set_entry(const char*, const char* section, const char* entry,
                    const char* value) override {
    if (failed()) return 0;
    Section& s = ensure(section);
    for (auto& held : s) {
      if (held.first == entry) {
        held.second = value;
        return 1;
      }
    }
    s.emplace_back(entry, value);
    return 1;
  }
  // Removing what is not there still counts as success, and the section stays even when its last
  // entry goes: [T] c=3 without c is an empty [T].
  int32_t remove_entry(const char*, const char* section, const char* entry) override {
    if (failed()) return 0;
    if (Section* s = find(section)) {
      std::erase_if(*s, [&](const auto& held) { return held.first == entry; });
    }
    return 1;
  }
  int32_t remove_section(const char*, const char* section) override {
    if (failed()) return 0;
    std::erase_if(sections, [&](const auto& held) { return held.first == section; });
    return 1;
  }
  int32_t ensure_section(const char*, const char* section) override {
    if (failed()) return 0;
    ensure(section);
    return 1;
  }
  void refuse_argument() override { error = kRefused; }

  // Copies as a store copies a value: cut to the buffer, with its NUL.
  static uint32_t copy(const std::string& text, char* buffer, uint32_t size) {
    // The size must be at least 1: with 0, size - 1 would wrap to 4294967295 and nothing would be
    // cut. "abcd" into 4 bytes copies 3 characters and a NUL and returns 3, the same count as for
    // "abc", which is whole.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
  }
  // Copies as a store copies a list: NUL-separated names and one more NUL; one that does not fit
  // is cut so that it ends in two NULs and counts size - 2.
  static uint32_t list(const std::vector<std::string>& names, char* buffer, uint32_t size) {
    std::string text;
    for (const std::string& name : names) text.append(name).push_back('\0');
    // The text already ends each name in a NUL, and the list needs one more. "ab" and "cd" make 6
    // bytes: a size of 8 holds them and returns 6, while a size of 7 is cut to "ab", NUL, "cd" and
    // two NULs and returns 5.
    if (text.size() + 1 < size) {
      std::memcpy(buffer, text.data(), text.size());
      buffer[text.size()] = '\0';
      return static_cast<uint32_t>(text.size());
    }
    // With one byte there is room for a single NUL only, and size - 2 below would wrap around as
    // an unsigned number.
    if (size < 2) {
      buffer[0] = '\0';
      return 0;
    }
    std::memcpy(buffer, text.data(), size - 2);
    buffer[size - 2] = buffer[size - 1] = '\0';
    return size - 2;
  }

 private:
  // Asking also records the error, so each change calls this first and returns before it alters
  // the sections.
  bool failed() {
    if (fail_changes) error = kFailed;
    return fail_changes;
  }
  // The pointer goes into the vector and is good only until a section is added or removed.
  Section* find(const char* name) {
    for (auto& section : sections) {
      if (section.first == name) return &section.second;
    }
    return nullptr;
  }
  // Finds the section or appends an empty one. Adding the section first is what lets set_entry
  // work on a section that is new.
  Section& ensure(const char* name) {
    if (Section* s = find(name)) return *s;
    sections.emplace_back(name, Section{});
    return sections.back().second;
  }
};

using Sections = std::vector<std::pair<std::string, MemoryStore::Section>>;

// A store holding [S] a=1 b=2 and [T] c=3.
MemoryStore filled() {
  // Tests also call this a second time to get the untouched contents to compare against, so it
  // must build the same store on each call.
  MemoryStore store;
  store.sections = {{"S", {{"a", "1"}, {"b", "2"}}}, {"T", {{"c", "3"}}}};
  return store;
}

TEST(Changes, EachOperationLeavesWhatItSays) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // store comes in as the argument.
    int32_t (*run)(ProfileStore&);
    Sections after;
  };
  // The null cases pin how much a change removes: a null value removes the entry, while a null
  // entry name, with a null value or in delete_entry, removes the whole section.
  const Case cases[] = {
      {"create entry, new", [](ProfileStore& s) { return create_entry(s, "f", "S", "n", "v"); },
       {{"S", {{"a", "1"}, {"b", "2"}, {"n", "v"}}}, {"T", {{"c", "3"}}}}},
      {"create entry, replaced", [](ProfileStore& s) { return create_entry(s, "f", "S", "a", "9"); },
       {{"S", {{"a", "9"}, {"b", "2"}}}, {"T", {{"c", "3"}}}}},
      {"create entry, new section", [](ProfileStore& s) { return create_entry(s, "f", "U", "x", ""); },
       {{"S", {{"a", "1"}, {"b", "2"}}}, {"T", {{"c", "3"}}}, {"U", {{"x", ""}}}}},
      {"create entry, null value", [](ProfileStore& s) { return create_entry(s, "f", "S", "a", nullptr); },
       {{"S", {{"b", "2"}}}, {"T", {{"c", "3"}}}}},
      {"create entry, null name and value",
       [](ProfileStore& s) { return create_entry(s, "f", "S", nullptr, nullptr); }, {{"T", {{"c", "3"}}}}},
      {"delete entry", [](ProfileStore& s) { return delete_entry(s, "f", "S", "b"); },
       {{"S", {{"a", "1"}}}, {"T", {{"c", "3"}}}}},
      {"delete entry, last one", [](ProfileStore& s) { return delete_entry(s, "f", "T", "c"); },
       {{"S", {{"a", "1"}, {"b", "2"}}}, {"T", {}}}},
      {"delete entry, null name", [](ProfileStore& s) { return delete_entry(s, "f", "S", nullptr); },
       {{"T", {{"c", "3"}}}}},
      {"delete section", [](ProfileStore& s) { return delete_section(s, "f", "T"); },
       {{"S", {{"a", "1"}, {"b", "2"}}}}},
      {"create section, new", [](ProfileStore& s) { return create_section(s, "f", "U"); },
       {{"S", {{"a", "1"}, {"b", "2"}}}, {"T", {{"c", "3"}}}, {"U", {}}}},
      {"create section, existing", [](ProfileStore& s) { return create_section(s, "f", "S"); },
       {{"S", {{"a", "1"}, {"b", "2"}}}, {"T", {{"c", "3"}}}}},
      // Blanks around names are no part of them; a value keeps its own.
      {"create entry, blanks around the names",
       [](ProfileStore& s) { return create_entry(s, "f", " S\t", "\vb ", " V "); },
       {{"S", {{"a", "1"}, {"b", " V "}}}, {"T", {{"c", "3"}}}}},
      {"delete entry, blanks around the names",
       [](ProfileStore& s) { return delete_entry(s, "f", "\fS", "a  "); },
       {{"S", {{"b", "2"}}}, {"T", {{"c", "3"}}}}},
      {"delete section, blanks around the name",
       [](ProfileStore& s) { return delete_section(s, "f", " T "); }, {{"S", {{"a", "1"}, {"b", "2"}}}}},
      {"create section, blanks around the name",
       [](ProfileStore& s) { return create_section(s, "f", "\tU "); },
       {{"S", {{"a", "1"}, {"b", "2"}}}, {"T", {{"c", "3"}}}, {"U", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh store, so no case depends on what the one before it left
    // behind.
    MemoryStore store = filled();
    EXPECT_EQ(c.run(store), 1);
    EXPECT_EQ(store.sections, c.after);
  }
}

TEST(Changes, AFailedChangeReturnsZeroWithTheStoresError) {
  // The unary plus turns each lambda into a function pointer. Without it every lambda has a type
  // of its own and the list would have no common element type.
  for (int32_t (*run)(ProfileStore&) : {
           +[](ProfileStore& s) { return create_entry(s, "f", "S", "a", "9"); },
           +[](ProfileStore& s) { return delete_entry(s, "f", "S", "a"); },
           +[](ProfileStore& s) { return delete_section(s, "f", "S"); },
           +[](ProfileStore& s) { return create_section(s, "f", "U"); },
       }) {
    MemoryStore store = filled();
    store.fail_changes = true;
    EXPECT_EQ(run(store), 0);
    EXPECT_EQ(store.error, kFailed);
    // A failed change must leave the contents whole, not just report 0.
    EXPECT_EQ(store.sections, filled().sections);
  }
}

TEST(Changes, WithoutAFileNothingChanges) {
  MemoryStore store = filled();
  EXPECT_EQ(create_entry(store, nullptr, "S", "e", "v"), 0);
  EXPECT_EQ(delete_entry(store, nullptr, "S", "a"), 0);
  EXPECT_EQ(delete_section(store, nullptr, "S"), 0);
  EXPECT_EQ(create_section(store, nullptr, "U"), 0);
  // The refusal comes from the operation, not the store: MemoryStore ignores the file argument and
  // would have made the change.
  EXPECT_EQ(store.error, kRefused);
  EXPECT_EQ(store.sections, filled().sections);
}

TEST(Changes, RefuseTextThatWouldChangeTheFileStructure) {
  struct Case {
    const char* section;
    const char* entry;
    const char* value;
  };
  // Each text would read back as something else. "a=b" with value "v" would be entry "a", ";e" a
  // comment, and a line feed would start a new line. " [e" with "v]" is refused because the two
  // together make "[e=v]", which looks like a section header. A null section, or a null entry with
  // a value, names no place to write to.
  const Case cases[] = {
      {"a\nb", "e", "v"}, {"a\rb", "e", "v"}, {"s", "e\n", "v"},   {"s", "e\r", "v"},
      {"s", "e", "v\n"},  {"s", "e", "\rv"},  {"s", "a=b", "v"},   {"s", "=", "v"},
      {"s", "", "v"},     {"s", " \t", "v"},  {"s", ";e", "v"},    {"s", "  ;e", "v"},
      {"s", "[x]e", "v"}, {"s", " [e", "v]"}, {nullptr, "e", "v"}, {nullptr, nullptr, "v"},
      {"s", nullptr, "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.section) + " " + show(c.entry) + " " + show(c.value));
    MemoryStore store = filled();
    EXPECT_EQ(create_entry(store, "f", c.section, c.entry, c.value), 0);
    EXPECT_EQ(store.error, kRefused);
    EXPECT_EQ(store.sections, filled().sections);
  }
  // The other operations check their names too: one that holds a line break, or a null section
  // name, leaves the store as it was.
  MemoryStore store = filled();
  EXPECT_EQ(create_section(store, "f", "x\ny"), 0);
  EXPECT_EQ(delete_section(store, "f", "S\nT"), 0);
  EXPECT_EQ(delete_entry(store, "f", "S", "a\nb"), 0);
  EXPECT_EQ(delete_section(store, "f", nullptr), 0);
  EXPECT_EQ(create_section(store, "f", nullptr), 0);
  EXPECT_EQ(store.sections, filled().sections);
  // These read back as written.
  store.sections.clear();
  // An equals sign does harm only in an entry name. In a value it comes after the one that ends
  // the name, and a section name stands between brackets.
  EXPECT_EQ(create_entry(store, "f", "a=b", "e", "x=y"), 1);
  // Accepted, unlike " [e" with "v]" above: the line "[e=v" has no closing bracket, so it is not
  // taken for a header.
  EXPECT_EQ(create_entry(store, "f", "[s]", "[e", "v"), 1);
  EXPECT_EQ(create_entry(store, "f", "s", "a]b", "v"), 1);
  EXPECT_EQ(create_entry(store, "f", "s", "#e", "v"), 1);
  // An empty section name is allowed, though an empty entry name is not. The blanks around the
  // entry name are dropped, so it is held as "e".
  EXPECT_EQ(create_entry(store, "f", "", " e ", ""), 1);
  EXPECT_EQ(store.sections, (Sections{{"a=b", {{"e", "x=y"}}},
                                      {"[s]", {{"[e", "v"}}},
                                      {"s", {{"a]b", "v"}, {"#e", "v"}}},
                                      {"", {{"e", ""}}}}));
}

TEST(Operations, TextsTooLongForThePlatformsStoreAreRefusedOrFindNothing) {
  // The platform's store garbles a name or value of more than 32766 bytes when it writes it, and
  // reads by a longer name as if by another.
  const std::string longest(32766, 'x');
  const std::string longer(32767, 'x');
  for (const std::string* text : {&longest, &longer}) {
    // Comparing addresses is enough, since the loop runs over these two strings themselves.
    const bool fits = text == &longest;
    SCOPED_TRACE(text->size());
    MemoryStore store;
    EXPECT_EQ(create_entry(store, "f", text->c_str(), "e", "found"), fits ? 1 : 0);
    EXPECT_EQ(create_entry(store, "f", "s", text->c_str(), "v"), fits ? 1 : 0);
    EXPECT_EQ(create_entry(store, "f", "s", "e", text->c_str()), fits ? 1 : 0);
    EXPECT_EQ(store.error, fits ? 0 : kRefused);
    // When the text fits, the three calls leave two sections: the one with the long name, and "s"
    // with two entries. When it does not, not even an empty section may be left.
    EXPECT_EQ(store.sections.size(), fits ? 2u : 0u);
    // A name that long finds nothing, whatever the store holds.
    store.sections = {{*text, {{"e", "found"}, {*text, "found"}}}};
    // Filled with x so that an empty result below shows that the operation wrote a terminator, and
    // did not just leave the buffer alone.
    char buffer[8] = "xxxxxxx";
    // The result is 1 for both texts, because an empty value in a buffer of 8 is complete too.
    // Only the text tells a hit from a miss.
    EXPECT_EQ(get_entry_value(store, sizeof buffer, buffer, "f", text->c_str(), "e"), 1);
    EXPECT_STREQ(buffer, fits ? "found" : "");
    // The listing of the longest name holds an entry name of 32766 bytes, so it is cut and gives
    // 0, starting with "e". The longer name finds no section, and an empty list is complete, so it
    // gives 1.
    EXPECT_EQ(get_all_entries(store, sizeof buffer, buffer, "f", text->c_str()), fits ? 0 : 1);
    EXPECT_EQ(buffer[0], fits ? 'e' : '\0');
    EXPECT_EQ(delete_entry(store, "f", text->c_str(), "e"), fits ? 1 : 0);
    EXPECT_EQ(delete_section(store, "f", text->c_str()), fits ? 1 : 0);
    // The longest name deletes its section. The longer one is refused, so the section put there
    // directly stays.
    EXPECT_EQ(store.sections.empty(), fits);
  }
  // Blanks around a name are no part of it.
  MemoryStore store;
  // The text passed is 32768 bytes long, yet it is taken: the limit is measured after the blanks
  // are off.
  EXPECT_EQ(create_entry(store, "f", (" " + longest + " ").c_str(), "e", "v"), 1);
}

TEST(Reads, RefuseAnUnusableBufferAndWriteNothing) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // The negative sizes matter because the store takes an unsigned size: -1 passed on as it is
  // would claim a buffer of 4294967295 bytes.
  for (int32_t size : {0, -1, INT32_MIN}) {
    MemoryStore store = filled();
    EXPECT_EQ(get_entry_value(store, size, buffer, "f", "S", "a"), 0);
    EXPECT_EQ(get_all_entries(store, size, buffer, "f", "S"), 0);
    EXPECT_EQ(store.error, kRefused);
  }
  MemoryStore store = filled();
  EXPECT_EQ(get_entry_value(store, 4, nullptr, "f", "S", "a"), 0);
  EXPECT_EQ(get_all_entries(store, 4, nullptr, "f", "S"), 0);
  EXPECT_EQ(store.error, kRefused);
  // Not even a terminator may be written, since a size of 0 or less gives no room for one.
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

TEST(Reads, AValueIsCompleteUnlessItFilledTheBuffer) {
  struct Case {
    const char* value;
    int32_t size;
    const char* read;
    int32_t result;
  };
  // The result is 1 only when the count is below size - 1. "abc" in 4 bytes is whole but gives 0,
  // because its count of 3 is also what the cut "abcd" gives. An empty value in 1 byte fills the
  // buffer in the same way.
  for (const Case& c : {Case{"", 1, "", 0}, Case{"", 3, "", 1}, Case{"abc", 4, "abc", 0},
                        Case{"abcd", 4, "abc", 0}, Case{"a", 4, "a", 1}}) {
    MemoryStore store;
    store.sections = {{"s", {{"e", c.value}}}};
    char buffer[8] = "#######";
    EXPECT_EQ(get_entry_value(store, c.size, buffer, "f", "s", "e"), c.result)
        << c.value << " in " << c.size;
    EXPECT_STREQ(buffer, c.read);
  }
}

TEST(Reads, ANullNameListsInstead) {
  MemoryStore store = filled();
  char buffer[16];
  EXPECT_EQ(get_entry_value(store, sizeof buffer, buffer, "f", "S", nullptr), 1);
  // The expected text is built with its length because it holds NULs. Here the list keeps the
  // store's own form, while get_all_entries below turns the separators into line feeds.
  EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\0", 4));
  // The null section decides: the entry name "a" is ignored and the section names are listed.
  EXPECT_EQ(get_entry_value(store, sizeof buffer, buffer, "f", nullptr, "a"), 1);
  EXPECT_EQ(std::string(buffer, 4), std::string("S\0T\0", 4));
  EXPECT_EQ(get_all_entries(store, sizeof buffer, buffer, "f", nullptr), 1);
  EXPECT_STREQ(buffer, "S\nT\n");
}

// The platform's store with its one fault in reading a value: one in quotes that would just fill
// the buffer comes back a character short, counted as complete.
class QuoteCuttingStore : public MemoryStore {
 public:
  std::string value;  // the value as a reader sees it, its quotes taken off
  uint32_t read_value(const char*, const char*, const char*, char* buffer,
                      uint32_t size) override {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(value.size(), size - 1));
    // With "single" and a size of 7, the value would just fit with its NUL, but only "singl" is
    // copied and 5 is returned. That is below size - 1, so by the count alone it looks like a
    // complete value.
    if (value.size() == size - 1) --n;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return n;
  }
};

TEST(Reads, AValueThatTheStoreCutShortIsReadAgain) {
  // The caller gets the value as far as it fits, and 0 exactly when it filled the buffer.
  struct Case {
    int32_t size;
    const char* text;
    int32_t result;
  };
  // Size 7 is the cut itself: the store counts 5, yet the caller must get all of "single" and 0.
  // At size 8 the store's 6 is right, but it is also size - 2, the count a cut value would show,
  // so the answer must still be 1. At size 9 there is room beyond doubt, and below 7 the value is
  // cut in the ordinary way.
  for (const Case& c : {Case{5, "sing", 0}, Case{6, "singl", 0}, Case{7, "single", 0},
                        Case{8, "single", 1}, Case{9, "single", 1}, Case{2, "s", 0}}) {
    QuoteCuttingStore store;
    store.value = "single";
    // One guard byte on each side of the buffer, which starts at offset 1. A write before or past
    // it would change a '#', as a second read with the wrong size could do.
    std::string guarded(static_cast<size_t>(c.size) + 2, '#');
    EXPECT_EQ(get_entry_value(store, c.size, guarded.data() + 1, "f", "s", "e"), c.result) << c.size;
    EXPECT_STREQ(guarded.data() + 1, c.text) << c.size;
    EXPECT_EQ(guarded.front(), '#');
    EXPECT_EQ(guarded.back(), '#');
  }
}

TEST(Reads, ListBecomesLineFeedTerminatedNames) {
  MemoryStore store;
  store.sections = {{"s", {{"a", "1"}, {"bc", "2"}}}};
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(get_all_entries(store, 16, buffer, "f", "s"), 1);
  // Seven bytes are compared: five of text, the NUL, and one '#' that shows nothing was written
  // after the end of the list.
  EXPECT_EQ(std::string(buffer, 7), std::string("a\nbc\n\0##", 7));
  // A missing section and an empty one look the same to the caller: an empty list, reported as
  // complete.
  EXPECT_EQ(get_all_entries(store, 16, buffer, "f", "missing"), 1);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(Reads, ListIsCompleteOnlyWithRoomToSpare) {
  // The store cuts a list to size - 2 characters; one of size - 2 characters may be complete or
  // cut, so only a shorter one is known to be whole.
  struct Case {
    int32_t size;
    const char* text;
    int32_t result;
  };
  // At size 3 the store returns "a" and two NULs; the first becomes the line feed and the second
  // ends the text, so even a cut name ends in a line feed. At size 8 the list is whole, but its
  // count of 6 equals size - 2 and gives 0. At size 9 the same 6 is below 7 and gives 1.
  for (const Case& c : {Case{1, "", 0}, Case{2, "", 0}, Case{3, "a\n", 0}, Case{6, "ab\nc\n", 0},
                        Case{8, "ab\ncd\n", 0}, Case{9, "ab\ncd\n", 1}}) {
    MemoryStore store;
    store.sections = {{"s", {{"ab", "1"}, {"cd", "2"}}}};
    char buffer[16] = {};
    EXPECT_EQ(get_all_entries(store, c.size, buffer, "f", "s"), c.result) << c.size;
    EXPECT_STREQ(buffer, c.text) << c.size;
  }
}

// A store that leaves no list end in the buffer.
class UnendedListStore : public MemoryStore {
 public:
  // Fills the buffer to its last byte and claims a count above the size - 2 that a cut list has,
  // so the rewrite can rely neither on a final NUL nor on the count.
  uint32_t list_entries(const char*, const char*, char* buffer, uint32_t size) override {
    std::memset(buffer, 'n', size);
    return size;
  }
};

TEST(Reads, ListRewriteStaysInsideTheBuffer) {
  for (int32_t size = 1; size <= 6; ++size) {
    UnendedListStore store;
    std::string guarded(static_cast<size_t>(size) + 2, '#');
    EXPECT_EQ(get_all_entries(store, size, guarded.data() + 1, "f", "s"), 0);
    EXPECT_EQ(guarded.front(), '#');
    EXPECT_EQ(guarded.back(), '#');
    // The buffer starts at offset 1, so this index is its last byte. The operation must put the
    // end there itself, even in a buffer of one byte.
    EXPECT_EQ(guarded[static_cast<size_t>(size)], '\0');
  }
}

// The platform's two profile functions, recording each call; what a read finds of the placeholder
// and what the writes answer are set by the test.
class RecordingCalls : public ProfileCalls {
 public:
  std::vector<std::string> calls;
  std::vector<int32_t> write_results;  // answers to successive non-flush writes; 1 when used up
  bool placeholder_present = false;    // a read of "bogus" finds a value
  int error = 0;                       // a failed write sets 5, a flush sets 0

  uint32_t get(const char* section, const char* entry, const char* fallback, char* buffer,
               uint32_t size, const char* file) override {
    calls.push_back("read " + show(section) + " " + show(entry) + " " + show(fallback) + " " +
                    show(file));
    // As for a missing entry, the read returns the default it was given, and a null default reads
    // as empty. With the placeholder present, "x" comes back whatever the default is.
    const std::string value = placeholder_present ? "x" : (fallback ? fallback : "");
    return MemoryStore::copy(value, buffer, size);
  }
  int32_t put(const char* section, const char* entry, const char* value,
              const char* file) override {
    // A call with all three texts null is the flush. It is told apart before write_results is
    // used, so the answers set by a test go to real writes only.
    const bool flush = !section && !entry && !value;
    calls.push_back((flush ? "flush " : "write " + show(section) + " " + show(entry) + " " +
                                            show(value) + " ") +
                    show(file));
    if (flush) {
      // Clearing the error here means that a store which does not keep the write's error across
      // the flush would lose it, and the tests would see 0.
      error = 0;
      return 7;  // never a result the store gives
    }
    if (write_results.empty()) return 1;
    const int32_t result = write_results.front();
    write_results.erase(write_results.begin());
    if (result == 0) error = kFailed;
    return result;
  }
  void set_invalid_parameter() override { error = kRefused; }
  int last_error() const override { return error; }
  void set_last_error(int value) override { error = value; }
};

using Calls = std::vector<std::string>;

TEST(WindowsStore, EachChangeIsOneWriteThenAFlushWithTheWritesResultAndError) {
  struct Case {
    int32_t (*run)(ProfileStore&);
    const char* write;
  };
  const Case cases[] = {
      {[](ProfileStore& s) { return s.set_entry("f.ini", "S", "E", "V"); },
       "write \"S\" \"E\" \"V\" \"f.ini\""},
      {[](ProfileStore& s) { return s.remove_entry("f.ini", "S", "E"); },
       "write \"S\" \"E\" null \"f.ini\""},
      {[](ProfileStore& s) { return s.remove_section("f.ini", "S"); },
       "write \"S\" null null \"f.ini\""},
  };
  for (const Case& c : cases) {
    // The 5 checks that a result is handed on as it came, not turned into 1.
    for (int32_t answer : {0, 1, 5}) {
      SCOPED_TRACE(std::string(c.write) + " answering " + std::to_string(answer));
      RecordingCalls calls;
      Win32Store store(calls);
      calls.write_results = {answer};
      EXPECT_EQ(c.run(store), answer);
      EXPECT_EQ(calls.calls, (Calls{c.write, "flush \"f.ini\""}));
      // For an answer of 0 the write sets 5, the flush then sets 0, and the caller must still find
      // 5.
      EXPECT_EQ(calls.error, answer == 0 ? kFailed : 0);
    }
  }
}

TEST(WindowsStore, WriteAndFlushWithoutAFileMakesNoCall) {
  RecordingCalls calls;
  // The file is null while the other texts are not, so this is no flush request. It is refused
  // before either profile function is reached.
  EXPECT_EQ(nWriteAndFlush(calls, "s", "e", "v", nullptr), 0);
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(calls.error, kRefused);
}

TEST(WindowsStore, EnsuringASectionPlacesAndRemovesThePlaceholderWithAFlushAfterEach) {
  RecordingCalls calls;
  Win32Store store(calls);
  // The two answers differ to show which write decides: the result is 9, from the removal, not 1
  // from placing the placeholder.
  calls.write_results = {1, 9};
  EXPECT_EQ(store.ensure_section("f", "S"), 9);
  // The two reads differ only in their default. An entry that is missing echoes "0" and then "1",
  // while one that is there gives the same value twice, whatever that value is.
  EXPECT_EQ(calls.calls, (Calls{"read \"S\" \"bogus\" \"0\" \"f\"", "read \"S\" \"bogus\" \"1\" \"f\"",
                                "write \"S\" \"bogus\" \"bogus\" \"f\"", "flush \"f\"",
                                "write \"S\" \"bogus\" null \"f\"", "flush \"f\""}));
}

TEST(WindowsStore, EnsuringASectionStopsWhenThePlaceholderCannotBeWritten) {
  RecordingCalls calls;
  Win32Store store(calls);
  calls.write_results = {0};
  EXPECT_EQ(store.ensure_section("f", "S"), 0);
  // Nothing was placed, so there is no removal to make. The flush still follows the failed write,
  // and the write's error outlives it.
  EXPECT_EQ(calls.calls, (Calls{"read \"S\" \"bogus\" \"0\" \"f\"", "read \"S\" \"bogus\" \"1\" \"f\"",
                                "write \"S\" \"bogus\" \"bogus\" \"f\"", "flush \"f\""}));
  EXPECT_EQ(calls.error, kFailed);
}

TEST(WindowsStore, EnsuringASectionHoldingThePlaceholderEntryWritesNothing) {
  RecordingCalls calls;
  Win32Store store(calls);
  calls.placeholder_present = true;
  EXPECT_EQ(store.ensure_section("f", "S"), 1);
  // Both reads give "x", so the section is known to exist. Placing and removing the placeholder
  // here would destroy an entry that the file already holds.
  EXPECT_EQ(calls.calls, (Calls{"read \"S\" \"bogus\" \"0\" \"f\"", "read \"S\" \"bogus\" \"1\" \"f\""}));
}

TEST(WindowsStore, ReadsAreOneCallWithoutADefault) {
  RecordingCalls calls;
  Win32Store store(calls);
  char buffer[4];
  store.read_value("f", "S", "E", buffer, sizeof buffer);
  store.list_entries("f", "S", buffer, sizeof buffer);
  store.list_sections("f", buffer, sizeof buffer);
  // The number of nulls picks the kind of read: none before the default for a value, a null entry
  // for the entry names, a null section as well for the section names.
  EXPECT_EQ(calls.calls, (Calls{"read \"S\" \"E\" null \"f\"", "read \"S\" null null \"f\"",
                                "read null null null \"f\""}));
}

TEST(EntryPoint, DrivesTheRuntimeRoutineAndAnswersOneOrZero) {
  // Static, like the answer below, because a lambda that becomes a plain function pointer cannot
  // capture locals. The list outlives the test body, so it is cleared before use.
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
      // The pointers 16 and 32 are only markers and are not followed. They show that both
      // arguments reach the routine unchanged, as in "16/1/32", and the answer 42 shows that a
      // nonzero answer becomes 1.
      EXPECT_EQ(entry_point(routine, reinterpret_cast<void*>(16), reason, reinterpret_cast<void*>(32)),
                routine_answer != 0 ? 1 : 0);
      EXPECT_EQ(seen, (std::vector<std::string>{"16/" + std::to_string(reason) + "/32"}));
    }
  }
  seen.clear();
  // Reasons above 3 are answered with 1 without calling the routine. The answer left from the loop
  // is 42, so it is the empty list below that proves no call was made.
  for (uint32_t reason : {4u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(entry_point(routine, nullptr, reason, nullptr), 1);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace korvane
