// Turns of one process's threads at changing a file: one turn per file (by device and inode), so a
// change waits only behind changes to the same file, and never longer than its deadline. A turn
// is the outermost state of a change in the chart of writer_lease.h: taken before the lease, given
// back after it, by the thread that holds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "store/system/waits.h"
#include "store/system/writer_lease.h"

namespace korvane::store {

class WriterTurns {
 public:
  // A turn held; given back when it goes.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : turns_(other.turns_), key_(other.key_) { other.turns_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    ~Turn();
    bool held() const { return turns_ != nullptr; }

   private:
    friend class WriterTurns;
    struct Key {
      dev_t device;
      ino_t inode;
      bool operator==(const Key&) const = default;
    };
    Turn(WriterTurns* turns, Key key) : turns_(turns), key_(key) {}
    WriterTurns* turns_ = nullptr;
    Key key_{};
  };

  // The turn of the file (device, inode), once the threads before it are done; not held (errno
  // EAGAIN) when `deadline` came first; never taken by the thread that holds it. The one wait of
  // the store that runs on the real steady clock (a condition variable's), not on the
  // FileSystem's: threads of this process wake it.
  Turn take(dev_t device, ino_t inode, Deadline deadline);

 private:
  struct KeyHash {
    size_t operator()(const Turn::Key& key) const;
  };
  // A file's turn, kept while some thread holds it or waits for it. Guarded by `mutex_`.
  struct Slot {
    bool held = false;
    size_t users = 0;
    std::condition_variable given_back;
#ifndef NDEBUG
    std::thread::id holder;  // while held, for the chart's checks
    size_t leases = 0;       // of the file that the holder held when it took the turn
#endif
  };

  // Gives the turn of `key` back.
  void leave(const Turn::Key& key);

  std::mutex mutex_;
  std::unordered_map<Turn::Key, std::unique_ptr<Slot>, KeyHash> slots_;
};

}  // namespace korvane::store
