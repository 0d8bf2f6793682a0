// The shared library as a host finds it: loaded by name, the seven exports and the Linux ones as
// its only symbols, the entry point, the whole text read by the rules of the reads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <unistd.h>

#include "korvane.h"

namespace {

const std::set<std::string> kExports = {"DllEntryPoint",  "nDeleteSection", "nCreateSection",
                                        "nGetEntryValue", "nGetAllEntries", "nDeleteEntry",
                                        "nCreateEntry",   "nGetFailureText", "nChangeEntries",
                                        "nGetProfileText"};

std::string run(const std::string& command) {
  // The deleter closes the pipe and drops the command's exit status, so a failed command shows
  // only through the text it did not print.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> chunk;
  while (pipe && fgets(chunk.data(), chunk.size(), pipe.get())) out += chunk.data();
  return out;
}

TEST(Library, ExportsTheSevenFunctionsAndTheLinuxOnesOnly) {
  const std::string table = run("nm -D --defined-only '" KORVANE_LIBRARY_FILE "'");
  std::set<std::string> names;
  size_t start = 0;
  while (start < table.size()) {
    const size_t end = table.find('\n', start);
    const std::string line = table.substr(start, end - start);
    start = end == std::string::npos ? table.size() : end + 1;
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) names.insert(line.substr(space + 1));
  }
  EXPECT_EQ(names, kExports) << table;
}

TEST(Library, CarriesItsSoname) {
  EXPECT_NE(run("readelf -d '" KORVANE_LIBRARY_FILE "'").find("[libkorvane.so.6]"),
            std::string::npos);
}

TEST(Library, LoadsByNameAndBindsEveryExport) {
  // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
  // instead of a later call.
  void* library = dlopen(KORVANE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : kExports) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  // The write helper is internal: operations_test.cpp calls it directly, but a host must not find
  // it.
  EXPECT_EQ(dlsym(library, "nWriteAndFlush"), nullptr);
  dlclose(library);
}

TEST(Library, EntryPointAnswersEveryNotification) {
  // Windows defines reasons 0 to 3; 4 and 1000 lie outside them and are still answered with 1.
  for (uint32_t reason : {0u, 1u, 2u, 3u, 4u, 1000u}) {
    EXPECT_EQ(DllEntryPoint(nullptr, reason, nullptr), 1) << reason;
  }
}

// nGetProfileText copies by the rules of the reads: a refused buffer, a cut text, a missing file.
TEST(Library, ReadsTheWholeTextByTheRulesOfTheReads) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("korvane-text-" + std::to_string(getpid()) + ".ini");
  std::ofstream(path) << "[A]\nk = 1\nK=2\n[a]\nz=9\n[B]\nb\nb=3\n";
  const std::string file = path.string();
  const std::string whole = "[A]\nk=1\n[B]\nb=\n";
  char buffer[64];
  errno = 0;
  EXPECT_EQ(nGetProfileText(0, buffer, file.c_str(), nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(nGetProfileText(sizeof buffer, nullptr, file.c_str(), nullptr), 0);
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(nGetProfileText(sizeof buffer, buffer, file.c_str(), nullptr), 1);
  EXPECT_EQ(std::string(buffer), whole);
  EXPECT_EQ(nGetProfileText(sizeof buffer, buffer, file.c_str(), " a "), 1);
  EXPECT_STREQ(buffer, "k=1\n");
  // Cut: the text from its start, and 0, also where it and its NUL just fill the buffer.
  for (const int size : {1, 5, static_cast<int>(whole.size()) + 1}) {
    EXPECT_EQ(nGetProfileText(size, buffer, file.c_str(), nullptr), 0) << size;
    EXPECT_EQ(std::string(buffer), whole.substr(0, static_cast<size_t>(size) - 1));
  }
  const std::string longest(32767, 'n');
  EXPECT_EQ(nGetProfileText(sizeof buffer, buffer, file.c_str(), longest.c_str()), 1);
  EXPECT_STREQ(buffer, "");
  std::filesystem::remove(path);
  errno = 0;
  EXPECT_EQ(nGetProfileText(sizeof buffer, buffer, file.c_str(), nullptr), 1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
