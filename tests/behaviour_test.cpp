// The behaviour of the seven exports on real files, the same on both builds: what a host sees
// through the library, whichever profile store is underneath.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "korvane.h"

namespace {

namespace fs = std::filesystem;

// Drives the exported n… functions against small ini files and checks both what they return and
// what the file then holds. A test usually writes its file with put, or names an absent one with
// path, makes its calls, then reads back through value and entries, or through contents where
// exact bytes matter. Changes report success as non-zero and refusal as 0. Reads return 1 when the
// whole answer fitted and 0 when the buffer was unusable or may have been too small. Steps inside
// a test work on the file the earlier steps left, so their order matters.
class Behaviour : public korvane::testing::FileTest {};

TEST_F(Behaviour, CreateEntryCreatesReplacesAndReadsBack) {
  const std::string file = path("new.ini");
  EXPECT_NE(nCreateEntry(file.c_str(), "Main", "colour", "red"), 0);
  EXPECT_EQ(value(file, "Main", "colour"), "red");
  EXPECT_NE(nCreateEntry(file.c_str(), "Main", "colour", "blue"), 0);
  EXPECT_EQ(value(file, "Main", "colour"), "blue");
  EXPECT_NE(nCreateEntry(file.c_str(), "Main", "size", "9"), 0);
  // Listing both names once, in this order, shows that the second write of colour replaced the
  // entry in its place instead of adding another one.
  EXPECT_EQ(entries(file, "Main"), "colour\nsize\n");
  EXPECT_EQ(entries(file, nullptr), "Main\n");
}

TEST_F(Behaviour, MissingThingsReadAsEmpty) {
  const std::string file = put("a.ini", "[S]\nk=v\n");
  const std::string missing = path("missing.ini");
  struct Case {
    const std::string* file;
    const char* section;
    const char* entry;
  };
  // The three cases fail at successive levels: no file, no such section, no such entry. The caller
  // gets the same empty text for each and cannot tell them apart by the result.
  for (const Case& c : {Case{&missing, "S", "k"}, Case{&file, "T", "k"}, Case{&file, "S", "x"}}) {
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(nGetEntryValue(sizeof buffer, buffer, c.file->c_str(), c.section, c.entry), 1);
    EXPECT_STREQ(buffer, "");
    // An empty text fills a one-byte buffer with its NUL, and a text that reaches the end of the
    // buffer counts as possibly cut. So the result is 0 here, where the 8-byte buffer above gave
    // 1.
    char one[1] = {'x'};
    EXPECT_EQ(nGetEntryValue(1, one, c.file->c_str(), c.section, c.entry), 0);
    EXPECT_EQ(one[0], '\0');
  }
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(nGetEntryValue(sizeof buffer, buffer, nullptr, "S", "k"), 1);
  EXPECT_STREQ(buffer, "");
  for (const std::string* f : {&missing, &file}) {
    char list[8] = "xxxxxxx";
    EXPECT_EQ(nGetAllEntries(sizeof list, list, f->c_str(), "T"), 1);
    EXPECT_EQ(list[0], '\0');
  }
}

// What a read gives in a buffer of one size: its text and its result.
struct Cut {
  int32_t size;
  const char* text;
  int32_t result;
};

// Runs `read` (size, buffer) for each case in a buffer with a guard byte on either side.
template <typename Read>
void expect_cuts(std::initializer_list<Cut> cuts, Read read) {
  for (const Cut& c : cuts) {
    // For size 5 the string has 7 characters: the read gets indexes 1 to 5, and the guards are 0
    // and 6. Filling it all with '#' also exposes a missing NUL, since the text compared would
    // then run on into the guard.
    std::string guarded(static_cast<size_t>(c.size) + 2, '#');
    EXPECT_EQ(read(c.size, guarded.data() + 1), c.result) << "size " << c.size;
    EXPECT_STREQ(guarded.data() + 1, c.text) << "size " << c.size;
    EXPECT_EQ(guarded.front(), '#');
    EXPECT_EQ(guarded.back(), '#');
  }
}

TEST_F(Behaviour, ValueIsCutToTheBufferAndReportedAsFull) {
  const std::string file = put("a.ini", "[S]\nk=abcd\n");
  // A text of size - 1 characters counts as cut even when it is whole. At size 5 "abcd" and its
  // NUL just fit, yet the result is 0. At size 6 there is a byte to spare and it becomes 1.
  expect_cuts({{1, "", 0}, {2, "a", 0}, {4, "abc", 0}, {5, "abcd", 0}, {6, "abcd", 1},
               {64, "abcd", 1}},
              [&](int32_t size, char* buffer) {
                return nGetEntryValue(size, buffer, file.c_str(), "S", "k");
              });
}

TEST_F(Behaviour, ListIsCutInsideTheBufferAndNeverReportedComplete) {
  const std::string file = put("a.ini", "[S]\nabc=1\nde=2\n");
  // The whole list is "abc\0de\0\0", 8 bytes; a count of size - 2 may mean a cut list, so it is
  // reported complete only from 10 bytes on.
  expect_cuts({{1, "", 0}, {2, "", 0}, {3, "a\n", 0}, {5, "abc\n", 0}, {6, "abc\n", 0},
               {7, "abc\nd\n", 0}, {8, "abc\nde\n", 0}, {9, "abc\nde\n", 0}, {10, "abc\nde\n", 1},
               {32, "abc\nde\n", 1}},
              [&](int32_t size, char* buffer) {
                return nGetAllEntries(size, buffer, file.c_str(), "S");
              });
}

TEST_F(Behaviour, ReadsFollowTheFormatsRules) {
  const std::string file = put("rules.ini",
                               "top = above\n"
                               "[Colours]\n"
                               "; note=read by name, never listed\n"
                               "  Red  =  #f00  \n"
                               "quoted=\"  spaced  \"\n"
                               "single='one'\n"
                               "mixed=\"two'\n"
                               "no equals sign here\n"
                               "#hash=ordinary\n"
                               "red=second\n"
                               "[not a header\n"
                               "after=still Colours\r"
                               "cr=only\r\n"
                               "[colours]\n"
                               "hidden=1\n"
                               "[ Spaced ] trailing\n"
                               "x=1\n"
                               "[[a]b]]\n"
                               "y=2\n");
  struct Case {
    const char* section;
    const char* entry;
    const char* expected;
  };
  // Names match without regard to case or outer blanks, and the first entry of a name wins, so red
  // gives "#f00" and not "second". Quotes go only as a matching pair, and the blanks inside them
  // stay. A lone CR ends a line, which makes cr an entry of its own. A header runs to its last
  // bracket, so "[[a]b]]" is named "[a]b]". An empty or blank section name reaches the lines above
  // the first header.
  for (const Case& c : {Case{"Colours", "red", "#f00"}, Case{"COLOURS", "RED", "#f00"},
                        Case{" Colours ", " red ", "#f00"}, Case{"Colours", "quoted", "  spaced  "},
                        Case{"Colours", "single", "one"}, Case{"Colours", "mixed", "\"two'"},
                        Case{"Colours", "; note", "read by name, never listed"},
                        Case{"Colours", "#hash", "ordinary"}, Case{"Colours", "after", "still Colours"},
                        Case{"Colours", "cr", "only"}, Case{"Colours", "hidden", ""},
                        Case{"Spaced", "x", "1"}, Case{"[a]b]", "y", "2"}, Case{"", "top", "above"},
                        Case{" ", "top", "above"}}) {
    EXPECT_EQ(value(file, c.section, c.entry), c.expected) << c.section << "/" << c.entry;
  }
  // The comment line and the lines without an equals sign are left out, the unclosed "[not a
  // header" among them. Names keep the spelling of the file, and the duplicate red is listed
  // beside Red.
  EXPECT_EQ(entries(file, "colours"), "Red\nquoted\nsingle\nmixed\n#hash\nred\nafter\ncr\n");
  EXPECT_EQ(entries(file, ""), "top\n");
  // Both spellings are listed, although a read by either name goes to the first section, which is
  // why hidden came back empty above.
  EXPECT_EQ(entries(file, nullptr), "Colours\ncolours\nSpaced\n[a]b]\n");
}

TEST_F(Behaviour, CreateSectionMakesAnEmptySectionAndKeepsAnExistingOne) {
  const std::string file = put("a.ini", "[Keep]\nbogus=precious\nother=1\n");
  EXPECT_NE(nCreateSection(file.c_str(), "Fresh"), 0);
  EXPECT_EQ(entries(file, nullptr), "Keep\nFresh\n");
  EXPECT_EQ(entries(file, "Fresh"), "");

  // Taken after Fresh was added, so the comparison below covers just the call for the existing
  // section. That call names it in another case and must still find it, leaving every byte alone.
  const std::string before = contents(file);
  EXPECT_NE(nCreateSection(file.c_str(), "keep"), 0);
  EXPECT_EQ(contents(file), before);
  EXPECT_EQ(value(file, "Keep", "bogus"), "precious");
  EXPECT_NE(nCreateSection(file.c_str(), "Fresh"), 0);
  EXPECT_EQ(entries(file, nullptr), "Keep\nFresh\n");
}

TEST_F(Behaviour, DeletesRemoveEntriesAndSections) {
  const std::string file = put("a.ini", "[A]\nx=1\ny=2\n[B]\nz=3\n");
  EXPECT_NE(nDeleteEntry(file.c_str(), "A", "x"), 0);
  EXPECT_EQ(entries(file, "A"), "y\n");
  EXPECT_NE(nDeleteEntry(file.c_str(), "A", "y"), 0);
  EXPECT_EQ(entries(file, nullptr), "A\nB\n");  // the emptied section stays
  EXPECT_NE(nDeleteSection(file.c_str(), "b"), 0);
  EXPECT_EQ(entries(file, nullptr), "A\n");
  EXPECT_EQ(value(file, "B", "z"), "");
  // There is no entry called gone: removing something absent from an existing file still counts as
  // success.
  EXPECT_NE(nCreateEntry(file.c_str(), "A", "gone", nullptr), 0);  // a null value removes
  EXPECT_NE(nDeleteEntry(file.c_str(), "A", nullptr), 0);          // a null name removes the section
  EXPECT_EQ(entries(file, nullptr), "");
}

TEST_F(Behaviour, UnusualNamesReadBackAsWritten) {
  const std::string file = path("names.ini");
  struct Case {
    const char* section;
    const char* entry;
    const char* value;
    const char* reads;
  };
  // An opening bracket alone does not make a header, so "[e" works as an entry name, while "[T]k"
  // is refused in the test of refused changes. An equals sign is fine in a value because the line
  // is split at its first one. Quotes and outer blanks are written but lost again on reading,
  // hence the separate expected text.
  for (const Case& c : {Case{"S", "[e", "v1", "v1"}, Case{"S", "a]b", "v2", "v2"},
                        Case{"S", "#h", "v3", "v3"}, Case{"a]b", "k", "v4", "v4"},
                        Case{"[T]", "k", "v5", "v5"}, Case{"#S", "k", "v6", "v6"},
                        Case{"S", "eq", "a=b", "a=b"}, Case{"S", "q", "'quoted'", "quoted"},
                        Case{"S", "  padded ", "  v7  ", "v7"}, Case{"S", "empty", "", ""}}) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.entry);
    EXPECT_NE(nCreateEntry(file.c_str(), c.section, c.entry, c.value), 0);
    EXPECT_EQ(value(file, c.section, c.entry), c.reads);
  }
  // The last entries of S were written after other sections had been added behind it, so this
  // order shows that they went into S and not to the end of the file.
  EXPECT_EQ(entries(file, "S"), "[e\na]b\n#h\neq\nq\npadded\nempty\n");
  EXPECT_EQ(entries(file, nullptr), "S\na]b\n[T]\n#S\n");
}

