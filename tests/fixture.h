// A test's own temporary folder, and small helpers that read files back through the library.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "korvane.h"

namespace korvane::testing {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A file in the test's folder, by the absolute path that every store resolves the same way.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string put(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return path(name);
  }

  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::string value(const std::string& file, const char* section, const char* entry) {
    char buffer[512];
    nGetEntryValue(sizeof buffer, buffer, file.c_str(), section, entry);
    return buffer;
  }

  static std::string entries(const std::string& file, const char* section) {
    char buffer[512];
    nGetAllEntries(sizeof buffer, buffer, file.c_str(), section);
    return buffer;
  }

  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir_)) {
      names.insert(item.path().filename().string());
    }
    return names;
  }

  std::filesystem::path dir_;
};

}  // namespace korvane::testing
