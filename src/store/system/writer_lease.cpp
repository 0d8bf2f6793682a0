#include "store/system/writer_lease.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "korvane.h"
#include "store/system/descriptor.h"
#include "store/system/side_names.h"

namespace korvane::store {

namespace {

using Lease = LeaseRecord;
constexpr uint32_t kSecondsMask = 0x7fff'ffffu;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// The time a change may hold a lease: the longest wait for one, and a second per MiB of the file.
constexpr int64_t kHoldBaseNs = int64_t{KORVANE_LOCK_WAIT_MS} * 1'000'000;
constexpr uint64_t kBytesPerSecond = 1 << 20;
// Past this the bound stops growing, well short of the 2^31 seconds in which a lease's times wrap.
constexpr uint64_t kMaxHoldS = 1u << 29;
// Links of a chain, the root among them, that a walk follows before the flock stands in.
constexpr size_t kMaxLinks = 16;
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

#ifndef NDEBUG
// The files whose leases the calling thread holds, for the chart's checks in a debug build (a
// thread that holds more than it keeps leaves the rest unchecked).
class HeldHere {
 public:
  void add(dev_t device, ino_t inode) {
    if (count_ < files_.size()) files_[count_++] = {device, inode};
  }
  void remove(dev_t device, ino_t inode) {
    for (size_t i = 0; i < count_; ++i) {
      if (files_[i].device == device && files_[i].inode == inode) {
        files_[i] = files_[--count_];
        return;
      }
    }
  }
  size_t count(dev_t device, ino_t inode) const {
    size_t found = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (files_[i].device == device && files_[i].inode == inode) ++found;
    }
    return found;
  }

 private:
  struct File {
    dev_t device;
    ino_t inode;
  };
  std::array<File, 16> files_{};
  size_t count_ = 0;
};
thread_local HeldHere held_here_now;
#endif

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
  const pid_t pid = fs.pid();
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

// Forks of this process so far, as its child counts them: a child draws tokens of its own.
std::atomic<uint64_t> forks{0};

// A token for a call that takes a lease: random, never 0, drawn from a few the thread took from
// the random source at once.
bool new_token(FileSystem& fs, uint64_t& token) {
  static const bool counted = pthread_atfork(nullptr, nullptr, [] { ++forks; }) == 0;
  thread_local struct {
    uint64_t forks = 0;
    uint64_t values[8] = {};
    size_t left = 0;
  } pool;
  const uint64_t now = forks.load();
  if (!counted || pool.forks != now) pool.left = 0;
  do {
    if (pool.left == 0) {
      if (!fs.random_bytes(pool.values, sizeof pool.values)) return false;
      pool.forks = now;
      pool.left = counted ? std::size(pool.values) : 1;
    }
    token = pool.values[--pool.left];
  } while (token == 0);
  return true;
}

uint32_t seconds_now(FileSystem& fs) {
  return static_cast<uint32_t>(fs.now_ns() / kNsPerSecond) & kSecondsMask;
}

// Whether a lease taken at `taken_at_s` (its announcement aside) on a file of `size` bytes may
// still be held at `now_ns`: taken no longer ago than a change may hold one, and not after now.
// Times are counted modulo 2^31 seconds, so that one taken after now reads as taken nearly 2^31
// seconds ago, which is far past any bound.
bool fresh(uint32_t taken_at_s, uint64_t size, int64_t now_ns) {
  const auto now_s = static_cast<uint32_t>(now_ns / kNsPerSecond);
  const uint32_t age_s = (now_s - taken_at_s) & kSecondsMask;
  const uint64_t hold_s = std::min(size / kBytesPerSecond + 1, kMaxHoldS);
  const int64_t age_ns = int64_t{age_s} * kNsPerSecond + now_ns % kNsPerSecond;
  return age_ns <= kHoldBaseNs + static_cast<int64_t>(hold_s) * kNsPerSecond;
}

// What a link of the chain holds, whole: a lease, or any other value (a lease of an older layout,
// or anyone's bytes), which is never an honoured lease.
struct Held {
  bool is_lease = false;
  Lease lease{};      // the value, when it is a lease
  std::string other;  // any other value