TEST_F(Behaviour, RefusedChangesLeaveTheFileAsItWas) {
  const std::string text = "[S]\r\nk=v\r\n";
  const std::string file = put("a.ini", text);
  EXPECT_EQ(nCreateEntry(nullptr, "S", "k", "v"), 0);
  EXPECT_EQ(nCreateSection(nullptr, "S"), 0);
  EXPECT_EQ(nDeleteEntry(nullptr, "S", "k"), 0);
  EXPECT_EQ(nDeleteSection(nullptr, "S"), 0);
  // Each of these texts would change meaning once stored. A line break would start a new line,
  // even a new header; "a=b" would be split as entry a with value "b=v"; ";k" would be a comment
  // and "[T]k" a header. One comparison of the bytes after all the calls catches a write by any of
  // them.
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", "k", "two\nlines"), 0);
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", "k\r", "v"), 0);
  EXPECT_EQ(nCreateEntry(file.c_str(), "S\n[T]", "k", "v"), 0);
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", "a=b", "v"), 0);
  EXPECT_EQ(nCreateSection(file.c_str(), "T\nU"), 0);
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", ";k", "v"), 0);
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", "", "v"), 0);
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", "[T]k", "v"), 0);
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", nullptr, "v"), 0);  // would remove the section
  EXPECT_EQ(nCreateEntry(file.c_str(), nullptr, nullptr, "v"), 0);
  EXPECT_EQ(nCreateEntry(file.c_str(), nullptr, "k", "v"), 0);
  EXPECT_EQ(nDeleteSection(file.c_str(), nullptr), 0);
  EXPECT_EQ(contents(file), text);
  // Clearing the error first ensures that the code checked below comes from this one call and not
  // from a refusal above.
  korvane::testing::clear_platform_error();
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", "a=b", "v"), 0);
  EXPECT_EQ(korvane::testing::platform_error(), korvane::testing::kInvalidArgument);
  char buffer[4] = "xyz";
  // Without room for even a NUL there is nothing to write, so the buffer must keep its "xyz". This
  // differs from a size of 1, where an empty text is stored.
  EXPECT_EQ(nGetEntryValue(0, buffer, file.c_str(), "S", "k"), 0);
  EXPECT_EQ(nGetAllEntries(-1, buffer, file.c_str(), "S"), 0);
  EXPECT_EQ(nGetEntryValue(4, nullptr, file.c_str(), "S", "k"), 0);
  EXPECT_STREQ(buffer, "xyz");
}

