// Korvane's parser and cache on their own: throughput of Document::parse over text already in
// memory with the whole document indexed, and the memory the document takes against the size of the
// file (indexed, and as a first read leaves it); lookups by name; what a file of section names
// chosen to collide in the index costs against one of ordinary names; what one process holds after
// reading many large files through the exports; a read of a sparse file of 4 GiB, against reading
// its bytes; a change of a small file in a folder that holds
// many others, which costs the same whatever the folder holds; 200 sets as one batch against
// 200 changes of their own; and reads of many files in turn, which cost the same however many
// documents the cache keeps.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "harness.h"
#include "korvane.h"
#include "store/text/document.h"
#include "store/text/text.h"
#include "systems.h"

namespace bench {

namespace {

// Copies of the text are made ahead, outside the timed part, a batch of about 8 MiB at a time.
constexpr size_t kBatchBytes = 8u << 20;

// The value of `where` in `doc`, as a lookup finds it.
std::string value_in(const korvane::store::Document& doc, const Target& where) {
  const auto section = doc.find_section(where.section);
  const auto line = section ? doc.find_entry(*section, where.entry) : std::nullopt;
  return line ? std::string(doc.entry_value(*line)) : std::string("(missing)");
}

// Times `use(doc)` on a document parsed from a fresh copy of `text` at each iteration.
template <typename Use>
void over_copies(benchmark::State& state, const std::string& text, Use&& use) {
  const size_t batch = std::clamp<size_t>(kBatchBytes / text.size(), 1, 256);
  std::vector<std::string> copies;
  size_t next = batch;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      copies.assign(batch, text);
      next = 0;
      state.ResumeTiming();
    }
    use(korvane::store::Document::parse(std::move(copies[next++])));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_text(benchmark::State& state, const std::string& text) {
  over_copies(state, text, [](const korvane::store::Document& doc) {
    benchmark::DoNotOptimize(doc.sections().data());
  });
}

void parse(benchmark::State& state, int entries) {
  const std::string text = profile_text(entries);
  parse_text(state, text);
  // The memory of the document once indexed whole, and before (as a first read leaves it).
  const auto doc = korvane::store::Document::parse(text);
  state.counters["unindexed_ratio"] =
      static_cast<double>(doc.footprint()) / static_cast<double>(text.size());
  benchmark::DoNotOptimize(doc.sections().data());
  state.counters["footprint_bytes"] = static_cast<double>(doc.footprint());
  state.counters["footprint_ratio"] =
      static_cast<double>(doc.footprint()) / static_cast<double>(text.size());
  // The parsed document answers: the target, and the last entry of the file.
  const Target last{"section" + std::string(5 - std::to_string((entries - 1) / 10).size(), '0') +
                        std::to_string((entries - 1) / 10),
                    "key0" + std::to_string((entries - 1) % 10)};
  const std::string got = value_in(doc, target(entries));
  const std::string got_last = value_in(doc, last);
  if (got != value_text(0) || got_last.rfind("value-", 0) != 0) {
    state.SkipWithError(("parsed document reads \"" + got + "\" and \"" + got_last + "\"").c_str());
  }
}

// Every entry of the file looked up by its section's name and its own, in turn: what a read costs
// once the document is at hand.
void lookup(benchmark::State& state, int entries) {
  const std::string text = profile_text(entries);
  const auto doc = korvane::store::Document::parse(text);
  std::vector<std::pair<std::string, std::string>> names;
  for (uint32_t s = 1; s < doc.sections().size(); ++s) {
    doc.for_each_entry(s, [&](uint32_t line) {
      names.emplace_back(doc.section_name(s), doc.entry_name(line));
    });
  }
  size_t next = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const auto& [section, entry] = names[next];
    next = next + 1 == names.size() ? 0 : next + 1;
    if (const auto s = doc.find_section(section)) found += doc.find_entry(*s, entry).has_value();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (found != state.iterations()) state.SkipWithError("a lookup missed an entry of the file");
}

// What a first read costs once the file's bytes are in memory: taking them, and finding the one
// value asked for.
void first_lookup(benchmark::State& state, int entries) {
  const std::string text = profile_text(entries);
  const Target where = target(entries);
  const std::string want = value_text(0);
  int64_t found = 0;
  over_copies(state, text, [&](const korvane::store::Document& doc) {
    found += doc.value_of(where.section, where.entry) == want;
  });
  if (found != state.iterations()) state.SkipWithError("a first read missed the entry");
}

// The index's hash before it was keyed: FNV-1a over the folded bytes and a final mix, the same in
// every process, so that names colliding in it could be computed once and served to every reader.
uint64_t seedless_hash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(korvane::store::fold(c));
    h *= 1099511628211ull;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

constexpr int kCollidingSections = 40000;

// A file of `count` sections with names of nine characters, one header a line. With `colliding`
// the names are those whose seedless hash lands in the first 64 slots of the table the index made
// for that many sections, which made one run of slots that every insertion walked.
std::string sections_file(int count, bool colliding) {
  const size_t mask = std::bit_ceil(static_cast<size_t>(count + 1) * 2 + 2) - 1;
  std::string text;
  char name[16];
  for (uint64_t candidate = 0; count > 0; ++candidate) {
    std::snprintf(name, sizeof name, "s%08llx", static_cast<unsigned long long>(candidate));
    if (colliding && (seedless_hash(name) & mask) >= 64) continue;
    text.append("[").append(name).append("]\n");
    --count;
  }
  return text;
}

void parse_sections(benchmark::State& state, bool colliding) {
  static const std::string ordinary = sections_file(kCollidingSections, false);
  static const std::string crafted = sections_file(kCollidingSections, true);
  const std::string& text = colliding ? crafted : ordinary;
  parse_text(state, text);
  const auto doc = korvane::store::Document::parse(text);
  if (doc.sections().size() != kCollidingSections + 1 ||
      doc.find_section(doc.section_name(kCollidingSections)) != uint32_t{kCollidingSections}) {
    state.SkipWithError("the sections were not indexed");
  }
}

#ifdef __GLIBC__
// Resident memory and heap of this process after reading kManyFiles different files of about 9 MB
// each through the exports, one value of each: what the library's cache keeps of files read once.
constexpr int kManyFiles = 30;
constexpr int kManyEntries = 360000;

void cache_memory(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < kManyFiles; ++i) {
    paths.push_back(file_path("many" + std::to_string(i), kManyEntries));
    write_file(paths.back(), profile_text(kManyEntries, static_cast<uint64_t>(i)));
  }
  const Target where = target(kManyEntries);
  malloc_trim(0);
  const size_t heap = heap_in_use();
  const size_t resident = resident_bytes();
  std::string wrong;
  for (auto _ : state) {
    for (int i = 0; i < kManyFiles; ++i) {
      char buffer[64] = "";
      nGetEntryValue(sizeof buffer, buffer, paths[i].c_str(), where.section.c_str(),
                     where.entry.c_str());
      if (wrong.empty() && buffer != value_text(static_cast<uint64_t>(i))) {
        wrong = paths[i] + " read \"" + buffer + "\"";
      }
    }
  }
  const double file_bytes = static_cast<double>(file_size(paths[0]));
  state.counters["files"] = kManyFiles;
  state.counters["file_bytes"] = file_bytes;
  state.counters["heap_growth_bytes"] = static_cast<double>(heap_in_use()) - static_cast<double>(heap);
  state.counters["resident_growth_bytes"] =
      static_cast<double>(resident_bytes()) - static_cast<double>(resident);
  for (const std::string& path : paths) std::filesystem::remove(path);
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
}
#endif

// A read of a sparse file of 4 GiB less 2 bytes, one line of NULs between a section at its start
// and one at its end, whose last entry is read: against reading the file's bytes (1 MiB at a
// time), pair by pair, with the growth of the process's peak resident memory over the reads. The
// file costs no disk; one untimed read first puts its pages in the page cache.
void sparse_read(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string path = data_path("sparse.ini");
  const off_t size = (off_t{4} << 30) - 2;
  const std::string head = "[S]\nk=v\n";
  const std::string tail = "\n[T]\nlast=1\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool made = fd >= 0 && ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
              ::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())) ==
                  static_cast<ssize_t>(tail.size());
  if (fd >= 0) ::close(fd);
  std::vector<char> part(size_t{1} << 20);
  const auto read_bytes = [&] {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t total = 0;
    for (ssize_t n; in >= 0 && (n = ::read(in, part.data(), part.size())) > 0;) total += n;
    if (in >= 0) ::close(in);
    return total == static_cast<uint64_t>(size);
  };
  made = made && read_bytes();
  restart_peak_resident();
  const size_t peak_before = peak_resident_bytes();
  Clock::duration reads{};
  Clock::duration floors{};
  std::string wrong = made ? "" : "the sparse file could not be made or read";
  for (auto _ : state) {
    char buffer[16] = "";
    const Clock::time_point start = Clock::now();
    nGetEntryValue(sizeof buffer, buffer, path.c_str(), "T", "last");
    const Clock::time_point read = Clock::now();
    const bool floor_ok = read_bytes();
    floors += Clock::now() - read;
    reads += read - start;
    if (wrong.empty() && std::string(buffer) != "1") wrong = "read \"" + std::string(buffer) + "\"";
    if (wrong.empty() && !floor_ok) wrong = "reading the bytes failed";
  }
  const auto seconds = [&](Clock::duration total) {
    return std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["read_seconds"] = seconds(reads);
  state.counters["floor_seconds"] = seconds(floors);
  state.counters["ratio"] = seconds(reads) / seconds(floors);
  state.counters["file_bytes"] = static_cast<double>(size);
  state.counters["peak_growth_bytes"] =
      static_cast<double>(peak_resident_bytes()) - static_cast<double>(peak_before);
  std::filesystem::remove(path);
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
}

