// The cache of parsed documents: every read of a file goes through it, and it serves a document
// parsed before only while the file's stamp proves the contents unchanged. A stamp taken too soon
// after the file last changed proves nothing (file times lag the clock), so such a document is
// checked against the file's bytes again before it is served.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "store/document.h"
#include "store/file_stamp.h"
#include "store/file_system.h"

namespace korvane::store {

class DocumentCache {
 public:
  explicit DocumentCache(FileSystem& fs = system_file_system());

  DocumentCache(const DocumentCache&) = delete;
  DocumentCache& operator=(const DocumentCache&) = delete;

  // The file's current contents, or null when it is missing, cannot be read or is not a regular
  // file (errno says which). Never blocks on a FIFO or a device, and never returns contents older
  // than the last change completed before the call.
  std::shared_ptr<const Document> load(const char* path);

  // The contents of an open regular file whose stamp is `stamp`, or null with errno set.
  std::shared_ptr<const Document> read(int fd, const FileStamp& stamp);

  // Keeps `doc` as the contents of the file of `stamp`, whose contents were read (or written) at
  // `read_at_ns`.
  void remember(const FileStamp& stamp, std::shared_ptr<const Document> doc, int64_t read_at_ns);

  // Drops what is kept for the file of `stamp`.
  void forget(const FileStamp& stamp);

 private:
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const Document> doc;
    bool trusted;  // the stamp is old enough that a later change must alter it
  };
  struct Key {
    dev_t device;
    ino_t inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  // Files are spread over shards so that readers of different files seldom meet on one lock.
  // Eviction counts documents per shard; there is no bound on their bytes yet, and a memory budget
  // is to be kept here, in remember(), where a document is added and others may go.
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<Key, Entry, KeyHash> entries;
  };
  static constexpr size_t kShards = 16;
  static constexpr size_t kMaxEntriesPerShard = 32;

  Shard& shard(const Key& key);
  // What the cache holds for the file of `stamp`, whatever its own stamp.
  std::optional<Entry> entry_of(const FileStamp& stamp);
  // The cached document, if its stamp is `stamp` and can be trusted.
  std::shared_ptr<const Document> cached(const FileStamp& stamp);

  FileSystem& fs_;
  std::array<Shard, kShards> shards_;
};

}  // namespace korvane::store
