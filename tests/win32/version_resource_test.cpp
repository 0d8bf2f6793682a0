// korvane.dll's version resource, read back from the file through the platform's version API.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_path.h"

namespace {

// Loads the version resource of the library file into memory once per test, then checks it in
// three parts: the fixed numbers, the translation pair and the named strings. SetUp fills the
// buffer that query looks blocks up in, and a fatal failure there keeps the test body from
// running.
class VersionResource : public testing::Test {
 protected:
  void SetUp() override {
    const std::string path = library_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource, error " << GetLastError();
    data_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data_.data()));
  }

  // The value at `block`, or null when there is none.
  const void* query(const char* block, UINT* length) {
    // The result points into data_ and is not a copy, so it holds only while that buffer is
    // neither resized nor destroyed.
    void* value = nullptr;
    *length = 0;
    if (!VerQueryValueA(data_.data(), block, &value, length)) return nullptr;
    return value;
  }

  std::vector<unsigned char> data_;
};

TEST_F(VersionResource, FixedPart) {
  UINT length = 0;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query("\\", &length));
  ASSERT_NE(fixed, nullptr);
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The high word is the major number and the low word the minor: 6 and 1 give 0x00060001, the
  // "6.1" that starts the version strings checked below.
  EXPECT_EQ(fixed->dwFileVersionMS, (6u << 16) | 1u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, (6u << 16) | 1u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, 0x40004u);
  EXPECT_EQ(fixed->dwFileType, 2u);
  EXPECT_EQ(fixed->dwFileSubtype, 0u);
}

TEST_F(VersionResource, OneTranslationUsEnglishUnicode) {
  UINT length = 0;
  const auto* pairs = static_cast<const WORD*>(query("\\VarFileInfo\\Translation", &length));
  ASSERT_NE(pairs, nullptr);
  // Exactly one language and code page pair, 4 bytes; a second translation would make it 8.
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(pairs[0], 0x0409);
  EXPECT_EQ(pairs[1], 1200);
}

TEST_F(VersionResource, StringTable) {
  struct Field {
    const char* name;
    const char* value;
  };
  const Field fields[] = {
      {"FileDescription", "korvane"},      {"FileVersion", "6.1.0.0"},
      {"InternalName", "korvane"},         {"OriginalFilename", "korvane.dll"},
      {"ProductVersion", "6.1.0.0"},       {"CompanyName", "Korvane"},
      {"ProductName", "Korvane"},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    // The key is the translation pair in hexadecimal: language 0409, then code page 1200, which is
    // 04b0.
    const std::string block = std::string("\\StringFileInfo\\040904b0\\") + field.name;
    UINT length = 0;
    const auto* text = static_cast<const char*>(query(block.c_str(), &length));
    // A missing string ends the test here, while a wrong value lets the remaining fields be
    // checked.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, field.value);
  }
}

}  // namespace
