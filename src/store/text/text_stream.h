// A file's text read a part at a time, for a file too large to keep: its lines, as a document
// splits them, each with its LineShape, while at most one part of the file, its text, and one line
// of a bounded length are held at once. Where a reader needs bytes of a longer line (a value, a name
// to list or compare), they are read again from the file. The text is the one a document holds: a
// file's bytes after a UTF-8 mark, or a UTF-16 file's text as UTF-8.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/text/encoding.h"
#include "store/system/file_system.h"
#include "store/text/line_rules.h"

namespace korvane::store {

class TextStream {
 public:
  static constexpr size_t kPartBytes = size_t{1} << 20;
  static constexpr size_t kHeldBytes = size_t{64} << 10;

  // The open file `fd`, read from its start, `size_hint` bytes long a moment ago. `part_bytes`
  // (at least 2) is what is read at once, `held_bytes` the longest line held whole when it spans
  // parts.
  TextStream(FileSystem& fs, int fd, uint64_t size_hint, size_t part_bytes = kPartBytes,
             size_t held_bytes = kHeldBytes);

  class Line {
   public:
    const LineShape& shape() const { return shape_; }
    // Copies bytes `span` of the line to `out`.
    bool copy(LineShape::Span span, char* out) const;
    // Whether bytes `span` of the line are `name`, ASCII letters folded.
    bool names(LineShape::Span span, std::string_view name) const;

   private:
    friend class TextStream;
    explicit Line(TextStream& stream) : stream_(stream) {}
    TextStream& stream_;
    LineShape shape_;
    std::string_view held_;  // the whole line, when it is held
    bool whole_ = true;
  };

  // Calls `visit` for each line of the text that is not empty (an empty line is no reader's
  // concern), in order, while it returns true; each call starts again at the text's start. False with errno set
  // where the file could not be read (or read again for a line), or its text is larger than a
  // document holds (EFBIG, found by the file's size before anything is read where it can be).
  bool each_line(const std::function<bool(const Line&)>& visit);

  // While set (a visit may set it), lines whose first non-blank byte is not '[', which can be no
  // section's header, are passed over unseen, found with memchr alone.
  void only_headers(bool only) { only_headers_ = only; }

 private:
  // Where the text of a part begins: enough to decode it again.
  struct Mark {
    off_t file_offset = 0;
    uint64_t text_offset = 0;
    Utf16Decoder decoder{Encoding::kUtf16Le};
  };
  // Up to `size` bytes at `offset` (fewer only at the file's end) in `raw`.
  bool read_part(off_t offset, size_t size, std::string& raw);
  // The text of the part `raw` appended to the cleared `decoded`.
  static void decode_part(Utf16Decoder& decoder, std::string_view raw, std::string& decoded);
  bool take(std::string_view text, const Mark& mark,
            const std::function<bool(const Line&)>& visit);
  bool end_line(std::string_view in_part, const std::function<bool(const Line&)>& visit);
  bool copy_back(uint64_t at, uint64_t count, char* out);
  // Where in `text`, from `from` on (where a line begins), the next line begins whose first
  // non-blank byte is '[': the place of that '['; npos where none does in this part.
  size_t next_header(std::string_view text, size_t from);

  FileSystem& fs_;
  int fd_;
  uint64_t size_hint_;
  size_t part_bytes_;
  size_t held_bytes_;
  Encoding encoding_ = Encoding::kBytes;
  int error_ = 0;  // a failure found while a line was visited

  Line line_;
  bool open_ = false;      // a line has begun and not ended
  uint64_t line_start_ = 0;  // the line's first byte in the text
  Mark line_mark_;           // the part in which it began
  size_t line_in_part_ = 0;  // where in that part it began, while it has not left it
  bool in_part_ = false;
  std::string held_;
  bool only_headers_ = false;
  bool blank_start_ = true;  // while lines are passed over: only blanks since the last line ending
};

}  // namespace korvane::store
