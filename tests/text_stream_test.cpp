// Reads of a file's text scanned a part at a time: they give what reads of its parsed document
// give, however the text is cut into parts and however long its lines are, and fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/text/document.h"
#include "store/text/editor.h"
#include "store/text/encoding.h"
#include "store/text/query.h"
#include "store/text/text_stream.h"
#include "memory_file.h"

namespace korvane::store {
namespace {

// How a text is cut: bytes read at once, longest line held whole across parts.
struct Cut {
  size_t part;
  size_t held;
};
constexpr Cut kCuts[] = {{2, 0}, {3, 1}, {5, 0}, {64, 4}, {130, 0},
                         {TextStream::kPartBytes, 1 << 16}};

// A read's answer: the buffer up to the list's second NUL.
std::string answer(const char* buffer, uint32_t length, uint32_t size) {
  return std::string(buffer, std::min(length + 2, size));
}

// Every read of `file` that a caller could make of the names it holds, and of a few more, through
// the stream cut every way, against the document's answer.
void expect_same_reads(const std::string& file) {
  SCOPED_TRACE(::testing::PrintToString(file));
  const Document doc = Document::parse(file);
  std::set<std::string> sections{"", "a", " A ", "zz", "a\r"};
  std::set<std::string> entries{"", "a", "A", ";a", "b", "zz"};
  for (uint32_t s = 0; s < doc.sections().size(); ++s) {
    sections.insert(std::string(doc.section_name(s)));
    doc.for_each_entry(s,
                       [&](uint32_t line) { entries.insert(std::string(doc.entry_name(line))); });
  }
  for (uint32_t line = 0; line < doc.lines().size(); ++line) {
    if (findable(doc.lines()[line].kind)) entries.insert(std::string(doc.entry_name(line)));
  }
  MemoryFile fs(file);
  const auto stream = [&](const Cut& cut) {
    return TextStream(fs, 0, file.size(), cut.part, cut.held);
  };
  char want[4096];
  char got[4096];
  // Bytes a read leaves alone compare equal.
  const auto clear = [&] {
    std::memset(want, '#', sizeof want);
    std::memset(got, '#', sizeof got);
  };
  for (const Cut& cut : kCuts) {
    SCOPED_TRACE(testing::Message() << "part " << cut.part << ", held " << cut.held);
    for (const uint32_t size : {1u, 2u, 3u, 6u, 4096u}) {
      uint32_t length = 0;
      clear();
      TextStream all = stream(cut);
      ASSERT_TRUE(read_section_names(all, got, size, length));
      const uint32_t expected = read_section_names(&doc, want, size);
      ASSERT_EQ(answer(got, length, size), answer(want, expected, size))
          << "sections, size " << size;
    }
    for (const std::string& section : sections) {
      bool found = false;
      TextStream headers = stream(cut);
      ASSERT_TRUE(has_section(headers, section, found));
      EXPECT_EQ(found, has_section(doc, section)) << "[" << section << "]";
      for (const uint32_t size : {2u, 5u, 4096u}) {
        uint32_t length = 0;
        clear();
        TextStream listed = stream(cut);
        ASSERT_TRUE(read_entry_names(listed, section, got, size, length));
        const uint32_t expected = read_entry_names(&doc, section, want, size);
        ASSERT_EQ(answer(got, length, size), answer(want, expected, size))
            << "entries of [" << section << "], size " << size;
      }
      for (const std::string& entry : entries) {
        for (const uint32_t size : {3u, 4096u}) {
          uint32_t length = 0;
          clear();
          TextStream read = stream(cut);
          ASSERT_TRUE(read_value(read, section, entry, " 'f' ", got, size, length));
          const uint32_t expected = read_value(&doc, section, entry, " 'f' ", want, size);
          ASSERT_EQ(std::string(got, length + 1), std::string(want, expected + 1))
              << "[" << section << "] " << entry << ", size " << size;
        }
      }
    }
  }
}

TEST(TextStream, ReadsAsTheDocumentDoes) {
  const std::string nul(1, '\0');
  const std::vector<std::string> files = {
      "",
      "\n\n",
      "top=1\n[a]\nk = \" v \" \n[A]\nk=2",
      "\xEF\xBB\xBF" "first=1\r\n  [ One ]  x\r;c=1\r\nbare line\n[two]\n=v\n k2 = 'q' \r\n",
      "[a]\n" + nul + "x=1\n  =1\n" + nul + "\n  =2\nk=3\n=4\n",
      "[a]\n=1\nk=1\n",
      "[a]\n  " + nul + "b=1\nk" + nul + "x = v" + nul + "w \n[" + nul + "]\n[ b" + nul + "c ]\ne=\"x" +
          nul + "\"\n",
      "[a]]\n[a] ]x]\nk=\"\n[ a ]\nk='a'\n[]\nk=empty\n[  ]\n",
      "[a]\r\rk=v\r\n\r\n[b]\nk==v\n;k=h\nk",
      "[s]\n" + std::string(300, ' ') + "k" + std::string(300, ' ') + "=" + std::string(300, '\t') +
          "\"" + std::string(200, 'v') + "\"" + std::string(300, ' ') + "\n",
      "[" + std::string(200, ' ') + "long" + std::string(200, ' ') + "]" + std::string(100, ']') +
          "\nk=1\n",
      // Runs of one byte that begin a block of 64 while something waits for that byte.
      std::string(64, 'k') + std::string(64, '=') + "v\n",
      "[" + std::string(63, 'a') + std::string(64, ']') + "\nk=1\n",
      "[s]\nk=" + std::string(60, 'v') + std::string(64, '\0') + "\n",
      "[s]\nk=" + std::string(60, ' ') + std::string(64, 'v') + "\n",
      "[s" + std::string(62, ' ') + std::string(64, 'x') + "]\n",
      // Empty quotes strip to nothing; one quote alone, or two unlike, stay.
      "[s]\nk=\"\"\nq=''\nr= \"\" \no=\"\np='\"\nn=\"" + nul + "\"\n",
      // Vertical tabs and form feeds are blanks, in a short block and at a block's edge.
      "\v[\fs\v]\f\n\fk\v=\f1\v\n" + std::string(62, 'x') + "\v\f=\v\"w\"\f\n",
  };
  for (const std::string& file : files) expect_same_reads(file);
}

// Random texts of the bytes that the line rules turn on, as bytes and as UTF-16 (with units that
// are not UTF-16 among them).
TEST(TextStream, ReadsRandomTextsAsTheDocumentDoes) {
  const std::vector<std::string> pieces = {"[", "]", "=", ";", "\"", "'", " ", "\t",
                                           std::string(1, '\0'), "\r", "\n", "\r\n", "a", "A",
                                           "b", "k=v\n", "[a]\n", "=\"a\"",
                                           // runs that a line's scan passes over whole
                                           std::string(70, '\0'), std::string(130, ' '),
                                           std::string(200, 'a'), std::string(65, ']'),
                                           std::string(64, '='), "\v", "\f", "\"\""};
  std::mt19937 random(22);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    switch (round % 4) {
      case 0:
        expect_same_reads(text);
        break;
      case 1:
        expect_same_reads(std::string(kUtf8Bom) + text);
        break;
      default: {
        const Encoding encoding = round % 4 == 2 ? Encoding::kUtf16Le : Encoding::kUtf16Be;
        std::string file = encoding == Encoding::kUtf16Le ? "\xFF\xFE" : "\xFE\xFF";
        ASSERT_TRUE(encode_utf16(text, encoding, file));
        if (round % 3 == 0) file.insert(2 + 2 * (random() % (text.size() + 1)), "\x00\xD8", 2);
        if (round % 5 == 0) file.insert(2 + 2 * (random() % (text.size() + 1)), "\xDC\x00", 2);
        if (round % 7 == 0) file += 'x';
        expect_same_reads(file);
      }
    }
  }
}

TEST(TextStream, DecodesUtf16InPartsAsAllAtOnce) {
  const std::string units = std::string("\x3D\xD8\x00\xDE", 4) + "a\0" + std::string("\x00\xD8", 2) +
                            std::string("b\0\x00\xDC", 4) + "c";
  std::string whole;
  const bool faithful = decode_utf16(units, Encoding::kUtf16Le, whole);
  for (size_t cut = 0; cut <= units.size(); ++cut) {
    Utf16Decoder decoder(Encoding::kUtf16Le);
    std::string parts;
    decoder.add(std::string_view(units).substr(0, cut), parts);
    Utf16Decoder copy = decoder;  // a copy goes on as the original would
    copy.add(std::string_view(units).substr(cut), parts);
    copy.finish(parts);
    EXPECT_EQ(parts, whole) << cut;
    EXPECT_EQ(copy.faithful(), faithful);
  }
}

// A line that cannot be read again, or a file that cannot be read at all, fails the read with the
// error; a file past what a document holds is refused by its size before it is read.
TEST(TextStream, FailsWhereTheFileCannotBeRead) {
  const std::string file = "[s]\nk=" + std::string(100, 'v') + "\n";
  MemoryFile fs(file);
  char buffer[256];
  uint32_t length = 7;
  {
    TextStream text(fs, 0, file.size(), 8, 0);
    ASSERT_TRUE(read_value(text, "s", "k", "", buffer, sizeof buffer, length));
    EXPECT_EQ(std::string(buffer, length), std::string(100, 'v'));
  }
  const int reads = fs.reads();
  for (int fail_from = 1; fail_from <= reads; ++fail_from) {
    fs.fail_from(fail_from);
    TextStream text(fs, 0, file.size(), 8, 0);
    errno = 0;
    EXPECT_FALSE(read_value(text, "s", "k", "", buffer, sizeof buffer, length)) << fail_from;
    EXPECT_EQ(errno, EIO);
  }
  fs.fail_from(INT32_MAX);
  TextStream huge(fs, 0, kMaxTextBytes + 1);
  EXPECT_FALSE(read_section_names(huge, buffer, sizeof buffer, length));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(fs.reads(), 0);
}

// A line that spans parts is held whole up to the held bound, and given as it was read; a longer
// one is read again from the file, which here has changed its value since.
TEST(TextStream, ALineIsHeldWholeUpToTheBoundAndReadAgainPastIt) {
  // "[s]\nk=vv\n", whose "vv" is "ww" once the read has passed the line's end.
  class ChangedOnceRead : public MemoryFile {
   public:
    ChangedOnceRead() : MemoryFile("[s]\nk=vv\n") {}
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
      const ssize_t n = MemoryFile::pread(fd, data, size, offset);
      if (offset >= 8) rewrite("[s]\nk=ww\n");
      return n;
    }
  };
  const struct {
    size_t part;
    size_t held;
    const char* value;
  } cases[] = {
      // The line "k=vv" (4 bytes) fills its first part and ends in the next one, or spans two
      // parts before the one it ends in.
      {4, 4, "vv"}, {4, 3, "ww"}, {2, 4, "vv"}, {2, 3, "ww"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "part " << c.part << ", held " << c.held);
    ChangedOnceRead fs;
    TextStream text(fs, 0, 9, c.part, c.held);
    char buffer[16];
    uint32_t length = 0;
    ASSERT_TRUE(read_value(text, "s", "k", "", buffer, sizeof buffer, length));
    EXPECT_EQ(std::string(buffer, length), c.value);
  }
}

