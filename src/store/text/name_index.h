// The index by name of a document's sections and of a section's entries. Whatever the names, a
// lookup compares at most kMaxProbes names in the table and then a binary search's worth on the
// side, so no file can make reading it grow faster than its size: the hash is keyed with a secret
// drawn once per process, which keeps names that collide from being computed ahead, and the bound
// holds even against names that collide under that key. No system calls but the one that draws
// the key, once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "store/text/text.h"

namespace korvane::store {

// The hash of a name as names compare (ASCII letters folded), keyed per process.
uint64_t name_hash(std::string_view name);

class NameIndex {
 public:
  // The most slots a name is looked for in; a name whose run of slots is full goes on the side.
  static constexpr uint32_t kMaxProbes = 16;

  NameIndex() = default;
  NameIndex(NameIndex&&) noexcept = default;
  NameIndex& operator=(NameIndex&&) noexcept = default;
  NameIndex(const NameIndex&) = default;
  NameIndex& operator=(const NameIndex&) = default;

  // Indexes up to `count` ids, given in increasing order by `each(add)` calling add(id, name);
  // `name_of(id)` gives the name of an id already added. The first id of each name is the one found.
  template <typename Each, typename NameOf>
  void build(size_t count, Each&& each, const NameOf& name_of);

  // The first id added under `name`, if any.
  template <typename NameOf>
  std::optional<uint32_t> find(std::string_view name, const NameOf& name_of) const;

  size_t footprint() const {
    return slots_.capacity() * sizeof(uint32_t) + spilled_.capacity() * sizeof(spilled_[0]);
  }
  // footprint() once `count` ids are built, but for names on the side: those need a run of
  // kMaxProbes taken slots under a key no file can know, which leaves the side all but empty.
  static size_t footprint_for(size_t count) { return slots_for(count) * sizeof(uint32_t); }

 private:
  struct Spilled {
    uint64_t hash;
    std::string_view name;
    uint32_t id;
  };
  using Spill = std::vector<Spilled>;
  // At most half full: a lookup of a missing name ends at a free slot after two or three.
  static size_t slots_for(size_t count) { return std::bit_ceil(count * 2 + 2); }
  // Sorts the spilled names by hash and name and keeps the first id of each.
  void finish(Spill& spill);

  std::vector<uint32_t> slots_;  // id + 1; 0 when free
  // The names whose run was full, as hash and id, by hash and then name.
  std::vector<std::pair<uint64_t, uint32_t>> spilled_;
};

template <typename Each, typename NameOf>
void NameIndex::build(size_t count, Each&& each, const NameOf& name_of) {
  slots_.assign(slots_for(count), 0);
  spilled_.clear();
  Spill spill;
  // The hashes of the names in the slots, kept while building: names are compared only where
  // their hashes agree.
  std::vector<uint64_t> hashes(slots_.size());
  const size_t mask = slots_.size() - 1;
  each([&](uint32_t id, std::string_view name) {
    const uint64_t hash = name_hash(name);
    size_t slot = hash & mask;
    for (uint32_t probe = 0; probe < kMaxProbes; ++probe, slot = (slot + 1) & mask) {
      const uint32_t held = slots_[slot];
      if (held == 0) {
        slots_[slot] = id + 1;
        hashes[slot] = hash;
        return;
      }
      if (hashes[slot] == hash && same_name(name_of(held - 1), name)) return;
    }
    // Slots are never freed, so this run stays full: the name is never in the table.
    spill.push_back(Spilled{hash, name, id});
  });
  finish(spill);
}

template <typename NameOf>
std::optional<uint32_t> NameIndex::find(std::string_view name, const NameOf& name_of) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  const uint64_t hash = name_hash(name);
  size_t slot = hash & mask;
  for (uint32_t probe = 0; probe < kMaxProbes; ++probe, slot = (slot + 1) & mask) {
    const uint32_t held = slots_[slot];
    if (held == 0) return std::nullopt;
    if (same_name(name_of(held - 1), name)) return held - 1;
  }
  const auto it = std::lower_bound(
      spilled_.begin(), spilled_.end(), hash, [&](const auto& held, uint64_t key) {
        return held.first != key ? held.first < key : compare_names(name_of(held.second), name) < 0;
      });
  if (it != spilled_.end() && it->first == hash && same_name(name_of(it->second), name)) {
    return it->second;
  }
  return std::nullopt;
}

}  // namespace korvane::store
