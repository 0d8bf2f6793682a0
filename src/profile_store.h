// The narrow interface that the operations use: the meaning of the platform's two profile calls.
#pragma once

#include <cstdint>

namespace korvane {

class ProfileStore {
 public:
  virtual ~ProfileStore() = default;

  // Copies the value of `entry` (or, with a null `entry`, the NUL-separated list of entry names of
  // `section`; with a null `section`, the list of section names) into `buffer`, cut to fit `size`
  // bytes, and returns the number of characters copied, not counting the final NUL. A missing value
  // gives `fallback` (empty when null). `size` is at least 1.
  virtual uint32_t read(const char* section, const char* entry, const char* fallback, char* buffer,
                        uint32_t size, const char* file) = 0;

  // Sets `entry` of `section` to `value`; a null `value` removes the entry, a null `entry` and
  // `value` remove the section, and all three null flush the file. Nonzero on success, 0 on failure
  // with the platform's error set.
  virtual int32_t write(const char* section, const char* entry, const char* value,
                        const char* file) = 0;

  // Records that an argument was refused before reaching the store (EINVAL, or
  // ERROR_INVALID_PARAMETER on Windows).
  virtual void refuse_argument() = 0;

  // The platform's error value (errno, or GetLastError() on Windows), and setting it back.
  virtual int last_error() const = 0;
  virtual void set_last_error(int error) = 0;
};

// The store of the platform this library was built for.
ProfileStore& platform_store();

}  // namespace korvane
