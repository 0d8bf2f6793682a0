#include "store/change/in_place_change.h"

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "failure.h"
#include "store/system/descriptor.h"
#include "store/change/in_place_recovery.h"
#include "store/change/locked_file.h"

// The order of an in-place change of file F (under F's lease), and what a crash after each step
// leaves:
//   1. write the record R (F's device and inode, its old contents and the new ones) in the
//      writer's private folder P, fsync(R), fsync(P).
//        A crash leaves F whole (the old contents), and R, which the next change drops.
//   2. mark the lease as held by a change in place, fsync(F); pwrite the new contents at 0,
//      ftruncate to their size, fsync(F).
//        A crash leaves F holding the old contents, the new ones, or what the write can leave
//        between them, the lease saying so, and R: the writer's next change puts the old ones
//        back in the last case, and until then the writer's own reads are served them.
//   3. unlink R, fsync(P). A crash before the sync may leave R beside whole new contents, which
//      it then restores nothing to.
// A failure at step 2 puts the old contents back from memory (pwrite, ftruncate, fsync), then does
// step 3; should that fail too, R stays for the next change to restore from.

namespace korvane::store {

Outcome change_in_place(FileSystem& fs, const LockedFile& file, std::string_view old_text,
                        std::string_view new_text) {
  assert(file.held());
  const int fd = file.fd();
  struct stat status;
  if (fs.fstat(fd, &status) != 0) return Outcome::failed("reading the status of {file}");
  KeptUndo undo(fs);
  if (!undo.keep(status, old_text, new_text)) {
    return Outcome::failed("keeping the undo record of {file} in the caller's private folder");
  }
  // Readers wait while the lease says so; where it cannot (no user attributes, or no room left
  // for them), they may see the write under way, as other programs' readers can. Synced, so that
  // a power cut that leaves the file half written leaves the lease saying so as well.
  if (file.announce_in_place() && fs.fsync(fd) != 0) {
    ErrnoKeeper keep;
    undo.drop();
    return Outcome::failed("marking {file} as being changed in place");
  }
  if (!overwrite(fs, fd, new_text, status.st_size)) {
    ErrnoKeeper keep;
    const auto longest = static_cast<off_t>(std::max(old_text.size(), new_text.size()));
    if (overwrite(fs, fd, old_text, longest)) undo.drop();
    return Outcome::failed("writing {file} in place");
  }
  undo.drop();
  Outcome written = Outcome::done();
  written.written.at_ns = fs.now_ns();
  struct stat now;
  if (fs.fstat(fd, &now) == 0) written.written.stamp = FileStamp::of(now);
  return written;
}

}  // namespace korvane::store
