// Reads every section and entry of a parsed document the ways the library does, with buffer sizes
// that cut and that fit; a fault shows as a sanitizer report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/text/document.h"
#include "store/text/query.h"

namespace korvane::fuzz {

inline void read_everything(const store::Document& doc) {
  // One buffer of exactly each size, so that a write past its end is caught.
  const size_t whole = doc.text().size() + 64;
  std::vector<std::vector<char>> buffers;
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, whole}) buffers.emplace_back(size);
  const auto each_buffer = [&](auto&& read) {
    for (std::vector<char>& buffer : buffers) read(buffer.data(), static_cast<uint32_t>(buffer.size()));
  };

  each_buffer([&](char* buffer, uint32_t size) { store::read_section_names(&doc, buffer, size); });
  for (uint32_t s = 0; s < doc.sections().size(); ++s) {
    const std::string section(doc.section_name(s));
    each_buffer([&](char* buffer, uint32_t size) {
      store::read_entry_names(&doc, section, buffer, size);
    });
    doc.for_each_entry(s, [&](uint32_t line) {
      const std::string name(doc.entry_name(line));
      for (size_t b : {size_t{0}, buffers.size() - 1}) {
        store::read_value(&doc, section, name, "", buffers[b].data(),
                          static_cast<uint32_t>(buffers[b].size()));
      }
    });
  }
}

}  // namespace korvane::fuzz
