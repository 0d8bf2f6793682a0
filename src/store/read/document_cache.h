// The cache of parsed documents: every read of a file goes through it (the file itself is opened
// and read by a FileReader), and it serves a document parsed before only while something proves
// the contents unchanged:
// - the file's stamp, once it is old enough that a later change must alter it (file times lag the
//   clock), or at once on a device seen to hand out a fresh change time to every change that
//   follows a look at the file's times;
// - within that window, an inotify watch armed before the contents were read (or, for the
//   library's own change, before the new file took the name), with no event since;
// - otherwise the file's bytes, read again and compared.
// On file systems whose times or events do not cover other machines' changes (network and
// user-space ones), every read compares the bytes. What the cache keeps is bounded by a budget of
// bytes, each document counted at the most it can grow to once indexed, the least recently used
// leaving first; keeping and evicting cost the same however many documents are kept.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/text/document.h"
#include "store/read/file_reader.h"
#include "store/read/spare_texts.h"
#include "store/system/file_stamp.h"
#include "store/system/file_system.h"
#include "store/text/text_stream.h"

namespace korvane::store {

// Whether the open file or folder `fd` is on a file system known to be local storage, where every
// change goes through this kernel (errno kept).
bool on_local_storage(FileSystem& fs, int fd);

// What the library's own change wrote, as the cache is told it: the file's stamp afterwards (none
// where it could not be taken), when its new contents were written, and whether a new file holds
// the name now or the same file was written in place.
struct Written {
  std::optional<FileStamp> stamp;
  int64_t at_ns = 0;
  bool new_file = false;
};

class DocumentCache {
 public:
  // What the cache keeps of parsed documents (Document::footprint_ceiling) unless told otherwise.
  static constexpr size_t kDefaultBudgetBytes = size_t{64} << 20;

  // `wait` bounds a read's wait for a change made in a file itself.
  DocumentCache(FileSystem& fs, std::chrono::milliseconds wait,
                size_t budget_bytes = kDefaultBudgetBytes);
  ~DocumentCache();

  DocumentCache(const DocumentCache&) = delete;
  DocumentCache& operator=(const DocumentCache&) = delete;

  // The file's current contents, or null when it is missing, cannot be read, is not a regular file
  // (errno says which) or is too large for a document (EFBIG, found before anything is read).
  // Never blocks on a FIFO or a device, and never returns contents older than the last change
  // completed before the call. The file is opened and read by the cache's FileReader.
  std::shared_ptr<const Document> load(const char* path);

  // A read that `scan` can answer from the file's text read a part at a time: as load(), but a
  // file whose document the budget could not keep (by its size, or once read, by what its lines
  // would cost) is scanned instead, holding a bounded part of it at once and keeping nothing;
  // `scanned` tells that the scan answered (null is returned then).
  // `indexes` tells that the read may index the document it is given (a list does; a value read
  // that scans its text does not).
  using Scan = std::function<bool(TextStream&)>;
  std::shared_ptr<const Document> load(const char* path, const Scan& scan, bool& scanned,
                                       bool indexes = true);

  // The contents a change starts from: the document, and the same document where it was made of
  // the bytes read for this change alone (null where it is the cache's), which the change may
  // then take the text of.
  struct ForChange {
    std::shared_ptr<const Document> doc;
    std::shared_ptr<Document> own;
  };
  // For a change, which reads the file itself under its lock: the document kept for the file of
  // `stamp` when something proves it current; otherwise that of the bytes `read` gives (no
  // document when it fails), the one kept when it holds the same text. Nothing is kept, no watch
  // armed.
  ForChange for_change(const FileStamp& stamp, const std::function<bool(std::string&)>& read);

  // A watch armed on a new file of the library's own, of status `st`, just before it takes the
  // file's name (arriving), so that a change by anyone else from then on is seen; given back when
  // it goes, unless changed() keeps it.
  class Arrival {
   public:
    Arrival() = default;
    Arrival(Arrival&& other) noexcept { *this = std::move(other); }
    Arrival& operator=(Arrival&& other) noexcept;
    ~Arrival() { give_back(); }

   private:
    friend class DocumentCache;
    void give_back();

    DocumentCache* cache_ = nullptr;
    bool local = false;  // on a file system whose stamps and events can be trusted
    int64_t file_system = 0;
    uint64_t mount = 0;
    int watch = -1;
    uint64_t armed = 0;
    // The new file's size and modification time as the library left them: neither its naming
    // nor its syncs move them, so a stamp that differs here shows another program's change.
    off_t size = -1;
    timespec modified{};
  };
  // `st` and `mount` are the new file's status and mount (status_and_mount).
  Arrival arriving(int fd, const struct stat& st, uint64_t mount);

