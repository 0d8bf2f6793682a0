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

// `text` without the blanks at either end.
std::string_view trim(std::string_view text);

// `text` without the blanks at its start.
std::string_view trim_start(std::string_view text);

// `text` without the blanks at its end.
std::string_view trim_end(std::string_view text);

// Names compare without regard to the case of ASCII letters.
bool same_name(std::string_view a, std::string_view b);

// The order of names for same_name: negative, zero or positive as `a` sorts before, with or after
// `b`, byte by byte with ASCII letters folded, a prefix first.
int compare_names(std::string_view a, std::string_view b);

// `value` without one pair of matching quotes around it.
std::string_view strip_quotes(std::string_view value);

}  // namespace korvane::store