// Reads of `files` small files in turn, one value of each, timed read by read. First reads: each
// file is rewritten in place (untimed) before its read, so that the cache reads and keeps it
// again. Cached reads: every file was read before and its stamp is old, so that the read is a stat
// and a lookup among as many documents kept.
void many_files(benchmark::State& state, int files, bool first) {
  using Clock = std::chrono::steady_clock;
  const std::string folder = data_path("many-" + std::to_string(files));
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(folder + "/f" + std::to_string(i) + ".ini");
    write_file(paths.back(), profile_text(10, static_cast<uint64_t>(i)));
  }
  const Target where = target(10);
  std::vector<uint64_t> versions(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) versions[i] = i;
  const auto read = [&](size_t i, std::string& wrong) {
    char buffer[64] = "";
    const Clock::time_point start = Clock::now();
    nGetEntryValue(sizeof buffer, buffer, paths[i].c_str(), where.section.c_str(),
                   where.entry.c_str());
    const Clock::duration took = Clock::now() - start;
    if (wrong.empty() && buffer != value_text(versions[i])) {
      wrong = paths[i] + " read \"" + buffer + "\"";
    }
    return took;
  };
  std::string wrong;
  // Read once, and again once the stamps are old enough to prove the contents alone.
  for (size_t i = 0; i < paths.size(); ++i) read(i, wrong);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  for (size_t i = 0; i < paths.size(); ++i) read(i, wrong);
  size_t next = 0;
  for (auto _ : state) {
    if (first) {
      versions[next] += paths.size();
      write_file(paths[next], profile_text(10, versions[next]));
    }
    state.SetIterationTime(std::chrono::duration<double>(read(next, wrong)).count());
    next = next + 1 == paths.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["files"] = files;
  std::filesystem::remove_all(folder);
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
}