  bool operator==(const Held& held) const {
    return is_lease == held.is_lease &&
           (is_lease ? std::memcmp(&lease, &held.lease, sizeof lease) == 0 : other == held.other);
  }
};

// The link `name` of `fd`; false with errno set (ENODATA where there is none). A lease is read
// straight into its place, so that the path every change takes allocates nothing here: some
// allocators (a sanitizer's among them) leave a child forked while another thread allocates
// waiting on a lock that no thread of the child holds.
bool read_link(FileSystem& fs, int fd, const char* name, Held& held) {
  held.is_lease = false;
  held.other.clear();
  const ssize_t n = fs.fgetxattr(fd, name, &held.lease, sizeof held.lease);
  if (n == static_cast<ssize_t>(sizeof held.lease) &&
      std::memcmp(held.lease.magic, kLeaseMagic, sizeof kLeaseMagic) == 0) {
    held.is_lease = true;
    return true;
  }
  if (n >= 0) {
    held.other.assign(reinterpret_cast<const char*>(&held.lease), static_cast<size_t>(n));
    held.lease = Lease{};
    return true;
  }
  return errno == ERANGE && fs.fgetxattr_all(fd, name, held.other);
}

// Whether `held`, on the file of status `st`, may be the lease of a change under way.
bool honoured(FileSystem& fs, const Held& held, const struct stat& st) {
  if (!held.is_lease) return false;
  const Lease& lease = held.lease;
  const Self& me = self(fs);
  if (lease.inode != static_cast<uint64_t>(st.st_ino) ||
      std::memcmp(lease.boot, me.boot, sizeof me.boot) != 0 ||
      !fresh(lease.taken_at_s, static_cast<uint64_t>(st.st_size), fs.now_ns())) {
    return false;
  }
  if (lease.pid_space != me.pid_space) return true;  // the time bound alone stands for it
  if (lease.pid == static_cast<uint32_t>(me.pid)) return token_held(lease.token);
  const uint64_t start = start_of(fs, lease.pid);
  return start != 0 && start == lease.start;
}

// The name of the link that takes over the stale value `held`.
void successor_name(const Held& held, char (&name)[WriterLease::kLinkNameSize]) {
  uint64_t key = 0xcbf29ce484222325ull;
  if (held.is_lease) {
    key = held.lease.token;
  } else {
    for (const char c : held.other) {
      key ^= static_cast<unsigned char>(c);
      key *= 0x100000001b3ull;
    }
  }
  std::snprintf(name, sizeof name, "%s.%016llx", kWriterLease,
                static_cast<unsigned long long>(key));
}

bool no_room(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSPC || error == E2BIG ||
         error == EDQUOT;
}

// Removes the link `name` of `fd` where it still holds `seen`.
void remove_if_same(FileSystem& fs, int fd, const char* name, const Held& seen) {
  Held now;
  if (read_link(fs, fd, name, now) && now == seen) fs.fremovexattr(fd, name);
}

// Removes the link `name` of `fd` where it holds the lease of `token`.
void remove_if_own(FileSystem& fs, int fd, const char* name, uint64_t token) {
  Held now;
  if (read_link(fs, fd, name, now) && now.is_lease && now.lease.token == token) {
    fs.fremovexattr(fd, name);
  }
}

// The honoured lease of `fd`, found by walking its chain as a reader; false where there is none.
bool find_honoured(FileSystem& fs, int fd, Lease& found) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return false;
  char name[WriterLease::kLinkNameSize];
  std::snprintf(name, sizeof name, "%s", kWriterLease);
  Held held;
  for (size_t depth = 0; depth < kMaxLinks; ++depth) {
    if (!read_link(fs, fd, name, held)) return false;
    if (honoured(fs, held, st)) {
      found = held.lease;
      return true;
    }
    successor_name(held, name);
  }
  return false;
}

}  // namespace

struct WriterLease::Link {
  char name[kLinkNameSize];
  Held seen;
};

WriterLease::WriterLease(FileSystem& fs) : fs_(fs) {}

