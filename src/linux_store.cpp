#include "linux_store.h"

#include <cerrno>
#include <new>

#include "failure.h"
#include "korvane.h"
#include "store/query.h"

namespace korvane {

using store::Change;

namespace {

// Every wait of a read or a change, the one the public header promises.
constexpr std::chrono::milliseconds kWait{KORVANE_LOCK_WAIT_MS};

}  // namespace

LinuxStore::LinuxStore(store::FileSystem& fs) : cache_(fs, kWait), changes_(fs, cache_, kWait) {}

template <typename Read>
uint32_t LinuxStore::read(const char* file, char* buffer, Read&& read_document) {
  try {
    // A null file name names no file: everything reads as missing.
    std::shared_ptr<const store::Document> doc;
    // A file that cannot be read reads as missing, with errno saying why; a file that is read
    // leaves errno as the caller set it, so that a caller can tell the two apart.
    const int caller_errno = errno;
    if (file != nullptr) {
      const FailureScope scope(file);
      doc = cache_.load(file);
      if (!doc) settle_failure(errno);
    }
    if (doc) errno = caller_errno;
    return read_document(doc.get());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    settle_failure(errno);
    buffer[0] = '\0';
    return 0;
  }
}

uint32_t LinuxStore::read_value(const char* file, const char* section, const char* entry,
                                char* buffer, uint32_t size) {
  return read(file, buffer, [&](const store::Document* doc) {
    return store::read_value(doc, section, entry, "", buffer, size);
  });
}

uint32_t LinuxStore::list_entries(const char* file, const char* section, char* buffer,
                                  uint32_t size) {
  return read(file, buffer, [&](const store::Document* doc) {
    return store::read_entry_names(doc, section, buffer, size);
  });
}

uint32_t LinuxStore::list_sections(const char* file, char* buffer, uint32_t size) {
  return read(file, buffer, [&](const store::Document* doc) {
    return store::read_section_names(doc, buffer, size);
  });
}

int32_t LinuxStore::change_result(const char* file, const Change& change) {
  try {
    const FailureScope scope(file);
    if (changes_.apply(file, change)) return 1;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  settle_failure(errno);
  return 0;
}

int32_t LinuxStore::set_entry(const char* file, const char* section, const char* entry,
                              const char* value) {
  return change_result(file, {Change::Kind::kSetEntry, section, entry, value});
}

int32_t LinuxStore::remove_entry(const char* file, const char* section, const char* entry) {
  return change_result(file, {Change::Kind::kRemoveEntry, section, entry, {}});
}

int32_t LinuxStore::remove_section(const char* file, const char* section) {
  return change_result(file, {Change::Kind::kRemoveSection, section, {}, {}});
}

int32_t LinuxStore::ensure_section(const char* file, const char* section) {
  return change_result(file, {Change::Kind::kEnsureSection, section, {}, {}});
}

void LinuxStore::refuse_argument() { errno = EINVAL; }

ProfileStore& platform_store() {
  static LinuxStore instance;
  return instance;
}

}  // namespace korvane
