// Parsing: what a file's lines mean, and reads copied out of a parsed file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/text/document.h"
#include "store/text/encoding.h"
#include "store/text/name_index.h"
#include "store/text/query.h"

namespace korvane::store {
namespace {

std::string value(const Document& doc, std::string_view section, std::string_view entry,
                  std::string_view fallback = "") {
  char buffer[64];
  read_value(&doc, section, entry, fallback, buffer, sizeof buffer);
  return buffer;
}

std::string names(const Document* doc, const char* section) {
  char buffer[64];
  const uint32_t n = section ? read_entry_names(doc, section, buffer, sizeof buffer)
                             : read_section_names(doc, buffer, sizeof buffer);
  return std::string(buffer, n + 1);
}

TEST(Document, ClassifiesLines) {
  const std::string text =
      "\xEF\xBB\xBF"
      "first=1\r\n"
      "  [ One ]  trailing\n"
      ";c=1\n"
      "bare words\n"
      "  k = v \r"  // a CR on its own ends a line
      "[Two\n"      // '[' without ']' is no header
      "x=\n"
      "=unnamed\n"
      "[a]b]\n"
      "z=9";        // the last line needs no ending
  const Document doc = Document::parse(text);
  EXPECT_EQ(doc.text(), text);
  EXPECT_EQ(doc.line_ending(), "\r\n");
  EXPECT_EQ(names(&doc, nullptr), std::string("One\0a]b\0\0", 9));
  // ";c" is read by name but never listed; an empty name ends the list early. "x" is still in
  // "One": "[Two" headed no section.
  EXPECT_EQ(names(&doc, "one"), std::string("k\0x\0\0\0", 6));
  EXPECT_EQ(value(doc, "", "first"), "1");
  EXPECT_EQ(value(doc, "One", "k"), "v");
  EXPECT_EQ(value(doc, "One", ";c"), "1");
  EXPECT_EQ(value(doc, "One", "x", "fallback"), "");
  EXPECT_EQ(value(doc, "One", "", "fallback"), "unnamed");
  EXPECT_EQ(value(doc, "a]b", "z"), "9");
  EXPECT_EQ(value(doc, "One", "missing", "\"none\"  "), "none");  // a fallback reads as a value
}

TEST(Document, ReadsAsTheWindowsStoreReads) {
  struct Case {
    const char* why;
    std::string text;
    const char* section;
    const char* entry;
    const char* value;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"a line without '=' is a valueless entry that hides a later one", "[S]\nk\nk=1\n", "S", "k",
       "missing"},
      {"... whatever it starts with", "[S]\n;c\n;c=1\n#h\n#h=2\n", "S", "#h", "missing"},
      {"... and is found by its whole text", "[S]\n  two words  \nTwo Words=1\n", "S", "TWO WORDS",
       "missing"},
      {"a line of blanks is no entry", "[S]\n\n \t\n=v\n", "S", "", "v"},
      {"a name ends at a NUL", "[S]\nx\0junk=5\n"s, "S", "x", "5"},
      {"a section's name too", "[T\0]\nk=1\n"s, "T", "k", "1"},
      {"a value is trimmed before it ends at a NUL", "[S]\nt=ab  \0  \n"s, "S", "t", "ab  "},
      {"its quotes are taken off after", "[S]\nq=\"ab\0cd\"\nr=\"ab\"\0x\n"s, "S", "q", "\"ab"},
      {"... so that quotes before the NUL count", "[S]\nr=\"ab\"\0x\n"s, "S", "r", "ab"},
      {"blanks before a NUL stay in a name", "[S]\nn \0 =1\n"s, "S", "n", "missing"},
      {"a line with nothing before a NUL is no entry", "[S]\n\0k\nk=1\n"s, "S", "k", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Document doc = Document::parse(c.text);
    EXPECT_EQ(value(doc, c.section, c.entry, "missing"), c.value);
  }
  // Valueless entries are never listed; neither is a header of blanks, which names no section. A
  // list that would start with an empty name is empty.
  const Document doc = Document::parse("[S]\nbare\na=1\n[ ]\n[]\n[T]\n=1\nb=2\n");
  EXPECT_EQ(names(&doc, "S"), std::string("a\0\0", 3));
  EXPECT_EQ(names(&doc, nullptr), std::string("S\0T\0\0", 5));
  EXPECT_EQ(names(&doc, "T"), std::string("\0", 1));
}

TEST(Document, ListFitsOnlyWithAByteToSpare) {
  // "abc\0de\0\0" needs 8 bytes: 9 hold it whole, 8 cut it after size - 2 bytes.
  const Document doc = Document::parse("[S]\nabc=1\nde=2\n");
  struct Case {
    uint32_t size;
    uint32_t count;
    std::string bytes;
  };
  for (const Case& c : {Case{9, 7, std::string("abc\0de\0\0#", 9)},
                        Case{8, 6, std::string("abc\0de\0\0", 8)},
                        Case{7, 5, std::string("abc\0d\0\0", 7)},
                        Case{2, 0, std::string("\0\0", 2)}}) {
    std::string buffer(c.size, '#');
    EXPECT_EQ(read_entry_names(&doc, "S", buffer.data(), c.size), c.count) << c.size;
    EXPECT_EQ(buffer, c.bytes) << c.size;
  }
}

std::string utf16(std::u16string_view text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

TEST(Document, Utf16FilesReadAsUtf8) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    const std::string text = utf16(u"[Caf\u00e9]\r\nk=\u65e5\U0001F600\r\n\u00e9t\u00e9=  'x'  \r\n",
                                   big_endian);
    const Document doc = Document::parse(text);
    EXPECT_EQ(doc.text(), text);
    EXPECT_TRUE(doc.faithful());
    EXPECT_EQ(doc.line_ending(), "\r\n");
    EXPECT_EQ(value(doc, "Caf\xC3\xA9", "k"), "\xE6\x97\xA5\xF0\x9F\x98\x80");
    EXPECT_EQ(value(doc, "Caf\xC3\xA9", "\xC3\xA9t\xC3\xA9"), "x");
    EXPECT_EQ(names(&doc, nullptr), "Caf\xC3\xA9" + std::string("\0\0", 2));
  }
  // Units that are not UTF-16 text read as U+FFFD, and the document cannot give them back.
  const Document lone =
      Document::parse(utf16(u"[S]\nk=a", false) + std::string("\0\xD8" "b\0\n\0", 6));
  EXPECT_EQ(value(lone, "S", "k"), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(lone.faithful());
  const Document odd = Document::parse(utf16(u"[S]\nk=a\n", false) + "x");
  EXPECT_EQ(value(odd, "S", "k"), "a");
  EXPECT_FALSE(odd.faithful());
  // UTF-16 without its mark is bytes, as is a UTF-8 file with or without one.
  EXPECT_EQ(Document::parse(std::string("[\0S\0]\0", 6)).encoding(), Encoding::kBytes);
  EXPECT_EQ(Document::parse("\xEF\xBB\xBF[S]\nk=\xC3\xA9\n").encoding(), Encoding::kBytes);
}

TEST(Encoding, Utf8IsWellFormedOrRefused) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : {Case{"plain", true}, Case{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
                        Case{"\xC3", false}, Case{"\xE2\x82", false}, Case{"\x80", false},
                        Case{"\xC0\x80", false}, Case{"\xE0\x80\x80", false},
                        Case{"\xED\xA0\x80", false}, Case{"\xF4\x90\x80\x80", false},
                        Case{"\xFF", false}, Case{"\xC3\x28", false}}) {
    EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
    std::string units;
    EXPECT_EQ(encode_utf16(c.text, Encoding::kUtf16Le, units), c.valid) << c.text;
    if (c.valid) {
      std::string back;
      EXPECT_TRUE(decode_utf16(units, Encoding::kUtf16Le, back));
      EXPECT_EQ(back, c.text);
    }
  }
}

TEST(Encoding, TextSizeIsKnownWithoutDecoding) {
  // What a document holds of a UTF-16 file is its decoded text: counted exactly from the units, and
  // bounded from the file's size alone before anything is read.
  const std::string units[] = {
      "",
      std::string("a\0b\0", 4),
      "\xE9\0",                          // U+00E9: two bytes of UTF-8
      "\xE5\x65",                        // U+65E5: three
      "\x3D\xD8\x00\xDE",              // a pair: four
      "\x3D\xD8",                        // a lone high surrogate reads as U+FFFD
      std::string("\x00\xDE" "a\0", 4),  // ... and a lone low one
      "\x3D\xD8\x3D\xD8\x00\xDE",      // a high one before a pair
      std::string("a\0" "b", 3),           // an odd last byte
  };
  for (const bool big_endian : {false, true}) {
    const Encoding encoding = big_endian ? Encoding::kUtf16Be : Encoding::kUtf16Le;
    for (std::string body : units) {
      if (big_endian) {
        for (size_t i = 0; i + 1 < body.size(); i += 2) std::swap(body[i], body[i + 1]);
      }
      const std::string file = (big_endian ? "\xFE\xFF" : "\xFF\xFE") + body;
      std::string decoded;
      decode_utf16(body, encoding, decoded);
      EXPECT_EQ(text_size(file), decoded.size()) << testing::PrintToString(body);
      EXPECT_LE(text_size(file), text_size_bound(file.size(), encoding));
      EXPECT_EQ(Document::parse(file).content(), decoded);
    }
  }
  EXPECT_EQ(text_size("\xEF\xBB\xBF[S]\n"), 7u);  // any other file is its bytes
  EXPECT_EQ(text_size_bound(0, Encoding::kUtf16Le), 0u);

  // Files of 4 GiB or more are refused by their size; a UTF-16 file whose text could pass the
  // limit once decoded is refused by its size too.
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  EXPECT_GT(text_size_bound(4 * kGiB, Encoding::kBytes), kMaxTextBytes);
  EXPECT_GT(text_size_bound(4 * kGiB + 8, Encoding::kBytes), kMaxTextBytes);
  EXPECT_LE(text_size_bound(4 * kGiB - 2, Encoding::kBytes), kMaxTextBytes);
  EXPECT_GT(text_size_bound(29 * kGiB / 10, Encoding::kUtf16Be), kMaxTextBytes);
  EXPECT_LE(text_size_bound(2 * kGiB, Encoding::kUtf16Le), kMaxTextBytes);
}

TEST(Document, LineEndingOfNewLinesFollowsTheFile) {
  // Found the same before the document is indexed as after.
  struct Case {
    std::string text;
    std::string_view ending;
  };
  const Case cases[] = {{"", "\n"},
                        {"[S]", "\n"},
                        {"[S]\ra=1\r\n", "\r"},
                        {"[S]\r\na=1\n", "\r\n"},
                        {"a=1\r", "\r"},
                        {"\xEF\xBB\xBF\r\n", "\r\n"},
                        {std::string("\xFF\xFE" "a\0\r\0\n\0", 8), "\r\n"}};
  for (const Case& c : cases) {
    const Document doc = Document::parse(c.text);
    EXPECT_EQ(doc.line_ending(), c.ending) << c.text;
    doc.lines();
    EXPECT_EQ(doc.line_ending(), c.ending) << c.text;
  }
}

TEST(Document, TheCeilingOfAFootprintCountsWhatItsLinesCost) {
  // The ceiling, told before the index is made, is never below what the document holds once
  // indexed with every large section searched by name; a file of tiny lines is judged by what its
  // lines cost, many times its size, and one of the usual lines by little more than it holds.
  const auto repeat = [](std::string_view line, int count, std::string head = "") {
    for (int i = 0; i < count; ++i) head += line;
    return head;
  };
  std::string ordinary;
  for (int i = 0; i < 2000; ++i) {
    if (i % 10 == 0) ordinary += "[section" + std::to_string(i / 10) + "]\n";
    ordinary += "key" + std::to_string(i % 10) + " = value-" + std::to_string(i) + "\n";
  }
  std::string distinct;
  for (int i = 0; i < 3000; ++i) distinct += "[" + std::to_string(i) + "]\n";
  std::string wide = "\xFF\xFE";
  ASSERT_TRUE(encode_utf16(repeat("a\r\n", 3000, "[S]\r\n"), Encoding::kUtf16Le, wide));
  struct Case {
    const char* what;
    std::string text;
    double most_per_byte;  // the ceiling's most, for each byte of the file
    double least_per_byte;  // and its least
  };
  const Case cases[] = {
      {"empty headers", repeat("[]\n", 10000), 22, 10},
      {"headers of distinct names", distinct, 10.5, 5},
      // Few of its '[' make a header, so more of its lines are names than headers would leave:
      // enough to give a section names of its own.
      {"opening brackets that make no header",
       std::string("[]\nk=1\nK=2\nS]\r[\n]\n=\nak3\xdb]\nz=0=2\nS]\r[\n]\n=\nak\0\n\0kp=0Q\n[Q\n[Ba",
                   58),
       40, 10},
      {"bare names in one section", repeat("a\n", 10000, "[S]\n"), 14, 10},
      {"CR LF endings count one line each", repeat("a\r\n", 10000, "[S]\r\n"), 10, 7},
      {"CR endings alone", repeat("a\r", 10000, "[S]\r"), 14, 10},
      {"empty lines", repeat("\n", 10000), 19, 8},
      {"a UTF-16 file, by its text", wide, 6, 3},
      {"the usual lines", ordinary, 3, 1},
      {"one long line", std::string(100000, 'x'), 1.1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Document doc = Document::parse(c.text);
    const size_t ceiling = doc.footprint_ceiling();
    EXPECT_EQ(doc.footprint_ceiling(), ceiling);
    for (uint32_t s = 0; s < doc.sections().size(); ++s) doc.find_entry(s, "missing");
    EXPECT_GE(ceiling, doc.footprint());
    // Once indexed, what it holds counts, and what large sections not yet searched may add.
    EXPECT_GE(doc.footprint_ceiling(), doc.footprint());
    EXPECT_LE(doc.footprint_ceiling(), ceiling);
    EXPECT_LE(ceiling, c.most_per_byte * static_cast<double>(c.text.size()));
    EXPECT_GE(ceiling, c.least_per_byte * static_cast<double>(c.text.size()));
  }
  const Document unsearched = Document::parse(repeat("a\n", 10000, "[S]\n"));
  unsearched.lines();
  const size_t before = unsearched.footprint_ceiling();
  EXPECT_GT(before, unsearched.footprint());
  unsearched.find_entry(1, "a");
  EXPECT_EQ(unsearched.footprint_ceiling(), before);
}

TEST(Document, EmptyHeaderNamesNoSection) {
  // "" is always the part above the first header; entries under "[]" cannot be reached.
  const Document doc = Document::parse("top=0\n[S]\na=1\n[]\nb=2\n");
  EXPECT_EQ(value(doc, "", "top"), "0");
  EXPECT_EQ(value(doc, "", "b", "missing"), "missing");
  EXPECT_EQ(value(doc, "S", "b", "missing"), "missing");
  EXPECT_EQ(names(&doc, nullptr), std::string("S\0\0", 3));
}

TEST(Document, FirstSectionAndFirstEntryOfANameWin) {
  const Document doc = Document::parse("[A]\nk=1\nK=2\n[a]\nk=3\nonly=4\n");
  EXPECT_EQ(value(doc, "A", "k"), "1");
  EXPECT_EQ(value(doc, "A", "only"), "");
  EXPECT_EQ(names(&doc, "a"), std::string("k\0K\0\0", 5));
}

TEST(Document, NamesAreFoundWhateverTheirCaseBlanksOrLength) {
  // Entry lines are passed over by their first bytes, and an indexed header keeps where its name
  // lies when that fits a byte: each answer holds before and after the document is indexed, for
  // names of either kind and header names that do not fit.
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string section;
    std::string entry;
    std::string want;
  };
  const Case cases[] = {
      {"[S]\n  Key \t=1\n", "s", "KEY", "1"},
      {"[S]\nkeys=1\nke=2\nk ey=3\nkey=4\nKEY=5\n", "S", "Key", "4"},
      {"[S]\nkey\0x=1\nkey=2\n"s, "S", "key", "1"},
      {"[S]\n\0key=1\nkey=2\n"s, "S", "key", "2"},
      {"[S]\nkey\nkey=1\n", "S", "key", "none"},  // a bare name hides the entry after it
      {"[S]\n;key=1\nkey=2\n", "S", ";KEY", "1"},
      {"[" + std::string(300, 'N') + "]\nk=1\n", std::string(300, 'n'), "k", "1"},
      {"[" + std::string(255, 'M') + "]\nk=2\n", std::string(255, 'm'), "k", "2"},
      {"[" + std::string(300, ' ') + "far]\nk=3\n[far]\nk=4\n", "FAR", "k", "3"},
      {"[" + std::string(253, ' ') + "x ]\nk=5\n", "X", "k", "5"},
      {"[a\0b]\nk=6\n"s, "A", "k", "6"},
      {"[  S  ] ]\nk=7\n[S ]]\nk=8\n", "S  ]", "k", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Document doc = Document::parse(c.text);
    EXPECT_EQ(value(doc, c.section, c.entry, "none"), c.want);
    doc.sections();
    EXPECT_EQ(value(doc, c.section, c.entry, "none"), c.want);
  }
}

TEST(Document, ManySectionsAndEntriesAreIndexed) {
  std::string text;
  for (int s = 0; s < 2000; ++s) {
    text += "[Section" + std::to_string(s) + "]\n";
    for (int e = 0; e < 5; ++e) text += "Key" + std::to_string(e) + "=" + std::to_string(s * 10 + e) + "\n";
  }
  const Document doc = Document::parse(text);
  EXPECT_EQ(value(doc, "section1999", "KEY4"), "19994");
  EXPECT_EQ(value(doc, "Section0", "Key0"), "0");
  EXPECT_EQ(value(doc, "Section2000", "Key0"), "");
  EXPECT_EQ(value(doc, "Section7", "Key5"), "");
}

// The index's hash before it was keyed: the same in every process, so that colliding names could be
// computed once and served to every reader.
uint64_t seedless_hash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(fold(c));
    h *= 1099511628211ull;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

// `count` names that all land in the first slot of any table of up to 1024 slots under `hash`,
// then every third of them again in capitals (the same names, found as the first).
std::vector<std::string> colliding_names(size_t count, uint64_t (*hash)(std::string_view)) {
  std::vector<std::string> names;
  char name[16];
  for (unsigned candidate = 0; names.size() < count; ++candidate) {
    std::snprintf(name, sizeof name, "n%07x", candidate);
    if ((hash(name) & 1023) == 0) names.emplace_back(name);
  }
  for (size_t i = 0; i < count; i += 3) {
    std::string upper = names[i];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.push_back(upper);
  }
  return names;
}

// Where the first name equal to colliding_names(count, ...)[id] is.
size_t first_of(size_t id, size_t count) { return id < count ? id : (id - count) * 3; }

TEST(NameIndex, CollidingNamesCostABoundedNumberOfComparisons) {
  constexpr size_t kNames = 500;
  // Names chosen against the old hash spread under the keyed one; names chosen against the keyed
  // hash itself (as if its key had leaked) still cost a bounded number of comparisons each, where
  // the table alone would compare each with every name before it.
  for (const auto hash : {&seedless_hash, &name_hash}) {
    SCOPED_TRACE(hash == &name_hash ? "keyed" : "seedless");
    const std::vector<std::string> names = colliding_names(kNames, hash);
    size_t compared = 0;
    const auto name_of = [&](uint32_t id) {
      ++compared;
      return std::string_view(names[id]);
    };
    NameIndex index;
    index.build(
        names.size(),
        [&](auto&& add) {
          for (uint32_t id = 0; id < names.size(); ++id) add(id, names[id]);
        },
        name_of);
    // A few dozen comparisons a name at most, where an unbounded run would take hundreds.
    constexpr size_t per_lookup = 32;
    EXPECT_LE(compared, names.size() * per_lookup);
    size_t total = 0;
    for (uint32_t id = 0; id < names.size(); ++id) {
      compared = 0;
      EXPECT_EQ(index.find(names[id], name_of), first_of(id, kNames)) << names[id];
      EXPECT_LE(compared, per_lookup) << names[id];
      total += compared;
      compared = 0;
      EXPECT_FALSE(index.find(names[id] + "x", name_of).has_value());
      EXPECT_LE(compared, per_lookup) << names[id];
    }
    if (hash == &seedless_hash) {
      EXPECT_LE(total, 3 * names.size());
    }
  }
}

// Prints the hash of one name under this process's key, for the test below; run on its own.
TEST(NameIndex, DISABLED_PrintTheHashOfAName) {
  std::printf("hash=%016llx\n", static_cast<unsigned long long>(name_hash("key05")));
}

TEST(NameIndex, EveryProcessHasAKeyOfItsOwn) {
  // Names found to collide in one process (by timing its reads, say) must not collide in the
  // next: each process draws its own key, so one name hashes differently in each.
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const std::string command = std::string("'") + self +
                              "' --gtest_also_run_disabled_tests"
                              " --gtest_filter=NameIndex.DISABLED_PrintTheHashOfAName";
  std::set<unsigned long long> hashes{name_hash("key05")};
  for (int run = 0; run < 2; ++run) {
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256];
    unsigned long long hash = 0;
    bool printed = false;
    while (std::fgets(line, sizeof line, out)) {
      printed = printed || std::sscanf(line, "hash=%llx", &hash) == 1;
    }
    EXPECT_EQ(::pclose(out), 0);
    ASSERT_TRUE(printed);
    hashes.insert(hash);
  }
  EXPECT_EQ(hashes.size(), 3u);
}

TEST(Document, CollidingNamesAreAllFound) {
  // Sections and entries whose names collide under the keyed hash: each name reads as its first
  // section or entry, in any case.
  const std::vector<std::string> names = colliding_names(300, &name_hash);
  std::string text;
  std::string entries = "[Entries]\n";
  for (size_t i = 0; i < names.size(); ++i) {
    text += "[" + names[i] + "]\nk=" + std::to_string(i) + "\n";
    entries += names[i] + "=" + std::to_string(i) + "\n";
  }
  const Document doc = Document::parse(text + entries);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string first = std::to_string(first_of(i, 300));
    EXPECT_EQ(value(doc, names[i], "k"), first) << names[i];
    EXPECT_EQ(value(doc, "entries", names[i]), first) << names[i];
  }
  EXPECT_EQ(value(doc, names[0] + "x", "k", "missing"), "missing");
  EXPECT_EQ(value(doc, "Entries", names[0] + "x", "missing"), "missing");
}

