#include "printed_text.h"

#include <cstdint>
#include <cstdio>

namespace korvane::command {

namespace {

// The UTF-8 sequence at the start of `text`: its length in bytes and its code point, or length 0
// when it is not one (cut short, overlong, a surrogate, or past U+10FFFF).
struct Sequence {
  size_t length;
  uint32_t code;
};

Sequence next_sequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  size_t length = 0;
  uint32_t code = 0;
  uint32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {length, code};
}

bool is_control(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Characters that show nothing of their own but change what a terminal shows around them: the
// bidirectional controls (U+202A-202E, U+2066-2069, the marks U+200E, U+200F, U+061C), the
// zero-width ones and other format characters, the line and paragraph separators, the
// invisible fillers, and the tags.
bool is_invisible(uint32_t code) {
  static constexpr struct {
    uint32_t first, last;
  } kRanges[] = {{0xAD, 0xAD},       {0x34F, 0x34F},     {0x61C, 0x61C},
                 {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
                 {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
                 {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
                 {0xFFF9, 0xFFFB},   {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}};
  for (const auto& range : kRanges) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

void append_hex(std::string& out, const char* format, unsigned value) {
  char digits[12];
  std::snprintf(digits, sizeof digits, format, value);
  out += digits;
}

}  // namespace

std::string for_terminal(std::string_view text) {
  bool plain = !text.starts_with("$'");
  for (size_t i = 0; plain && i < text.size();) {
    const Sequence s = next_sequence(text.substr(i));
    plain = s.length != 0 && !is_control(s.code) && !is_invisible(s.code);
    i += s.length;
  }
  if (plain) return std::string(text);

  std::string shown = "$'";
  for (size_t i = 0; i < text.size();) {
    const Sequence s = next_sequence(text.substr(i));
    if (s.length == 0 || is_control(s.code)) {
      const size_t n = s.length == 0 ? 1 : s.length;
      static constexpr std::string_view kNamed = "\a\b\t\n\v\f\r\x1b";
      static constexpr std::string_view kLetters = "abtnvfre";
      const size_t named = n == 1 ? kNamed.find(text[i]) : std::string_view::npos;
      if (named != std::string_view::npos) {
        shown += '\\';
        shown += kLetters[named];
      } else {
        for (size_t k = 0; k < n; ++k) {
          append_hex(shown, "\\x%02X", static_cast<unsigned char>(text[i + k]));
        }
      }
      i += n;
      continue;
    }
    if (is_invisible(s.code)) {
      append_hex(shown, s.code > 0xFFFF ? "\\U%08X" : "\\u%04X", s.code);
      i += s.length;
      continue;
    }
    if (text[i] == '\\' || text[i] == '\'') shown += '\\';
    shown.append(text, i, s.length);
    i += s.length;
  }
  shown += '\'';
  return shown;
}

bool append_json_string(std::string& json, std::string_view text) {
  json += '"';
  for (size_t i = 0; i < text.size();) {
    const Sequence s = next_sequence(text.substr(i));
    if (s.length == 0) return false;
    if (s.code == '"' || s.code == '\\') {
      json += '\\';
      json += text[i];
    } else if (s.code == '\n') {
      json += "\\n";
    } else if (s.code == '\t') {
      json += "\\t";
    } else if (is_control(s.code) || is_invisible(s.code)) {
      // Escaped as well where JSON would allow them, so that the text is safe on a terminal (and
      // in JavaScript, which U+2028 and U+2029 would end a line of).
      if (s.code > 0xFFFF) {
        const uint32_t v = s.code - 0x10000;
        append_hex(json, "\\u%04x", 0xD800 + (v >> 10));
        append_hex(json, "\\u%04x", 0xDC00 + (v & 0x3FF));
      } else {
        append_hex(json, "\\u%04x", s.code);
      }
    } else {
      json.append(text, i, s.length);
    }
    i += s.length;
  }
  json += '"';
  return true;
}

}  // namespace korvane::command
