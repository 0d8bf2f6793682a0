#include "store/writer_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "store/descriptor.h"
#include "store/side_names.h"

namespace korvane::store {

namespace {

// Small enough to live in the inode itself beside a few other attributes, where the file system
// keeps attributes there (ext4's inodes of 256 bytes hold 56 bytes of value with this name): one
// in a block of its own costs a block's allocation and release on every change.
struct Lease {
  char magic[4];
  uint32_t pid;
  unsigned char boot[8];  // the first sixteen hexadecimal digits of the boot's identifier
  uint32_t pid_space;     // the inode of its process id namespace
  uint32_t taken_at_s;    // when it was taken, in seconds of the system's clock
  uint64_t start;         // when the process started, in clock ticks after the boot
  uint64_t inode;         // of the file it was taken on
  uint64_t token;         // of the call that holds it
};
static_assert(sizeof(Lease) == 48);

constexpr char kLeaseMagic[4] = {'k', 'v', 'l', '1'};
// The top bit of `taken_at_s`: the holder writes the file itself.
constexpr uint32_t kInPlaceFlag = 0x8000'0000u;
// A lease whose process cannot be looked at is taken for stale this long after it was taken: no
// change holds the file nearly as long.
constexpr int64_t kUncheckedLeaseNs = 60'000'000'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// Tries at taking a lease, should the clock stand still.
constexpr int kMaxTries = 100'000;

// The tokens of this process's calls that hold a lease now. Without a mutex, so that a child forked
// while another thread held one finds the slots usable.
constexpr size_t kSlots = 1024;
std::array<std::atomic<uint64_t>, kSlots> held_tokens{};

bool hold_token(uint64_t token) {
  for (auto& slot : held_tokens) {
    uint64_t empty = 0;
    if (slot.compare_exchange_strong(empty, token)) return true;
  }
  return false;
}

void drop_token(uint64_t token) {
  for (auto& slot : held_tokens) {
    uint64_t expected = token;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

bool token_held(uint64_t token) {
  for (const auto& slot : held_tokens) {
    if (slot.load() == token) return true;
  }
  return false;
}

// The first `size` bytes of the file at `path`, as a string; empty where it cannot be read.
std::string read_small(FileSystem& fs, const std::string& path, size_t size) {
  Fd fd(fs, fs.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  std::string out(size, '\0');
  const ssize_t n = fd.ok() ? fs.read(fd.get(), out.data(), out.size()) : -1;
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// When the process `pid` started, in clock ticks after the boot; 0 where it is not there, or is
// there only until its parent reaps it (a zombie holds nothing).
uint64_t start_of(FileSystem& fs, uint64_t pid) {
  const std::string stat = read_small(fs, "/proc/" + std::to_string(pid) + "/stat", 1024);
  size_t at = stat.rfind(')');
  if (at == std::string::npos || at + 2 >= stat.size()) return 0;
  if (stat[at + 2] == 'Z' || stat[at + 2] == 'X') return 0;
  // The fields after the name's closing parenthesis start with the third; the start is the 22nd.
  for (int field = 3; field <= 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return 0;
  }
  return std::strtoull(stat.c_str() + at + 1, nullptr, 10);
}

// Who this process is, for a lease.
struct Self {
  pid_t pid = -1;
  unsigned char boot[8] = {};
  uint64_t start = 0;
  uint32_t pid_space = 0;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Self& self(FileSystem& fs) {
  thread_local Self known;
  const pid_t pid = fs.getpid();
  if (known.pid == pid) return known;  // a forked child finds another id and looks again
  known = Self{};
  known.pid = pid;
  // The boot's identifier: its first sixteen hexadecimal digits, as they read, tell boots apart.
  const std::string boot = read_small(fs, "/proc/sys/kernel/random/boot_id", 64);
  size_t filled = 0;
  for (const char c : boot) {
    const int digit = hex_digit(c);
    if (digit < 0) continue;
    if (filled >= 2 * sizeof known.boot) break;
    known.boot[filled / 2] |= static_cast<unsigned char>(filled % 2 == 0 ? digit << 4 : digit);
    ++filled;
  }
  known.start = start_of(fs, static_cast<uint64_t>(pid));
  char link[64] = {};
  const ssize_t n = fs.readlinkat(AT_FDCWD, "/proc/self/ns/pid", link, sizeof link - 1);
  if (n > 0) {
    const char* digits = std::strchr(link, '[');
    if (digits) known.pid_space = static_cast<uint32_t>(std::strtoul(digits + 1, nullptr, 10));
  }
  return known;
}

// Whether the lease `lease` on the file of inode `inode` is held by a call that is still there.
bool live(FileSystem& fs, const Lease& lease, ino_t inode) {
  if (std::memcmp(lease.magic, kLeaseMagic, sizeof kLeaseMagic) != 0 ||
      lease.inode != static_cast<uint64_t>(inode)) {
    return false;
  }
  const Self& me = self(fs);
  if (std::memcmp(lease.boot, me.boot, sizeof me.boot) != 0) return false;
  if (lease.pid_space != me.pid_space) {
    return fs.now_ns() - int64_t{lease.taken_at_s} * kNsPerSecond < kUncheckedLeaseNs;
  }
  if (lease.pid == static_cast<uint32_t>(me.pid)) return token_held(lease.token);
  const uint64_t start = start_of(fs, lease.pid);
  return start != 0 && start == lease.start;
}

// What the lease attribute on a file holds, whole: a lease, when it has a lease's size; any
// other value (a lease of an older layout, or anyone's bytes) is never a live lease, and is
// compared whole before it is taken over.
struct Held {
  bool is_lease = false;
  Lease lease{};      // the value, when it is a lease
  std::string other;  // any other value

  bool operator==(const Held& held) const {
    return is_lease == held.is_lease &&
           (is_lease ? std::memcmp(&lease, &held.lease, sizeof lease) == 0 : other == held.other);
  }
};

// The lease attribute on `fd`; false with errno set (ENODATA where there is none). A lease is read
// straight into its place, so that the path every change takes allocates nothing here: some
// allocators (a sanitizer's among them) leave a child forked while another thread allocates
// waiting on a lock that no thread of the child holds.
bool read_lease(FileSystem& fs, int fd, Held& held) {
  held = Held();
  const ssize_t n = fs.fgetxattr(fd, kWriterLease, &held.lease, sizeof held.lease);
  if (n == static_cast<ssize_t>(sizeof held.lease)) {
    held.is_lease = true;
    return true;
  }
  if (n >= 0) {
    held.other.assign(reinterpret_cast<const char*>(&held.lease), static_cast<size_t>(n));
    held.lease = Lease{};
    return true;
  }
  return errno == ERANGE && fs.fgetxattr_all(fd, kWriterLease, held.other);
}

// Removes the stale lease `stale` from `fd`, under the file's exclusive flock, so that of two
// writers that found it stale only one takes it over. False where that lock is held.
bool take_over(FileSystem& fs, int fd, const Held& stale) {
  if (fs.flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  Held now;
  const bool read = read_lease(fs, fd, now);
  const bool gone = !read && errno == ENODATA;
  const bool same = read && now == stale;
  if (same) fs.fremovexattr(fd, kWriterLease);
  fs.flock(fd, LOCK_UN);
  return same || gone;
}

}  // namespace

WriterLease::WriterLease(WriterLease&& other) noexcept
    : fs_(other.fs_), fd_(other.fd_), token_(other.token_), flocked_(other.flocked_) {
  other.fd_ = -1;
}

bool WriterLease::take(int fd, Deadline deadline) {
  give_back();
  struct stat st;
  if (fs_.fstat(fd, &st) != 0) return false;
  const Self& me = self(fs_);
  Lease mine{};
  std::memcpy(mine.magic, kLeaseMagic, sizeof kLeaseMagic);
  std::memcpy(mine.boot, me.boot, sizeof me.boot);
  mine.pid = static_cast<uint32_t>(me.pid);
  mine.start = me.start;
  mine.pid_space = me.pid_space;
  mine.inode = static_cast<uint64_t>(st.st_ino);
  do {
    if (!fs_.random_bytes(&mine.token, sizeof mine.token)) return false;
  } while (mine.token == 0);
  if (!hold_token(mine.token)) {
    errno = EAGAIN;  // more calls of this process hold leases than it keeps track of
    return false;
  }
  Backoff backoff(fs_, deadline);
  errno = EAGAIN;  // should every try be used up
  for (int tries = 0; tries < kMaxTries; ++tries) {
    mine.taken_at_s = static_cast<uint32_t>(fs_.now_ns() / kNsPerSecond);
    if (fs_.fsetxattr(fd, kWriterLease, &mine, sizeof mine, XATTR_CREATE) == 0) {
      fd_ = fd;
      token_ = mine.token;
      return true;
    }
    // No user attributes here, or no room left among the file's: the flock stands in (for every
    // writer of this file alike, since the file and its file system are the same for all).
    if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSPC || errno == E2BIG ||
        errno == EDQUOT) {
      drop_token(mine.token);
      if (!lock_until(fs_, fd, deadline)) return false;
      fd_ = fd;
      flocked_ = true;
      return true;
    }
    if (errno != EEXIST) break;
    Held other;
    const bool read = read_lease(fs_, fd, other);
    if (!read && errno != ENODATA) break;
    const bool stale = read && (!other.is_lease || !live(fs_, other.lease, st.st_ino));
    if (!read || (stale && take_over(fs_, fd, other))) continue;  // free now: at once
    if (!backoff.pause()) {
      errno = EAGAIN;
      break;
    }
  }
  ErrnoKeeper keep;
  drop_token(mine.token);
  return false;
}

void WriterLease::give_back() {
  if (fd_ < 0) return;
  ErrnoKeeper keep;
  if (flocked_) {
    fs_.flock(fd_, LOCK_UN);
  } else {
    // Only its own: a lease taken over meanwhile (found stale by mistake) is the other's.
    Held now;
    if (read_lease(fs_, fd_, now) && now.is_lease && now.lease.token == token_) {
      fs_.fremovexattr(fd_, kWriterLease);
    }
    drop_token(token_);
  }
  fd_ = -1;
  flocked_ = false;
}

bool WriterLease::announce_in_place() {
  if (fd_ < 0 || flocked_) {
    errno = ENOTSUP;
    return false;
  }
  Held now;
  if (!read_lease(fs_, fd_, now) || !now.is_lease || now.lease.token != token_) {
    errno = EAGAIN;
    return false;
  }
  now.lease.taken_at_s |= kInPlaceFlag;
  return fs_.fsetxattr(fd_, kWriterLease, &now.lease, sizeof now.lease, XATTR_REPLACE) == 0;
}

WriterLease::InPlace WriterLease::in_place(FileSystem& fs, int fd) {
  ErrnoKeeper keep;
  struct stat st;
  Held held;
  if (!read_lease(fs, fd, held) || !held.is_lease || (held.lease.taken_at_s & kInPlaceFlag) == 0) {
    return InPlace::kNone;
  }
  held.lease.taken_at_s &= ~kInPlaceFlag;
  if (fs.fstat(fd, &st) != 0) return InPlace::kNone;
  return live(fs, held.lease, st.st_ino) ? InPlace::kUnderWay : InPlace::kLeft;
}

}  // namespace korvane::store