TEST_F(Behaviour, NamesWithBlanksAroundThemWorkForEveryOperation) {
  // The Windows store lists, removes and creates nothing by such a name, and reports success.
  const std::string file = put("a.ini", "[S]\r\na=1\r\nb=2\r\n[T]\r\nc=3\r\n");
  EXPECT_EQ(entries(file, " S\t"), "a\nb\n");
  EXPECT_NE(nDeleteEntry(file.c_str(), " S ", " a\t"), 0);
  EXPECT_EQ(entries(file, "S"), "b\n");
  // S already exists under its trimmed name, so this must neither add a second section nor empty
  // the first. The listing of S two lines on checks the latter.
  EXPECT_NE(nCreateSection(file.c_str(), " S "), 0);
  EXPECT_NE(nCreateSection(file.c_str(), "\tU "), 0);
  EXPECT_EQ(entries(file, "S"), "b\n");
  EXPECT_EQ(entries(file, "U"), "");
  EXPECT_NE(nDeleteSection(file.c_str(), " T "), 0);
  EXPECT_NE(nCreateEntry(file.c_str(), " U ", " d ", "4"), 0);
  EXPECT_EQ(entries(file, nullptr), "S\nU\n");
  EXPECT_EQ(entries(file, "U"), "d\n");
}

