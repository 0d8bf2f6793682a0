// The lock through which the writers of a file exclude each other: extended attributes on the file
// itself, each created exclusively. Setting a user.* attribute of a regular file needs the right to
// write it, so a user who may only read the file cannot take it, hold it, or keep a writer from it
// (any lock such a user could take, flock or fcntl, on the file or its folder, counts for nothing).
//
// A lease names its holder: the boot, the process (its id, its start, its id namespace), the file's
// inode, when it was taken, and a token of the holding call. It is honoured only while it can be
// genuine: of this boot and this inode, taken no longer ago than a change may hold it and not after
// now, and held by a process that is there with the same start (another thread's call of this
// process: by its token held). A holder in another id namespace cannot be looked at: the time bound
// alone stands for it. The bound is KORVANE_LOCK_WAIT_MS plus a second for every MiB of the file
// (a change reads it, writes it once or twice and syncs: at a slow disk's 4 MiB/s, under a second
// per MiB), so that a forged lease, or one whose holder was frozen past it, holds writers up by at
// most that long. Anything else is stale.
//
// The lease is a chain. Its root is `user.korvane.writer`; a stale lease with token T (for a value
// that is no lease: the FNV-1a of its bytes) is taken over by creating its successor
// `user.korvane.writer.<16 hexadecimal digits of T>`, of which one creator wins. A writer walks
// from the root through stale links to the first free name, creates it, then reads every link it
// passed again: where one no longer holds what the walk saw, a release or another take-over came
// between, and it removes its own link and walks again. A walk that meets an honoured lease waits.
//
// A holder whose link has a successor gives back by removing nothing: its lease is another's now.
// No flock is taken on the way, so a reader delays no take-over. Where the file system keeps no user
// attributes or has no room for another, the lease is the file's exclusive flock; so too where a
// chain has grown past 16 links, and its holder then removes the chain as it gives back (no walk
// goes past its end meanwhile).
//
// A holder announces a change in place on its lease (the top bit of its time, which a peer of the
// older layout reads only for a holder it cannot look at), so that a reader knows to wait for it.
//
// Not excluded: a holder frozen past the bound writes on beside its taker; a peer of an older
// version looks at the root alone, and may take a stale root over (under the file's flock) while a
// writer of this version holds a link after it.
//
// The chart of one file's writers and readers: the states that a change, its lease, its turn and
// a reader of the file pass through, named as the code names them, and each arrow by the call
// that makes it. A debug build keeps the state of each lease (LeaseState), the leases each thread
// holds and the holder of each turn, and stops at a step that has no arrow here; a release build
// keeps none of it.
//
// One change (LockedFile::open, the change, its end), each step under the one before:
//
//   WriterTurns::take     turn free --> turn held by this thread, once the threads before it
//                         are done; EAGAIN at the deadline. No thread waits for a turn it holds.
//     WriterLease::take   kFree --Walk::kHeld--> kHeld: its own link created
//                         kFree --Walk::kTooLong (again under the flock), Walk::kNoRoom--> kFlocked
//                         kFree --deadline, or errno--> kFree (EAGAIN at the deadline)
//                         Each walk from the root: a stale link --create successor--> the next;
//                         Walk::kHonoured pauses and walks again, Walk::kAgain at once.
//     recover_in_place    in kHeld or kFlocked, before the file is read: the caller's own record
//                         of a change cut short puts the old contents back, and goes
//     announce_in_place   kHeld, kInPlace --> kInPlace, synced before a byte is written (kFlocked
//                         cannot announce: no reader sees the flock)
//     give_back           kHeld, kFlocked, kInPlace --> kFree, before the descriptor closes: the
//                         stale links passed go (root first, each while it holds what was seen),
//                         then its own; nothing goes where its own link has a successor
//   Turn given back       turn held --> turn free, after the lease
//
// A new file that a change makes (replacement.cpp) is leased from birth and takes no turn: no one
// else knows it yet. Seen from other writers, a lease in kHeld or kInPlace whose holder is gone,
// too old or of the future is stale, and taken over by its successor.
//
// A reader (FileReader::settled) takes no lease and no turn, and holds no lease of the file it
// reads (it would wait for its own change). Each pass asks WriterLease::in_place before and after
// it reads:
//   InPlace::kNone      read; done where the stamp stayed and nothing is kUnderWay after the read
//   InPlace::kUnderWay  read, pause, pass again; once the wait is over, the file read as it is
//   InPlace::kLeft      a stale lease announced a change in place, and its writer is gone (until
//                       the next change of the file gives back): where the caller's own record of
//                       it is there (kept_record.h) the read is served the old contents, else the
//                       file is read as it is
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/system/file_system.h"
#include "store/system/waits.h"

