// Any bytes parse, keep every byte, and read back without a fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const korvane::store::Document doc = korvane::store::Document::parse(text);
  if (doc.text() != text) std::abort();
  korvane::fuzz::read_everything(doc);
  return 0;
}
