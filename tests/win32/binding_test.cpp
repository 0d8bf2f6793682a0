// How a Windows host reaches korvane.dll: loaded at run time, bound by name or by ordinal, called
// with the platform's calling convention, entered at DllEntryPoint, and unloaded and loaded again.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "korvane.h"
#include "library_path.h"

namespace {

using EntryPointFn = int32_t(KORVANE_CALL*)(void*, uint32_t, void*);
using CreateEntryFn = int32_t(KORVANE_CALL*)(const char*, const char*, const char*, const char*);
using GetEntryValueFn = int32_t(KORVANE_CALL*)(int32_t, char*, const char*, const char*,
                                               const char*);

template <typename Fn>
Fn as(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

class Binding : public testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(library_path().c_str());
    ASSERT_NE(module_, nullptr) << "LoadLibrary failed, error " << GetLastError();
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-binding-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "test.ini").string();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  FARPROC by_name(const char* name) const { return GetProcAddress(module_, name); }
  FARPROC by_ordinal(WORD ordinal) const {
    return GetProcAddress(module_, MAKEINTRESOURCEA(ordinal));
  }

  HMODULE module_ = nullptr;
  std::filesystem::path dir_;
  std::string file_;
};

struct Export {
  WORD ordinal;
  const char* name;
};

constexpr Export kExports[] = {
    {1, "DllEntryPoint"},  {2, "nDeleteSection"}, {3, "nCreateSection"}, {4, "nGetEntryValue"},
    {5, "nGetAllEntries"}, {6, "nDeleteEntry"},   {7, "nCreateEntry"},
};

TEST_F(Binding, NameAndOrdinalReachTheSameFunction) {
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.name);
    const FARPROC named = by_name(e.name);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named, by_ordinal(e.ordinal));
  }
  EXPECT_EQ(by_ordinal(0), nullptr);
  EXPECT_EQ(by_ordinal(8), nullptr);
}

TEST_F(Binding, OnlyPlainNamesAreExported) {
  for (const char* decorated : {"nCreateEntry@16", "_nCreateEntry@16", "_nCreateEntry",
                                "DllEntryPoint@12", "_DllEntryPoint@12", "DllMain"}) {
    EXPECT_EQ(by_name(decorated), nullptr) << decorated;
  }
}

// Ordinal 7 writes and ordinal 4 reads back through pointers of the platform's convention (stdcall
// on 32-bit Windows, the one convention on 64-bit): a mismatch would unbalance the stack and garble
// the arguments.
TEST_F(Binding, OrdinalsCallWithThePlatformConvention) {
  const auto create = as<CreateEntryFn>(by_ordinal(7));
  const auto get = as<GetEntryValueFn>(by_ordinal(4));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(get, nullptr);
  EXPECT_NE(create(file_.c_str(), "host", "colour", "teal"), 0);
  char value[16] = "xxxxxxxxxxxxxxx";
  EXPECT_EQ(get(sizeof value, value, file_.c_str(), "host", "colour"), 1);
  EXPECT_STREQ(value, "teal");
}

// The DLL is built for the host's own architecture: a PE32 i386 image for 32-bit hosts, a PE32+
// x86-64 image for 64-bit ones (a host cannot load the other).
#ifdef _WIN64
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD kOptionalHeaderMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
constexpr WORD kOptionalHeaderMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif

TEST_F(Binding, TheImageIsEnteredAtDllEntryPoint) {
  const auto* base = reinterpret_cast<const unsigned char*>(module_);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
  EXPECT_EQ(nt->FileHeader.Machine, kMachine);
  ASSERT_EQ(nt->OptionalHeader.Magic, kOptionalHeaderMagic);
  const void* entry = base + nt->OptionalHeader.AddressOfEntryPoint;
  EXPECT_EQ(entry, reinterpret_cast<const void*>(by_name("DllEntryPoint")));
}

TEST_F(Binding, EntryPointIgnoresUnknownReasons) {
  const auto entry = as<EntryPointFn>(by_name("DllEntryPoint"));
  ASSERT_NE(entry, nullptr);
  for (uint32_t reason : {4u, 5u, 0x100u, 0xFFFFFFFFu}) {
    EXPECT_EQ(entry(module_, reason, nullptr), 1) << reason;
  }
}

// Threads started and ended while the DLL is loaded each bring a thread attach and detach; the
// calls they make, and the process detach and attach of an unload and reload (this program does
// not import the DLL, so FreeLibrary really unloads it), must all go through cleanly.
TEST_F(Binding, ThreadsAndReloadKeepWorking) {
  const auto create = as<CreateEntryFn>(by_name("nCreateEntry"));
  std::vector<std::thread> threads;
  std::vector<int32_t> results(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string entry = "entry" + std::to_string(i);
      results[i] = create(file_.c_str(), "threads", entry.c_str(), "set");
    });
  }
  for (std::thread& t : threads) t.join();
  for (int32_t result : results) EXPECT_NE(result, 0);

  ASSERT_TRUE(FreeLibrary(module_));
  module_ = LoadLibraryA(library_path().c_str());
  ASSERT_NE(module_, nullptr);
  const auto reloaded = as<GetEntryValueFn>(by_name("nGetEntryValue"));
  ASSERT_NE(reloaded, nullptr);
  char value[8];
  for (int i = 0; i < 4; ++i) {
    const std::string entry = "entry" + std::to_string(i);
    EXPECT_EQ(reloaded(sizeof value, value, file_.c_str(), "threads", entry.c_str()), 1);
    EXPECT_STREQ(value, "set") << entry;
  }
}

}  // namespace
