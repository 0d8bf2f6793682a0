/*
 * Turns a recorded list of operations into the distinct folders a power cut may leave. The record
 * is first split into pieces, each marked durable when a later sync before the crash covers it.
 * Choices among the other pieces are then replayed over the initial folder, and a result goes to
 * the visitor if no equal one came before. The kept flags share their index with the piece list,
 * which must stay in operation order because the replay walks it with one forward cursor.
 */
#include "powerloss/crash_states.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>

namespace korvane::powerloss {

const char* name_of(Model model) { return model == Model::kWeak ? "weak" : "ordered"; }

namespace {

constexpr uint64_t kBlock = 4096;

// One thing a crash may keep or lose (see crash_states.h).
struct Piece {
  enum class What { kName, kData, kSize, kAttribute };
  size_t op;
  What what;
  // Offsets in the file, not in the operation's bytes; `to` is exclusive.
  uint64_t from = 0;  // the bytes of the write a data piece holds
  uint64_t to = 0;
  bool durable = false;  // made durable by a later successful fsync before the crash
};

// The pieces of the first `point` ops, in order, and which of them are durable.
std::vector<Piece> pieces_of(const Folder& initial, const std::vector<Op>& log, size_t point) {
  std::map<InodeId, uint64_t> sizes;  // as the running system sees them
  for (const auto& [id, inode] : initial.inodes) sizes[id] = inode.data.size();
  std::vector<Piece> pieces;
  for (size_t i = 0; i < point; ++i) {
    const Op& op = log[i];
    if (op.on_names()) pieces.push_back({i, Piece::What::kName});
    switch (op.kind) {
      case Op::Kind::kCreate: sizes[op.inode] = 0; break;
      case Op::Kind::kWrite: {
        const uint64_t end = op.offset + op.bytes.size();
        for (uint64_t from = op.offset; from < end;) {
          // Cuts at block boundaries of the file, not of the write: 5000 bytes at offset 4000 give
          // [4000, 4096), [4096, 8192) and [8192, 9000).
          const uint64_t to = std::min(end, (from / kBlock + 1) * kBlock);
          pieces.push_back({i, Piece::What::kData, from, to});
          from = to;
        }
        // Compared with the size after all earlier operations, whether or not they persist. A
        // write that ends exactly at the old size adds no size piece.
        if (end > sizes[op.inode]) {
          pieces.push_back({i, Piece::What::kSize});
          sizes[op.inode] = end;
        }
        break;
      }
      case Op::Kind::kTruncate:
        sizes[op.inode] = op.size;
        pieces.push_back({i, Piece::What::kAttribute});
        break;
      case Op::Kind::kMode:
      case Op::Kind::kOwner:
      case Op::Kind::kSetAttribute:
      case Op::Kind::kRemoveAttribute: pieces.push_back({i, Piece::What::kAttribute}); break;
      default: break;
    }
  }
  for (Piece& piece : pieces) {
    const Op& op = log[piece.op];
    // Only a sync after the piece's operation and before the crash counts. A folder sync covers
    // names alone, and a file sync covers the other pieces of its own inode.
    for (size_t j = piece.op + 1; j < point && !piece.durable; ++j) {
      piece.durable = piece.what == Piece::What::kName
                          ? log[j].kind == Op::Kind::kSyncFolder
                          : log[j].kind == Op::Kind::kSyncFile && log[j].inode == op.inode;
    }
  }
  return pieces;
}

// Storage after a crash at `point` where exactly the pieces marked in `kept` persisted.
Folder build(const Folder& initial, const std::vector<Op>& log, size_t point,
             const std::vector<Piece>& pieces, const std::vector<char>& kept) {
  // The size is held apart from the bytes because either may persist without the other; they are
  // brought together only when the result is made.
  struct Stored {
    Inode inode;
    uint64_t size;
  };
  std::map<InodeId, Stored> stored;
  for (const auto& [id, inode] : initial.inodes) stored[id] = {inode, inode.data.size()};
  Folder names;
  names.names = initial.names;
  names.identities = initial.identities;

  size_t p = 0;
  for (size_t i = 0; i < point; ++i) {
    const Op& op = log[i];
    // Done even when the name piece is lost, so that later pieces of the file have an inode to
    // land on. Without a name it stays out of the result.
    if (op.kind == Op::Kind::kCreate) {
      stored[op.inode] = {{{}, op.mode, op.owner, op.group}, 0};
      names.identities[op.inode] = op.identity;
    }
    for (; p < pieces.size() && pieces[p].op == i; ++p) {
      if (!kept[p]) continue;
      const Piece& piece = pieces[p];
      Stored* file = op.inode >= 0 && stored.count(op.inode) ? &stored[op.inode] : nullptr;
      switch (piece.what) {
        case Piece::What::kName: apply(names, op); break;
        case Piece::What::kData: {
          std::string& data = file->inode.data;
          // Growing fills any gap with zeros: if only the second block of a new two-block file
          // persisted, the first reads as zeros.
          if (data.size() < piece.to) data.resize(piece.to);
          data.replace(piece.from, piece.to - piece.from, op.bytes, piece.from - op.offset,
                       piece.to - piece.from);
          break;
        }
        case Piece::What::kSize:
          // The maximum matters when an earlier truncation was lost: a file of 8192 bytes
          // rewritten with 4096 keeps its 8192.
          file->size = std::max(file->size, op.offset + op.bytes.size());
          break;
        case Piece::What::kAttribute:
          if (op.kind == Op::Kind::kTruncate) {
            file->size = op.size;
            // Drops the old bytes for good, so that a later size piece kept without its data
            // exposes zeros and not the contents from before the truncation.
            if (file->inode.data.size() > op.size) file->inode.data.resize(op.size);
          } else if (op.kind == Op::Kind::kMode) {
            file->inode.mode = op.mode;
          } else if (op.kind == Op::Kind::kSetAttribute) {
            file->inode.attributes[op.attribute] = op.bytes;
          } else if (op.kind == Op::Kind::kRemoveAttribute) {
            file->inode.attributes.erase(op.attribute);
          } else {
            file->inode.owner = op.owner;
            file->inode.group = op.group;
          }
          break;
      }
    }
  }

  Folder out;
  out.names = names.names;
  out.identities = names.identities;
  for (const auto& [name, id] : out.names) {
    Inode inode = stored.at(id).inode;
    // This also cuts bytes whose size piece was lost, so an unsynced first write may leave an
    // empty file.
    inode.data.resize(stored.at(id).size);  // beyond every persisted write: zeros
    out.inodes.emplace(id, std::move(inode));
  }
  return out;
}

// A key that is equal for two folders exactly when a reader could not tell them apart.
std::string key_of(const Folder& folder) {
  std::string key;
  std::map<InodeId, size_t> order;
  for (const auto& [name, id] : folder.names) {
    const Inode& inode = folder.inodes.at(id);
    // Inodes are numbered by first appearance in name order, so the key does not depend on their
    // ids, yet two links to one file differ from two equal files.
    const auto [it, added] = order.emplace(id, order.size());
    key += name + '\0' + std::to_string(it->second) + '\0';
    if (!added) continue;
    // The length before the data keeps zero bytes inside it from being taken for separators.
    key += std::to_string(inode.mode) + ':' + std::to_string(inode.owner) + ':' +
           std::to_string(inode.group) + ':' + std::to_string(inode.data.size()) + '\0' +
           inode.data + '\0';
    for (const auto& [attribute, value] : inode.attributes) {
      key += attribute + '\0' + std::to_string(value.size()) + '\0' + value;
    }
    key += '\0';
  }
  return key;
}

}  // namespace

// `point` must not exceed log.size(), as the log is indexed without a check. The folder given to
// `visit` is a local of the call that makes it, so a visitor must copy what it wants to keep.
Generation crash_states(const Folder& initial, const std::vector<Op>& log, size_t point,
                        Model model, const std::function<void(const Folder&)>& visit,
                        size_t exhaustive_limit, size_t samples, uint64_t seed) {
  const std::vector<Piece> pieces = pieces_of(initial, log, point);
  // The pieces a crash may keep or lose. In the ordered model the metadata among them persists
  // as a prefix: `journal` holds them in order, and `free` the data and sizes chosen freely.
  std::vector<size_t> free;
  std::vector<size_t> journal;
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p].durable) continue;
    const bool metadata =
        pieces[p].what == Piece::What::kName || pieces[p].what == Piece::What::kAttribute;
    (model == Model::kOrdered && metadata ? journal : free).push_back(p);
  }

  Generation generation;
  std::set<std::string> seen;
  std::vector<char> kept(pieces.size());
  // Keeps the first `prefix` journal pieces and the free ones in `chosen`; false when the model
  // rules the choice out.
  const auto choose = [&](size_t prefix, const std::vector<char>& chosen, bool repair) {
    // Rewrites every flag, so nothing carries over from the previous choice. Durable pieces are in
    // neither list and thus stay kept.
    for (size_t p = 0; p < pieces.size(); ++p) kept[p] = pieces[p].durable;
    for (size_t j = 0; j < prefix; ++j) kept[journal[j]] = 1;
    for (size_t f = 0; f < free.size(); ++f) kept[free[f]] = chosen[f];
    if (model == Model::kOrdered) {
      // data=ordered: a size persists only with all of its write's data.
      for (size_t p = 0; p < pieces.size(); ++p) {
        if (pieces[p].what != Piece::What::kSize || !kept[p]) continue;
        for (size_t q = 0; q < pieces.size(); ++q) {
          if (pieces[q].op != pieces[p].op || pieces[q].what != Piece::What::kData || kept[q]) {
            continue;
          }
          // The exhaustive pass rejects the choice, since the repaired one comes up under its own
          // mask. Sampling repairs it instead, so that no draw is wasted.
          if (!repair) return false;
          kept[q] = 1;
        }
      }
    }
    return true;
  };
  const auto take = [&] {
    // Counts choices, including those that lead to a state already seen.
    ++generation.combinations;
    Folder state = build(initial, log, point, pieces, kept);
    if (seen.insert(key_of(state)).second) {
      ++generation.visited;
      visit(state);
    }
  };

  // One more than the pieces, for the empty prefix: two unsynced renames give three prefixes. In
  // the weak model the journal is empty and there is one.
  const size_t prefixes = journal.size() + 1;
  // The bound of 20 is tested first and keeps the shift small, so 20 or more free pieces are
  // sampled whatever the limit. With the default limit, 3 prefixes and 10 free pieces (3072
  // choices) are all taken; 11 (6144) are sampled.
  const bool exhaustive =
      free.size() < 20 && (prefixes << free.size()) <= std::max<size_t>(exhaustive_limit, 1);
  if (exhaustive) {
    for (size_t prefix = 0; prefix < prefixes; ++prefix) {
      for (uint64_t mask = 0; mask < (uint64_t{1} << free.size()); ++mask) {
        std::vector<char> chosen(free.size());
        for (size_t f = 0; f < free.size(); ++f) chosen[f] = (mask >> f) & 1;
        if (choose(prefix, chosen, false)) take();
      }
    }
    return generation;
  }

  generation.sampled = true;
  // Mixing in the point gives crash points different draws, while the same seed and point repeat
  // the same ones.
  std::mt19937_64 random(seed ^ (point * 0x9e3779b97f4a7c15ull));
  choose(0, std::vector<char>(free.size(), 0), true);
  take();
  choose(journal.size(), std::vector<char>(free.size(), 1), true);
  take();
  for (size_t s = 0; s < samples; ++s) {
    std::vector<char> chosen(free.size());
    for (char& c : chosen) c = static_cast<char>(random() & 1);
    // The prefix is drawn after the free pieces; changing the order of the draws changes which
    // states a seed yields.
    choose(random() % prefixes, chosen, true);
    take();
  }
  return generation;
}

}  // namespace korvane::powerloss
