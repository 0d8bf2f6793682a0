#include "store/text/text_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/text/text.h"

namespace korvane::store {

TextStream::TextStream(FileSystem& fs, int fd, uint64_t size_hint, size_t part_bytes,
                       size_t held_bytes)
    : fs_(fs),
      fd_(fd),
      size_hint_(size_hint),
      // A small file is read in one part no larger than itself (it may have grown meanwhile: the
      // parts go on to its end).
      part_bytes_(static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(part_bytes, 2),
                                                         std::max<uint64_t>(size_hint, 4096)))),
      held_bytes_(held_bytes),
      line_(*this) {}

bool TextStream::Line::copy(LineShape::Span span, char* out) const {
  if (span.size() == 0) return true;
  if (whole_) {
    std::memcpy(out, held_.data() + span.begin, span.size());
    return true;
  }
  if (stream_.copy_back(span.begin, span.size(), out)) return true;
  stream_.error_ = errno;
  return false;
}

bool TextStream::Line::names(LineShape::Span span, std::string_view name) const {
  if (span.size() != name.size()) return false;
  if (whole_) return same_name(held_.substr(span.begin, span.size()), name);
  // One copy, as long as the name the caller holds: a line is read again once for it.
  std::string bytes(name.size(), '\0');
  return copy(span, bytes.data()) && same_name(bytes, name);
}

bool TextStream::read_part(off_t offset, size_t size, std::string& raw) {
  raw.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n =
        fs_.pread(fd_, raw.data() + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  raw.resize(got);
  return true;
}

void TextStream::decode_part(Utf16Decoder& decoder, std::string_view raw, std::string& decoded) {
  decoded.clear();
  decoder.add(raw, decoded);
  if (raw.empty()) decoder.finish(decoded);  // an empty part is the end of the file
}

bool TextStream::each_line(const std::function<bool(const Line&)>& visit) {
  const auto too_large = [] {
    errno = EFBIG;
    return false;
  };
  if (size_hint_ > kMaxTextBytes) return too_large();
  // Each call reads the text from its start, whatever an earlier one left.
  open_ = false;
  blank_start_ = true;
  error_ = 0;
  std::string start;
  if (!read_part(0, 3, start)) return false;
  encoding_ = encoding_of(start);
  if (text_size_bound(size_hint_, encoding_) > kMaxTextBytes) return too_large();
  Mark mark{0, 0, Utf16Decoder(encoding_)};
  if (encoding_ != Encoding::kBytes) {
    mark.file_offset = 2;
  } else if (start.starts_with(kUtf8Bom)) {
    // The mark is no part of the first line; offsets in the text stay those of the file.
    mark.file_offset = 3;
    mark.text_offset = 3;
  }
  std::string raw;
  std::string decoded;
  raw.reserve(part_bytes_);
  for (;;) {
    if (!read_part(mark.file_offset, part_bytes_, raw)) return false;
    Mark next = mark;
    next.file_offset += static_cast<off_t>(raw.size());
    std::string_view text = raw;
    if (encoding_ != Encoding::kBytes) {
      decode_part(next.decoder, raw, decoded);
      text = decoded;
    }
    next.text_offset += text.size();
    if (static_cast<uint64_t>(next.file_offset) > kMaxTextBytes + 2 ||
        next.text_offset > kMaxTextBytes) {
      return too_large();
    }
    if (!take(text, mark, visit)) break;
    if (raw.empty()) {
      if (open_) end_line({}, visit);  // the last line, which no line ending ended
      break;
    }
    mark = std::move(next);
  }
  if (error_ != 0) {
    errno = error_;
    return false;
  }
  return true;
}

// Takes the text of one part, which begins at `mark`: false once `visit` has had enough or a
// line could not be read again.
bool TextStream::take(std::string_view text, const Mark& mark,
                      const std::function<bool(const Line&)>& visit) {
  size_t i = 0;
  while (i < text.size()) {
    if (!open_) {
      // Empty lines are no reader's concern: a run of line endings is passed over.
      const size_t ending = i;
      while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
      if (i != ending) blank_start_ = true;
      if (only_headers_ && i < text.size()) i = next_header(text, i);
      if (i >= text.size()) return true;
    }
    if (!open_) {
      open_ = true;
      line_.shape_ = LineShape();
      line_.whole_ = true;
      line_start_ = mark.text_offset + i;
      line_mark_ = mark;
      line_in_part_ = i;
      in_part_ = true;
      held_.clear();
    }
    const size_t from = i;
    i += line_.shape_.add(text.substr(i));
    if (!in_part_ && line_.whole_) {
      if (held_.size() + (i - from) <= held_bytes_) {
        held_.append(text.data() + from, i - from);
      } else {
        line_.whole_ = false;
        held_.clear();
      }
    }
    if (i == text.size()) {  // the line goes on in the next part
      if (in_part_) {
        in_part_ = false;
        if (i - line_in_part_ <= held_bytes_) {
          held_.assign(text.data() + line_in_part_, i - line_in_part_);
        } else {
          line_.whole_ = false;
        }
      }
      return true;
    }
    // A line ends at its first CR or LF. The rest of its ending (the LF of a CR LF, in this part
    // or the next) is passed over with the empty lines after it.
    const std::string_view in_part =
        in_part_ ? text.substr(line_in_part_, i - line_in_part_) : std::string_view();
    ++i;
    if (!end_line(in_part, visit)) return false;
  }
  return true;
}

size_t TextStream::next_header(std::string_view text, size_t from) {
  // A line's blanks (a CR or LF ends it).
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  for (size_t at = from;;) {
    const void* hit = std::memchr(text.data() + at, '[', text.size() - at);
    const size_t open = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data())
                            : text.size();
    // Only blanks between the line's ending before `open` and `open`; where the blanks reach back
    // to `at`, the byte before it is the '[' found last (no line start), or the part before.
    size_t k = open;
    while (k > at && blank(text[k - 1])) --k;
    const bool starts =
        k > at ? text[k - 1] == '\n' || text[k - 1] == '\r' : at == from && blank_start_;
    if (hit == nullptr) {
      blank_start_ = starts;
      return std::string_view::npos;
    }
    if (starts) {
      blank_start_ = true;
      return open;
    }
    at = open + 1;
  }
}

