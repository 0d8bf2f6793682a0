#include "store/document_cache.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "store/descriptor.h"
#include "store/in_place_change.h"

namespace korvane::store {

namespace {

// File times come from a clock that may lag the real one by a tick or more; a stamp whose change
// time is this close to the moment the file was read cannot prove that a later change would alter
// it, so such a snapshot is checked against the file again before it is used.
constexpr int64_t kTrustMarginNs = 100'000'000;
// File systems that keep whole seconds only.
constexpr int64_t kCoarseTrustMarginNs = 2'000'000'000;

// Reads the whole of an open file.
bool read_all(FileSystem& fs, int fd, off_t size_hint, std::string& out) {
  out.clear();
  out.resize(static_cast<size_t>(size_hint) + 1);
  size_t used = 0;
  const size_t expected = static_cast<size_t>(size_hint);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const size_t asked = out.size() - used;
    const ssize_t n = fs.read(fd, out.data() + used, asked);
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A read that stops short exactly at the size the file was found to have is at its end; any
    // other short read is followed by another, so nothing is ever taken for the whole file early.
    if (static_cast<size_t>(n) < asked && used == expected) break;
    if (used > kMaxFileSize) {
      errno = EFBIG;
      return false;
    }
  }
  out.resize(used);
  return true;
}

}  // namespace

size_t DocumentCache::KeyHash::operator()(const Key& key) const {
  return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9e3779b97f4a7c15ull ^
                               static_cast<uint64_t>(key.device));
}

DocumentCache::DocumentCache(FileSystem& fs) : fs_(fs) {}

DocumentCache::Shard& DocumentCache::shard(const Key& key) {
  return shards_[KeyHash()(key) % kShards];
}

std::optional<DocumentCache::Entry> DocumentCache::entry_of(const FileStamp& stamp) {
  const Key key{stamp.device, stamp.inode};
  Shard& s = shard(key);
  std::shared_lock lock(s.mutex);
  const auto it = s.entries.find(key);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const Document> DocumentCache::cached(const FileStamp& stamp) {
  const std::optional<Entry> entry = entry_of(stamp);
  if (!entry || !entry->trusted || !(entry->stamp == stamp)) return {};
  return entry->doc;
}

void DocumentCache::remember(const FileStamp& stamp, std::shared_ptr<const Document> doc,
                             int64_t read_at_ns) {
  const bool coarse = stamp.changed.tv_nsec == 0 && stamp.modified.tv_nsec == 0;
  const int64_t margin = coarse ? kCoarseTrustMarginNs : kTrustMarginNs;
  const bool trusted = to_ns(stamp.changed) + margin < read_at_ns;
  const Key key{stamp.device, stamp.inode};
  Shard& s = shard(key);
  std::unique_lock lock(s.mutex);
  auto it = s.entries.find(key);
  if (it == s.entries.end() && s.entries.size() >= kMaxEntriesPerShard) {
    s.entries.erase(s.entries.begin());
  }
  s.entries.insert_or_assign(key, Entry{stamp, std::move(doc), trusted});
}

void DocumentCache::forget(const FileStamp& stamp) {
  const Key key{stamp.device, stamp.inode};
  Shard& s = shard(key);
  std::unique_lock lock(s.mutex);
  s.entries.erase(key);
}

std::shared_ptr<const Document> DocumentCache::read(int fd, const FileStamp& stamp) {
  if (auto doc = cached(stamp)) return doc;
  const int64_t read_at = fs_.now_ns();
  std::string text;
  if (!read_all(fs_, fd, stamp.size, text)) return {};

  // A snapshot that could not be trusted by its stamp alone is still good when the bytes agree.
  std::shared_ptr<const Document> doc;
  if (const std::optional<Entry> entry = entry_of(stamp); entry && entry->doc->text() == text) {
    doc = entry->doc;
  } else {
    doc = std::make_shared<const Document>(Document::parse(std::move(text)));
  }
  remember(stamp, doc, read_at);
  return doc;
}

std::shared_ptr<const Document> DocumentCache::load(const char* path) {
  struct stat st;
  if (fs_.stat(path, &st) != 0) return {};
  if (!is_regular(st)) return {};
  if (auto doc = cached(FileStamp::of(st))) return doc;

  Fd fd(fs_, fs_.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return {};
  // Never the half-written contents of a change made in the file itself (in_place_change.h).
  std::shared_ptr<const Document> doc;
  if (!read_settled(fs_, path, fd.get(), [&](const struct stat& now) {
        doc = read(fd.get(), FileStamp::of(now));
        return doc != nullptr;
      })) {
    return {};
  }
  return doc;
}

}  // namespace korvane::store
