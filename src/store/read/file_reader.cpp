#include "store/read/file_reader.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "failure.h"
#include "store/system/descriptor.h"
#include "store/text/encoding.h"
#include "store/system/file_stamp.h"
#include "store/read/kept_record.h"
#include "store/system/writer_lease.h"
#include "store/system/paths.h"
#include "store/system/waits.h"

namespace korvane::store {

namespace {

// Makes `out` `size` bytes long, its bytes before `size` left as they are. Where the library
// offers it, the bytes past the old end are left as they are too rather than zeroed first: the
// read that follows overwrites them, and a file of megabytes would otherwise be written twice.
void grow_for_read(std::string& out, size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  out.resize_and_overwrite(size, [](char*, size_t n) { return n; });
#else
  out.resize(size);
#endif
}

// The text a read of the calling thread is served in place of the file's bytes, while a StandIn
// lasts.
thread_local const std::string* served = nullptr;

class StandIn {
 public:
  explicit StandIn(const std::string* text) : outer_(served) { served = text; }
  ~StandIn() { served = outer_; }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  const std::string* outer_;
};

}  // namespace

int FileReader::open(const char* path, struct stat& status, uint64_t& mount) {
  // A name switched to a link to a device must not open the device: opening some devices is an act
  // of its own (a tape rewinds, a watchdog starts). A name that is not a link is opened at once,
  // since only a user who may make device nodes can put one in its place; through a link the file
  // is opened for no access first, and for reading once it is known to be a regular file.
  constexpr int kRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  Fd fd(fs_, fs_.open(path, kRead | O_NOFOLLOW));
  if (!fd.ok()) {
    if (errno != ELOOP) return -1;
    Fd found(fs_, fs_.open(path, O_PATH | O_CLOEXEC));
    if (!found.ok() || !fs_.status_and_mount(found.get(), status, mount) || !is_regular(status)) {
      return -1;
    }
    fd.assign(reopen(fs_, found.get(), AT_FDCWD, path, kRead));
    if (!fd.ok()) return -1;
  } else if (!fs_.status_and_mount(fd.get(), status, mount)) {
    return -1;
  }
  return fd.release();
}

bool FileReader::settled(int fd, const struct stat& status,
                         const std::function<Pass(const struct stat&)>& read) {
  // Each pass reads the file and stands where neither its stamp moved nor a change in place was
  // under way meanwhile; passes go on, a little apart, until the deadline, and the pass after it
  // reads the file as it is.
  constexpr int kMaxPasses = 100'000;
  WriterLease::before_reading(status);
  const Deadline deadline = deadline_after(fs_, wait_);
  Backoff backoff(fs_, deadline);
  bool waiting = true;
  for (int pass = 0;; ++pass) {
    if (pass > 0 && (pass + 1 >= kMaxPasses || !backoff.pause())) waiting = false;
    struct stat before;
    if (pass == 0) {
      before = status;
    } else if (fs_.fstat(fd, &before) != 0) {
      return false;
    }
    if (!is_regular(before)) return false;
    // The status is taken before the lease is looked at: a change that starts later moves the
    // stamp, or holds the lease when the read is over, and the file is read again. A change in
    // place of this caller's own, cut short: the reader is served the old contents from its
    // record, and the file is put right by the caller's next change.
    const WriterLease::InPlace in_place = WriterLease::in_place(fs_, fd, before);
    std::string recorded;
    const bool standing_in =
        in_place == WriterLease::InPlace::kLeft && recorded_old_text(fs_, fd, recorded);
    const StandIn stand_in(standing_in ? &recorded : nullptr);
    // A pass after the first reads from the start again.
    if (pass > 0 && fs_.lseek(fd, 0, SEEK_SET) != 0) return false;
    Pass proof = read(before);
    if (proof == Pass::kFailed) return false;
    if (!waiting) return true;
    if (proof == Pass::kAgain) continue;
    // The change in place under way may write on after any look but this one.
    if (in_place == WriterLease::InPlace::kUnderWay) proof = Pass::kLook;
    if (proof == Pass::kProven) return true;
    // The lease of a change in place that began during the read moved the stamp, unless the stamp
    // was young: a change within the tick of the last keeps it.
    struct stat after;
    if (fs_.fstat(fd, &after) == 0 && FileStamp::of(after) == FileStamp::of(before) &&
        (proof == Pass::kByStamp ||
         WriterLease::in_place(fs_, fd, after) != WriterLease::InPlace::kUnderWay)) {
      return true;
    }
  }
}

bool FileReader::read_text(int fd, off_t size_hint, std::string& out) {
  if (served != nullptr) {
    out = *served;
    return true;
  }
  // `out`'s bytes are not kept, but its size is: a buffer already that long is made shorter, which
  // writes nothing, rather than cleared and filled again.
  const auto expected = static_cast<uint64_t>(size_hint);
  if (expected > kMaxTextBytes) {
    errno = EFBIG;
    return false;
  }
  char head[2];
  size_t have = 0;
  if (text_size_bound(expected, Encoding::kUtf16Le) > kMaxTextBytes) {
    while (have < sizeof head) {
      const ssize_t n = fs_.read(fd, head + have, sizeof head - have);
      if (n < 0) return false;
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    if (text_size_bound(expected, encoding_of({head, have})) > kMaxTextBytes) {
      errno = EFBIG;
      return false;
    }
  }
  grow_for_read(out, static_cast<size_t>(expected) + 1);
  std::memcpy(out.data(), head, have);
  size_t used = have;
  for (;;) {
    if (used == out.size()) grow_for_read(out, out.size() * 2);
    const size_t asked = out.size() - used;
    const ssize_t n = fs_.read(fd, out.data() + used, asked);
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A read that stops short exactly at the size the file was found to have is at its end; any
    // other short read is followed by another, so nothing is ever taken for the whole file early.
    if (static_cast<size_t>(n) < asked && used == expected) break;
    if (used > kMaxTextBytes) {
      errno = EFBIG;
      return false;
    }
  }
  out.resize(used);
  // The file may have grown since its size was taken: the exact decoded size decides.
  if (text_size_bound(used, encoding_of(out)) > kMaxTextBytes && !fits_document(out)) {
    errno = EFBIG;
    return false;
  }
  return true;
}

}  // namespace korvane::store
