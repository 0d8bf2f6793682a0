// What a power cut may leave of a recorded list of operations (recording_file_system.h).
//
// A crash point is a number of operations: those before it were made, none after it. At each
// point, a model says which states storage may hold afterwards. The state before the first
// operation is durable. Writes are split into pieces: one per 4 KiB block they touch ("data"),
// and one for the file size they leave when they extend the file ("size"). Everything else is one
// piece: a creation, rename, exchange, link or unlink ("name" pieces, each whole: a rename or
// exchange never persists in part), a truncation, a change of mode, owner or extended attribute
// ("attribute" pieces).
// The pieces that persist are applied in the order they were made; a file's bytes beyond every
// persisted write read as zeros, and a file is reachable only by the names that persisted.
//
// Weak (what POSIX promises, and no more):
// - A successful fsync of a file makes every earlier piece of that file durable: data, size,
//   truncations, mode, owner and extended attributes. It makes none of the folder's names durable.
// - A successful fsync of the folder makes every earlier name piece durable.
// - Any other piece may persist or not, independently of every other: a file's unsynced writes in
//   any subset of their blocks, a size without its data (zeros), names in any subset.
// - A failed fsync makes nothing durable.
//
// Ordered (ext4 with data=ordered, delayed allocation, a journal; relying on less than ext4 does):
// - The journal commits metadata in the order it was made: the names, truncations, modes, owners
//   and attributes that persist are every such piece up to some point of the list (a prefix),
//   plus those made durable by an fsync. Ext4 journals a transaction whole and commits
//   transactions in turn (jbd2), so any state it leaves is one of these prefixes. A file's fsync is
//   not taken to commit other files' metadata or the folder's names (with fast commits it need
//   not). Overwrites of data already on disk are not journaled and may reach it at any time.
// - fsync of a file and of the folder make durable what they make durable in the weak model.
// - data=ordered: a file's size never covers data that did not reach the disk. A write's size
//   piece persists only with all of that write's data. With delayed allocation the on-disk size
//   moves when writeback ends, not in the order of the list, so an unsynced write's size and data
//   may persist or not whatever names persisted: a new file renamed into place before it was
//   synced may be found empty. Overwrites inside the old size may persist block by block.
// - The replace-by-rename heuristic (auto_da_alloc) is not relied on: it only starts writeback,
//   it can be switched off (noauto_da_alloc), and a renameat2(RENAME_EXCHANGE) does not trigger it.
//
// Every ordered state is also a weak state; the ordered model shows which syncs ext4 itself needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "powerloss/recording_file_system.h"

namespace korvane::powerloss {

enum class Model { kWeak, kOrdered };
const char* name_of(Model model);

struct Generation {
  size_t combinations = 0;  // choices of pieces the model allows at the point
  size_t visited = 0;       // distinct states passed to the visitor
  bool sampled = false;     // too many choices: a fixed-seed sample of them was taken
};

// Calls `visit` once with each distinct state the model allows after a crash at `point` (0 to
// log.size()), starting from `initial`. Up to `exhaustive_limit` choices are all taken; above it,
// `samples` of them are drawn with `seed`, together with the states where nothing and where
// everything not yet durable persisted. The folders passed hold only reachable inodes.
Generation crash_states(const Folder& initial, const std::vector<Op>& log, size_t point,
                        Model model, const std::function<void(const Folder&)>& visit,
                        size_t exhaustive_limit = 4096, size_t samples = 512,
                        uint64_t seed = 0x5eed);

}  // namespace korvane::powerloss
