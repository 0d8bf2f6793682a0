#include "workloads.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "harness.h"

namespace bench {

namespace {

// Reads take one op; the 90/10 mix is nine reads and one change per iteration.
constexpr int kMixReads = 9;
constexpr size_t kListSize = 4096;

// Ends a benchmark whose system gave a wrong answer: a fast wrong result must not count.
void expect(benchmark::State& state, const System& system, const char* got, const std::string& want) {
  if (system.reads_values() && want != got) {
    state.SkipWithError(("read \"" + std::string(got) + "\", expected \"" + want + "\"").c_str());
  }
}

void cached_read(benchmark::State& state, System& system, int entries) {
  const Target where = target(entries);
  if (state.thread_index() == 0) system.open(file_path("read", entries));
  char buffer[64] = "";
  for (auto _ : state) {
    system.read(where, buffer, sizeof buffer);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  expect(state, system, buffer, value_text(0));
}

void list_section(benchmark::State& state, System& system, int entries) {
  const Target where = target(entries);
  system.open(file_path("read", entries));
  std::vector<char> buffer(kListSize);
  for (auto _ : state) {
    system.list(where.section, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (system.reads_values() && std::strncmp(buffer.data(), "key00", 5) != 0) {
    state.SkipWithError("the list does not start with key00");
  }
}

// A fresh file of the system's own for a workload that writes.
std::string own_file(const System& system, const char* workload, int entries) {
  const std::string path = file_path(std::string(workload) + "-" + system.name(), entries);
  write_file(path, profile_text(entries));
  return path;
}

void change_entry(benchmark::State& state, System& system, int entries) {
  const Target where = target(entries);
  system.open(own_file(system, "change", entries));
  uint64_t version = 0;
  for (auto _ : state) system.change(where, value_text(++version));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  char buffer[64] = "";
  system.read(where, buffer, sizeof buffer);
  expect(state, system, buffer, value_text(version));
}

// A change by `system` and a bare durable replacement by `floor`, in turn and each timed on its
// own: their ratio holds while the speed of the disk's syncs drifts, which it does on a shared
// machine by as much as twice from one run to the next.
void paired_change(benchmark::State& state, System& system, System& floor, int entries) {
  using Clock = std::chrono::steady_clock;
  const Target where = target(entries);
  system.open(own_file(system, "pair", entries));
  floor.open(own_file(floor, "pair", entries));
  Clock::duration changes{};
  Clock::duration replacements{};
  uint64_t version = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    system.change(where, value_text(++version));
    const Clock::time_point changed = Clock::now();
    floor.change(where, {});
    changes += changed - start;
    replacements += Clock::now() - changed;
  }
  state.counters["ratio"] = std::chrono::duration<double>(changes).count() /
                            std::chrono::duration<double>(replacements).count();
  char buffer[64] = "";
  system.read(where, buffer, sizeof buffer);
  expect(state, system, buffer, value_text(version));
}

void first_read(benchmark::State& state, System& system, int entries) {
  const Target where = target(entries);
  const std::string path = own_file(system, "first", entries);
  uint64_t version = 0;
  uint64_t stale = 0;
  char buffer[64] = "";
  for (auto _ : state) {
    state.PauseTiming();
    write_file(path, profile_text(entries, ++version));
    const std::string want = value_text(version);
    state.ResumeTiming();
    system.first_read(path, where, buffer, sizeof buffer);
    if (system.reads_values() && want != buffer) ++stale;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size(path)));
  if (stale != 0) state.SkipWithError("a first read returned an earlier version of the file");
}

void mixed(benchmark::State& state, System& system, int entries) {
  const Target where = target(entries);
  system.open(own_file(system, "mix", entries));
  uint64_t version = 0;
  char buffer[64] = "";
  for (auto _ : state) {
    for (int i = 0; i < kMixReads; ++i) {
      system.read(where, buffer, sizeof buffer);
      benchmark::DoNotOptimize(buffer);
    }
    system.change(where, value_text(++version));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (kMixReads + 1));
  system.read(where, buffer, sizeof buffer);
  expect(state, system, buffer, value_text(version));
}

#ifdef __GLIBC__
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The heap that a loaded file holds, against the file's size.
void memory(benchmark::State& state, System& system, int entries) {
  const std::string path = file_path("read", entries);
  double held_bytes = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    std::shared_ptr<void> held = system.hold(path);
    held_bytes = static_cast<double>(heap_in_use() - before);
    benchmark::DoNotOptimize(held.get());
  }
  const double size = static_cast<double>(file_size(path));
  state.counters["file_bytes"] = size;
  state.counters["heap_bytes"] = held_bytes;
  state.counters["heap_ratio"] = held_bytes / size;
}
#endif

template <typename Workload>
benchmark::internal::Benchmark* add(const char* workload, System& system, int entries,
                                    Workload run) {
  return benchmark::RegisterBenchmark(name(workload, system.name(), entries).c_str(),
                                      [&system, entries, run](benchmark::State& state) {
                                        run(state, system, entries);
                                      })
      ->UseRealTime();
}

}  // namespace

void register_paired(System& system, System& floor) {
  for (const int entries : kSizes) {
    benchmark::RegisterBenchmark(name("change_paired", system.name(), entries).c_str(),
                                 [&system, &floor, entries](benchmark::State& state) {
                                   paired_change(state, system, floor, entries);
                                 })
        ->UseRealTime();
  }
}

void register_workloads(System& system) {
  for (const int entries : kSizes) {
    add("read", system, entries, cached_read);
    add("list", system, entries, list_section);
    if (system.can_change()) add("change", system, entries, change_entry);
    add("first_read", system, entries, first_read);
    if (system.can_change()) add("mix", system, entries, mixed);
    if (system.concurrent_reads()) {
      const int cores = all_cores();
      auto* threads = add("threads", system, entries, cached_read);
      for (const int count : {1, 2, 4}) {
        if (count < cores) threads->Threads(count);
      }
      threads->Threads(cores);
    }
#ifdef __GLIBC__
    if (system.keeps_files()) add("memory", system, entries, memory)->Iterations(1);
#endif
  }
}

}  // namespace bench
