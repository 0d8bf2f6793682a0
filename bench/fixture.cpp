#include "fixture.h"

#include "system.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

constexpr int kEntriesPerSection = 10;
constexpr int kTargetEntry = 5;

std::filesystem::path g_dir;
bool g_made_dir = false;

std::string section_name(int section) {
  char text[32];
  std::snprintf(text, sizeof text, "section%05d", section);
  return text;
}

std::string entry_name(int entry) {
  char text[16];
  std::snprintf(text, sizeof text, "key%02d", entry);
  return text;
}

}  // namespace

Target target(int entries) {
  const int sections = (entries + kEntriesPerSection - 1) / kEntriesPerSection;
  return {section_name(sections / 2), entry_name(kTargetEntry)};
}

std::string value_text(uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llu", kValueWidth, static_cast<unsigned long long>(version));
  return text;
}

std::string profile_text(int entries, uint64_t version) {
  const Target where = target(entries);
  std::string text = "# copy " + value_text(version) + "\n";
  text.reserve(static_cast<size_t>(entries) * 26 + 64);
  char line[64];
  for (int i = 0; i < entries; ++i) {
    const int section = i / kEntriesPerSection;
    const int entry = i % kEntriesPerSection;
    if (entry == 0) text.append("[").append(section_name(section)).append("]\n");
    if (entry == kTargetEntry && section_name(section) == where.section) {
      text.append(entry_name(entry)).append(" = ").append(value_text(version)).append("\n");
    } else {
      std::snprintf(line, sizeof line, "%s = value-%05d-%02d\n", entry_name(entry).c_str(),
                    section, entry);
      text.append(line);
    }
  }
  return text;
}

std::string name(std::string_view workload, std::string_view system, int entries) {
  return std::string(workload) + "/" + std::string(system) + "/" + std::to_string(entries);
}

void use_data_dir(const std::string& dir) {
  if (!dir.empty()) {
    g_dir = dir;
    std::filesystem::create_directories(g_dir);
    return;
  }
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  g_dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(stamp));
  std::filesystem::create_directories(g_dir);
  g_made_dir = true;
}

std::string data_path(std::string_view file) {
  // The platform's own separator: the Windows store is handed the path as it is.
  return (g_dir / std::filesystem::path(file)).make_preferred().string();
}

std::string file_path(std::string_view stem, int entries) {
  return data_path(std::string(stem) + "-" + std::to_string(entries) + ".ini");
}

void remove_data_dir() {
  if (g_made_dir) std::filesystem::remove_all(g_dir);
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

void make_files() {
  for (const int entries : kSizes) write_file(file_path("read", entries), profile_text(entries));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void copy_out(const char* text, char* buffer, size_t size) {
  const size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

int all_cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

}  // namespace bench