// Names a reader might ask for in `text`: every line's text, its part before an '=' and between
// brackets, trimmed or not, in capitals too, and some that are in no file.
std::vector<std::string> candidate_names(const std::string& text) {
  std::vector<std::string> names = {"", "missing", " ", text, "S\nk", "S]\r"};
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    names.push_back(line);
    names.push_back(line.substr(0, line.find('=')));
    const size_t open = line.find('[');
    if (open != std::string::npos) names.push_back(line.substr(open + 1, line.rfind(']') - open - 1));
    begin = end + 1;
  }
  for (size_t i = 0, n = names.size(); i < n; ++i) {
    std::string upper = names[i];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.push_back(upper);
  }
  return names;
}

TEST(Document, AFirstReadScanningTheTextFindsWhatTheIndexFinds) {
  // A document that has served no lookup answers by scanning its text; once indexed, through the
  // index. Both give every name the same answer.
  using namespace std::string_literals;
  const std::string files[] = {
      "\xEF\xBB\xBF[S]\nk=1\n",
      "\xEF\xBB\xBF" "first=1\r\n  [ One ]  trailing\n;c=1\nbare words\n  k = v \r[Two\nx=\n"
      "=unnamed\n[a]b]\nz=9",
      "top=0\n[S]\na=1\n[]\nb=2\n[ ]\nc=3\n[s]\na=4\nd=5",
      "[S]\nk\nk=1\n;c\n;c=1\n#h\n#h=2\n  two words  \nTwo Words=1\n",
      "x[S]\nk=1\n\t [S]\t\nk=2\n[a]=b\nk=3\n[T\0]\nk=4\n\0k\nk=5\n"s,
      "[S]\nt=ab  \0  \nq=\"ab\0cd\"\nr=\"ab\"\0x\nn \0 =1\n"s,
      "\r\n\r[S]\r\r\nk= 'q' \r\n[S]\nk=2",
      "[S]\n" + std::string(20, 'k') + "=1\n",
      "[",
      "",
  };
  for (const std::string& text : files) {
    SCOPED_TRACE(testing::PrintToString(text));
    const Document scanned = Document::parse(text);
    const Document indexed = Document::parse(text);
    indexed.sections();
    const std::vector<std::string> names = candidate_names(text);
    for (const std::string& section : names) {
      for (const std::string& entry : names) {
        EXPECT_EQ(scanned.scan_value(section, entry), indexed.value_of(section, entry))
            << testing::PrintToString(section) << " " << testing::PrintToString(entry);
      }
    }
    // Each lookup after one in another section: a scan remembers the section it found last.
    for (const std::string& entry : names) {
      for (const std::string& section : names) {
        EXPECT_EQ(scanned.scan_value(section, entry), indexed.value_of(section, entry))
            << testing::PrintToString(section) << " " << testing::PrintToString(entry);
      }
    }
  }
}

