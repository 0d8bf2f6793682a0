// The change protocol: one change to a file, made under the file's exclusive lock against the
// contents found once the lock is held, and put in place by one durable replacement. A change that
// leaves the contents as they are writes nothing at all.
#pragma once

#include <array>
#include <mutex>

#include "store/document_cache.h"
#include "store/editor.h"
#include "store/file_system.h"

namespace korvane::store {

class ChangeProtocol {
 public:
  ChangeProtocol(FileSystem& fs, DocumentCache& cache);

  ChangeProtocol(const ChangeProtocol&) = delete;
  ChangeProtocol& operator=(const ChangeProtocol&) = delete;

  // Applies `change` to the file, creating it when the change adds something. True when the change
  // is on storage (or there was nothing to change); false with errno set, the file untouched.
  bool apply(const char* path, const Change& change);

 private:
  FileSystem& fs_;
  DocumentCache& cache_;
  std::array<std::mutex, 64> writer_turns_;
};

}  // namespace korvane::store
