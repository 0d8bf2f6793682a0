// What a mount offers a change, learnt from the calls changes make there and kept for the
// process by device number, so that a change does not try again what the mount refused, nor look
// twice where one call will tell: whether it has unnamed files (O_TMPFILE) and whether it swaps
// two names in one rename (RENAME_EXCHANGE). A fact is a shortcut, never a guarantee: "yes" is
// only believed up to the call, which falls back and learns "no" on the error that says
// otherwise; "no" costs the way round (a named new file, a plain rename) and is forgotten after a
// while, should another mount have taken the device number since. Facts are kept apart for each
// FileSystem (by its serial), so that one a test plays learns nothing for the real one or another.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "store/system/file_system.h"

namespace korvane::store {

enum class Offered : uint8_t { kUnknown, kYes, kNo };

struct MountFacts {
  Offered unnamed_files = Offered::kUnknown;
  Offered exchange = Offered::kUnknown;
};

// What changes of this process through `fs` learnt of the mount of `device`.
MountFacts mount_facts(const FileSystem& fs, dev_t device);
void learn_unnamed_files(const FileSystem& fs, dev_t device, bool offered);
void learn_exchange(const FileSystem& fs, dev_t device, bool offered);

}  // namespace korvane::store
