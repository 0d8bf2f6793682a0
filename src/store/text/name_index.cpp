#include "store/text/name_index.h"

#include <sys/random.h>

#include <cstring>

#include "store/system/file_system.h"

namespace korvane::store {

namespace {

struct Key {
  uint64_t k0;
  uint64_t k1;
};

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// The secret of this process, from the kernel's random source (through the real FileSystem: a
// system call, not a file, and the only one of the document model). Where
// that source is not ready the key falls back to what differs from run to run (where the program
// was loaded, the clock): lookups stay bounded whatever the key, which only keeps ordinary files
// off the spill path.
Key draw_key() {
  Key key{};
  FileSystem& system = system_file_system();
  if (system.getrandom(&key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) {
    return key;
  }
  static int anchor;
  const auto now = static_cast<uint64_t>(system.steady_now().time_since_epoch().count());
  key.k0 ^= mix(reinterpret_cast<uintptr_t>(&anchor) ^ now);
  key.k1 ^= mix(key.k0 ^ reinterpret_cast<uintptr_t>(&key));
  return key;
}

const Key& process_key() {
  static const Key key = draw_key();
  return key;
}

// Eight bytes of a name with ASCII letters folded to lower case, all at once.
uint64_t fold_word(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low = w & (0x7F * kOnes);
  const uint64_t above_z = low + (0x7F - 'Z') * kOnes;  // high bit set where byte > 'Z'
  const uint64_t from_a = low + (0x80 - 'A') * kOnes;   // high bit set where byte >= 'A'
  const uint64_t upper = from_a & ~above_z & ~w & (0x80 * kOnes);
  return w | (upper >> 2);
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t name_hash(std::string_view name) {
  // SipHash-1-3 over the folded bytes, little-endian words.
  const Key& key = process_key();
  Sip s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
        key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const char* p = name.data();
  size_t left = name.size();
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    s.absorb(fold_word(w));
  }
  uint64_t last = static_cast<uint64_t>(name.size()) << 56;
  for (size_t i = 0; i < left; ++i) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(fold(p[i]))) << (8 * i);
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void NameIndex::finish(Spill& spill) {
  if (spill.empty()) return;
  // By hash, then name, then id: each name's first id comes first among its copies.
  std::sort(spill.begin(), spill.end(), [](const Spilled& a, const Spilled& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    const int order = compare_names(a.name, b.name);
    return order != 0 ? order < 0 : a.id < b.id;
  });
  spilled_.reserve(spill.size());
  for (size_t i = 0; i < spill.size(); ++i) {
    if (i == 0 || spill[i - 1].hash != spill[i].hash ||
        !same_name(spill[i - 1].name, spill[i].name)) {
      spilled_.emplace_back(spill[i].hash, spill[i].id);
    }
  }
  spilled_.shrink_to_fit();
}

}  // namespace korvane::store
