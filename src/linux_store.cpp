#include "linux_store.h"

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

#include "failure.h"
#include "korvane.h"
#include "store/text/name_index.h"
#include "store/text/profile_text.h"
#include "store/text/query.h"

namespace korvane {

using store::Change;

namespace {

// How many times this process was forked from the one it was born in: a child sees the count
// move at once, before any of its threads runs.
std::atomic<uint64_t> forks{0};

uint64_t forks_now() {
  static const bool counted = [] {
    return pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  (void)counted;
  return forks.load(std::memory_order_acquire);
}

// The errno that an exception thrown inside a call ends as, so that none leaves an export: memory
// that ran out (or a size no allocation can take), or else an input the code could not handle,
// reported as an I/O error with the step under way noted.
int error_of(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr ||
      dynamic_cast<const std::length_error*>(&failure) != nullptr) {
    return ENOMEM;
  }
  return EIO;
}

// Every wait of a read or a change, the one the public header promises.
constexpr std::chrono::milliseconds kWait{KORVANE_LOCK_WAIT_MS};

}  // namespace

LinuxStore::LinuxStore(store::FileSystem& fs) : fs_(fs), state_(new State(fs, kWait, forks_now())) {}

LinuxStore::~LinuxStore() { delete state_.load(); }

LinuxStore::State& LinuxStore::state() {
  State* now = state_.load(std::memory_order_acquire);
  const uint64_t count = forks_now();
  if (now->forks == count) return *now;
  // A forked child: the state copied from the parent is left as it is (never freed: its locks may
  // be held by threads that are not here), and one thread's fresh state serves every thread.
  auto fresh = std::make_unique<State>(fs_, kWait, count);
  if (state_.compare_exchange_strong(now, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();
  }
  return *now;
}

template <typename ReadDocument, typename ReadText>
uint32_t LinuxStore::read(const char* file, char* buffer, bool indexes,
                          ReadDocument&& read_document, ReadText&& read_text) {
  const store::CallScope call;
  try {
    // A null file name names no file: everything reads as missing.
    std::shared_ptr<const store::Document> doc;
    // A file that cannot be read reads as missing, with errno saying why; a file that is read
    // leaves errno as the caller set it, so that a caller can tell the two apart.
    const int caller_errno = errno;
    if (file != nullptr) {
      const FailureScope scope(file);
      bool scanned = false;
      uint32_t length = 0;
      doc = state().cache.load(
          file, [&](store::TextStream& text) { return read_text(text, length); }, scanned,
          indexes);
      if (scanned) {
        errno = caller_errno;
        return length;
      }
      if (!doc) settle_failure(errno);
    }
    if (doc) errno = caller_errno;
    return read_document(doc.get());
  } catch (const std::exception& failure) {
    errno = error_of(failure);
    settle_failure(errno);
    buffer[0] = '\0';
    return 0;
  }
}

uint32_t LinuxStore::read_value(const char* file, const char* section, const char* entry,
                                char* buffer, uint32_t size) {
  // A value is found by scanning a document read for it: the first read does not index it.
  return read(
      file, buffer, false,
      [&](const store::Document* doc) {
        return store::read_value(doc, section, entry, "", buffer, size);
      },
      [&](store::TextStream& text, uint32_t& length) {
        return store::read_value(text, section, entry, "", buffer, size, length);
      });
}

uint32_t LinuxStore::list_entries(const char* file, const char* section, char* buffer,
                                  uint32_t size) {
  return read(
      file, buffer, true,
      [&](const store::Document* doc) {
        return store::read_entry_names(doc, section, buffer, size);
      },
      [&](store::TextStream& text, uint32_t& length) {
        return store::read_entry_names(text, section, buffer, size, length);
      });
}

uint32_t LinuxStore::list_sections(const char* file, char* buffer, uint32_t size) {
  return read(
      file, buffer, true, [&](const store::Document* doc) {
        return store::read_section_names(doc, buffer, size);
      },
      [&](store::TextStream& text, uint32_t& length) {
        return store::read_section_names(text, buffer, size, length);
      });
}

uint32_t LinuxStore::read_profile_text(const char* file, const char* section, char* buffer,
                                       uint32_t size) {
  return read(
      file, buffer, true,
      [&](const store::Document* doc) {
        return store::read_profile_text(doc, section, buffer, size);
      },
      [&](store::TextStream& text, uint32_t& length) {
        return store::read_profile_text(text, section, buffer, size, length);
      });
}

int32_t LinuxStore::change_result(const char* file, const Change& change) {
  const store::CallScope call;
  try {
    const FailureScope scope(file);
    if (state().changes.apply(file, change)) return 1;
  } catch (const std::exception& failure) {
    errno = error_of(failure);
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

int32_t LinuxStore::change_all(const char* file, std::span<const Change> parts) {
  return change_result(file, {Change::Kind::kBatch, {}, {}, {}, parts});
}

void LinuxStore::refuse_argument() { errno = EINVAL; }

LinuxStore& linux_store() {
  static LinuxStore instance;
  return instance;
}

ProfileStore& platform_store() { return linux_store(); }

namespace {

// Made as the library loads, while one thread runs, with the process's key for names: a fork from
// a thread while another makes the first call would otherwise copy the half-taken guard of their
// construction into the child, whose first call would then wait for it for ever.
[[maybe_unused]] ProfileStore& made_at_load = (store::name_hash({}), platform_store());

}  // namespace

}  // namespace korvane
