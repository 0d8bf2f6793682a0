#include "store/read/document_cache.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "failure.h"
#include "store/system/descriptor.h"

namespace korvane::store {

namespace {

// File times come from a clock that may lag the real one by a tick or more; a stamp whose change
// time is this close to the moment the file was read cannot prove that a later change would alter
// it.
constexpr int64_t kTrustMarginNs = 100'000'000;
// File systems that keep whole seconds only, some of them even seconds: two seconds, and the
// lag of the clock on top.
constexpr int64_t kCoarseTrustMarginNs = 2'000'000'000 + kTrustMarginNs;

// A device's change times are taken as fresh for every change once this many probes on the library's
// own new files saw them move, and none saw them stay.
constexpr int kFreshObservations = 3;

// Watches held at once; past this, documents read within the window are compared instead.
constexpr size_t kMaxWatches = 128;
// Reads of the event queue in one drain; a queue still not empty after them counts as lost events.
constexpr int kMaxDrainReads = 64;

// From when on `stamp` alone proves the contents it was taken with.
int64_t proven_from_ns(const FileStamp& stamp) {
  const bool coarse = stamp.changed.tv_nsec == 0 && stamp.modified.tv_nsec == 0;
  return to_ns(stamp.changed) + (coarse ? kCoarseTrustMarginNs : kTrustMarginNs);
}

// File systems on local storage, where every change goes through this kernel: its times and its
// events cover them all. Network and user-space file systems (NFS, SMB, FUSE, ...) are not listed:
// another machine's or a daemon's change there may keep the stamp a client sees.
bool is_local(int64_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0xCA451A4E:  // bcachefs
    case 0x2FC12FC1:  // zfs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0x794C7630:  // overlayfs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x7366746E:  // ntfs3
    case 0x482B:      // hfsplus
    case 0x73717368:  // squashfs
    case 0xE0F5E1E2:  // erofs
    case 0x9660:      // iso9660
    case 0x15013346:  // udf
      return true;
    default:
      return false;
  }
}

}  // namespace

size_t DocumentCache::KeyHash::operator()(const Key& key) const {
  return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9e3779b97f4a7c15ull ^
                               static_cast<uint64_t>(key.device));
}

DocumentCache::DocumentCache(FileSystem& fs, std::chrono::milliseconds wait, size_t budget_bytes)
    : fs_(fs), reader_(fs, wait), budget_bytes_(budget_bytes),
      spares_(std::make_shared<SpareTexts>(budget_bytes)) {}

DocumentCache::~DocumentCache() {
  if (inotify_ >= 0 && inotify_owner_ == fs_.pid()) fs_.close(inotify_);
}

DocumentCache::Shard& DocumentCache::shard(const Key& key) {
  return shards_[KeyHash()(key) % kShards];
}

bool DocumentCache::same_size_and_time(const FileStamp& kept, const FileStamp& now) {
  return kept.size == now.size && to_ns(kept.modified) == to_ns(now.modified);
}

void DocumentCache::drop_outdated(const FileStamp& stamp) {
  const Key key{stamp.device, stamp.inode};
  Shard& s = shard(key);
  const auto outdated = [&] {
    std::shared_lock lock(s.mutex);
    const auto it = s.entries.find(key);
    return it != s.entries.end() && !same_size_and_time(it->second.stamp, stamp);
  };
  if (!outdated()) return;
  std::vector<Entry> dropped;
  {
    std::lock_guard order(order_mutex_);
    if (outdated()) take_out(key, dropped);
  }
  release(dropped);
}

std::optional<DocumentCache::Entry> DocumentCache::kept_with_text(const FileStamp& stamp,
                                                                   const std::string& text) {
  const Key key{stamp.device, stamp.inode};
  Shard& s = shard(key);
  std::optional<Entry> kept;
  {
    std::shared_lock lock(s.mutex);
    const auto it = s.entries.find(key);
    if (it == s.entries.end() || !same_size_and_time(it->second.stamp, stamp)) return std::nullopt;
    kept = it->second;
  }
  if (kept->doc->text() != text) return std::nullopt;
  return kept;
}

