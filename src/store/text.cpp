/*
 * Trims, compares, hashes and unquotes text without copying: the views returned point into the
 * caller's bytes, which must outlive them.
 */
#include "store/text.h"

namespace korvane::store {

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  // Blank text gives an empty view, since begin has already met end.
  return text.substr(begin, end - begin);
}

std::string_view trim_start(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && is_blank(text[begin])) ++begin;
  return text.substr(begin);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && is_blank(text[end - 1])) --end;
  return text.substr(0, end);
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

uint64_t name_hash(std::string_view name, uint64_t seed) {
  // FNV-1a over the folded bytes, then a final mix so that nearby names spread over the table.
  uint64_t h = 1469598103934665603ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : name) {
    // Folds as same_name does, so equal names hash alike; the cast stops bytes above 127 from
    // sign-extending.
    h ^= static_cast<unsigned char>(fold(c));
    h *= 1099511628211ull;
  }
  // Multiplying carries bits only upward, so the shifts bring high bits down.
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

// Blanks inside the quotes survive, as trimming comes first.
std::string_view unquote(std::string_view value) { return strip_quotes(trim(value)); }

std::string_view strip_quotes(std::string_view value) {
  // A lone quote is its own first and last byte, and size() - 2 would wrap.
  if (value.size() >= 2) {
    const char first = value.front();
    if ((first == '"' || first == '\'') && value.back() == first) {
      return value.substr(1, value.size() - 2);
    }
  }
  return value;
}

}  // namespace korvane::store