TEST_F(Behaviour, AQuotedValueThatJustFillsTheBufferIsReportedFull) {
  // The Windows store gives it a character short and counts it complete.
  const std::string file = put("a.ini", "[S]\r\nq='single'\r\nd=\"dbl\"\r\n");
  struct Case {
    const char* entry;
    int32_t size;
    const char* text;
    int32_t result;
  };
  // The size is measured against the text without its quotes. single has 6 characters, so size 7
  // is just filled and gives 0, and size 8 gives 1. The file holds 8 characters for it, which must
  // not shift that limit.
  for (const Case& c : {Case{"q", 6, "singl", 0}, Case{"q", 7, "single", 0}, Case{"q", 8, "single", 1},
                        Case{"d", 4, "dbl", 0}, Case{"d", 5, "dbl", 1}}) {
    char buffer[16];
    EXPECT_EQ(nGetEntryValue(c.size, buffer, file.c_str(), "S", c.entry), c.result) << c.size;
    EXPECT_STREQ(buffer, c.text) << c.size;
  }
}

TEST_F(Behaviour, TextsLongerThanTheWindowsStoreHandlesAreRefused) {
  // It garbles a longer name or value when it writes it, may crash on a longer section name, and
  // reads by a longer name as if by another.
  const std::string file = put("a.ini", "[S]\r\na=1\r\n");
  // The two lengths sit on either side of the limit: 32766 characters are accepted and 32767
  // refused.
  const std::string longest(32766, 'v');
  const std::string longer(32767, 'v');
  korvane::testing::clear_platform_error();
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", "k", longer.c_str()), 0);
  EXPECT_EQ(korvane::testing::platform_error(), korvane::testing::kInvalidArgument);
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", longer.c_str(), "v"), 0);
  EXPECT_EQ(nCreateSection(file.c_str(), longer.c_str()), 0);
  EXPECT_NE(nCreateEntry(file.c_str(), "S", "k", longest.c_str()), 0);
  // Well above the 32768 bytes at which a value of 32766 characters is reported complete, so the
  // result of 1 depends on the value alone.
  std::vector<char> buffer(40000);
  EXPECT_EQ(nGetEntryValue(static_cast<int32_t>(buffer.size()), buffer.data(), file.c_str(), "S", "k"), 1);
  EXPECT_EQ(buffer.data(), longest);
  EXPECT_EQ(value(file, longer.c_str(), "a"), "");
  EXPECT_EQ(entries(file, longer.c_str()), "");
  EXPECT_EQ(entries(file, nullptr), "S\n");
}

