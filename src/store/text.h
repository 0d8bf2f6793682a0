// Small text helpers of the profile format: ASCII case folding, blanks, hashing. No system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::store {

constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without the blanks at either end.
std::string_view trim(std::string_view text);

// `text` without the blanks at its start.
std::string_view trim_start(std::string_view text);

// `text` without the blanks at its end.
std::string_view trim_end(std::string_view text);

// Names compare without regard to the case of ASCII letters.
bool same_name(std::string_view a, std::string_view b);

// A hash that agrees with same_name.
uint64_t name_hash(std::string_view name, uint64_t seed = 0);

// A value as a reader sees it: trimmed, and without one pair of matching quotes around it.
std::string_view unquote(std::string_view value);

// `value` without one pair of matching quotes around it.
std::string_view strip_quotes(std::string_view value);

}  // namespace korvane::store
