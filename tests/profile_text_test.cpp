// The whole text of a section, or of the file, read at once: the same as listing the names and
// reading each value one call at a time, from a parsed document and from the text scanned a part at
// a time, and cut at the buffer's end to a part of it from its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/text/document.h"
#include "store/text/encoding.h"
#include "store/text/profile_text.h"
#include "store/text/query.h"
#include "store/text/text.h"
#include "memory_file.h"

namespace korvane::store {
namespace {

std::vector<std::string> distinct(const std::vector<char>& list) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const char* name = list.data(); *name != '\0'; name += std::strlen(name) + 1) {
    std::string key(trim(name));  // as the command and Python take names apart
    for (char& c : key) c = fold(c);
    if (seen.insert(key).second) names.emplace_back(name);
  }
  return names;
}

// What a caller gets by listing and reading one value at a time, as the command once did.
std::string entries_one_by_one(const Document& doc, const std::string& section) {
  if (section.size() > 32766) return "";  // the exports find no section by a longer name
  std::vector<char> list(doc.content().size() + 2);
  read_entry_names(&doc, section, list.data(), static_cast<uint32_t>(list.size()));
  std::string text;
  std::vector<char> value(doc.content().size() + 1);
  for (const std::string& name : distinct(list)) {
    value[0] = '\0';
    if (name.size() <= 32766) {
      read_value(&doc, section, name, "", value.data(), static_cast<uint32_t>(value.size()));
    }
    text += name + "=" + value.data() + "\n";
  }
  return text;
}

std::string file_one_by_one(const Document& doc) {
  std::vector<char> list(doc.content().size() + 2);
  read_section_names(&doc, list.data(), static_cast<uint32_t>(list.size()));
  std::string text;
  for (const std::string& name : distinct(list)) {
    text += "[" + name + "]\n" + entries_one_by_one(doc, name);
  }
  return text;
}

struct Cut {
  size_t part;
  size_t held;
};
constexpr Cut kCuts[] = {{2, 0}, {5, 1}, {64, 4}, {TextStream::kPartBytes, 1 << 16}};

// The text of `section` (null: the whole file) read from the document and from the stream cut
// every way, whole and into buffers too small, against `want`.
void expect_text(const std::string& file, const char* section, const std::string& want) {
  const std::string shown = file.size() < 300 ? file : file.substr(0, 40) + "...";
  SCOPED_TRACE(::testing::PrintToString(shown) + " [" +
               (section ? std::string(section).substr(0, 40) : "(all)") + "]");
  const Document doc = Document::parse(file);
  MemoryFile fs(file);
  std::vector<uint32_t> sizes = {1, 2, 3, static_cast<uint32_t>(want.size() / 2),
                                 static_cast<uint32_t>(want.size() > 3 ? want.size() - 3 : 1),
                                 static_cast<uint32_t>(want.size()),
                                 static_cast<uint32_t>(want.size() + 1),
                                 static_cast<uint32_t>(want.size() + 2)};
  for (const uint32_t size : sizes) {
    if (size == 0) continue;
    std::vector<char> got(size, '#');
    const uint32_t length = read_profile_text(&doc, section, got.data(), size);
    const bool whole = want.size() + 1 < size;
    EXPECT_EQ(length, whole ? want.size() : size - 1) << "document, size " << size;
    EXPECT_EQ(std::string(got.data()), want.substr(0, size - 1)) << "document, size " << size;
    for (const Cut& cut : kCuts) {
      TextStream text(fs, 0, file.size(), cut.part, cut.held);
      std::vector<char> streamed(size, '#');
      uint32_t streamed_length = 0;
      ASSERT_TRUE(read_profile_text(text, section, streamed.data(), size, streamed_length));
      EXPECT_EQ(streamed_length, whole ? want.size() : size - 1)
          << "part " << cut.part << ", size " << size;
      // A cut text is a part of the whole from its start.
      const std::string shown(streamed.data());
      EXPECT_EQ(shown, want.substr(0, shown.size())) << "part " << cut.part << ", size " << size;
      if (whole) {
        EXPECT_EQ(shown, want) << "part " << cut.part;
      }
    }
  }
}

void expect_as_one_by_one(const std::string& file) {
  const Document doc = Document::parse(file);
  expect_text(file, nullptr, file_one_by_one(doc));
  std::vector<char> list(doc.content().size() + 2);
  read_section_names(&doc, list.data(), static_cast<uint32_t>(list.size()));
  std::vector<std::string> sections = distinct(list);
  sections.insert(sections.end(), {"", " a ", "missing", "a\n"});
  for (const std::string& section : sections) {
    expect_text(file, section.c_str(), entries_one_by_one(doc, section));
  }
}

TEST(ProfileText, IsWhatListingAndReadingEachValueGive) {
  const std::string nul(1, '\0');
  const std::string long_name(32767, 'n');
  const std::vector<std::string> files = {
      "",
      "top=1\n[a]\nk = \" v \" \nK=2\n[A]\nk=3\n[b]\n",
      // A line without '=' is found first and holds no value; ;k is found but never listed.
      "[s]\nk\nk=1\n;j=2\nj=3\n",
      // An empty name ends the list; a header of blanks names no section.
      "[s]\nx=1\n=2\ny=3\n[ ]\nz=1\n[t]\n" + nul + "q=1\n",
      "[a]\n  " + nul + "b=1\nk" + nul + "x = v" + nul + "w \n[ b" + nul + "c ]\ne=\"x\"\n",
      "[s]\n" + long_name + "=v\nk=1\n[" + long_name + "]\nk=1\n",
      "[a]\r\rk=v\r\n\r\n[b]\nk==v\n;k=h\nk\n[a]\nm=1\n",
      // An entry that starts with '[' and holds no ']', beside a section named like an entry.
      "[k=v]\n[x=1\n",
      // A NUL after a blank: the names "b " and "k " are listed, and read by "b" and "k".
      "[b " + nul + "x]\nk=1\n[b]\nk " + nul + "x=2\nk=3\n",
  };
  for (const std::string& file : files) expect_as_one_by_one(file);
}

TEST(ProfileText, ReadsRandomTextsAsOneByOne) {
  const std::vector<std::string> pieces = {"[", "]", "=", ";", "\"", " ", std::string(1, '\0'),
                                           "\r", "\n", "a", "A", "b", "k=v\n", "[a]\n", "[b]\n",
                                           "K=w\n", "k\n", std::string(70, 'a')};
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    expect_as_one_by_one(round % 3 == 0 ? std::string(kUtf8Bom) + text : text);
  }
}

TEST(ProfileText, AFailedReadOfTheTextIsAFailure) {
  const std::string file = "[a]\nk=1\n[b]\nk=2\n";
  MemoryFile fs(file);
  char buffer[64];
  for (int read = 1; read <= 4; ++read) {
    fs.fail_from(read);
    TextStream text(fs, 0, file.size(), 4, 0);
    uint32_t length = 0;
    errno = 0;
    if (!read_profile_text(text, nullptr, buffer, sizeof buffer, length)) {
      EXPECT_EQ(errno, EIO);
      EXPECT_STREQ(buffer, "");
    } else {
      EXPECT_STREQ(buffer, "[a]\nk=1\n[b]\nk=2\n");
    }
  }
}

}  // namespace
}  // namespace korvane::store