// The folders of the crowded-folder change, in other files beside the changed one.
constexpr int kCrowds[] = {0, 200000};

void change_in_crowded_folder(benchmark::State& state, int others) {
  const std::string folder = data_path("crowd-" + std::to_string(others));
  std::filesystem::create_directories(folder);
  for (int i = 0; i < others; ++i) {
    const std::string other = folder + "/other" + std::to_string(i) + ".ini";
    const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  const std::string file = folder + "/changed.ini";
  write_file(file, profile_text(10));
  const Target where = target(10);
  uint64_t version = 0;
  for (auto _ : state) {
    if (nCreateEntry(file.c_str(), where.section.c_str(), where.entry.c_str(),
                     value_text(++version).c_str()) == 0) {
      state.SkipWithError("a change failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(folder);
}

// The sets a batch makes in the batch workloads: the target section's entry and new ones beside it.
constexpr int kBatchSets = 200;

// 200 sets of a file of `entries` entries per iteration: as one nChangeEntries (`batched`), or as
// 200 calls of nCreateEntry, each its own durable change.
void sets_of_200(benchmark::State& state, int entries, bool batched) {
  const std::string file = data_path("batch-" + std::to_string(entries) + ".ini");
  write_file(file, profile_text(entries));
  const Target where = target(entries);
  std::vector<std::string> names;
  for (int i = 0; i < kBatchSets; ++i) {
    names.push_back(i == 0 ? where.entry : "batch" + std::to_string(i));
  }
  const std::vector<const char*> sections(kBatchSets, where.section.c_str());
  std::vector<const char*> entry_names;
  for (const std::string& entry : names) entry_names.push_back(entry.c_str());
  uint64_t version = 0;
  for (auto _ : state) {
    const std::string value = value_text(++version);
    const std::vector<const char*> values(kBatchSets, value.c_str());
    bool made = true;
    if (batched) {
      made = nChangeEntries(file.c_str(), kBatchSets, sections.data(), entry_names.data(),
                            values.data()) != 0;
    } else {
      for (int i = 0; made && i < kBatchSets; ++i) {
        made = nCreateEntry(file.c_str(), sections[i], entry_names[i], values[i]) != 0;
      }
    }
    if (!made) {
      state.SkipWithError("a change failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatchSets);
  std::filesystem::remove(file);
}

}  // namespace

void register_store_benchmarks() {
  for (const int entries : {10, 1000, 100000}) {
    for (const bool batched : {true, false}) {
      benchmark::RegisterBenchmark(
          name(batched ? "sets200_batch" : "sets200_single", "korvane", entries).c_str(),
          [entries, batched](benchmark::State& state) { sets_of_200(state, entries, batched); })
          ->UseRealTime();
    }
  }
  for (const int others : kCrowds) {
    benchmark::RegisterBenchmark(name("change_crowded", "korvane", others).c_str(),
                                 [others](benchmark::State& state) {
                                   change_in_crowded_folder(state, others);
                                 })
        ->UseRealTime();
  }
  for (const int entries : kSizes) {
    benchmark::RegisterBenchmark(name("parse", "korvane", entries).c_str(),
                                 [entries](benchmark::State& state) { parse(state, entries); })
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("lookup", "korvane", entries).c_str(),
                                 [entries](benchmark::State& state) { lookup(state, entries); })
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        name("first_lookup", "korvane", entries).c_str(),
        [entries](benchmark::State& state) { first_lookup(state, entries); })
        ->UseRealTime();
  }
  for (const bool colliding : {false, true}) {
    benchmark::RegisterBenchmark(
        name(colliding ? "parse_colliding" : "parse_ordinary", "korvane", kCollidingSections)
            .c_str(),
        [colliding](benchmark::State& state) { parse_sections(state, colliding); })
        ->UseRealTime();
  }
  for (const int files : {10, 10000}) {
    benchmark::RegisterBenchmark(name("many_first", "korvane", files).c_str(),
                                 [files](benchmark::State& state) { many_files(state, files, true); })
        ->UseManualTime();
  }
  for (const int files : {10, 10000}) {
    benchmark::RegisterBenchmark(name("many_cached", "korvane", files).c_str(),
                                 [files](benchmark::State& state) { many_files(state, files, false); })
        ->UseManualTime();
  }
  benchmark::RegisterBenchmark(name("sparse_read", "korvane", 0).c_str(), sparse_read)
      ->Iterations(3)
      ->UseRealTime();
#ifdef __GLIBC__
  benchmark::RegisterBenchmark(name("cache_memory", "korvane", kManyEntries).c_str(), cache_memory)
      ->Iterations(1)
      ->UseRealTime();
#endif
}

}  // namespace bench
