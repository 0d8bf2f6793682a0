// The shared library as a host finds it: loaded by name, the seven exports and the failure text as
// its only symbols, the entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "korvane.h"

namespace {

const std::set<std::string> kExports = {"DllEntryPoint",  "nDeleteSection", "nCreateSection",
                                        "nGetEntryValue", "nGetAllEntries", "nDeleteEntry",
                                        "nCreateEntry",   "nGetFailureText", "nChangeEntries"};

std::string run(const std::string& command) {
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
  void* library = dlopen(KORVANE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : kExports) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  EXPECT_EQ(dlsym(library, "nWriteAndFlush"), nullptr);
  dlclose(library);
}

TEST(Library, EntryPointAnswersEveryNotification) {
  for (uint32_t reason : {0u, 1u, 2u, 3u, 4u, 1000u}) {
    EXPECT_EQ(DllEntryPoint(nullptr, reason, nullptr), 1) << reason;
  }
}

}  // namespace
