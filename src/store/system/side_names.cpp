#include "store/system/side_names.h"

#include <cstdio>

namespace korvane::store {

namespace {

constexpr std::string_view kNewFileEnd = ".tmp";

// ".kv-", sixteen hexadecimal digits of `value`, then `end`.
std::string side_name(uint64_t value, std::string_view end) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  std::string name = ".kv-";
  return name.append(digits).append(end);
}

// A name beside the file `name`, ending in `end`: FNV-1a of the name, so that the same name gives
// the same name beside it in every process.
std::string name_beside(std::string_view name, std::string_view end) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return side_name(hash, end);
}

}  // namespace

std::string leftover_name(std::string_view name) { return name_beside(name, kNewFileEnd); }

std::string spare_name(uint64_t value) { return side_name(value, kNewFileEnd); }

}  // namespace korvane::store
