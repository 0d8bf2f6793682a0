// The store on Linux: each operation of ProfileStore over the library's own file layers (src/store):
// reads through the cache of parsed documents, each change as one change of the change protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "profile_store.h"
#include "store/change/change_protocol.h"
#include "store/read/document_cache.h"
#include "store/system/file_system.h"

namespace korvane {

class LinuxStore final : public ProfileStore {
 public:
  explicit LinuxStore(store::FileSystem& fs = store::system_file_system());
  ~LinuxStore() override;
  LinuxStore(const LinuxStore&) = delete;
  LinuxStore& operator=(const LinuxStore&) = delete;

  uint32_t read_value(const char* file, const char* section, const char* entry, char* buffer,
                      uint32_t size) override;
  uint32_t list_entries(const char* file, const char* section, char* buffer,
                        uint32_t size) override;
  uint32_t list_sections(const char* file, char* buffer, uint32_t size) override;
  int32_t set_entry(const char* file, const char* section, const char* entry,
                    const char* value) override;
  int32_t remove_entry(const char* file, const char* section, const char* entry) override;
  int32_t remove_section(const char* file, const char* section) override;
  int32_t ensure_section(const char* file, const char* section) override;
  void refuse_argument() override;
  // `parts`, checked already, made one after another as one change of the file.
  int32_t change_all(const char* file, std::span<const store::Change> parts);

  // Linux alone: profile_text.h's text of `section` (null for the whole file), as a read copies it.
  uint32_t read_profile_text(const char* file, const char* section, char* buffer, uint32_t size);

  // Below the operations, for tests and tools: the file's document through the cache (null with
  // errno set when there is none), and one change through the change protocol.
  std::shared_ptr<const store::Document> load(const char* file) {
    return state().cache.load(file);
  }
  bool change(const char* file, const store::Change& change) {
    return state().changes.apply(file, change);
  }

 private:
  // Runs one read of the document of `file` (null when there is none), or for a file too large to
  // keep, of its text scanned a part at a time (`read_text` gives the length in its second
  // argument, false with errno set where the text could not be read). `indexes`: `read_document`
  // may index the document (DocumentCache::load).
  template <typename ReadDocument, typename ReadText>
  uint32_t read(const char* file, char* buffer, bool indexes, ReadDocument&& read_document,
                ReadText&& read_text);
  // One change, as the result of an operation.
  int32_t change_result(const char* file, const store::Change& change);

  // The cache and the writers' turns of one process. A child forked while other threads were in
  // the middle of a call (holding a turn, a lock of the cache) gets a state of its own on its first
  // call, and leaves the one it copied alone: the threads that would give those back are not in
  // the child.
  struct State {
    State(store::FileSystem& fs, std::chrono::milliseconds wait, uint64_t forks)
        : forks(forks), cache(fs, wait), changes(fs, cache, wait) {}
    const uint64_t forks;  // the count of forks in whose process it was made
    store::DocumentCache cache;
    store::ChangeProtocol changes;
  };
  State& state();

  store::FileSystem& fs_;
  std::atomic<State*> state_;
};

// The store of this Linux library: the one platform_store() gives.
LinuxStore& linux_store();

}  // namespace korvane
