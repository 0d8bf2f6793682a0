/*
 * Tells a file's encoding from its first two bytes and converts between UTF-16 bytes and UTF-8,
 * checking both directions strictly. decode_utf16 counts its output with decoded_size, then feeds
 * a Utf16Decoder through add and finish, so the count and the decoder must agree on how many bytes
 * each unit gives. Decoding goes on past bad units, writing U+FFFD and clearing faithful_, whereas
 * encoding stops at the first bad sequence. encode_utf16 and valid_utf8 both rely on next_utf8, so
 * they accept the same text.
 */
#include "store/text/encoding.h"

namespace korvane::store {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Splits `c` into groups of six bits from the low end, the lead byte taking what is left: U+20AC
// gives E2 82 AC. Surrogates are not checked for here, so callers must have paired or replaced
// them.
void put_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void put_unit(char16_t unit, Encoding encoding, std::string& out) {
  const char high = static_cast<char>(unit >> 8);
  const char low = static_cast<char>(unit & 0xFF);
  if (encoding == Encoding::kUtf16Be) {
    out += high;
    out += low;
  } else {
    out += low;
    out += high;
  }
}

// The code point of the UTF-8 sequence at `text[i]`, advancing `i`; -1 when it is not well-formed.
int32_t next_utf8(std::string_view text, size_t& i) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t length;
  int32_t c;
  int32_t least;
  // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF, so they
  // fail here along with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return -1;
  }
  if (text.size() - i < length) return -1;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return -1;
    c = (c << 6) | (b & 0x3F);
  }
  // `least` catches the overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. `i` moves only after this test, so a failure leaves it at the bad sequence.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  i += length;
  return c;
}

}  // namespace

Encoding encoding_of(std::string_view file) {
  if (file.starts_with("\xFF\xFE")) return Encoding::kUtf16Le;
  if (file.starts_with("\xFE\xFF")) return Encoding::kUtf16Be;
  return Encoding::kBytes;
}

namespace {

// The UTF-16 units of a file's bytes after its mark, in the order of `big` (big-endian) or not.
struct Units {
  std::string_view bytes;
  bool big;

  size_t count() const { return bytes.size() / 2; }
  char16_t operator[](size_t k) const {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a);
  }
  // Whether units k and k + 1 are a surrogate pair.
  bool pair_at(size_t k) const {
    // A high surrogate in the last whole unit has no partner to read, so it counts as lone.
    const char16_t u = (*this)[k];
    if (u < 0xD800 || u > 0xDBFF || k + 1 >= count()) return false;
    const char16_t v = (*this)[k + 1];
    return v >= 0xDC00 && v <= 0xDFFF;
  }
};

// Bytes of UTF-8 that decode_utf16 makes of `units`: a pair takes four, and every other unit one,
// two or three as its value needs (a lone surrogate reads as U+FFFD, three).
uint64_t decoded_size(const Units& units) {
  // An odd last byte becomes one U+FFFD in Utf16Decoder::finish, hence three bytes.
  uint64_t size = units.bytes.size() % 2 != 0 ? 3 : 0;
  for (size_t k = 0; k < units.count(); ++k) {
    const char16_t u = units[k];
    if (u < 0x80) {
      size += 1;
    } else if (u < 0x800) {
      size += 2;
    } else if (units.pair_at(k)) {
      size += 4;
      ++k;
    } else {
      size += 3;
    }
  }
  return size;
}

}  // namespace

uint64_t text_size(std::string_view file) {
  const Encoding encoding = encoding_of(file);
  if (encoding == Encoding::kBytes) return file.size();
  // substr(2) cannot be out of range: a UTF-16 answer means both bytes of the mark were there.
  return decoded_size(Units{file.substr(2), encoding == Encoding::kUtf16Be});
}

uint64_t text_size_bound(uint64_t file_size, Encoding encoding) {
  if (encoding == Encoding::kBytes) return file_size;
  // Guards the unsigned subtraction. For 7 bytes, 5 follow the mark: two units give 6 and the odd
  // byte 3, so 9. A surrogate pair stays within the bound, as its two units make four bytes, not
  // six.
  const uint64_t after_mark = file_size < 2 ? 0 : file_size - 2;
  return after_mark / 2 * 3 + (after_mark % 2 != 0 ? 3 : 0);
}

void Utf16Decoder::unit(char16_t u, std::string& out) {
  // A waiting high surrogate is settled before `u` is looked at. If `u` does not complete it, it
  // becomes U+FFFD and `u` is then handled as a unit of its own, possibly as a new high surrogate.
  if (high_ != 0) {
    const char16_t high = high_;
    high_ = 0;
    if (u >= 0xDC00 && u <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      put_utf8(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00), out);
      return;
    }
    put_utf8(kReplacement, out);
    faithful_ = false;
  }
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u >= 0xD800 && u <= 0xDBFF) {
    high_ = u;
  } else if (u >= 0xDC00 && u <= 0xDFFF) {
    put_utf8(kReplacement, out);
    faithful_ = false;
  } else {
    put_utf8(u, out);
  }
}

void Utf16Decoder::add(std::string_view bytes, std::string& out) {
  const auto unit_of = [this](char a, char b) {
    const auto x = static_cast<unsigned char>(a);
    const auto y = static_cast<unsigned char>(b);
    return static_cast<char16_t>(big_ ? (x << 8) | y : (y << 8) | x);
  };
  size_t i = 0;
  // A unit split between two parts is joined here from the byte kept last time; an empty part
  // leaves that byte waiting.
  if (has_odd_ && !bytes.empty()) {
    has_odd_ = false;
    unit(unit_of(odd_, bytes[0]), out);
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) unit(unit_of(bytes[i], bytes[i + 1]), out);
  if (i < bytes.size()) {
    has_odd_ = true;
    odd_ = bytes[i];
  }
}

void Utf16Decoder::finish(std::string& out) {
  // The surrogate came before the odd byte, so it is replaced first. Both may be waiting, which
  // gives two U+FFFD, as decoded_size counts.
  if (high_ != 0) {
    high_ = 0;
    put_utf8(kReplacement, out);
    faithful_ = false;
  }
  if (has_odd_) {
    has_odd_ = false;
    put_utf8(kReplacement, out);
    faithful_ = false;
  }
}

bool decode_utf16(std::string_view units, Encoding encoding, std::string& out) {
  out.reserve(out.size() + decoded_size(Units{units, encoding == Encoding::kUtf16Be}));
  Utf16Decoder decoder(encoding);
  decoder.add(units, out);
  decoder.finish(out);
  return decoder.faithful();
}

bool encode_utf16(std::string_view text, Encoding encoding, std::string& out) {
  // Two bytes for each byte of UTF-8 is enough: ASCII doubles, while longer sequences take two
  // bytes, or four for a pair.
  out.reserve(out.size() + 2 * text.size());
  for (size_t i = 0; i < text.size();) {
    const auto ascii = static_cast<unsigned char>(text[i]);
    if (ascii < 0x80) {
      put_unit(ascii, encoding, out);
      ++i;
      continue;
    }
    const int32_t c = next_utf8(text, i);
    if (c < 0) return false;
    if (c < 0x10000) {
      put_unit(static_cast<char16_t>(c), encoding, out);
    } else {
      // The reverse of the sum in Utf16Decoder::unit: U+1F600 less 0x10000 is 0xF600, whose top
      // bits 0x3D give D83D and low ten bits 0x200 give DE00.
      put_unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)), encoding, out);
      put_unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), encoding, out);
    }
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else if (next_utf8(text, i) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace korvane::store