TEST(Document, ReadersShareADocumentAsItIsIndexed) {
  // Readers of one document race through its first reads, the switch to its index and the index
  // of a large section (a fault shows under ThreadSanitizer).
  std::string text;
  for (int s = 0; s < 200; ++s) {
    text += "[S" + std::to_string(s) + "]\n";
    for (int e = 0; e < (s % 2 == 0 ? 3 : 20); ++e) {
      text += "k" + std::to_string(e) + "=" + std::to_string(s * 100 + e) + "\n";
    }
  }
  for (int round = 0; round < 4; ++round) {
    const Document doc = Document::parse(text);
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const int s = (i * 7 + t * 13) % 200;
          const int e = i % (s % 2 == 0 ? 3 : 20);
          const auto got = doc.value_of("s" + std::to_string(s), "K" + std::to_string(e));
          if (got != std::to_string(s * 100 + e)) ++wrong;
          if (i % 50 == t) wrong += doc.footprint() == 0;
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST(Document, KeepsBytesItCannotInterpret) {
  const std::string text("[S]\nk=a\0b\n\xff\xfe junk\n\n", 20);
  const Document doc = Document::parse(text);
  EXPECT_EQ(doc.text(), text);
  EXPECT_EQ(value(doc, "S", "k"), "a");  // the value is copied as a C string
}

}  // namespace
}  // namespace korvane::store