TEST_F(Behaviour, ALineWithoutEqualsIsAValuelessEntry) {
  const std::string file = put("a.ini", "[S]\r\nk\r\nk=1\r\nplain words\r\nz=2\r\n");
  EXPECT_EQ(value(file, "S", "k"), "");  // it hides the later entry of its name
  // The k listed here is the later "k=1". The bare lines are found by name but not listed, which
  // is why "plain words" is missing until it is given a value.
  EXPECT_EQ(entries(file, "S"), "k\nz\n");
  EXPECT_NE(nCreateEntry(file.c_str(), "S", "PLAIN WORDS", "v"), 0);  // it becomes that entry
  // The bare line was matched without regard to case and filled in where it stood: it keeps its
  // own spelling and its place between k and z.
  EXPECT_EQ(entries(file, "S"), "k\nplain words\nz\n");
  EXPECT_NE(nDeleteEntry(file.c_str(), "S", "k"), 0);  // and is the one removed
  EXPECT_EQ(value(file, "S", "k"), "1");
}

TEST_F(Behaviour, RemovingAnEntryTheFirstOfDuplicateSectionsLacksTakesItFromTheNext) {
  const std::string file = put("a.ini", "[S]\r\na=1\r\n[s]\r\nb=3\r\nc=4\r\n");
  EXPECT_EQ(value(file, "S", "b"), "");  // only the first section of a name is read
  EXPECT_NE(nDeleteEntry(file.c_str(), "S", "b"), 0);
  // Deleting the section takes away just the first of the two. The [s] behind it then answers to
  // the name, and its list shows c without b, which proves that the entry was removed from there.
  EXPECT_NE(nDeleteSection(file.c_str(), "S"), 0);
  EXPECT_EQ(entries(file, "S"), "c\n");
}

