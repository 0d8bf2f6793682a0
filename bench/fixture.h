// What every benchmark works on: generated profile files of a given number of entries in sections
// of ten, kept in one folder, and the entry in the middle of each file that the workloads read and
// change. Portable: the same code builds the Linux and the Windows benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// The file sizes every workload runs on, in entries.
inline constexpr int kSizes[] = {10, 1000, 100000};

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
uint64_t file_size(const std::string& path);

// Creates the files that every system reads, for every size, and waits until they are old enough
// that the Linux store trusts their stamps alone (it compares the bytes of a file read within
// 100 ms of its last change).
void make_files();

// How many threads "all cores" means.
int all_cores();

}  // namespace bench