namespace korvane::store {

// A lease as it lies on the file. Small enough to live in the inode itself beside a few other
// attributes, where the file system keeps attributes there (ext4's inodes of 256 bytes hold 56
// bytes of value with this name): one in a block of its own costs a block's allocation and release
// on every change. The layout is that of every version of this library, so that peers of either
// see each other's leases.
struct LeaseRecord {
  char magic[4];          // kLeaseMagic
  uint32_t pid;
  unsigned char boot[8];  // the first sixteen hexadecimal digits of the boot's identifier
  uint32_t pid_space;     // the inode of its process id namespace
  uint32_t taken_at_s;    // when it was taken, in seconds of the system's clock modulo 2^31;
                          // kInPlaceBit announces a change in place
  uint64_t start;         // when the process started, in clock ticks after the boot
  uint64_t inode;         // of the file it was taken on
  uint64_t token;         // of the call that holds it
};
static_assert(sizeof(LeaseRecord) == 48);
inline constexpr char kLeaseMagic[4] = {'k', 'v', 'l', '1'};
inline constexpr uint32_t kInPlaceBit = 0x8000'0000u;

// Where a lease stands in the chart above.
enum class LeaseState : uint8_t { kFree, kHeld, kFlocked, kInPlace };

// The arrows of the chart between a lease's states.
constexpr bool chart_allows(LeaseState from, LeaseState to) {
  switch (to) {
    case LeaseState::kFree:  // give_back
      return from != LeaseState::kFree;
    case LeaseState::kHeld:  // take
    case LeaseState::kFlocked:
      return from == LeaseState::kFree;
    case LeaseState::kInPlace:  // announce_in_place
      return from == LeaseState::kHeld || from == LeaseState::kInPlace;
  }
  return false;
}

// A state of the chart, kept by a debug build, which stops at a move without an arrow
// (`chart_allows`, beside each kind of state) or at a step taken in a state the chart does not
// take it in. A release build keeps nothing, and each move and check compiles to nothing.
template <typename State>
class ChartState {
 public:
#ifndef NDEBUG
  constexpr explicit ChartState(State start) noexcept : state_(start) {}
#else
  constexpr explicit ChartState(State) noexcept {}
#endif
  void move(State to) noexcept {
#ifndef NDEBUG
    assert(chart_allows(state_, to) && "a move with no arrow in the chart (writer_lease.h)");
    state_ = to;
#endif
    static_cast<void>(to);
  }
  // A step that the chart takes in one of `states` only.
  template <typename... States>
  void expect(States... states) const noexcept {
#ifndef NDEBUG
    assert(((state_ == states) || ...) && "a step the chart does not take here");
#endif
    (static_cast<void>(states), ...);
  }

 private:
#ifndef NDEBUG
  State state_;
#endif
};

class WriterLease {
 public:
  explicit WriterLease(FileSystem& fs);
  WriterLease(WriterLease&& other) noexcept;
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;
  WriterLease& operator=(WriterLease&&) = delete;
  ~WriterLease();

  // Takes the lease of the file open for writing as `fd`, waiting for an honoured holder until
  // `deadline`: false with EAGAIN when it came first, or with errno. Taken only while none is
  // held.
  bool take(int fd, Deadline deadline);
  // The same for `fd`, whose status (its inode and size) `st` was taken before.
  bool take(int fd, const struct stat& st, Deadline deadline);
  // Gives it back (before `fd` closes); nothing where none is held.
  void give_back();
  bool held() const { return fd_ >= 0; }
  // Marks the lease held as that of a change in place: true when set (never where the flock
  // stands in, which readers cannot see).
  bool announce_in_place();

  // For a reader: whether an honoured lease is held on the open file `fd`, and whether that lease
  // announces a change in place.
  static bool held_by_live_writer(FileSystem& fs, int fd);
  static bool in_place_under_way(FileSystem& fs, int fd);
  // For a reader: what the chain of the open file `fd` says of a change in place.
  enum class InPlace {
    kNone,      // no change in place under way or cut short
    kUnderWay,  // an honoured lease announces one
    kLeft,      // a stale lease passed on the way announces one: its writer is gone, and the file
                // may be half written (until the next holder, who puts it right, gives back)
  };
  static InPlace in_place(FileSystem& fs, int fd);
  // The same for `fd` of status `st`, taken just now.
  static InPlace in_place(FileSystem& fs, int fd, const struct stat& st);

  // Checks of the chart in a debug build, nothing in release: the caller puts right a change in
  // place of `fd` cut short (recover_in_place), which it does under this lease and before its own
  // change in place; and a reader of the file of status `file` holds no lease of it.
  void before_recovery(int fd) const;
  static void before_reading(const struct stat& file);
#ifndef NDEBUG
  // How many leases of the file (`device`, `inode`) the calling thread holds.
  static size_t held_here(dev_t device, ino_t inode);
#endif

  struct Link;  // a link of the chain, as a walk saw it
  // The longest name of a link, with its end.
  static constexpr size_t kLinkNameSize = 40;

 private:
  enum class Walk { kHeld, kHonoured, kAgain, kTooLong, kNoRoom, kFailed };
  Walk walk(int fd, const struct stat& st, uint64_t token);
  bool hold_by_flock(int fd, const struct stat& st, Deadline deadline);
  // Held now, in `state`, on the file of status `file`.
  void held_as(LeaseState state, const struct stat& file);

  FileSystem& fs_;
  int fd_ = -1;
  uint64_t token_ = 0;
  bool flocked_ = false;  // the file's flock stands in for the lease
  std::vector<Link> passed_;          // the stale links walked before the own one, root first
  char own_[kLinkNameSize] = {};     // the name of the own link, where one is held
  [[no_unique_address]] ChartState<LeaseState> state_{LeaseState::kFree};
#ifndef NDEBUG
  dev_t device_ = 0;  // of the file leased, where one is
  ino_t inode_ = 0;
#endif
};

inline void WriterLease::before_recovery(int fd) const {
  assert(fd == fd_ && "a recovery of a file that is not this lease's");
  state_.expect(LeaseState::kHeld, LeaseState::kFlocked);
  static_cast<void>(fd);
}

#ifdef NDEBUG
inline void WriterLease::before_reading(const struct stat&) {}
#else
inline void WriterLease::before_reading(const struct stat& file) {
  assert(held_here(file.st_dev, file.st_ino) == 0 && "a reader waits for its own lease");
}
#endif

}  // namespace korvane::store