std::shared_ptr<const Document> DocumentCache::cached(const FileStamp& stamp, bool* costly) {
  const Key key{stamp.device, stamp.inode};
  Shard& s = shard(key);
  Entry watched;
  bool moved = false;
  bool counted = true;
  {
    std::shared_lock lock(s.mutex);
    const auto it = s.entries.find(key);
    if (it == s.entries.end() || !(it->second.stamp == stamp)) return {};
    Entry& entry = it->second;
    if (entry.trust == Trust::kBytes) return {};
    // The use count moves only when a document is added, so readers of a kept document mostly
    // find it already marked, and neither write nor move anything.
    const uint64_t now = uses_.load(std::memory_order_relaxed);
    moved = entry.used.get() != now &&
            entry.used.value.exchange(now, std::memory_order_relaxed) != now;
    counted = entry.counted;
    if (entry.trust == Trust::kStamp && !moved && counted) return entry.doc;
    watched = entry;
  }
  if (moved) used_now(key);
  if (!counted && !count(key, watched.doc)) {
    if (costly != nullptr) *costly = true;
    return {};
  }
  if (watched.trust == Trust::kStamp) return watched.doc;
  // The clock is read before the watch is checked: the contents are proven up to the check, so a
  // later change is stamped no earlier than this moment less a tick.
  const int64_t now = fs_.now_ns();
  if (!clean(watched.watch, watched.armed)) return {};
  if (proven_from_ns(stamp) < now) {
    bool promoted = false;
    {
      std::unique_lock lock(s.mutex);
      const auto it = s.entries.find(key);
      if (it != s.entries.end() && it->second.trust == Trust::kWatch &&
          it->second.watch == watched.watch && it->second.armed == watched.armed) {
        it->second.trust = Trust::kStamp;
        it->second.watch = -1;
        promoted = true;
      }
    }
    if (promoted) unwatch(watched.watch, watched.armed);
  }
  return watched.doc;
}

void DocumentCache::keep(Entry entry) {
  std::string spare;
  std::vector<Entry> dropped;
  const Key key{entry.stamp.device, entry.stamp.inode};
  {
    std::lock_guard order(order_mutex_);
    take_out(key, dropped);
    // A document larger than the whole budget is served once and not kept.
    if (entry.bytes > budget_bytes_) {
      dropped.push_back(std::move(entry));
    } else {
      Shard& s = shard(key);
      std::unique_lock lock(s.mutex);
      entry.used.value.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
      order_.push_front(key);
      entry.place = order_.begin();
      spares_->kept.fetch_add(entry.bytes, std::memory_order_relaxed);
      s.entries.emplace(key, std::move(entry));
    }
    // The spare goes before any document; then the least recently used, never the one just kept
    // (at the front).
    spare = spares_->fit();
    while ((spares_->kept.load(std::memory_order_relaxed) > budget_bytes_ ||
            order_.size() > kMaxEntries) &&
           !order_.empty() && !(order_.back() == key)) {
      take_out(order_.back(), dropped);
    }
  }
  release(dropped);
}

void DocumentCache::take_out(const Key& key, std::vector<Entry>& dropped) {
  Shard& s = shard(key);
  std::unique_lock lock(s.mutex);
  const auto it = s.entries.find(key);
  if (it == s.entries.end()) return;
  spares_->kept.fetch_sub(it->second.bytes, std::memory_order_relaxed);
  order_.erase(it->second.place);
  dropped.push_back(std::move(it->second));
  s.entries.erase(it);
}

bool DocumentCache::count(const Key& key, const std::shared_ptr<const Document>& doc) {
  // Counted outside every lock: a pass over the text.
  const size_t ceiling = doc->footprint_ceiling();
  std::string spare;
  std::vector<Entry> dropped;
  bool kept = true;
  {
    std::lock_guard order(order_mutex_);
    Shard& s = shard(key);
    {
      std::unique_lock lock(s.mutex);
      const auto it = s.entries.find(key);
      if (it != s.entries.end() && it->second.doc == doc && !it->second.counted) {
        spares_->kept.fetch_add(ceiling - it->second.bytes, std::memory_order_relaxed);
        it->second.bytes = ceiling;
        it->second.counted = true;
      }
    }
    if (ceiling > budget_bytes_) {
      take_out(key, dropped);
      kept = false;
    }
    spare = spares_->fit();
    while (spares_->kept.load(std::memory_order_relaxed) > budget_bytes_ && !order_.empty() &&
           !(order_.back() == key)) {
      take_out(order_.back(), dropped);
    }
  }
  release(dropped);
  return kept;
}