  // The library's own change of a file, told once it is done: what was kept for the old file of
  // stamp `before` (none for a file just created) goes, and the document `document()` makes is
  // kept as the contents under the stamp `written` tells, trusted as far as the way it was written
  // proves (by `arrival` for a new file, by `fd`'s file system for one changed in place).
  void changed(const FileStamp* before, const Written& written, int fd, Arrival arrival,
               const std::function<std::shared_ptr<const Document>()>& document);

  // Bytes of the documents kept now, each at its Document::footprint_ceiling.
  size_t kept_bytes() const { return spares_->kept.load(std::memory_order_relaxed); }
  // Bytes of the spare text kept for the next large read (SpareTexts), within the budget beside
  // kept_bytes().
  size_t spare_bytes() const { return spares_->bytes(); }

  // A shared document whose text's memory, once nothing holds it, may serve a later read: every
  // document the cache or a change makes is shared so.
  std::shared_ptr<Document> share(Document doc) const {
    return SpareTexts::share(std::move(doc), spares_);
  }
  // A string whose memory, already touched, can take `room` bytes; empty where none is spare.
  std::string spare_text(size_t room) { return spares_->take(room); }

 private:
  // A mark that readers holding a shard's shared lock may move.
  struct UseMark {
    std::atomic<uint64_t> value{0};
    UseMark() = default;
    UseMark(const UseMark& other) : value(other.get()) {}
    UseMark& operator=(const UseMark& other) {
      value.store(other.get(), std::memory_order_relaxed);
      return *this;
    }
    uint64_t get() const { return value.load(std::memory_order_relaxed); }
  };
  enum class Trust : uint8_t {
    kStamp,  // the stamp alone proves the contents
    kWatch,  // a clean watch proves them until the stamp is old enough
    kBytes,  // only the file's bytes do
  };
  struct Key {
    dev_t device;
    ino_t inode;
    bool operator==(const Key&) const = default;
  };
  // The kept files, the most recently used first.
  using Order = std::list<Key>;
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const Document> doc;
    Trust trust = Trust::kBytes;
    int watch = -1;
    uint64_t armed = 0;  // when the watch was armed, in the order of its events
    // The document's footprint_ceiling, counted once; until then (`counted` false) the footprint
    // of a document that nothing has indexed, whose first reader did not index it.
    size_t bytes = 0;
    bool counted = true;
    UseMark used;  // the cache's count of added documents when this one was last served
    Order::iterator place;  // its place in order_, while it is kept
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  // Files are spread over shards so that readers of different files seldom meet on one lock.
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<Key, Entry, KeyHash> entries;
  };
  static constexpr size_t kShards = 16;
  // Documents kept at most, whatever the budget: bounds what the entries cost beyond it.
  static constexpr size_t kMaxEntries = 16384;

