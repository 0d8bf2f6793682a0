// The store on Linux: each operation of ProfileStore over the library's own file layers (src/store):
// reads through the cache of parsed documents, each change as one change of the change protocol.
#pragma once

#include "profile_store.h"
#include "store/change_protocol.h"
#include "store/document_cache.h"
#include "store/file_system.h"

namespace korvane {

class LinuxStore final : public ProfileStore {
 public:
  explicit LinuxStore(store::FileSystem& fs = store::system_file_system());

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

  // Below the operations, for tests and tools: the file's document through the cache (null with
  // errno set when there is none), and one change through the change protocol.
  std::shared_ptr<const store::Document> load(const char* file) { return cache_.load(file); }
  bool change(const char* file, const store::Change& change) {
    return changes_.apply(file, change);
  }

 private:
  // Runs one read of the document of `file` (null when there is none).
  template <typename Read>
  uint32_t read(const char* file, char* buffer, Read&& read_document);
  // One change, as the result of an operation.
  int32_t change_result(const char* file, const store::Change& change);

  store::DocumentCache cache_;
  store::ChangeProtocol changes_;
};

}  // namespace korvane