void DocumentCache::used_now(const Key& key) {
  std::lock_guard order(order_mutex_);
  Shard& s = shard(key);
  std::shared_lock lock(s.mutex);
  const auto it = s.entries.find(key);
  if (it != s.entries.end()) order_.splice(order_.begin(), order_, it->second.place);
}

void DocumentCache::release(std::vector<Entry>& dropped) {
  for (const Entry& entry : dropped) {
    if (entry.trust == Trust::kWatch) unwatch(entry.watch, entry.armed);
  }
  dropped.clear();
}

void DocumentCache::forget(const FileStamp& stamp) {
  std::vector<Entry> dropped;
  {
    std::lock_guard order(order_mutex_);
    take_out({stamp.device, stamp.inode}, dropped);
  }
  release(dropped);
}

bool DocumentCache::fresh_times(const Mounted& where) {
  if (std::get<2>(where) == 0) return false;
  std::lock_guard lock(devices_mutex_);
  const auto it = devices_.find(where);
  return it != devices_.end() && !it->second.stale && it->second.fresh >= kFreshObservations;
}

void DocumentCache::probe_times(int fd, const Mounted& where, struct stat& st) {
  if (std::get<2>(where) == 0) return;
  {
    std::lock_guard lock(devices_mutex_);
    const Times& times = devices_[where];
    if (times.stale || times.fresh >= kFreshObservations) return;
  }
  // Two changes of the new file that alter nothing but its change time, each after a look at its
  // times, microseconds apart. Where the file system stamps every change that follows a look with a
  // time after the one seen, the second moves the change time again; where it stamps with the
  // clock of the last tick, the two fall in one tick and the second leaves it as it was (but for a
  // tick falling in between, which a few observations rule out).
  struct stat second;
  const timespec keep_times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (fs_.futimens(fd, keep_times) != 0 || fs_.fstat(fd, &second) != 0) return;
  st = second;
  if (fs_.futimens(fd, keep_times) != 0 || fs_.fstat(fd, &st) != 0) return;
  const bool moved = to_ns(st.st_ctim) != to_ns(second.st_ctim);
  std::lock_guard lock(devices_mutex_);
  Times& times = devices_[where];
  if (!moved) {
    times.stale = true;
  } else if (times.fresh < kFreshObservations) {
    ++times.fresh;
  }
}

bool on_local_storage(FileSystem& fs, int fd) {
  ErrnoKeeper keep;
  struct statfs where {};
  return fs.fstatfs(fd, &where) == 0 && is_local(where.f_type);
}

bool DocumentCache::file_system_kind(int fd, dev_t device, uint64_t mount, int64_t& kind) {
  if (mount != 0) {
    std::lock_guard lock(mounts_mutex_);
    if (const auto it = mounts_.find({device, mount}); it != mounts_.end()) {
      kind = it->second;
      return true;
    }
  }
  struct statfs where {};
  // Not learnt where it cannot be told.
  if (fs_.fstatfs(fd, &where) != 0) return false;
  kind = where.f_type;
  if (mount != 0) {
    std::lock_guard lock(mounts_mutex_);
    if (mounts_.size() >= kMaxMounts) mounts_.clear();
    mounts_[{device, mount}] = kind;
  }
  return true;
}

bool DocumentCache::local_storage(int fd, dev_t device, uint64_t mount) {
  ErrnoKeeper keep;
  int64_t kind = 0;
  // A kind that cannot be told is not trusted to be local this time.
  return file_system_kind(fd, device, mount, kind) && is_local(kind);
}

