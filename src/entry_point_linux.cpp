// On Linux the dynamic loader runs the C and C++ runtime's start-up and tear-down itself (ELF
// constructors and destructors, thread-local storage), so nothing calls DllEntryPoint at load. It
// stays exported with its documented behaviour over a runtime routine that has nothing left to do.
#include "korvane.h"
#include "operations.h"

namespace {

int runtime_start_stop(void*, uint32_t, void*) { return 1; }

}  // namespace

extern "C" int32_t KORVANE_CALL DllEntryPoint(void* moduleHandle, uint32_t reason, void* reserved) {
  return korvane::entry_point(runtime_start_stop, moduleHandle, reason, reserved);
}
