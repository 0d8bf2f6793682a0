// A test's own temporary folder, and small helpers that read files back through the library.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "korvane.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace korvane::testing {

// The platform's error value after a call, and the values that tell a refused argument and a
// missing folder.
#ifdef _WIN32
inline int platform_error() { return static_cast<int>(GetLastError()); }
inline void clear_platform_error() { SetLastError(0); }
inline constexpr int kInvalidArgument = ERROR_INVALID_PARAMETER;
inline constexpr int kMissingFolder = ERROR_PATH_NOT_FOUND;
#else
inline int platform_error() { return errno; }
inline void clear_platform_error() { errno = 0; }
inline constexpr int kInvalidArgument = EINVAL;
inline constexpr int kMissingFolder = ENOENT;
#endif

#ifndef _WIN32
// The user that tests run as where a right is about another user than root.
inline constexpr uid_t kNobody = 65534;

// Runs `check` in a child process that holds only the rights of `uid`, `gid` and `groups`; true when
// it returned true.
template <typename Check>
bool as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, Check&& check) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const bool dropped = setgroups(groups.size(), groups.data()) == 0 &&
                         setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
    _exit(dropped && check() ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same as the unprivileged user nobody, in no other group.
template <typename Check>
bool as_nobody(Check&& check) {
  return as_user(kNobody, kNobody, {}, std::forward<Check>(check));
}
#endif

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
#ifndef _WIN32
    // What a change keeps for a later call of the same user goes beside the test's folder, not
    // into the home of the user the tests run as.
    state_ = dir_.string() + ".state";
    setenv("XDG_STATE_HOME", state_.c_str(), 1);
#endif
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    if (!state_.empty()) std::filesystem::remove_all(state_, ignored);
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
  std::string state_;  // the state folder of the user the tests run as
};

}  // namespace korvane::testing
