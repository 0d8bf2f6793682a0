// Any chain of lease attributes, of any bytes, on a file of any size at any time: a reader's look
// and a writer's take and give-back end, and a writer adds nothing it does not take away, changes
// no one else's attribute, and holds its lease where it says so.
//
// The input: a byte of room (how many attributes the file takes, 0 for no limit), four of the
// clock, four of the file's size, then links: a byte of kind and one of length, then that many
// bytes. A kind with bit 0 puts the link at the root, else at the successor of the link before;
// bit 1 makes its bytes the fields of a lease (see `lease_from`) instead of its value as it is.
#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "store/system/side_names.h"
#include "store/system/writer_lease.h"

namespace {

using korvane::store::kWriterLease;
using korvane::store::WriterLease;

constexpr pid_t kSelf = 4242;
constexpr pid_t kOther = 7;     // a process that is there, started at kOtherStart
constexpr pid_t kZombie = 8;    // one that is there only until it is reaped
constexpr uint64_t kOtherStart = 5000;
constexpr uint32_t kSpace = 4026531836u;
constexpr uint64_t kInode = 77;
const char kBoot[] = "0123456789abcdef-rest\n";

using Fields = korvane::store::LeaseRecord;

// One process's view of one file with its attributes in memory, and of /proc.
class Fake : public korvane::store::FileSystem {
 public:
  std::map<std::string, std::string> attributes;
  size_t room = 0;
  int64_t now = 0;
  off_t size = 0;
  uint64_t next_random = 1;
  std::chrono::steady_clock::time_point clock{};

