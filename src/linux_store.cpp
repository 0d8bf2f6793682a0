// The profile store on Linux: the platform calls' meaning over the library's own files layer.
#include <cerrno>
#include <new>

#include "profile_store.h"
#include "store/profile_file.h"
#include "store/query.h"

namespace korvane {

namespace {

class LinuxStore final : public ProfileStore {
 public:
  uint32_t read(const char* section, const char* entry, const char* fallback, char* buffer,
                uint32_t size, const char* file) override {
    try {
      // A null file name names no file: everything reads as missing.
      std::shared_ptr<const store::Document> doc;
      if (file != nullptr) doc = files_.load(file);
      if (section == nullptr) return store::read_section_names(doc.get(), buffer, size);
      if (entry == nullptr) return store::read_entry_names(doc.get(), section, buffer, size);
      return store::read_value(doc.get(), section, entry, fallback ? fallback : "", buffer, size);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      buffer[0] = '\0';
      return 0;
    }
  }

  int32_t write(const char* section, const char* entry, const char* value,
                const char* file) override {
    if (file == nullptr) {
      errno = EINVAL;
      return 0;
    }
    if (section == nullptr) {
      // With everything null this is the flush: every change is already on storage, so there is
      // nothing left to write.
      if (entry == nullptr && value == nullptr) return kFlushResult;
      errno = EINVAL;
      return 0;
    }
    store::Change change{store::Change::Kind::kSetEntry, section, entry ? entry : "",
                         value ? value : ""};
    if (entry == nullptr) {
      change.kind = store::Change::Kind::kRemoveSection;
    } else if (value == nullptr) {
      change.kind = store::Change::Kind::kRemoveEntry;
    }
    try {
      return files_.change(file, change) ? 1 : 0;
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return 0;
    }
  }

  void refuse_argument() override { errno = EINVAL; }
  int last_error() const override { return errno; }
  void set_last_error(int error) override { errno = error; }

 private:
  // What the platform's store answers to a flush.
  static constexpr int32_t kFlushResult = 0;

  store::ProfileFiles files_;
};

}  // namespace

ProfileStore& platform_store() {
  static LinuxStore instance;
  return instance;
}

}  // namespace korvane
