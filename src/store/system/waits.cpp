#include "store/system/waits.h"

#include <algorithm>
#include <cerrno>

namespace korvane::store {

bool Backoff::pause() {
  const Deadline now = fs_.steady_now();
  if (now >= deadline_) return false;
  fs_.sleep_for(std::min<std::chrono::steady_clock::duration>(next_, deadline_ - now));
  next_ = std::min(next_ * 2, std::chrono::microseconds(2000));
  return true;
}

bool lock_until(FileSystem& fs, int fd, Deadline deadline, int operation) {
  // Polls a lock that another holds: a blocking wait could not be bounded.
  Backoff backoff(fs, deadline);
  for (;;) {
    if (fs.flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    if (!backoff.pause()) {
      errno = EAGAIN;
      return false;
    }
  }
}

}  // namespace korvane::store
