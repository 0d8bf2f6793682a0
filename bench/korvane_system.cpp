// Korvane through its seven exports: libkorvane.so over the library's own store on Linux, and
// korvane.dll over the Windows store ("winstore") in the Windows build.
#include "systems.h"

#include "korvane.h"

#ifdef __linux__
#include "linux_store.h"
#endif

namespace bench {

namespace {

class Korvane final : public System {
 public:
  const char* name() const override { return KORVANE_BENCH_SYSTEM; }
  void open(const std::string& path) override { path_ = path; }

  void read(const Target& where, char* buffer, size_t size) override {
    nGetEntryValue(static_cast<int32_t>(size), buffer, path_.c_str(), where.section.c_str(),
                   where.entry.c_str());
  }

  void list(const std::string& section, char* buffer, size_t size) override {
    nGetAllEntries(static_cast<int32_t>(size), buffer, path_.c_str(), section.c_str());
  }

  bool change(const Target& where, const std::string& value) override {
    return nCreateEntry(path_.c_str(), where.section.c_str(), where.entry.c_str(), value.c_str()) == 1;
  }

  void first_read(const std::string& path, const Target& where, char* buffer,
                  size_t size) override {
    nGetEntryValue(static_cast<int32_t>(size), buffer, path.c_str(), where.section.c_str(),
                   where.entry.c_str());
  }

#ifdef __linux__
  // What the library's cache keeps for the file: its entry in a store of the benchmark's own,
  // made before the measure, and the document.
  std::shared_ptr<void> hold(const std::string& path) override {
    return std::const_pointer_cast<korvane::store::Document>(held_.load(path.c_str()));
  }
  std::string held_value(const void* held, const Target& where) override {
    const auto* doc = static_cast<const korvane::store::Document*>(held);
    const auto section = doc->find_section(where.section);
    const auto line = section ? doc->find_entry(*section, where.entry) : std::nullopt;
    return line ? std::string(doc->entry_value(*line)) : std::string();
  }
  bool keeps_files() const override { return true; }
  bool keeps_bytes() const override { return true; }
#else
  // The Windows store reads the whole file for every call, under Wine: a file of a million entries
  // is left out to keep the run short.
  int max_entries() const override { return 100000; }
  // The Windows store (as Wine runs it) rewrites the file in place and syncs nothing.
  const char* shortcuts(const std::string& workload) const override {
    return workload == "change" || workload == "mix" ? "nosync" : "";
  }
#endif

  bool concurrent_reads() const override { return true; }

 private:
  std::string path_;
#ifdef __linux__
  korvane::LinuxStore held_;
#endif
};

}  // namespace

System& korvane_system() {
  static Korvane system;
  return system;
}

}  // namespace bench