std::shared_ptr<const Document> DocumentCache::read(int fd, const FileStamp& stamp,
                                                    uint64_t mount, bool scannable, bool indexes,
                                                    bool& costly, Pass& proof) {
  costly = false;
  proof = Pass::kLook;
  if (auto doc = cached(stamp, &costly)) {
    // Proven current at `stamp`, which was taken after the call began; nothing was read.
    proof = Pass::kProven;
    return doc;
  }
  if (costly && scannable) return {};
  costly = false;
  const bool local = local_storage(fd, stamp.device, mount);
  Entry entry;
  entry.stamp = stamp;
  const int64_t read_at = fs_.now_ns();
  bool attributes_watched = false;
  if (!local) {
    entry.trust = Trust::kBytes;
  } else if (proven_from_ns(stamp) < read_at) {
    // The stamp was taken before the bytes are read: a change after it either shows in the bytes
    // or moves the stamp. Only an old stamp proves this, also where every change moves the change
    // time: a write stamps the file when it starts, so one still under way when the stamp was taken
    // may land its bytes after they were read, leaving the stamp as it is.
    entry.trust = Trust::kStamp;
    proof = Pass::kByStamp;
  } else {
    // Armed before the bytes are read, the watch reports every change they might miss, and the
    // lease of a change in place begun meanwhile (an attribute set).
    entry.watch = arm(fd, {stamp.device, stamp.inode}, true, entry.armed, attributes_watched);
    entry.trust = entry.watch >= 0 ? Trust::kWatch : Trust::kBytes;
  }
  // What was kept of an older version goes first: its memory, once nothing holds it, takes the
  // new bytes.
  drop_outdated(stamp);
  std::string text = spare_text(static_cast<size_t>(stamp.size) + 1);
  if (!reader_.read_text(fd, stamp.size, text)) {
    if (entry.trust == Trust::kWatch) unwatch(entry.watch, entry.armed);
    proof = Pass::kFailed;
    return {};
  }
  if (entry.trust == Trust::kWatch) {
    if (!clean(entry.watch, entry.armed, true)) {
      // Changed while it was read: what was read proves nothing.
      unwatch(entry.watch, entry.armed);
      entry.watch = -1;
      entry.trust = Trust::kBytes;
      proof = Pass::kAgain;
    } else if (attributes_watched) {
      proof = Pass::kProven;
    }
  }
  // A snapshot that could not be trusted by its stamp alone is still good when the bytes agree.
  if (const std::optional<Entry> old = kept_with_text(stamp, text)) {
    spares_->give(std::move(text));  // the same bytes are kept already
    entry.doc = old->doc;
    entry.bytes = old->bytes;
    entry.counted = old->counted;
  } else {
    entry.doc = share(Document::parse(std::move(text)));
    // A read that does not index the document leaves it as it is, the text alone: it is counted
    // at its ceiling the first time it is served again, before anything could index it.
    entry.counted = indexes;
    entry.bytes = indexes ? entry.doc->footprint_ceiling() : entry.doc->footprint();
  }
  if (scannable && entry.bytes > budget_bytes_) {
    // Its text goes at once: a scan holds a bounded part of the file instead.
    if (entry.trust == Trust::kWatch) unwatch(entry.watch, entry.armed);
    costly = true;
    return {};
  }
  std::shared_ptr<const Document> doc = entry.doc;
  keep(std::move(entry));
  return doc;
}

std::shared_ptr<const Document> DocumentCache::load(const char* path) {
  bool scanned = false;
  return load(path, {}, scanned);
}

bool DocumentCache::too_large_to_keep(int fd, uint64_t size) {
  if (Document::usual_footprint(size, Encoding::kUtf16Le) <= budget_bytes_) return false;
  if (Document::usual_footprint(size, Encoding::kBytes) > budget_bytes_) return true;
  char head[2];
  const bool utf16 = fs_.pread_all(fd, head, sizeof head, 0) &&
                     encoding_of({head, sizeof head}) != Encoding::kBytes;
  return Document::usual_footprint(size, utf16 ? Encoding::kUtf16Le : Encoding::kBytes) >
         budget_bytes_;
}

std::shared_ptr<const Document> DocumentCache::load(const char* path, const Scan& scan,
                                                    bool& scanned, bool indexes) {
  scanned = false;
  struct stat st;
  if (fs_.stat(path, &st) != 0) {
    note_step("looking up {file}");
    return {};
  }
  if (!is_regular(st)) {
    note_step("reading {file}");
    return {};
  }
  bool costly = false;
  if (auto doc = cached(FileStamp::of(st), &costly)) return doc;
  struct stat opened;
  uint64_t mount = 0;
  Fd fd(fs_, reader_.open(path, opened, mount));
  if (!fd.ok()) {
    note_step("opening {file} for reading");
    return {};
  }
  std::shared_ptr<const Document> doc;
  bool by_scan = false;
  const bool read = reader_.settled(fd.get(), opened, [&](const struct stat& now) {
    const auto size = static_cast<uint64_t>(now.st_size);
    // Read afresh every time, a scan needs no proof of being current.
    by_scan = scan && (costly || too_large_to_keep(fd.get(), size));
    Pass proof = Pass::kLook;
    if (!by_scan) {
      doc = this->read(fd.get(), FileStamp::of(now), mount, static_cast<bool>(scan), indexes,
                       by_scan, proof);
      if (doc) return proof;
    }
    if (by_scan) {
      TextStream text(fs_, fd.get(), size);
      if (scan(text)) return Pass::kLook;
    }
    note_step("reading {file}");
    return Pass::kFailed;
  });
  scanned = read && by_scan;
  return read ? doc : nullptr;
}

