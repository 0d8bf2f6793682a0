// korvane.dll's entry point. The DLL is linked with DllEntryPoint itself as its entry, so the loader's
// notifications arrive here first and this file drives the MinGW C runtime for them: pseudo-relocations
// and the runtime's own start-up on process attach, static constructors once that succeeded, and the
// per-thread and per-process tear-down (thread-local storage, atexit handlers) on detach.
#include <windows.h>

#include "korvane.h"
#include "operations.h"

extern "C" {
// The C runtime's per-process and per-thread start-up and tear-down (from dllcrt2.o).
BOOL WINAPI _CRT_INIT(HANDLE moduleHandle, DWORD reason, LPVOID reserved);
// Applies the image's pseudo-relocations; it does its work only once per process.
void _pei386_runtime_relocator(void);
// Runs the static constructors once and registers the matching destructors with atexit.
void __main(void);
}

namespace {

int runtime_start_stop(void* moduleHandle, uint32_t reason, void* reserved) {
  if (reason == DLL_PROCESS_ATTACH) _pei386_runtime_relocator();
  const BOOL started = _CRT_INIT(moduleHandle, reason, reserved);
  if (started && reason == DLL_PROCESS_ATTACH) __main();
  return started;
}

}  // namespace

extern "C" int32_t KORVANE_CALL DllEntryPoint(void* moduleHandle, uint32_t reason, void* reserved) {
  return korvane::entry_point(runtime_start_stop, moduleHandle, reason, reserved);
}
