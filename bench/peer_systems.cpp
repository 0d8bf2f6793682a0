// The libraries a Linux user would pick instead, each used the way its documentation shows: inih
// parses the file again for every read (the only way it sees changes); SimpleIni and GLib's
// GKeyFile load the file once, read from memory, and save the whole file after each change.
#include <strings.h>

#include <cstring>
#include <list>

#include "systems.h"

#ifdef KORVANE_BENCH_INIH
#include <ini.h>
#endif
#ifdef KORVANE_BENCH_SIMPLEINI
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION  // Debian's header holds the definitions behind this
#include <SimpleIni.h>
#endif
#ifdef KORVANE_BENCH_GKEYFILE
#include <glib.h>
#endif

namespace bench {

namespace {

// Appends names to a buffer the way Korvane lists them: each followed by a line feed, cut to fit.
class NameList {
 public:
  NameList(char* buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }
  void add(const char* name) {
    const size_t length = std::strlen(name);
    if (used_ + length + 2 > size_) return;
    std::memcpy(buffer_ + used_, name, length);
    used_ += length;
    buffer_[used_++] = '\n';
    buffer_[used_] = '\0';
  }

 private:
  char* buffer_;
  size_t size_;
  size_t used_ = 0;
};

// The workloads in which a library that loads the file once answers from what it loaded.
[[maybe_unused]] bool reads_from_memory(const std::string& workload) {
  return workload == "read" || workload == "list" || workload == "after_change" ||
         workload == "threads";
}

#ifdef KORVANE_BENCH_INIH
class Inih final : public System {
 public:
  const char* name() const override { return "inih"; }
  void open(const std::string& path) override { path_ = path; }

  void read(const Target& where, char* buffer, size_t size) override {
    first_read(path_, where, buffer, size);
  }

  void list(const std::string& section, char* buffer, size_t size) override {
    Listing listing{section.c_str(), NameList(buffer, size)};
    ini_parse(path_.c_str(), &Inih::on_list, &listing);
  }

  bool change(const Target&, const std::string&) override { return false; }

  void first_read(const std::string& path, const Target& where, char* buffer,
                  size_t size) override {
    Lookup lookup{&where, buffer, size, false};
    buffer[0] = '\0';
    ini_parse(path.c_str(), &Inih::on_value, &lookup);
  }

  bool can_change() const override { return false; }
  bool concurrent_reads() const override { return true; }

 private:
  struct Lookup {
    const Target* where;
    char* buffer;
    size_t size;
    bool found;
  };
  struct Listing {
    const char* section;
    NameList names;
  };

  // Names compare without regard to case, as Korvane's do; the first entry of a name counts.
  static int on_value(void* user, const char* section, const char* name, const char* value) {
    auto* lookup = static_cast<Lookup*>(user);
    if (!lookup->found && strcasecmp(section, lookup->where->section.c_str()) == 0 &&
        strcasecmp(name, lookup->where->entry.c_str()) == 0) {
      copy_out(value, lookup->buffer, lookup->size);
      lookup->found = true;
    }
    return 1;
  }

  static int on_list(void* user, const char* section, const char* name, const char*) {
    auto* listing = static_cast<Listing*>(user);
    if (strcasecmp(section, listing->section) == 0) listing->names.add(name);
    return 1;
  }

  std::string path_;
};
#endif

#ifdef KORVANE_BENCH_SIMPLEINI
class SimpleIni final : public System {
 public:
  const char* name() const override { return "simpleini"; }

  void open(const std::string& path) override {
    path_ = path;
    ini_.Reset();
    loaded_ = ini_.LoadFile(path.c_str()) >= 0;
  }

  void read(const Target& where, char* buffer, size_t size) override {
    copy_out(ini_.GetValue(where.section.c_str(), where.entry.c_str(), ""), buffer, size);
  }

  void list(const std::string& section, char* buffer, size_t size) override {
    CSimpleIniA::TNamesDepend keys;
    ini_.GetAllKeys(section.c_str(), keys);
    keys.sort(CSimpleIniA::Entry::LoadOrder());  // file order, as Korvane lists them
    NameList names(buffer, size);
    for (const auto& key : keys) names.add(key.pItem);
  }

  bool change(const Target& where, const std::string& value) override {
    return loaded_ && ini_.SetValue(where.section.c_str(), where.entry.c_str(), value.c_str()) >= 0 &&
           ini_.SaveFile(path_.c_str(), false) >= 0;
  }

  void first_read(const std::string& path, const Target& where, char* buffer,
                  size_t size) override {
    CSimpleIniA fresh;
    const bool loaded = fresh.LoadFile(path.c_str()) >= 0;
    copy_out(loaded ? fresh.GetValue(where.section.c_str(), where.entry.c_str(), "") : "", buffer,
             size);
  }