DocumentCache::ForChange DocumentCache::for_change(
    const FileStamp& stamp, const std::function<bool(std::string&)>& read) {
  if (auto doc = cached(stamp)) return {std::move(doc), nullptr};
  drop_outdated(stamp);
  std::string text;
  if (!read(text)) return {};
  if (const std::optional<Entry> old = kept_with_text(stamp, text)) {
    spares_->give(std::move(text));
    return {old->doc, nullptr};
  }
  auto doc = share(Document::parse(std::move(text)));
  return {doc, doc};
}

DocumentCache::Arrival& DocumentCache::Arrival::operator=(Arrival&& other) noexcept {
  if (this != &other) {
    give_back();
    cache_ = other.cache_;
    local = other.local;
    file_system = other.file_system;
    mount = other.mount;
    watch = other.watch;
    armed = other.armed;
    size = other.size;
    modified = other.modified;
    other.watch = -1;
  }
  return *this;
}

void DocumentCache::Arrival::give_back() {
  if (watch >= 0 && cache_ != nullptr) cache_->unwatch(watch, armed);
  watch = -1;
}

DocumentCache::Arrival DocumentCache::arriving(int fd, const struct stat& st, uint64_t mount) {
  ErrnoKeeper keep;
  Arrival arrival;
  arrival.cache_ = this;
  int64_t kind = 0;
  if (!file_system_kind(fd, st.st_dev, mount, kind) || !is_local(kind)) return arrival;
  arrival.local = true;
  arrival.file_system = kind;
  arrival.mount = mount;
  struct stat now = st;
  probe_times(fd, {st.st_dev, kind, mount}, now);
  arrival.size = now.st_size;
  arrival.modified = now.st_mtim;
  // Its own attribute steps (the lease given back once it has the name) are no change of contents.
  bool attributes_watched = false;
  arrival.watch = arm(fd, {st.st_dev, st.st_ino}, false, arrival.armed, attributes_watched);
  return arrival;
}

void DocumentCache::changed(const FileStamp* before, const Written& written, int fd,
                            Arrival arrival,
                            const std::function<std::shared_ptr<const Document>()>& document) {
  if (before != nullptr) forget(*before);
  if (!written.stamp) return;  // the new file's stamp is not known: nothing is kept for it
  const FileStamp& stamp = *written.stamp;
  Entry entry;
  entry.stamp = stamp;
  entry.trust = Trust::kBytes;
  if (!written.new_file) {
    // The same file, written in place: nothing watched it between the last write and `stamp`, so
    // only a stamp old enough at that moment proves the contents, and the file's bytes do until
    // then. On a file system not known to be local the stamp proves nothing (its times may come
    // from a clock behind this one).
    if (on_local_storage(fs_, fd) && proven_from_ns(stamp) < written.at_ns) {
      entry.trust = Trust::kStamp;
    }
  } else if (arrival.local) {
    // A new file, changed by someone else since it took the name, its event in (the write done),
    // or its write still under way: a write stamps the file when it starts and lands its bytes
    // later, its event coming once it is done, so one begun once the new file had its name may
    // not have reported yet. It moved the modification time from the one the library left
    // (unless stamped within the tick of the library's own write, which fresh times rule out).
    // Either way what the file holds is not known here.
    if (stamp.size != arrival.size || to_ns(stamp.modified) != to_ns(arrival.modified) ||
        (arrival.watch >= 0 && !clean(arrival.watch, arrival.armed))) {
      arrival.give_back();
      forget(stamp);
      return;
    }
    if (arrival.watch >= 0) {
      if (fresh_times({stamp.device, arrival.file_system, arrival.mount})) {
        // Nobody changed the file up to the check, which came after `stamp` looked at its times:
        // any change from now on moves its change time.
        entry.trust = Trust::kStamp;
        arrival.give_back();
      } else {
        entry.trust = Trust::kWatch;
        entry.watch = arrival.watch;
        entry.armed = arrival.armed;
        arrival.watch = -1;  // the entry holds it now
      }
    }
  }
  entry.doc = document();
  entry.bytes = entry.doc->footprint_ceiling();
  keep(std::move(entry));
}

