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
      "  k = v \r"
      "[Two\n"
      "x=\n"
      "=unnamed\n"
      "[a]b]\n"
      "z=9");
  ASSERT_EQ(doc.lines().size(), 10u);
  EXPECT_EQ(doc.line_ending(), "\r\n");
  EXPECT_EQ(doc.lines()[0].eol, 2);
  EXPECT_EQ(doc.lines()[4].eol, 1);  // a CR on its own ends a line
  EXPECT_EQ(doc.lines().back().eol, 0);
  EXPECT_EQ(doc.lines()[5].kind, LineKind::kOther);  // '[' without ']' is no header
  EXPECT_EQ(names(&doc, nullptr), std::string("One\0a]b\0\0", 9));
  // ";c" is read by name but never listed; an empty name ends the list early.
  EXPECT_EQ(names(&doc, "one"), std::string("k\0x\0\0\0", 6));
  EXPECT_EQ(value(doc, "", "first"), "1");
  EXPECT_EQ(value(doc, "One", "k"), "v");
  EXPECT_EQ(value(doc, "One", ";c"), "1");
  EXPECT_EQ(value(doc, "One", "x", "fallback"), "");
  EXPECT_EQ(value(doc, "One", "", "fallback"), "unnamed");
  EXPECT_EQ(value(doc, "a]b", "z"), "9");
  EXPECT_EQ(value(doc, "One", "missing", "\"none\"  "), "none");  // a fallback reads as a value
}

TEST(Document, LineEndingOfNewLinesFollowsTheFile) {
  EXPECT_EQ(Document::parse("").line_ending(), "\n");
  EXPECT_EQ(Document::parse("[S]").line_ending(), "\n");
  EXPECT_EQ(Document::parse("[S]\ra=1\r\n").line_ending(), "\r");
  EXPECT_EQ(Document::parse("[S]\r\na=1\n").line_ending(), "\r\n");
}

TEST(Document, EmptyHeaderNamesNoSection) {
  // "" is always the part above the first header; entries under "[]" cannot be reached.
  const Document doc = Document::parse("[S]\na=1\n[]\nb=2\n");
  EXPECT_EQ(value(doc, "", "b"), "");
  ASSERT_TRUE(doc.find_section("").has_value());
  EXPECT_EQ(*doc.find_section(""), 0u);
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
