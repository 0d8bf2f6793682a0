// The platform's own profile functions in kernel32, behind the Windows store. Arguments go to them
// exactly as the store passes them.
#include <windows.h>

#include "win32_store.h"

namespace korvane {

namespace {

class Kernel32Calls final : public ProfileCalls {
 public:
  uint32_t get(const char* section, const char* entry, const char* fallback, char* buffer,
               uint32_t size, const char* file) override {
    return GetPrivateProfileStringA(section, entry, fallback, buffer, size, file);
  }
  int32_t put(const char* section, const char* entry, const char* value,
              const char* file) override {
    return WritePrivateProfileStringA(section, entry, value, file);
  }
  void set_invalid_parameter() override { SetLastError(ERROR_INVALID_PARAMETER); }
  int last_error() const override { return static_cast<int>(GetLastError()); }
  void set_last_error(int error) override { SetLastError(static_cast<DWORD>(error)); }
};

}  // namespace

ProfileStore& platform_store() {
  static Kernel32Calls calls;
  static Win32Store store(calls);
  return store;
}

}  // namespace korvane
