#include "store/profile_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

namespace korvane::store {

namespace {

// File times come from a clock that may lag the real one by a tick or more; a stamp whose change
// time is this close to the moment the file was read cannot prove that a later change would alter
// it, so such a snapshot is checked against the file again before it is used.
constexpr int64_t kTrustMarginNs = 100'000'000;
// File systems that keep whole seconds only.
constexpr int64_t kCoarseTrustMarginNs = 2'000'000'000;

// Files of 4 GiB or more cannot be indexed with 32-bit offsets.
constexpr uint64_t kMaxFileSize = UINT32_MAX - 1;

constexpr size_t kMaxEntriesPerShard = 32;

int64_t to_ns(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return to_ns(t);
}

// Keeps errno across clean-up calls that may change it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

// Whether `st` is a regular file; if not, errno says what it is instead.
bool is_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return true;
  errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return false;
}

// An open descriptor, closed once.
class Fd {
 public:
  Fd(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void assign(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      fs_.close(fd_);
    }
    fd_ = -1;
  }
 private:
  FileSystem& fs_;
  int fd_;
};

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

bool write_all(FileSystem& fs, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = fs.write(fd, data.data(), data.size());
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The file that `path` finally names, following symbolic links, so that a change replaces the
// target and leaves the link in place.
bool resolve_links(FileSystem& fs, const char* path, std::string& target) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (fs.lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = fs.readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return false;
    link.resize(static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    if (link.starts_with('/') || slash == std::string::npos) {
      target = link;
    } else {
      target = target.substr(0, slash + 1) + link;
    }
  }
  errno = ELOOP;
  return false;
}

struct Place {
  std::string directory;  // "." for a bare file name
  std::string name;
};

Place split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

constexpr std::string_view kTemporaryMark = ".kv-";
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr size_t kTemporaryDigits = 16;

// Whether `candidate` is a new file that a change to `name` makes before putting it in place.
bool is_temporary_of(std::string_view candidate, std::string_view name) {
  const size_t length = 1 + name.size() + kTemporaryMark.size() + kTemporaryDigits +
                        kTemporaryEnd.size();
  if (candidate.size() != length || candidate[0] != '.' ||
      candidate.substr(1, name.size()) != name) {
    return false;
  }
  candidate.remove_prefix(1 + name.size());
  if (!candidate.starts_with(kTemporaryMark) || !candidate.ends_with(kTemporaryEnd)) return false;
  candidate = candidate.substr(kTemporaryMark.size(), kTemporaryDigits);
  return candidate.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string temporary_name(const std::string& name) {
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      static_cast<uint64_t>(now_ns()) ^
                                      static_cast<uint64_t>(getpid())};
  char digits[kTemporaryDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
  return "." + name + std::string(kTemporaryMark) + digits + std::string(kTemporaryEnd);
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         to_ns(modified) == to_ns(other.modified) && to_ns(changed) == to_ns(other.changed);
}

size_t ProfileFiles::KeyHash::operator()(const Key& key) const {
  return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9e3779b97f4a7c15ull ^
                               static_cast<uint64_t>(key.device));
}

ProfileFiles::ProfileFiles(FileSystem& fs) : fs_(fs) {}

ProfileFiles::Shard& ProfileFiles::shard(const Key& key) {
  return shards_[KeyHash()(key) % kShards];
}

std::optional<ProfileFiles::Entry> ProfileFiles::entry_of(const FileStamp& stamp) {
  const Key key{stamp.device, stamp.inode};
  Shard& s = shard(key);
  std::shared_lock lock(s.mutex);
  const auto it = s.entries.find(key);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const Document> ProfileFiles::cached(const FileStamp& stamp) {
  const std::optional<Entry> entry = entry_of(stamp);
  if (!entry || !entry->trusted || !(entry->stamp == stamp)) return {};
  return entry->doc;
}

void ProfileFiles::remember(const FileStamp& stamp, std::shared_ptr<const Document> doc,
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

void ProfileFiles::forget(const FileStamp& stamp) {
  const Key key{stamp.device, stamp.inode};
  Shard& s = shard(key);
  std::unique_lock lock(s.mutex);
  s.entries.erase(key);
}

std::shared_ptr<const Document> ProfileFiles::read_open(int fd, const FileStamp& stamp) {
  if (auto doc = cached(stamp)) return doc;
  const int64_t read_at = now_ns();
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

std::shared_ptr<const Document> ProfileFiles::load(const char* path) {
  struct stat st;
  if (fs_.stat(path, &st) != 0) return {};
  if (!is_regular(st)) return {};
  if (auto doc = cached(FileStamp::of(st))) return doc;

  Fd fd(fs_, fs_.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok() || fs_.fstat(fd.get(), &st) != 0) return {};
  if (!is_regular(st)) return {};
  return read_open(fd.get(), FileStamp::of(st));
}

bool ProfileFiles::change(const char* path, const Change& change) {
  std::string target;
  if (!resolve_links(fs_, path, target)) return false;
  const Place place = split(target);
  const bool removal = change.kind != Change::Kind::kSetEntry;

  // Threads of this process take turns before they contend for the file lock, so that a change
  // that has to wait is not overtaken again and again by threads arriving later.
  std::lock_guard turn(writer_turns_[std::hash<std::string>()(target) % writer_turns_.size()]);

  // Each pass that starts over does so because another change landed in between; none waits
  // forever while others make progress.
  for (;;) {
    struct stat st;
    const bool exists = fs_.stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && !is_regular(st)) return false;
    Fd dir(fs_, fs_.open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return false;
    if (!exists && removal) return true;  // nothing to remove; a removal never creates a file

    // The lock: on the file itself while it exists (and only while the path still names the
    // locked file), otherwise on its directory, which is never renamed and never left behind.
    Fd file(fs_, -1);
    std::shared_ptr<const Document> doc;
    FileStamp old_stamp;
    if (exists) {
      file.assign(fs_.open(target.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
      if (!file.ok()) {
        if (errno == ENOENT || errno == ELOOP) {
          if (!resolve_links(fs_, path, target)) return false;
          continue;
        }
        return false;
      }
      if (fs_.flock(file.get(), LOCK_EX) != 0) return false;
      struct stat now;
      struct stat locked;
      if (fs_.fstat(file.get(), &locked) != 0) return false;
      if (!is_regular(locked)) return false;
      if (fs_.stat(target.c_str(), &now) != 0 || now.st_dev != locked.st_dev ||
          now.st_ino != locked.st_ino) {
        continue;  // replaced while we waited: lock the file that is there now
      }
      st = locked;
      old_stamp = FileStamp::of(locked);
      doc = read_open(file.get(), old_stamp);
      if (!doc) return false;
    } else {
      if (fs_.flock(dir.get(), LOCK_EX) != 0) return false;
      struct stat now;
      if (fs_.lstat(target.c_str(), &now) == 0) continue;  // created while we waited
      doc = std::make_shared<const Document>(Document::parse({}));
    }

    if (!encodable(*doc, change)) {
      errno = EILSEQ;
      return false;
    }
    std::optional<std::string> text = apply(*doc, change);
    if (!text) return true;
    if (text->size() > kMaxFileSize) {
      errno = EFBIG;
      return false;
    }
    remove_leftovers(dir.get(), place.name);
    if (!replace(dir.get(), place.name, std::move(*text), exists ? &st : nullptr, doc.get())) {
      return false;
    }
    if (exists) forget(old_stamp);
    return true;
  }
}

bool ProfileFiles::replace(int dir, const std::string& name, std::string text,
                           const struct stat* old, const Document* old_doc) {
  std::string temporary;
  Fd out(fs_, -1);
  for (int tries = 0; !out.ok(); ++tries) {
    temporary = temporary_name(name);
    out.assign(fs_.openat(dir, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          old ? 0600 : 0666));
    if (!out.ok() && (errno != EEXIST || tries == 16)) return false;
  }
  const auto discard = [&] {
    ErrnoKeeper keep;
    out.reset();
    fs_.unlinkat(dir, temporary.c_str(), 0);
    return false;
  };

  // The new file is born locked: a writer that finds it in place waits until this change is over,
  // including a rollback below.
  if (fs_.flock(out.get(), LOCK_EX) != 0) return discard();
  if (!write_all(fs_, out.get(), text)) return discard();
  if (old) {
    if (fs_.fchmod(out.get(), old->st_mode & 07777) != 0) return discard();
    if (old->st_uid != geteuid() || old->st_gid != getegid()) {
      // Keep the owner where we may (as root); otherwise the file becomes ours, as any editor's.
      ErrnoKeeper keep;
      fs_.fchown(out.get(), old->st_uid, old->st_gid);
    }
  }
  if (fs_.fsync(out.get()) != 0) return discard();  // final: a failed sync is never retried
  const int64_t written_at = now_ns();

  // Swapping the two names keeps the old file, under the temporary name, until the swap is
  // durable, so that a failure can put it back exactly. Where the file system cannot swap, the
  // new file is renamed over the old one instead.
  bool swapped = false;
  if (old) {
    swapped = fs_.renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0;
    if (!swapped && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return discard();
  }
  if (!swapped && fs_.renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return discard();

  if (fs_.fsync(dir) != 0) {
    // The new contents are in place but may not survive: put back what was there before.
    ErrnoKeeper keep;
    if (swapped) {
      if (fs_.renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
        fs_.unlinkat(dir, temporary.c_str(), 0);
      }
    } else if (old == nullptr) {
      fs_.unlinkat(dir, name.c_str(), 0);
    } else if (old_doc != nullptr) {
      restore(dir, name, old_doc->text(), *old);
    }
    return false;
  }
  if (swapped) {
    // The old file, now under the temporary name. Should this fail, the next change removes it.
    ErrnoKeeper keep;
    fs_.unlinkat(dir, temporary.c_str(), 0);
  }

  struct stat st;
  if (fs_.fstat(out.get(), &st) == 0) {
    // The new contents differ from the old in the lines the change concerns only.
    Document doc = old_doc != nullptr ? Document::derive(*old_doc, std::move(text))
                                      : Document::parse(std::move(text));
    remember(FileStamp::of(st), std::make_shared<const Document>(std::move(doc)), written_at);
  }
  return true;
}

void ProfileFiles::remove_leftovers(int dir, const std::string& name) {
  ErrnoKeeper keep;  // clean-up only: the change does not depend on it
  std::vector<std::string> names;
  if (fs_.list(dir, names) != 0) return;
  for (const std::string& candidate : names) {
    if (is_temporary_of(candidate, name)) fs_.unlinkat(dir, candidate.c_str(), 0);
  }
}

void ProfileFiles::restore(int dir, const std::string& name, std::string_view text,
                           const struct stat& old) {
  const std::string temporary = temporary_name(name);
  Fd out(fs_, fs_.openat(dir, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.ok()) return;
  if (write_all(fs_, out.get(), text) && fs_.fchmod(out.get(), old.st_mode & 07777) == 0) {
    fs_.fsync(out.get());  // best effort: the old contents matter more than their durability now
    if (fs_.renameat(dir, temporary.c_str(), dir, name.c_str()) == 0) return;
  }
  fs_.unlinkat(dir, temporary.c_str(), 0);
}

}  // namespace korvane::store
