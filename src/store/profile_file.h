// Profile files on disk: cached snapshots for reads, and changes made under an exclusive lock and
// put in place by an atomic, durable replacement of the whole file.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "store/document.h"
#include "store/editor.h"
#include "store/file_system.h"

namespace korvane::store {

// What identifies one version of a file's contents without reading it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp& other) const;
};

class ProfileFiles {
 public:
  explicit ProfileFiles(FileSystem& fs = system_file_system());

  ProfileFiles(const ProfileFiles&) = delete;
  ProfileFiles& operator=(const ProfileFiles&) = delete;

  // The file's current contents, or null when it is missing or is not a regular file (errno
  // says which). Never blocks on a FIFO or a device, and never returns contents older than the
  // last change completed before the call.
  std::shared_ptr<const Document> load(const char* path);

  // Applies `change` to the file, creating it when the change adds something. True when the change
  // is on storage (or there was nothing to change); false with errno set, the file untouched.
  bool change(const char* path, const Change& change);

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
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<Key, Entry, KeyHash> entries;
    size_t bytes = 0;
  };
  static constexpr size_t kShards = 16;

  Shard& shard(const Key& key);
  // What the cache holds for the file of `stamp`, whatever its own stamp.
  std::optional<Entry> entry_of(const FileStamp& stamp);
  // The cached document, if its stamp is `stamp` and can be trusted.
  std::shared_ptr<const Document> cached(const FileStamp& stamp);
  void remember(const FileStamp& stamp, std::shared_ptr<const Document> doc, int64_t read_at_ns);
  void forget(const FileStamp& stamp);
  // Writes `text` to a new file in `dir` and renames it over `name`, durably. `old` is the file
  // being replaced (null for a new one), whose mode it keeps and whose contents `old_doc` holds.
  bool replace(int dir, const std::string& name, std::string text, const struct stat* old,
               const Document* old_doc);
  // Puts `text` back in place of `name` after a failed replacement, as well as it still can.
  void restore(int dir, const std::string& name, std::string_view text, const struct stat& old);
  // Removes new files that an earlier change, killed before it finished, left behind. Called only
  // while holding the file's lock, so no live change's file is taken.
  void remove_leftovers(int dir, const std::string& name);
  // Reads an open regular file (its stamp in `stamp`) through the cache.
  std::shared_ptr<const Document> read_open(int fd, const FileStamp& stamp);

  FileSystem& fs_;
  std::array<Shard, kShards> shards_;
  std::array<std::mutex, 64> writer_turns_;
};

}  // namespace korvane::store
