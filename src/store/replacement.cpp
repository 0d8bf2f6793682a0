#include "store/replacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "store/descriptor.h"

namespace korvane::store {

namespace {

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

// Puts `text` back in place of `name` after a failed replacement, as well as it still can.
void restore(FileSystem& fs, int dir, const std::string& name, std::string_view text,
             const struct stat& old) {
  const std::string temporary = temporary_name(name);
  Fd out(fs, fs.openat(dir, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.ok()) return;
  if (write_all(fs, out.get(), text) && fs.fchmod(out.get(), old.st_mode & 07777) == 0) {
    fs.fsync(out.get());  // best effort: the old contents matter more than their durability now
    if (fs.renameat(dir, temporary.c_str(), dir, name.c_str()) == 0) return;
  }
  fs.unlinkat(dir, temporary.c_str(), 0);
}

}  // namespace

std::optional<Replaced> replace_file(FileSystem& fs, int dir, const std::string& name,
                                     std::string_view text, const FileIdentity* identity,
                                     std::string_view old_text, bool* carried) {
  *carried = true;
  const struct stat* old = identity ? &identity->status : nullptr;
  std::string temporary;
  Fd out(fs, -1);
  for (int tries = 0; !out.ok(); ++tries) {
    temporary = temporary_name(name);
    out.assign(fs.openat(dir, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         old ? 0600 : 0666));
    if (!out.ok() && (errno != EEXIST || tries == 16)) return std::nullopt;
  }
  const auto discard = [&]() -> std::optional<Replaced> {
    ErrnoKeeper keep;
    out.reset();
    fs.unlinkat(dir, temporary.c_str(), 0);
    return std::nullopt;
  };

  // The new file is born locked: a writer that finds it in place waits until this change is over,
  // including a rollback below.
  if (fs.flock(out.get(), LOCK_EX) != 0) return discard();
  if (!write_all(fs, out.get(), text)) return discard();
  if (identity && !carry_identity(fs, out.get(), *identity)) {
    *carried = false;
    return discard();
  }
  if (fs.fsync(out.get()) != 0) return discard();  // final: a failed sync is never retried
  Replaced replaced;
  replaced.written_at_ns = now_ns();

  // Swapping the two names keeps the old file, under the temporary name, until the swap is
  // durable, so that a failure can put it back exactly. Where the file system cannot swap, the
  // new file is renamed over the old one instead.
  bool swapped = false;
  if (old) {
    swapped = fs.renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0;
    if (!swapped && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return discard();
  }
  if (!swapped && fs.renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return discard();

  if (fs.fsync(dir) != 0) {
    // The new contents are in place but may not survive: put back what was there before.
    ErrnoKeeper keep;
    if (swapped) {
      if (fs.renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
        fs.unlinkat(dir, temporary.c_str(), 0);
      }
    } else if (old == nullptr) {
      fs.unlinkat(dir, name.c_str(), 0);
    } else {
      restore(fs, dir, name, old_text, *old);
    }
    return std::nullopt;
  }
  if (swapped) {
    // The old file, now under the temporary name. Should this fail, the next change removes it.
    ErrnoKeeper keep;
    fs.unlinkat(dir, temporary.c_str(), 0);
  }

  struct stat st;
  if (fs.fstat(out.get(), &st) == 0) replaced.stamp = FileStamp::of(st);
  return replaced;
}

void remove_leftovers(FileSystem& fs, int dir, const std::string& name) {
  ErrnoKeeper keep;  // clean-up only: the change does not depend on it
  std::vector<std::string> names;
  if (fs.list(dir, names) != 0) return;
  for (const std::string& candidate : names) {
    if (is_temporary_of(candidate, name)) fs.unlinkat(dir, candidate.c_str(), 0);
  }
}

}  // namespace korvane::store
