#include "operations.h"

#include <cstring>

namespace korvane {

namespace {

bool has_line_break(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Refuses a change (no store call) that names no section, since every store fails it and one
// crashes on it, or whose texts would not stay one line of one entry.
bool refused(ProfileStore& store, const char* sectionName, const char* entryName,
             const char* entryValue) {
  if (sectionName != nullptr && !breaks_structure(sectionName, entryName, entryValue)) {
    return false;
  }
  store.refuse_argument();
  return true;
}

// The count test: a read is complete unless what the store copied filled the buffer.
int32_t complete(uint32_t count, int32_t bufferSize) {
  return count == static_cast<uint32_t>(bufferSize) - 1 ? 0 : 1;
}

}  // namespace

bool breaks_structure(const char* sectionName, const char* entryName, const char* entryValue) {
  if (has_line_break(sectionName) || has_line_break(entryName) || has_line_break(entryValue)) {
    return true;
  }
  if (entryName == nullptr) return false;
  if (std::strchr(entryName, '=') != nullptr) return true;  // the rest would become the value
  const char* name = entryName;
  while (is_blank(*name)) ++name;
  // No name at all ends a list of names early; ";name" is never listed; a line that starts with
  // '[' and holds a ']' anywhere ("[x]name=v", "[x=v]") reads as a section header.
  const bool closes = std::strchr(name, ']') != nullptr ||
                      (entryValue != nullptr && std::strchr(entryValue, ']') != nullptr);
  return *name == '\0' || *name == ';' || (*name == '[' && closes);
}

int32_t nWriteAndFlush(ProfileStore& store, const char* sectionName, const char* entryName,
                       const char* entryValue, const char* fileName) {
  if (fileName == nullptr) {
    store.refuse_argument();
    return 0;
  }
  const int32_t result = store.write(sectionName, entryName, entryValue, fileName);
  // The flush; its result does not matter, and the write's error is what the caller needs.
  const int error = store.last_error();
  store.write(nullptr, nullptr, nullptr, fileName);
  store.set_last_error(error);
  return result;
}

int32_t create_entry(ProfileStore& store, const char* fileName, const char* sectionName,
                     const char* entryName, const char* entryValue) {
  if (refused(store, sectionName, entryName, entryValue)) return 0;
  // A value without an entry name would remove the whole section.
  if (entryName == nullptr && entryValue != nullptr) {
    store.refuse_argument();
    return 0;
  }
  return nWriteAndFlush(store, sectionName, entryName, entryValue, fileName);
}

int32_t delete_entry(ProfileStore& store, const char* fileName, const char* sectionName,
                     const char* entryName) {
  if (refused(store, sectionName, entryName, nullptr)) return 0;
  return nWriteAndFlush(store, sectionName, entryName, nullptr, fileName);
}

int32_t delete_section(ProfileStore& store, const char* fileName, const char* sectionName) {
  if (refused(store, sectionName, nullptr, nullptr)) return 0;
  return nWriteAndFlush(store, sectionName, nullptr, nullptr, fileName);
}

int32_t create_section(ProfileStore& store, const char* fileName, const char* sectionName) {
  if (refused(store, sectionName, nullptr, nullptr)) return 0;
  if (fileName == nullptr) {
    store.refuse_argument();
    return 0;
  }
  // A section that already holds the placeholder entry exists: leave it and its value alone. A
  // missing entry reads as the fallback, so two reads with different fallbacks tell it apart from
  // any stored value.
  char first[2];
  char second[2];
  store.read(sectionName, kPlaceholder, "0", first, sizeof first, fileName);
  store.read(sectionName, kPlaceholder, "1", second, sizeof second, fileName);
  if (first[0] != '0' || second[0] != '1') return 1;
  const int32_t placed = nWriteAndFlush(store, sectionName, kPlaceholder, kPlaceholder, fileName);
  if (placed == 0) return 0;
  return nWriteAndFlush(store, sectionName, kPlaceholder, nullptr, fileName);
}

int32_t get_entry_value(ProfileStore& store, int32_t bufferSize, char* buffer, const char* fileName,
                        const char* sectionName, const char* entryName) {
  if (bufferSize <= 0 || buffer == nullptr) {
    store.refuse_argument();
    return 0;
  }
  const uint32_t count = store.read(sectionName, entryName, nullptr, buffer,
                                    static_cast<uint32_t>(bufferSize), fileName);
  return complete(count, bufferSize);
}

int32_t get_all_entries(ProfileStore& store, int32_t bufferSize, char* buffer, const char* fileName,
                        const char* sectionName) {
  if (bufferSize <= 0 || buffer == nullptr) {
    store.refuse_argument();
    return 0;
  }
  const uint32_t size = static_cast<uint32_t>(bufferSize);
  const uint32_t count = store.read(sectionName, nullptr, nullptr, buffer, size, fileName);

  // The store's list is NUL-separated names ending in an empty one; turn each separator into a
  // line feed. The scan never leaves the buffer, even should the store have left no list end.
  uint32_t i = 0;
  while (i < size && buffer[i] != '\0') {
    while (i < size && buffer[i] != '\0') ++i;
    if (i + 1 >= size) break;  // no room for a further name: this NUL ends the text
    buffer[i++] = '\n';
  }
  if (i == size) buffer[size - 1] = '\0';

  // A cut list comes back with a count of size - 2; only a list with room to spare is complete.
  return count + 2 < size ? 1 : 0;
}

int32_t entry_point(RuntimeRoutine routine, void* moduleHandle, uint32_t reason, void* reserved) {
  if (reason > 3) return 1;
  return routine(moduleHandle, reason, reserved) != 0 ? 1 : 0;
}

}  // namespace korvane
