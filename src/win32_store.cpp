#include "win32_store.h"

namespace korvane {

int32_t nWriteAndFlush(ProfileCalls& calls, const char* sectionName, const char* entryName,
                       const char* entryValue, const char* fileName) {
  if (fileName == nullptr) {
    calls.set_invalid_parameter();
    return 0;
  }
  const int32_t result = calls.put(sectionName, entryName, entryValue, fileName);
  // The flush; its result does not matter, and the write's error is what the caller needs.
  const int error = calls.last_error();
  calls.put(nullptr, nullptr, nullptr, fileName);
  calls.set_last_error(error);
  return result;
}

uint32_t Win32Store::read_value(const char* file, const char* section, const char* entry,
                                char* buffer, uint32_t size) {
  return calls_.get(section, entry, nullptr, buffer, size, file);
}

uint32_t Win32Store::list_entries(const char* file, const char* section, char* buffer,
                                  uint32_t size) {
  return calls_.get(section, nullptr, nullptr, buffer, size, file);
}

uint32_t Win32Store::list_sections(const char* file, char* buffer, uint32_t size) {
  return calls_.get(nullptr, nullptr, nullptr, buffer, size, file);
}

int32_t Win32Store::set_entry(const char* file, const char* section, const char* entry,
                              const char* value) {
  return nWriteAndFlush(calls_, section, entry, value, file);
}

int32_t Win32Store::remove_entry(const char* file, const char* section, const char* entry) {
  return nWriteAndFlush(calls_, section, entry, nullptr, file);
}

int32_t Win32Store::remove_section(const char* file, const char* section) {
  return nWriteAndFlush(calls_, section, nullptr, nullptr, file);
}

int32_t Win32Store::ensure_section(const char* file, const char* section) {
  // A section that already holds the placeholder entry exists: leave it and its value alone. A
  // missing entry reads as the fallback, so two reads with different fallbacks tell it apart from
  // any stored value.
  char first[2];
  char second[2];
  calls_.get(section, kPlaceholder, "0", first, sizeof first, file);
  calls_.get(section, kPlaceholder, "1", second, sizeof second, file);
  if (first[0] != '0' || second[0] != '1') return 1;
  // Writing the placeholder creates the section when it is missing; removing it leaves the
  // section in place, now as it was.
  const int32_t placed = nWriteAndFlush(calls_, section, kPlaceholder, kPlaceholder, file);
  if (placed == 0) return 0;
  return nWriteAndFlush(calls_, section, kPlaceholder, nullptr, file);
}

}  // namespace korvane