  std::shared_ptr<void> hold(const std::string& path) override {
    auto ini = std::make_shared<CSimpleIniA>();
    if (ini->LoadFile(path.c_str()) < 0) return nullptr;
    return ini;
  }
  std::string held_value(const void* held, const Target& where) override {
    return static_cast<const CSimpleIniA*>(held)->GetValue(where.section.c_str(),
                                                          where.entry.c_str(), "");
  }
  bool keeps_files() const override { return true; }

  // Reads from memory; saves by rewriting the file in place, with no sync.
  const char* shortcuts(const std::string& workload) const override {
    if (workload == "mix") return "memory,nosync";
    if (workload == "change" || workload == "change_paired") return "nosync";
    return reads_from_memory(workload) ? "memory" : "";
  }
  bool sees_changes() const override { return false; }
  // Loading a file of a million entries takes a large part of a second and every change saves it
  // whole: left out to keep the run short.
  int max_entries() const override { return 100000; }

 private:
  std::string path_;
  CSimpleIniA ini_;
  bool loaded_ = false;
};
#endif

#ifdef KORVANE_BENCH_GKEYFILE
class KeyFile final : public System {
 public:
  ~KeyFile() override {
    if (keys_ != nullptr) g_key_file_unref(keys_);
  }
  const char* name() const override { return "gkeyfile"; }

  void open(const std::string& path) override {
    path_ = path;
    if (keys_ != nullptr) g_key_file_unref(keys_);
    keys_ = load(path);
  }

  void read(const Target& where, char* buffer, size_t size) override {
    copy_value(keys_, where, buffer, size);
  }

  void list(const std::string& section, char* buffer, size_t size) override {
    NameList list(buffer, size);
    if (keys_ == nullptr) return;
    gchar** names = g_key_file_get_keys(keys_, section.c_str(), nullptr, nullptr);
    for (gchar** name = names; name != nullptr && *name != nullptr; ++name) list.add(*name);
    g_strfreev(names);
  }

  bool change(const Target& where, const std::string& value) override {
    if (keys_ == nullptr) return false;
    g_key_file_set_value(keys_, where.section.c_str(), where.entry.c_str(), value.c_str());
    return g_key_file_save_to_file(keys_, path_.c_str(), nullptr);
  }

  void first_read(const std::string& path, const Target& where, char* buffer,
                  size_t size) override {
    GKeyFile* fresh = load(path);
    copy_value(fresh, where, buffer, size);
    if (fresh != nullptr) g_key_file_unref(fresh);
  }

  std::shared_ptr<void> hold(const std::string& path) override {
    GKeyFile* keys = load(path);
    if (keys == nullptr) return nullptr;
    return std::shared_ptr<GKeyFile>(keys, g_key_file_unref);
  }
  std::string held_value(const void* held, const Target& where) override {
    char buffer[64];
    copy_value(static_cast<GKeyFile*>(const_cast<void*>(held)), where, buffer, sizeof buffer);
    return buffer;
  }
  bool keeps_files() const override { return true; }

  // Reads from memory; saves through a new file that it syncs and renames, but does not sync the
  // folder.
  const char* shortcuts(const std::string& workload) const override {
    if (workload == "mix") return "memory,nodirsync";
    if (workload == "change" || workload == "change_paired") return "nodirsync";
    return reads_from_memory(workload) ? "memory" : "";
  }
  bool sees_changes() const override { return false; }
  // As SimpleIni: loads and saves of a million entries are left out to keep the run short.
  int max_entries() const override { return 100000; }

 private:
  // Comments are kept, so that a save does not drop them. Null when the file cannot be loaded.
  static GKeyFile* load(const std::string& path) {
    GKeyFile* keys = g_key_file_new();
    if (!g_key_file_load_from_file(keys, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
      g_key_file_unref(keys);
      return nullptr;
    }
    return keys;
  }

  static void copy_value(GKeyFile* keys, const Target& where, char* buffer, size_t size) {
    gchar* value = keys == nullptr ? nullptr
                                   : g_key_file_get_value(keys, where.section.c_str(),
                                                          where.entry.c_str(), nullptr);
    copy_out(value != nullptr ? value : "", buffer, size);
    g_free(value);
  }

  std::string path_;
  GKeyFile* keys_ = nullptr;
};
#endif

}  // namespace

#ifdef KORVANE_BENCH_INIH
System& inih_system() {
  static Inih system;
  return system;
}
#endif
#ifdef KORVANE_BENCH_SIMPLEINI
System& simpleini_system() {
  static SimpleIni system;
  return system;
}
#endif
#ifdef KORVANE_BENCH_GKEYFILE
System& gkeyfile_system() {
  static KeyFile system;
  return system;
}
#endif

}  // namespace bench
