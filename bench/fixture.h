// What every benchmark works on: generated profile files of a given number of entries in sections
// of ten, kept in one folder, and the entry in the middle of each file that the workloads read and
// change. Portable: the same code builds the Linux and the Windows benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// The file sizes every workload runs on, in entries.
inline constexpr int kSizes[] = {10, 1000, 100000, 1000000};

// Width of every value in the files, so that a new value never changes a file's size.
inline constexpr int kValueWidth = 14;

struct Target {
  std::string section;
  std::string entry;
};

// The entry the workloads read and change: the middle entry of the middle section.
Target target(int entries);

// The contents of a file of `entries` entries. `version` is the target entry's value and also
// stands in the comment on the first line, so that two versions differ from their first bytes on.
std::string profile_text(int entries, uint64_t version = 0);
// A file of version 0 whose target entry was then set to `version`: what a change leaves when it
// keeps every other byte.
std::string changed_text(int entries, uint64_t version);

// The names of the target section's entries, each followed by a line feed: a whole list.
std::string target_list(int entries);

// Checks the file at `path` on disk: that it holds the entries of profile_text(entries), in order,
// with the target's value `version`, and nothing else but comments and blank lines (a library may
// write "name=value" or leave blank lines between sections). Empty when it does, else what is wrong.
std::string check_file(const std::string& path, int entries, uint64_t version);

// A value of kValueWidth characters, as the files hold them.
std::string value_text(uint64_t version);

// "workload/system/entries", the name under which a result is reported.
std::string name(std::string_view workload, std::string_view system, int entries);

// The folder that holds the benchmarks' files: DIR from --data=DIR, or a new one in the temporary
// folder. Call use_data_dir() once before anything else here.
void use_data_dir(const std::string& dir);
std::string data_path(std::string_view file);
// "<stem>-<entries>.ini" in the data folder. The files that every system reads have the stem
// "read"; a workload that writes uses a file of its own for each system ("change-inih").
std::string file_path(std::string_view stem, int entries);
// Removes the folder again when use_data_dir() made it.
void remove_data_dir();

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);
// Puts `bytes` in place of `path` the way a careful program does: a new file, synced, renamed over
// the old one, and the folder synced (on Linux; elsewhere without the syncs).
void replace_file(const std::string& path, std::string_view bytes);
uint64_t file_size(const std::string& path);

// Creates the files that every system reads, for every size, and waits until they are old enough
// that the Linux store trusts their stamps alone (it compares the bytes of a file read within
// 100 ms of its last change).
void make_files();

#ifdef __GLIBC__
// Bytes of the heap in use (glibc's count) and of the process's resident memory.
size_t heap_in_use();
size_t resident_bytes();
#endif

#ifdef __linux__
// The peak of the process's resident memory in bytes, since it started or since the peak was last
// started again from the memory resident now (false where that cannot be done).
size_t peak_resident_bytes();
bool restart_peak_resident();
#endif

// How many threads "all cores" means.
int all_cores();

}  // namespace bench
