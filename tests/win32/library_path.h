// Where the Windows test programs find korvane.dll: next to themselves, by absolute path.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

inline std::string library_path() {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  return (std::filesystem::path(std::string(self, length)).parent_path() / KORVANE_LIBRARY_FILE)
      .string();
}
