// The waits of the store: every one ends by a deadline on the FileSystem's steady clock, and none
// blocks in the kernel, so that none lasts longer than the wait the library was given.
#pragma once

#include <sys/file.h>

#include <chrono>

#include "store/system/file_system.h"

namespace korvane::store {

// The moment a wait gives up.
using Deadline = std::chrono::steady_clock::time_point;

// `wait` from now.
inline Deadline deadline_after(FileSystem& fs, std::chrono::milliseconds wait) {
  return fs.steady_now() + wait;
}

// Pauses between tries at something another program holds up: 100 µs, twice as long each time up
// to 2 ms, never past the deadline. pause() is false, and waits not at all, once the deadline has
// come.
class Backoff {
 public:
  Backoff(FileSystem& fs, Deadline deadline) : fs_(fs), deadline_(deadline) {}
  bool pause();

 private:
  FileSystem& fs_;
  Deadline deadline_;
  std::chrono::microseconds next_{100};
};

// Takes the lock `operation` (LOCK_EX or LOCK_SH) on `fd`, waiting for another holder until
// `deadline`: false with EAGAIN when it came first, or with the lock's own errno.
bool lock_until(FileSystem& fs, int fd, Deadline deadline, int operation = LOCK_EX);

}  // namespace korvane::store
