// The profile store of Windows: kernel32's own profile functions, which own the file format, path
// resolution, caching and locking. Arguments go to them exactly as the operations pass them.
#include <windows.h>

#include "profile_store.h"

namespace korvane {

namespace {

class Win32Store final : public ProfileStore {
 public:
  uint32_t read(const char* section, const char* entry, const char* fallback, char* buffer,
                uint32_t size, const char* file) override {
    return GetPrivateProfileStringA(section, entry, fallback, buffer, size, file);
  }

  int32_t write(const char* section, const char* entry, const char* value,
                const char* file) override {
    return WritePrivateProfileStringA(section, entry, value, file);
  }

  void refuse_argument() override { SetLastError(ERROR_INVALID_PARAMETER); }
  int last_error() const override { return static_cast<int>(GetLastError()); }
  void set_last_error(int error) override { SetLastError(static_cast<DWORD>(error)); }
};

}  // namespace

ProfileStore& platform_store() {
  static Win32Store store;
  return store;
}

}  // namespace korvane