  int fstat(int, struct stat* st) override {
    *st = {};
    st->st_ino = kInode;
    st->st_size = size;
    st->st_mode = S_IFREG | 0644;
    return 0;
  }
  ssize_t fgetxattr(int, const char* name, void* value, size_t capacity) override {
    const auto found = attributes.find(name);
    if (found == attributes.end()) return fail(ENODATA);
    if (capacity == 0) return static_cast<ssize_t>(found->second.size());
    if (capacity < found->second.size()) return fail(ERANGE);
    std::memcpy(value, found->second.data(), found->second.size());
    return static_cast<ssize_t>(found->second.size());
  }
  int fsetxattr(int, const char* name, const void* value, size_t length, int flags) override {
    const bool there = attributes.count(name) != 0;
    if ((flags & XATTR_CREATE) && there) return fail(EEXIST);
    if ((flags & XATTR_REPLACE) && !there) return fail(ENODATA);
    if (!there && room != 0 && attributes.size() >= room) return fail(ENOSPC);
    attributes[name].assign(static_cast<const char*>(value), length);
    return 0;
  }
  int fremovexattr(int, const char* name) override {
    return attributes.erase(name) != 0 ? 0 : fail(ENODATA);
  }
  int flock(int, int) override { return 0; }
  int open(const char* path, int, mode_t) override {
    const std::string name = path;
    for (const char* known : {"/proc/sys/kernel/random/boot_id", "/proc/4242/stat", "/proc/7/stat",
                              "/proc/8/stat"}) {
      if (name == known) {
        opened_ = name;
        offset_ = 0;
        return 100;
      }
    }
    return fail(ENOENT);
  }
  ssize_t read(int, void* data, size_t length) override {
    std::string text = kBoot;
    if (opened_ == "/proc/4242/stat") text = stat_line('S', 1000);
    if (opened_ == "/proc/7/stat") text = stat_line('R', kOtherStart);
    if (opened_ == "/proc/8/stat") text = stat_line('Z', 6000);
    const size_t n = std::min(length, text.size() - std::min(offset_, text.size()));
    std::memcpy(data, text.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  int close(int) override { return 0; }
  ssize_t readlinkat(int, const char*, char* out, size_t length) override {
    const std::string link = "pid:[" + std::to_string(kSpace) + "]";
    const size_t n = std::min(length, link.size());
    std::memcpy(out, link.data(), n);
    return static_cast<ssize_t>(n);
  }
  pid_t getpid() override { return kSelf; }
  int64_t now_ns() override { return now; }
  ssize_t getrandom(void* data, size_t length, unsigned) override {
    for (size_t i = 0; i < length; ++i) {
      next_random = next_random * 6364136223846793005ull + 1442695040888963407ull;
      static_cast<unsigned char*>(data)[i] = static_cast<unsigned char>(next_random >> 56);
    }
    return static_cast<ssize_t>(length);
  }
  std::chrono::steady_clock::time_point steady_now() override { return clock; }
  void sleep_for(std::chrono::steady_clock::duration duration) override { clock += duration; }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
  // A /proc/<pid>/stat line whose 22nd field is `start`.
  static std::string stat_line(char state, uint64_t start) {
    std::string line = "1 (a) ) ";
    line += state;
    for (int field = 4; field <= 21; ++field) line += " 0";
    return line + " " + std::to_string(start) + " 0 0\n";
  }
  std::string opened_;
  size_t offset_ = 0;
};

// A lease from the fields' bytes: who holds it (this process, the other, the zombie, a process not
// there), whether its start, boot, namespace and inode are right, its age in seconds, whether it
// announces a change in place, and its token.
std::string lease_from(const uint8_t* data, size_t n, int64_t now_ns) {
  uint8_t b[12] = {};
  std::memcpy(b, data, std::min(n, sizeof b));
  Fields l{};
  std::memcpy(l.magic, korvane::store::kLeaseMagic, 4);
  const pid_t pids[] = {kSelf, kOther, kZombie, 9};
  l.pid = static_cast<uint32_t>(pids[b[0] & 3]);
  l.start = (b[0] & 4) ? 1 : (l.pid == kSelf ? 1000 : kOtherStart);
  for (size_t i = 0; i < 8; ++i) {
    l.boot[i] = static_cast<unsigned char>(std::strtoul(std::string(kBoot + 2 * i, 2).c_str(),
                                                        nullptr, 16));
  }
  if (b[0] & 8) l.boot[0] ^= 1;
  l.pid_space = (b[0] & 16) ? kSpace + 1 : kSpace;
  l.inode = (b[0] & 32) ? kInode + 1 : kInode;
  const int64_t age = static_cast<int8_t>(b[1]);
  l.taken_at_s = static_cast<uint32_t>(now_ns / 1'000'000'000 - age) & 0x7fff'ffffu;
  if (b[0] & 64) l.taken_at_s |= korvane::store::kInPlaceBit;
  std::memcpy(&l.token, b + 2, sizeof l.token);
  return std::string(reinterpret_cast<const char*>(&l), sizeof l);
}

// The name of the link that takes over the value `value`: by a lease's token, else by the
// FNV-1a of its bytes.
std::string successor_of(const std::string& value) {
  uint64_t key = 0xcbf29ce484222325ull;
  if (value.size() == sizeof(Fields) && value.compare(0, 4, korvane::store::kLeaseMagic, 4) == 0) {
    std::memcpy(&key, value.data() + offsetof(Fields, token), sizeof key);
  } else {
    for (const char c : value) {
      key ^= static_cast<unsigned char>(c);
      key *= 0x100000001b3ull;
    }
  }
  char name[WriterLease::kLinkNameSize];
  std::snprintf(name, sizeof name, "%s.%016llx", kWriterLease, static_cast<unsigned long long>(key));
  return name;
}

uint32_t take32(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && size > 0; ++i, ++data, --size) v |= uint32_t{*data} << (8 * i);
  return v;
}

// Every attribute of `now` is one of `before`, as it was.
bool nothing_added(const std::map<std::string, std::string>& before,
                   const std::map<std::string, std::string>& now) {
  for (const auto& [name, value] : now) {
    const auto found = before.find(name);
    if (found == before.end() || found->second != value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fake fs;  // one process: its identity is looked up once
  fs.attributes.clear();
  fs.room = size > 0 ? *data % 20 : 0;
  if (size > 0) ++data, --size;
  fs.now = int64_t{1'800'000'000} * 1'000'000'000 + int64_t{take32(data, size)} * 1'000'000;
  fs.size = static_cast<off_t>(take32(data, size)) << 8;
  std::string previous;
  for (int links = 0; size >= 2 && links < 24; ++links) {
    const uint8_t kind = data[0];
    const size_t n = std::min<size_t>(data[1], size - 2);
    const uint8_t* bytes = data + 2;
    data += 2 + n;
    size -= 2 + n;
    const std::string value = (kind & 2) ? lease_from(bytes, n, fs.now)
                                         : std::string(reinterpret_cast<const char*>(bytes), n);
    const std::string name = (kind & 1) || previous.empty() ? std::string(kWriterLease)
                                                            : successor_of(previous);
    fs.attributes[name] = value;
    previous = value;
  }
  const std::map<std::string, std::string> before = fs.attributes;

  const int fd = 3;
  const bool held = WriterLease::held_by_live_writer(fs, fd);
  if (WriterLease::in_place_under_way(fs, fd) && !held) std::abort();

  WriterLease lease(fs);
  fs.clock += std::chrono::seconds(1);
  const bool taken = lease.take(fd, fs.steady_now() + std::chrono::milliseconds(10));
  if (!taken) {
    if (fs.attributes != before) std::abort();  // a failed take leaves all as it was
    return 0;
  }
  // At most its own link is new, and only its own can be announced on.
  std::map<std::string, std::string> added;
  for (const auto& [name, value] : fs.attributes) {
    if (before.count(name) == 0) added[name] = value;
  }
  if (added.size() > 1 || !nothing_added(fs.attributes, before)) std::abort();
  if (!added.empty() && !WriterLease::held_by_live_writer(fs, fd)) std::abort();
  if (lease.announce_in_place() && !WriterLease::in_place_under_way(fs, fd)) std::abort();
  lease.give_back();
  // Given back: nothing of its own is left, unless the input held a link taking over from it.
  if (!added.empty()) {
    const bool taken_over = before.count(successor_of(added.begin()->second)) != 0;
    if (!taken_over && !nothing_added(before, fs.attributes)) std::abort();
  } else if (!nothing_added(before, fs.attributes)) {
    std::abort();
  }
  return 0;
}