int DocumentCache::arm(int fd, const Key& key, bool attributes, uint64_t& armed,
                       bool& attributes_watched) {
  ErrnoKeeper keep;
  std::lock_guard lock(watch_mutex_);
  const pid_t self = fs_.pid();
  if (inotify_ >= 0 && inotify_owner_ != self) {
    // Inherited across fork: its queue is shared with the parent, whose events are not ours to
    // take. Every watch armed before is void from here on.
    fs_.close(inotify_);
    inotify_ = -1;
    watches_.clear();
    watched_files_.clear();
  }
  if (inotify_ < 0) {
    inotify_ = fs_.inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return -1;
    inotify_owner_ = self;
    instance_start_ = ++events_;
  }
  if (const auto known = watched_files_.find(key); known != watched_files_.end()) {
    // The file's watch, armed from its open descriptor before: armed again with no call but the
    // drain, which takes the events queued so far so that none is counted against this arm.
    Watched& watched = watches_.at(known->second);
    if (!drain_locked()) return -1;
    ++watched.users;
    attributes_watched = watched.attributes;
    armed = ++events_;
    return known->second;
  }
  if (watches_.size() >= kMaxWatches) return -1;
  // Through the open descriptor, never by the caller's path: a name in a folder another user can
  // write may lead to another file by the time the watch is armed, which would then vouch for a
  // file it does not watch. A watch new to the instance has no event queued from before it; one
  // already there for this file under another key (found by its number) may, and those events are
  // counted against this arm: a read that compares once more, never one that trusts too much.
  // Added to what the watch reports (IN_MASK_ADD), never taken from another arm's.
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const uint32_t events = IN_MODIFY | (attributes ? IN_ATTRIB : 0u);
  const int watch = fs_.inotify_add_watch(inotify_, path, events | IN_MASK_ADD);
  if (watch < 0) return -1;
  Watched& watched = watches_[watch];
  if (watched.users == 0) {
    watched.key = key;
    watched_files_[key] = watch;
  }
  watched.attributes = watched.attributes || attributes;
  ++watched.users;
  attributes_watched = watched.attributes;
  armed = ++events_;
  return watch;
}

bool DocumentCache::clean(int watch, uint64_t armed, bool armed_in_this_call) {
  ErrnoKeeper keep;
  std::lock_guard lock(watch_mutex_);
  if (inotify_ < 0 || armed <= instance_start_ ||
      (!armed_in_this_call && inotify_owner_ != fs_.pid())) {
    return false;
  }
  if (!drain_locked() || overflowed_ > armed) return false;
  const auto it = watches_.find(watch);
  return it != watches_.end() && it->second.changed < armed;
}

void DocumentCache::unwatch(int watch, uint64_t armed) {
  ErrnoKeeper keep;
  std::lock_guard lock(watch_mutex_);
  if (inotify_ < 0 || armed <= instance_start_) return;
  const auto it = watches_.find(watch);
  // A forked child only counts down its copy of the table; the watch is the parent's to remove.
  if (it == watches_.end() || --it->second.users > 0 || inotify_owner_ != fs_.pid()) return;
  fs_.inotify_rm_watch(inotify_, watch);
  if (const auto file = watched_files_.find(it->second.key);
      file != watched_files_.end() && file->second == watch) {
    watched_files_.erase(file);
  }
  watches_.erase(it);
}

bool DocumentCache::drain_locked() {
  alignas(inotify_event) char events[4096];
  for (int reads = 0; reads < kMaxDrainReads; ++reads) {
    const ssize_t n = fs_.read(inotify_, events, sizeof events);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) break;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      ++events_;
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        overflowed_ = events_;
      } else if (const auto it = watches_.find(event.wd); it != watches_.end()) {
        it->second.changed = events_;
      }
      at += sizeof event + event.len;
    }
    // A read that left room for the largest event took every event queued by then: one queued
    // later is counted against the watches armed by then, as it would be at the next drain.
    if (static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof events) {
      return true;
    }
  }
  overflowed_ = ++events_;  // not read to its end: take every watch as changed
  return false;
}

}  // namespace korvane::store
