/*
 * Generates the benchmark files from an entry count and a version, and compares files on disk with
 * the same rules. Writer and checker share the naming helpers and append_value(), so the layout is
 * defined once; is_target() and target_list() repeat the middle-section arithmetic of target() and
 * have to change with it. File paths hang off g_dir, which use_data_dir() sets before data_path(),
 * file_path() or make_files() can give useful results. The rest reads process memory figures from
 * glibc and /proc and offers small helpers to the systems under test.
 */
#include "fixture.h"

#include "system.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <iterator>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#endif

namespace bench {

namespace {

constexpr int kEntriesPerSection = 10;
// Index within the section, counted from 0. A target section cut short to five entries or fewer
// has no such entry, which can happen only in files of one or two sections.
constexpr int kTargetEntry = 5;

std::filesystem::path g_dir;
// Set only when use_data_dir() made a folder of its own, so that remove_data_dir() leaves a folder
// named by the user alone.
bool g_made_dir = false;

// Five digits cover sections 0 to 99999, which is just enough for the largest size: 1000000
// entries make 100000 sections.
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
  // Rounds up, so that a last section that is not full counts too. 1000 entries give 100 sections
  // and the target section00050, key05; 10 entries give one section and section00000, key05.
  const int sections = (entries + kEntriesPerSection - 1) / kEntriesPerSection;
  return {section_name(sections / 2), entry_name(kTargetEntry)};
}

// Pads with zeros to kValueWidth, so version 7 becomes 00000000000007. A version of more than 14
// digits would come out wider and change the file's size.
std::string value_text(uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llu", kValueWidth, static_cast<unsigned long long>(version));
  return text;
}

namespace {

// The value of entry `i` of a file whose target is `where` and holds `version`.
void append_value(std::string& out, int i, bool is_target, uint64_t version) {
  if (is_target) {
    out.append(value_text(version));
    return;
  }
  char text[32];
  // Also 14 characters: 6 for "value-", 5 for the section, a dash and 2 for the entry. Entry 505
  // would read value-00050-05 were it not the target.
  std::snprintf(text, sizeof text, "value-%05d-%02d", i / kEntriesPerSection, i % kEntriesPerSection);
  out.append(text);
}

std::string header(int section) {
  std::string text = "[";
  return text.append(section_name(section)).append("]");
}

// The index of target() counted over the whole file. For 1000 entries it is 100 / 2 * 10 + 5 =
// 505.
bool is_target(int entries, int i) {
  return i == (entries + kEntriesPerSection - 1) / kEntriesPerSection / 2 * kEntriesPerSection +
                  kTargetEntry;
}

// The two versions are separate because a change through a library touches only the target's
// value: changed_text() keeps 0 in the comment, while profile_text() puts the same version in both
// places.
std::string text_of(int entries, uint64_t comment_version, uint64_t version) {
  std::string text;
  // An entry line takes 23 bytes and a header 15 for every ten entries, so 24.5 bytes per entry.
  // 26 leaves room to spare, and 64 covers the comment line, so the text grows without
  // reallocating.
  text.reserve(static_cast<size_t>(entries) * 26 + 64);
  text.append("# copy ").append(value_text(comment_version)).append("\n");
  for (int i = 0; i < entries; ++i) {
    const int entry = i % kEntriesPerSection;
    if (entry == 0) text.append("[").append(section_name(i / kEntriesPerSection)).append("]\n");
    text.append(entry_name(entry)).append(" = ");
    append_value(text, i, is_target(entries, i), version);
    text.append("\n");
  }
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The carriage return goes as well, so lines that a library ended with CR LF compare equal.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string profile_text(int entries, uint64_t version) { return text_of(entries, version, version); }

std::string changed_text(int entries, uint64_t version) { return text_of(entries, 0, version); }

std::string target_list(int entries) {
  std::string list;
  const int section = (entries + kEntriesPerSection - 1) / kEntriesPerSection / 2;
  // Only a last section can be short. With 15 entries the target section is number 1 and holds 15
  // - 10 = 5 names.
  const int count = std::min(kEntriesPerSection, entries - section * kEntriesPerSection);
  for (int entry = 0; entry < count; ++entry) list.append(entry_name(entry)).append("\n");
  return list;
}

// Walks the file line by line with `i` as the index of the next entry expected; each header and
// entry is compared with what the generator would write for that index. The first difference ends
// the walk, and a file that cannot be read is reported through the result too, not thrown.
std::string check_file(const std::string& path, int entries, uint64_t version) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  std::string_view rest = text;
  int i = 0;
  std::string section;
  std::string want;
  size_t line_number = 0;
  while (!rest.empty()) {
    // A last line without a line feed gives npos here, which the minimum turns into the rest of
    // the text.
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trimmed(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    ++line_number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::string where = path;
    where.append(" line ").append(std::to_string(line_number)).append(": ");
    if (line.front() == '[') {
      // A header may come only where ten entries are complete and more are due. At i = 20 that is
      // [section00002]; at i = 13 any header is an error.
      if (i % kEntriesPerSection != 0 || i >= entries ||
          line != header(i / kEntriesPerSection)) {
        return where.append("unexpected header ").append(line);
      }
      section = line;
      continue;
    }
    const size_t equals = line.find('=');
    if (i >= entries || section.empty() || equals == std::string_view::npos) {
      return where.append("unexpected line ").append(line);
    }
    want.clear();
    append_value(want, i, is_target(entries, i), version);
    // The section is compared for every entry, which catches a missing header: at i = 10 the last
    // header seen would still be [section00000].
    if (section != header(i / kEntriesPerSection) ||
        trimmed(line.substr(0, equals)) != entry_name(i % kEntriesPerSection) ||
        trimmed(line.substr(equals + 1)) != want) {
      std::string error = where;
      return error.append("\"").append(line).append("\", expected ")
          .append(entry_name(i % kEntriesPerSection)).append(" = ").append(want);
    }
    ++i;
  }
  // The loop rejects surplus entries but cannot notice a file that ends early; the count does.
  if (i != entries) return path + ": " + std::to_string(i) + " entries of " + std::to_string(entries);
  return {};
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
  // The clock's count keeps the folders of separate runs apart.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  g_dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(stamp));
  std::filesystem::create_directories(g_dir);
  g_made_dir = true;
}

// An empty `file` gives the folder itself with a separator at the end, as main() uses it for the
// report.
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
  // Flushing here brings out errors that buffering would hide until the destructor, which cannot
  // report them. A failed open ends up here as well.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading through buffer iterators leaves the stream's state alone, so this catches a file that
  // could not be opened; an empty file gives an empty string.
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void replace_file(const std::string& path, std::string_view bytes) {
  // Next to the old file, hence on the same file system, which a rename needs to replace the file
  // in one step.
  const std::string fresh = path + ".replacement";
#ifdef __linux__
  const auto check = [&](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " of " + fresh + ": " + std::strerror(errno));
  };
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open");
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  // Synced before the rename; otherwise a crash could leave the final name on a file whose bytes
  // never reached the disk.
  check(::fsync(fd) == 0, "fsync");
  ::close(fd);
  check(::rename(fresh.c_str(), path.c_str()) == 0, "rename");
  // The rename is an entry in the folder and lasts only once the folder is synced. The folder
  // synced is g_dir, so `path` has to lie directly in it.
  const int dir = ::open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(dir >= 0, "open of the folder");
  check(::fsync(dir) == 0, "fsync of the folder");
  ::close(dir);
#else
  write_file(fresh, bytes);
  std::filesystem::rename(fresh, path);
#endif
}

uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

void make_files() {
  for (const int entries : kSizes) write_file(file_path("read", entries), profile_text(entries));
  // One wait after the last write is enough, since the files written earlier are older still.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

// Cuts the text to fit and always ends it with a zero byte. `size` must be at least 1, because
// size - 1 would wrap around at 0.
void copy_out(const char* text, char* buffer, size_t size) {
  const size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

#ifdef __GLIBC__
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  // glibc serves large blocks by mmap and counts them apart from its arenas, so both figures are
  // needed.
  return info.uordblks + info.hblkhd;
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  // The fields are in pages: total size first, then the resident part.
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

#ifdef __linux__
size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this figure in kB; stoull() skips the blanks before the number and stops at
    // the unit, and the shift turns it into bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}

bool restart_peak_resident() {
  // Writing 5 to clear_refs makes the kernel set VmHWM back to the present resident size. The
  // temporary stream is flushed and closed at the end of the statement.
  return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}
#endif

int all_cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  // The library returns 0 when it cannot tell the number, and a run needs at least one thread.
  return cores == 0 ? 1 : static_cast<int>(cores);
}

}  // namespace bench