WriterLease::WriterLease(WriterLease&& other) noexcept
    : fs_(other.fs_),
      fd_(other.fd_),
      token_(other.token_),
      flocked_(other.flocked_),
      passed_(std::move(other.passed_)),
      state_(other.state_) {
  std::memcpy(own_, other.own_, sizeof own_);
#ifndef NDEBUG
  device_ = other.device_;
  inode_ = other.inode_;
#endif
  other.fd_ = -1;
  other.state_ = ChartState<LeaseState>(LeaseState::kFree);
}

void WriterLease::held_as(LeaseState state, const struct stat& file) {
  state_.move(state);
#ifndef NDEBUG
  device_ = file.st_dev;
  inode_ = file.st_ino;
  held_here_now.add(device_, inode_);
#endif
  static_cast<void>(file);
}

#ifndef NDEBUG
size_t WriterLease::held_here(dev_t device, ino_t inode) {
  return held_here_now.count(device, inode);
}
#endif

WriterLease::~WriterLease() { give_back(); }

WriterLease::Walk WriterLease::walk(int fd, const struct stat& st, uint64_t token) {
  const Self& me = self(fs_);
  Lease mine{};
  std::memcpy(mine.magic, kLeaseMagic, sizeof kLeaseMagic);
  std::memcpy(mine.boot, me.boot, sizeof me.boot);
  mine.pid = static_cast<uint32_t>(me.pid);
  mine.start = me.start;
  mine.pid_space = me.pid_space;
  mine.inode = static_cast<uint64_t>(st.st_ino);
  mine.token = token;
  passed_.clear();
  std::snprintf(own_, sizeof own_, "%s", kWriterLease);
  for (size_t depth = 0; depth < kMaxLinks; ++depth) {
    mine.taken_at_s = seconds_now(fs_);
    if (fs_.fsetxattr(fd, own_, &mine, sizeof mine, XATTR_CREATE) == 0) {
      // Every link passed must hold what the walk saw: else a holder gave back, or another
      // writer took over, in between, and this link may follow a lease that is no longer there.
      for (const Link& link : passed_) {
        Held now;
        if (!read_link(fs_, fd, link.name, now) || !(now == link.seen)) {
          remove_if_own(fs_, fd, own_, token);
          return Walk::kAgain;
        }
      }
      return Walk::kHeld;
    }
    if (no_room(errno)) return Walk::kNoRoom;
    if (errno != EEXIST) return Walk::kFailed;
    Link link;
    std::memcpy(link.name, own_, sizeof own_);
    if (!read_link(fs_, fd, link.name, link.seen)) {
      return errno == ENODATA ? Walk::kAgain : Walk::kFailed;  // given back meanwhile
    }
    if (honoured(fs_, link.seen, st)) return Walk::kHonoured;
    successor_name(link.seen, own_);
    passed_.push_back(std::move(link));
  }
  return Walk::kTooLong;
}

bool WriterLease::hold_by_flock(int fd, const struct stat& st, Deadline deadline) {
  passed_.clear();  // a chain that could still grow is no holder's to remove
  if (!lock_until(fs_, fd, deadline)) return false;
  fd_ = fd;
  flocked_ = true;
  held_as(LeaseState::kFlocked, st);
  return true;
}

bool WriterLease::take(int fd, Deadline deadline) {
  struct stat st;
  if (fs_.fstat(fd, &st) != 0) return false;
  return take(fd, st, deadline);
}