  // Whether the document of the open file `fd`, `size` bytes long, is unlikely to fit the budget
  // whatever its lines: not worth reading whole when a scan can answer.
  bool too_large_to_keep(int fd, uint64_t size);
  // The contents of the open regular file `fd` whose stamp (taken just now, with fstat) is
  // `stamp`, kept with what proves them; null with errno set. With `scannable`, a document the
  // budget cannot keep is not given either: null, with `costly` set. Without `indexes`, a new
  // document is not counted yet (see Entry::counted).
  // `mount` is the file's (FileSystem::mount_of); `proof` tells settled() what is left to look at.
  using Pass = FileReader::Pass;
  std::shared_ptr<const Document> read(int fd, const FileStamp& stamp, uint64_t mount,
                                       bool scannable, bool indexes, bool& costly, Pass& proof);
  // Whether the open file `fd` on `device` in `mount` is on local storage (on_local_storage),
  // learnt once per mount: a mount's identifier is never taken by a later one, so a medium mounted
  // again (or a device number handed to another file system) is learnt afresh. Asked every time
  // where the mount is not known (0).
  bool local_storage(int fd, dev_t device, uint64_t mount);
  // The kind of file system (statfs's f_type) of the open file `fd` on `device` in `mount`,
  // learnt once per mount as above; false with errno where it cannot be told.
  bool file_system_kind(int fd, dev_t device, uint64_t mount, int64_t& kind);
  Shard& shard(const Key& key);
  void forget(const FileStamp& stamp);
  // Whether a file of stamp `now` may still hold what was kept for it at stamp `kept`: a file
  // written since moved its modification time (or is another file that took a freed inode's
  // number), and comparing its text would cost a pass over both for nothing.
  static bool same_size_and_time(const FileStamp& kept, const FileStamp& now);
  // Drops what is kept for the file of `stamp` where it cannot hold the same text.
  void drop_outdated(const FileStamp& stamp);
  // The entry kept for the file of `stamp` when it holds the same `text`, so that its document
  // (and the index it may have) is served again.
  std::optional<Entry> kept_with_text(const FileStamp& stamp, const std::string& text);
  // The document kept for `stamp` when something proves it current; one not counted yet is counted
  // first, and where the budget cannot keep it, it goes and `costly` is set.
  std::shared_ptr<const Document> cached(const FileStamp& stamp, bool* costly = nullptr);
  // Counts the document kept for `key` at its ceiling; false when it went for want of room.
  bool count(const Key& key, const std::shared_ptr<const Document>& doc);
  // Keeps `entry` (its `bytes` set), evicting the least recently used others while the budget or
  // the count of entries is exceeded, and frees what leaves outside every lock.
  void keep(Entry entry);
  // Takes the entry of `key` out of its shard and order_ into `dropped`; order_mutex_ held.
  void take_out(const Key& key, std::vector<Entry>& dropped);
  // Moves the entry of `key`, just served, to the front of order_.
  void used_now(const Key& key);
  void release(std::vector<Entry>& dropped);

  // Whether changes of the file system `file_system` on `device`, in the mount `mount`, always move
  // the change time of a file whose times were looked at: learnt by probing the library's own new
  // files there. Never where the mount is not known (0): the same device mounted again may stamp
  // otherwise.
  using Mounted = std::tuple<dev_t, int64_t, uint64_t>;
  bool fresh_times(const Mounted& where);
  // `st` is the file's status taken just before, and on return the latest taken.
  void probe_times(int fd, const Mounted& where, struct stat& st);

  // Watches, one inotify instance for the cache, one watch for each file (`key`) however many
  // arms share it. arm() watches the open file `fd`'s contents, and with `attributes` its
  // attributes too; `attributes_watched` tells whether the watch reports those (a file watched
  // before may have a watch of contents alone). clean() tells whether no change was reported
  // since `armed`; `armed_in_this_call` where the calling thread armed it in the call still under
  // way, so that the process is the one that armed it (a fork leaves its caller in the parent).
  int arm(int fd, const Key& key, bool attributes, uint64_t& armed, bool& attributes_watched);
  bool clean(int watch, uint64_t armed, bool armed_in_this_call = false);
  void unwatch(int watch, uint64_t armed);
  bool drain_locked();

  FileSystem& fs_;
  FileReader reader_;
  const size_t budget_bytes_;
  // The spare text and the count of bytes kept (its `kept`), which the documents' deleters share.
  const std::shared_ptr<SpareTexts> spares_;
  std::array<Shard, kShards> shards_;
  // Held to change what is kept, before any shard's lock; a read takes it only to move what it
  // served, after its shard's lock is given back.
  std::mutex order_mutex_;
  Order order_;
  std::atomic<uint64_t> uses_{0};

  struct Times {
    int fresh = 0;       // own changes that moved the change time by a fine step
    bool stale = false;  // one that did not move it
  };
  std::mutex devices_mutex_;
  std::map<Mounted, Times> devices_;

  struct Watched {
    int users = 0;
    uint64_t changed = 0;  // the event order number of the last change reported
    Key key{};             // the file watched
    bool attributes = false;  // it reports attribute changes too
  };
  std::mutex watch_mutex_;
  int inotify_ = -1;
  pid_t inotify_owner_ = 0;
  uint64_t events_ = 0;       // order numbers of arms and events
  uint64_t overflowed_ = 0;   // the order number of the last lost event
  uint64_t instance_start_ = 0;  // arms up to this one were made in another instance
  std::unordered_map<int, Watched> watches_;
  std::unordered_map<Key, int, KeyHash> watched_files_;  // each watched file's watch

  // Mounts seen, up to this many, and whether each is on local storage.
  static constexpr size_t kMaxMounts = 64;
  std::mutex mounts_mutex_;
  std::map<std::pair<dev_t, uint64_t>, int64_t> mounts_;  // f_type of each
};

}  // namespace korvane::store
