// The store on Windows: each operation of ProfileStore as calls of the platform's two profile
// functions, which own the file format, path resolution, caching and locking. Every change is one
// write followed by a flush of the same file (nWriteAndFlush); making sure a section exists writes
// a placeholder entry and removes it again, since the platform has no call that adds an empty
// section. Written over ProfileCalls so that these sequences can be checked on any platform.
#pragma once

#include <cstdint>

#include "profile_store.h"

namespace korvane {

// The platform's profile functions, GetPrivateProfileStringA and WritePrivateProfileStringA, with
// their meaning of null arguments, and its last-error value.
class ProfileCalls {
 public:
  virtual ~ProfileCalls() = default;
  virtual uint32_t get(const char* section, const char* entry, const char* fallback, char* buffer,
                       uint32_t size, const char* file) = 0;
  // A null `value` removes the entry, a null `entry` and `value` the section; all three null
  // flush the file.
  virtual int32_t put(const char* section, const char* entry, const char* value,
                      const char* file) = 0;
  virtual void set_invalid_parameter() = 0;
  virtual int last_error() const = 0;
  virtual void set_last_error(int error) = 0;
};

// The placeholder entry (name and value) that making sure a section exists writes and removes.
inline constexpr const char kPlaceholder[] = "bogus";

// One write followed by a flush of the same file; returns the write's result, with the write's
// error kept across the flush. A null `fileName` returns 0 without a call.
int32_t nWriteAndFlush(ProfileCalls& calls, const char* sectionName, const char* entryName,
                       const char* entryValue, const char* fileName);

class Win32Store final : public ProfileStore {
 public:
  explicit Win32Store(ProfileCalls& calls) : calls_(calls) {}

  uint32_t read_value(const char* file, const char* section, const char* entry, char* buffer,
                      uint32_t size) override;
  uint32_t list_entries(const char* file, const char* section, char* buffer,
                        uint32_t size) override;
  uint32_t list_sections(const char* file, char* buffer, uint32_t size) override;
  int32_t set_entry(const char* file, const char* section, const char* entry,
                    const char* value) override;
  int32_t remove_entry(const char* file, const char* section, const char* entry) override;
  int32_t remove_section(const char* file, const char* section) override;
  int32_t ensure_section(const char* file, const char* section) override;
  void refuse_argument() override { calls_.set_invalid_parameter(); }

 private:
  ProfileCalls& calls_;
};

}  // namespace korvane