TEST_F(Behaviour, AListThatWouldStartWithAnEmptyNameIsEmpty) {
  const std::string file = put("a.ini", "[S]\r\n=1\r\na=2\r\n[T]\r\nb=1\r\n=2\r\nc=3\r\n");
  char buffer[4] = "xyz";
  // Names in the list are parted by NULs, so an empty first name would look like the end of the
  // list. The result 1 shows that the list is really empty: with a still counted, its 3 bytes
  // would need a buffer of 6 to be reported complete.
  EXPECT_EQ(nGetAllEntries(sizeof buffer, buffer, file.c_str(), "S"), 1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(entries(file, "T"), "b\n");  // further on, an empty name ends what the caller sees
}

TEST_F(Behaviour, ARunOfEntriesWithoutANameIsOneNameInTheListsLength) {
  // The list's length, and so the result at each buffer size, counts entries of no name that
  // follow one another (blank lines between them) once; any other line found by name ends the
  // run. A line that a NUL ends before any text is such an entry that is never listed.
  using namespace std::string_literals;
  struct Case {
    std::string text;
    uint32_t length;    // of the whole list, without its final NUL
    const char* shown;  // what the caller sees of it
  };
  // In the first case "k\0" takes 2 bytes and the run "=a", "=b" one more, giving 3. In the second
  // the blank line does not break the run, and z does, so it is 2 + 1 + 2 + 1 = 6. In the sixth
  // the line ended by a NUL opens the run without being listed and "=a" joins it, leaving 2.
  const Case cases[] = {
      {"[S]\nk=1\n=a\n=b\n", 3, "k\n"},
      {"[S]\nk=1\n=a\n\n  =b\nz=1\n\t=c\n", 6, "k\n"},
      {"[S]\nk=1\n=a\n;c\n=b\n", 4, "k\n"},
      {"[S]\nk=1\n=a\nbare\n=b\n", 4, "k\n"},
      {"[S]\nk=1\n=a\n\0=b\n\0=c\n"s, 5, "k\n"},
      {"[S]\nk=1\n\0\n=a\n"s, 2, "k\n"},
      {"[S]\n\0\n=a\nk=1\n"s, 2, "k\n"},
  };
  for (const Case& c : cases) {
    const std::string file = put("a.ini", c.text);
    // The result turns to 1 at length + 3, so a length of 3 fails for sizes 1 to 5 and passes for
    // 6 and 7. Going one size past the limit checks that it stays 1.
    for (int32_t size = 1; size <= static_cast<int32_t>(c.length) + 4; ++size) {
      SCOPED_TRACE(::testing::PrintToString(c.text) + " size " + std::to_string(size));
      std::vector<char> buffer(static_cast<size_t>(size));
      const int32_t result = nGetAllEntries(size, buffer.data(), file.c_str(), "S");
      EXPECT_EQ(result, size >= static_cast<int32_t>(c.length) + 3 ? 1 : 0);
      // A cut list may stop inside or before a name, so the text is compared just where the list
      // is complete.
      if (result == 1) {
        EXPECT_STREQ(buffer.data(), c.shown);
      }
    }
  }
}

TEST_F(Behaviour, NamesAndValuesEndAtANul) {
  const char text[] = "[T\0]\r\nk=1\0hidden\r\nx\0junk=5\r\n\0[U]\r\nd=4\r\n";
  // The length is passed because the text has NULs in it: built from the pointer alone, the string
  // would end after "[T". The 1 taken off is the NUL that the compiler adds to the literal.
  const std::string file = put("a.ini", std::string(text, sizeof text - 1));
  EXPECT_EQ(value(file, "T", "k"), "1");
  // The equals sign is looked for beyond the NUL, so the line still has the value 5, while its
  // name ends at x.
  EXPECT_EQ(value(file, "T", "x"), "5");
  EXPECT_EQ(value(file, "T", "d"), "4");  // a line starting with a NUL is no header
  EXPECT_EQ(entries(file, nullptr), "T\n");
}

TEST_F(Behaviour, AHeaderOfBlanksIsNotListed) {
  const std::string file = put("a.ini", "[S]\r\na=1\r\n[ ]\r\nb=2\r\n[]\r\n[T]\r\n");
  EXPECT_EQ(entries(file, nullptr), "S\nT\n");
  // The empty name stands for the lines above the first header, of which this file has none. It
  // does not reach the b under "[ ]".
  EXPECT_EQ(entries(file, ""), "");
}

TEST_F(Behaviour, UnicodeFilesKeepTheirEncoding) {
  struct Case {
    const char* name;
    std::string before;
    std::string mark;
    std::string added;  // how "new=v" is stored
  };
  // The lengths are given because these literals contain NULs: a 2-byte mark and 10 characters of
  // 2 bytes make 22. The digit 1 is written \x31 since "\01" would be read as a single octal
  // escape.
  const Case cases[] = {
      {"le.ini", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0a\0=\0\x31\0\r\0\n\0", 22), "\xFF\xFE",
       std::string("n\0e\0w\0=\0v\0", 10)},
      {"be.ini", std::string("\xFE\xFF\0[\0S\0]\0\r\0\n\0a\0=\0\x31\0\r\0\n", 22), "\xFE\xFF",
       std::string("\0n\0e\0w\0=\0v", 10)},
      {"u8.ini", "\xEF\xBB\xBF[S]\r\na=1\r\n", "\xEF\xBB\xBF", "new=v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = put(c.name, c.before);
    EXPECT_EQ(value(file, "S", "a"), "1");
    EXPECT_NE(nCreateEntry(file.c_str(), "S", "new", "v"), 0);
    EXPECT_EQ(entries(file, "S"), "a\nnew\n");
    const std::string after = contents(file);
    EXPECT_EQ(after.substr(0, c.mark.size()), c.mark);
    // Searching for the encoded bytes shows that the new line was written in the encoding of the
    // file. Plain bytes added to a UTF-16 file would not match.
    EXPECT_NE(after.find(c.added), std::string::npos);
  }
}

TEST_F(Behaviour, WriteIntoAMissingFolderFails) {
  const std::string file = path("no-such-folder/a.ini");
  korvane::testing::clear_platform_error();
  EXPECT_EQ(nCreateEntry(file.c_str(), "S", "k", "v"), 0);
  EXPECT_EQ(korvane::testing::platform_error(), korvane::testing::kMissingFolder);
  EXPECT_EQ(nCreateSection(file.c_str(), "S"), 0);
  EXPECT_EQ(nDeleteEntry(file.c_str(), "S", "k"), 0);
  EXPECT_EQ(nDeleteSection(file.c_str(), "S"), 0);
  // None of the four failed calls may create the folder on its way to failing.
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

}  // namespace