bool WriterLease::take(int fd, const struct stat& st, Deadline deadline) {
  state_.expect(LeaseState::kFree);
  give_back();
  uint64_t token = 0;
  if (!new_token(fs_, token)) return false;
  // Held before its lease is there, so that another thread of this process never finds it stale.
  if (!hold_token(token)) {
    errno = EAGAIN;  // more calls of this process hold leases than it keeps track of
    return false;
  }
  Backoff backoff(fs_, deadline);
  errno = EAGAIN;  // should every try be used up
  for (int tries = 0; tries < kMaxTries; ++tries) {
    Walk walked = walk(fd, st, token);
    if (walked == Walk::kTooLong) {
      // Past the longest chain, writers take turns by the flock; the one that holds it finds the
      // chain still as long (and, since no walk goes past its end, removes it as it gives back),
      // or walks the chain it now may.
      if (!lock_until(fs_, fd, deadline)) break;
      walked = walk(fd, st, token);
      if (walked == Walk::kTooLong) {
        drop_token(token);
        fd_ = fd;
        flocked_ = true;
        held_as(LeaseState::kFlocked, st);
        return true;
      }
      fs_.flock(fd, LOCK_UN);
    }
    if (walked == Walk::kHeld) {
      fd_ = fd;
      token_ = token;
      held_as(LeaseState::kHeld, st);
      return true;
    }
    if (walked == Walk::kNoRoom) {
      // No user attributes here, or no room left among the file's: the flock stands in (for every
      // writer of this file alike, since the file and its file system are the same for all).
      drop_token(token);
      return hold_by_flock(fd, st, deadline);
    }
    if (walked == Walk::kFailed) break;
    if (walked == Walk::kHonoured && !backoff.pause()) {
      errno = EAGAIN;
      break;
    }
  }
  ErrnoKeeper keep;
  passed_.clear();
  drop_token(token);
  return false;
}

void WriterLease::give_back() {
  if (fd_ < 0) return;
  ErrnoKeeper keep;
  if (flocked_) {
    for (const Link& link : passed_) remove_if_same(fs_, fd_, link.name, link.seen);
    fs_.flock(fd_, LOCK_UN);
  } else {
    // A link that has a successor was taken over (found stale by mistake): all of the chain is
    // the other's now. Else the links passed go first, root first, so that a walk that finds a
    // name free no longer finds the stale value it would follow.
    Held mine;
    mine.is_lease = true;
    mine.lease.token = token_;
    char next[kLinkNameSize];
    successor_name(mine, next);
    if (fs_.fgetxattr(fd_, next, nullptr, 0) < 0 && errno == ENODATA) {
      for (const Link& link : passed_) remove_if_same(fs_, fd_, link.name, link.seen);
      remove_if_own(fs_, fd_, own_, token_);
    }
    drop_token(token_);
  }
  passed_.clear();
  fd_ = -1;
  flocked_ = false;
  state_.move(LeaseState::kFree);
#ifndef NDEBUG
  held_here_now.remove(device_, inode_);
#endif
}

bool WriterLease::announce_in_place() {
  if (fd_ < 0 || flocked_) return false;
  ErrnoKeeper keep;
  Held now;
  if (!read_link(fs_, fd_, own_, now) || !now.is_lease || now.lease.token != token_) return false;
  now.lease.taken_at_s |= kInPlaceBit;
  if (fs_.fsetxattr(fd_, own_, &now.lease, sizeof now.lease, XATTR_REPLACE) != 0) return false;
  state_.move(LeaseState::kInPlace);
  return true;
}

bool WriterLease::held_by_live_writer(FileSystem& fs, int fd) {
  ErrnoKeeper keep;
  Lease found;
  return find_honoured(fs, fd, found);
}

bool WriterLease::in_place_under_way(FileSystem& fs, int fd) {
  return in_place(fs, fd) == InPlace::kUnderWay;
}

WriterLease::InPlace WriterLease::in_place(FileSystem& fs, int fd) {
  ErrnoKeeper keep;
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return InPlace::kNone;
  return in_place(fs, fd, st);
}

WriterLease::InPlace WriterLease::in_place(FileSystem& fs, int fd, const struct stat& st) {
  ErrnoKeeper keep;
  char name[kLinkNameSize];
  std::snprintf(name, sizeof name, "%s", kWriterLease);
  Held held;
  bool left = false;
  for (size_t depth = 0; depth < kMaxLinks && read_link(fs, fd, name, held); ++depth) {
    const bool announced = held.is_lease && (held.lease.taken_at_s & kInPlaceBit) != 0;
    if (honoured(fs, held, st)) {
      if (announced) return InPlace::kUnderWay;
      break;
    }
    left = left || announced;
    successor_name(held, name);
  }
  return left ? InPlace::kLeft : InPlace::kNone;
}

}  // namespace korvane::store
