// A section's entries with their values, or every section's, as one text: the answer that listing
// the names and reading each value one call at a time gives, read in one go. A file too large to
// keep is scanned twice (its names, then their values), whatever the number of entries, so the
// cost grows with the file alone. No system calls but the stream's.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/text/document.h"
#include "store/text/text_stream.h"

namespace korvane::store {

// The text, copied into `buffer` (cut to `size` - 1 bytes) with its NUL: for `section` (null for
// the whole file) a line "name=value" for each entry its list shows, each name once as first
// listed, with the value a read of that name gives (""  for a name longer than 32766 bytes); for
// the whole file each section its list shows, once, as a line "[name]" followed by its entries.
// A line that starts with '[' and holds a ']' names a section; no entry line does. Returns the
// bytes copied: `size` - 1 when the text may have been cut. `size` is at least 1.
uint32_t read_profile_text(const Document* doc, const char* section, char* buffer, uint32_t size);
// The same of a text scanned a part at a time; false with errno set where it could not be read.
bool read_profile_text(TextStream& text, const char* section, char* buffer, uint32_t size,
                       uint32_t& length);

}  // namespace korvane::store