// What the file of blanks below begins with.
constexpr std::string_view kHead = "[s]\nk=v";

// A file that grew past its size when it was looked at is read up to what a document holds, and
// refused one byte past it (a line of blanks here, passed over at the speed of memory).
TEST(TextStream, AFileGrownPastWhatADocumentHoldsIsRefused) {
  class Blanks : public FileSystem {
   public:
    explicit Blanks(uint64_t size) : size_(size) {}
    ssize_t pread(int, void* data, size_t size, off_t offset) override {
      const auto at = static_cast<uint64_t>(offset);
      if (at >= size_) return 0;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, size_ - at));
      std::memset(data, ' ', n);
      if (at < kHead.size()) {
        std::memcpy(data, kHead.data() + at, std::min<size_t>(n, kHead.size() - at));
      }
      return static_cast<ssize_t>(n);
    }

   private:
    uint64_t size_;
  };
  for (const uint64_t size : {kMaxTextBytes, kMaxTextBytes + 1}) {
    SCOPED_TRACE(size);
    Blanks fs(size);
    TextStream text(fs, 0, TextStream::kPartBytes);
    char buffer[8];
    uint32_t length = 0;
    errno = 0;
    const bool read = read_value(text, "s", "k", "", buffer, sizeof buffer, length);
    ASSERT_EQ(read, size == kMaxTextBytes);
    if (read) {
      EXPECT_EQ(std::string(buffer, length), "v");
    } else {
      EXPECT_EQ(errno, EFBIG);
    }
  }
}

}  // namespace
}  // namespace korvane::store
