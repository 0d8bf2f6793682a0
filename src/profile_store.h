// The store interface that the operations use: one call per thing a caller asks of a profile file.
// Each platform maps these onto its own store (win32_store.h: the Windows profile calls;
// linux_store.h: the library's own files layer). Names arrive without blanks around them, and a
// change arrives only once the operations have accepted its arguments.
#pragma once

#include <cstdint>

namespace korvane {

class ProfileStore {
 public:
  virtual ~ProfileStore() = default;

  // Reads copy into `buffer` (cut to fit `size` bytes, `size` at least 1) and return the number of
  // characters copied, not counting the final NUL. A missing file, section or entry reads as empty.

  // The value of `entry` in `section`.
  virtual uint32_t read_value(const char* file, const char* section, const char* entry,
                              char* buffer, uint32_t size) = 0;
  // The names of the entries of `section`, each followed by a NUL, then one more NUL; a list that
  // does not fit is cut so that it still ends in two NULs, and counts `size` - 2.
  virtual uint32_t list_entries(const char* file, const char* section, char* buffer,
                                uint32_t size) = 0;
  // The names of the sections, in the same form.
  virtual uint32_t list_sections(const char* file, char* buffer, uint32_t size) = 0;

  // Changes return nonzero once the change is on storage (or there was nothing to change), 0 with
  // the platform's error set when it is not. `file` and `section` are never null.

  // Sets `entry` of `section` to `value`, creating the section and the entry as needed.
  virtual int32_t set_entry(const char* file, const char* section, const char* entry,
                            const char* value) = 0;
  // Removes `entry` from `section`; the section stays, even when it is left empty.
  virtual int32_t remove_entry(const char* file, const char* section, const char* entry) = 0;
  // Removes `section` with all its entries.
  virtual int32_t remove_section(const char* file, const char* section) = 0;
  // Makes sure `section` exists, adding it empty when it is missing.
  virtual int32_t ensure_section(const char* file, const char* section) = 0;

  // Records that an argument was refused before reaching the store (EINVAL, or
  // ERROR_INVALID_PARAMETER on Windows).
  virtual void refuse_argument() = 0;
};

// The store of the platform this library was built for.
ProfileStore& platform_store();

}  // namespace korvane
