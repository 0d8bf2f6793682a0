// The seven exported functions: each hands its arguments to the shared operation logic over the
// platform's profile store; on Linux also the thread's failure text and the batch of changes.
#include "korvane.h"
#include "operations.h"

#ifndef _WIN32
#include <cerrno>
#include <cstring>

#include "batch_change.h"
#include "failure.h"
#include "linux_store.h"
#include "store/text/query.h"
#include "store/text/text.h"
#endif

extern "C" {

// This wrapper and the five after it test nothing themselves: null names and buffer sizes go on
// unchanged to the shared operations, which apply the rules.
int32_t KORVANE_CALL nDeleteSection(const char* fileName, const char* sectionName) {
  return korvane::delete_section(korvane::platform_store(), fileName, sectionName);
}

int32_t KORVANE_CALL nCreateSection(const char* fileName, const char* sectionName) {
  return korvane::create_section(korvane::platform_store(), fileName, sectionName);
}

int32_t KORVANE_CALL nGetEntryValue(int32_t bufferSize, char* buffer, const char* fileName,
                                    const char* sectionName, const char* entryName) {
  return korvane::get_entry_value(korvane::platform_store(), bufferSize, buffer, fileName,
                                  sectionName, entryName);
}

int32_t KORVANE_CALL nGetAllEntries(int32_t bufferSize, char* buffer, const char* fileName,
                                    const char* sectionName) {
  return korvane::get_all_entries(korvane::platform_store(), bufferSize, buffer, fileName,
                                  sectionName);
}

int32_t KORVANE_CALL nDeleteEntry(const char* fileName, const char* sectionName,
                                  const char* entryName) {
  return korvane::delete_entry(korvane::platform_store(), fileName, sectionName, entryName);
}

int32_t KORVANE_CALL nCreateEntry(const char* fileName, const char* sectionName,
                                  const char* entryName, const char* entryValue) {
  return korvane::create_entry(korvane::platform_store(), fileName, sectionName, entryName,
                               entryValue);
}

#ifndef _WIN32
int nGetFailureText(int bufferSize, char* buffer) {
  // Only errno is set here. Settling a refusal, as nGetProfileText does, would overwrite the very
  // text the caller is asking for.
  if (bufferSize <= 0 || buffer == nullptr) {
    errno = EINVAL;
    return 0;
  }
  // Copied and counted as a read's value is: 0 where the text filled the buffer.
  const auto size = static_cast<uint32_t>(bufferSize);
  // With a 10-byte buffer, a count of 9 gives 0 even when the text was exactly 9 bytes long, since
  // a cut text looks the same. Size is at least 1 here, so size - 1 cannot wrap.
  return korvane::store::copy_text(korvane::failure_text(), buffer, size) == size - 1 ? 0 : 1;
}

int nChangeEntries(const char* fileName, int count, const char* const* sectionNames,
                   const char* const* entryNames, const char* const* entryValues) {
  return korvane::change_entries(korvane::linux_store(), fileName, count, sectionNames,
                                 entryNames, entryValues);
}

int32_t nGetProfileText(int32_t bufferSize, char* buffer, const char* fileName,
                        const char* sectionName) {
  // Forgotten before the buffer test, so a failure told by an earlier call does not outlive this
  // one.
  korvane::forget_failure();
  if (bufferSize <= 0 || buffer == nullptr) {
    errno = EINVAL;
    korvane::settle_refusal("a read needs a buffer of at least one byte");
    return 0;
  }
  const auto size = static_cast<uint32_t>(bufferSize);
  uint32_t length = 0;
  // No read finds a section by a name longer than the longest a change writes.
  if (sectionName != nullptr && korvane::store::trim(sectionName).size() > 32766) {
    // Length stays 0, so the caller gets an empty text and result 1, or 0 for a one-byte buffer,
    // which the NUL alone fills.
    buffer[0] = '\0';
  } else {
    // The cast is unchecked: it holds only while platform_store() returns a LinuxStore in builds
    // other than Windows.
    auto& store = static_cast<korvane::LinuxStore&>(korvane::platform_store());
    // A null sectionName is passed on as it is, and asks for every section.
    length = store.read_profile_text(fileName, sectionName, buffer, size);
  }
  return length == size - 1 ? 0 : 1;
}
#endif

}  // extern "C"
