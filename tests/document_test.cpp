// Parsing: what a file's lines mean, and reads copied out of a parsed file.
#include <gtest/gtest.h>

#include <string>

#include "store/document.h"
#include "store/query.h"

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
  const Document doc = Document::parse(
      "\xEF\xBB\xBF"
      "first=1\r\n"
      "  [ One ]  trailing\n"
      ";c=1\n"
      "bare words\n"
      "  k = v \n"
      "[Two\n"
      "x=\n"
      "=unnamed");
  ASSERT_EQ(doc.lines().size(), 8u);
  EXPECT_EQ(doc.line_ending(), "\r\n");
  EXPECT_EQ(doc.lines()[0].eol, 2);
  EXPECT_EQ(doc.lines().back().eol, 0);
  EXPECT_EQ(names(&doc, nullptr), std::string("One\0Two\0\0", 9));
  EXPECT_EQ(names(&doc, "one"), std::string("k\0\0", 3));
  EXPECT_EQ(names(&doc, "two"), std::string("x\0\0\0", 4));  // an empty name ends the list early
  EXPECT_EQ(value(doc, "", "first"), "1");
  EXPECT_EQ(value(doc, "One", "k"), "v");
  EXPECT_EQ(value(doc, "Two", "x", "fallback"), "");
  EXPECT_EQ(value(doc, "Two", "", "fallback"), "unnamed");
  EXPECT_EQ(value(doc, "One", ";c", "none  "), "none");  // a fallback loses its trailing blanks
}

TEST(Document, FirstSectionAndFirstEntryOfANameWin) {
  const Document doc = Document::parse("[A]\nk=1\nK=2\n[a]\nk=3\nonly=4\n");
  EXPECT_EQ(value(doc, "A", "k"), "1");
  EXPECT_EQ(value(doc, "A", "only"), "");
  EXPECT_EQ(names(&doc, "a"), std::string("k\0K\0\0", 5));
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

TEST(Document, KeepsBytesItCannotInterpret) {
  const std::string text("[S]\nk=a\0b\n\xff\xfe junk\n\n", 20);
  const Document doc = Document::parse(text);
  EXPECT_EQ(doc.text(), text);
  EXPECT_EQ(value(doc, "S", "k"), "a");  // the value is copied as a C string
}

}  // namespace
}  // namespace korvane::store
