// Small text helpers of the profile format: ASCII case folding, blanks, quotes. No system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::store {

constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Defined here, small as they are, so that a lookup's many calls of them are inlined.

// `text` without the blanks at its start.
inline std::string_view trim_start(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && is_blank(text[begin])) ++begin;
  return text.substr(begin);
}

// `text` without the blanks at its end.
inline std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && is_blank(text[end - 1])) --end;
  return text.substr(0, end);
}

// `text` without the blanks at either end.
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Names compare without regard to the case of ASCII letters.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The order of names for same_name: negative, zero or positive as `a` sorts before, with or after
// `b`, byte by byte with ASCII letters folded, a prefix first.
int compare_names(std::string_view a, std::string_view b);

// `value` without one pair of matching quotes around it.
std::string_view strip_quotes(std::string_view value);

}  // namespace korvane::store