bool TextStream::end_line(std::string_view in_part,
                          const std::function<bool(const Line&)>& visit) {
  line_.held_ = in_part_ ? in_part : line_.whole_ ? std::string_view(held_) : std::string_view();
  open_ = false;
  in_part_ = false;
  blank_start_ = true;
  return visit(line_) && error_ == 0;
}

bool TextStream::copy_back(uint64_t at, uint64_t count, char* out) {
  const uint64_t begin = line_start_ + at;
  if (encoding_ == Encoding::kBytes) {
    return fs_.pread_all(fd_, out, static_cast<size_t>(count), static_cast<off_t>(begin));
  }
  // A UTF-16 line is decoded again from the start of the part it began in.
  const uint64_t end = begin + count;
  Mark mark = line_mark_;
  std::string raw;
  std::string decoded;
  while (mark.text_offset < end) {
    if (!read_part(mark.file_offset, part_bytes_, raw)) return false;
    decode_part(mark.decoder, raw, decoded);
    const uint64_t first = std::max(begin, mark.text_offset);
    const uint64_t last = std::min(end, mark.text_offset + decoded.size());
    if (first < last) {
      std::memcpy(out + (first - begin), decoded.data() + (first - mark.text_offset), last - first);
    }
    mark.text_offset += decoded.size();
    mark.file_offset += static_cast<off_t>(raw.size());
    if (raw.empty()) break;
  }
  if (mark.text_offset < end) {
    errno = EIO;  // the file is no longer what was read
    return false;
  }
  return true;
}

}  // namespace korvane::store
