#include "workloads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace bench {

namespace {

// Reads take one op; the 90/10 mix is nine reads and one change per iteration.
constexpr int kMixReads = 9;
constexpr size_t kListSize = 4096;

bool g_quick = false;

// Iterations of a workload that does untimed work before each timed step (a change, a replacement):
// the harness would size its runs by the timed part alone and run the untimed one thousands of
// times over.
int64_t fixed_iterations(int entries) {
  const int64_t count = entries >= 1000000 ? 12 : entries >= 100000 ? 60 : 300;
  return g_quick ? count / 10 + 1 : count;
}

// Counts the answers of a run that were wrong, and fails the run when any was: a fast wrong
// result must not count. The answers of systems that do not read values (the floors) are not
// checked; what they leave on disk is.
class Answers {
 public:
  Answers(benchmark::State& state, const System& system, std::string workload)
      : state_(state), checked_(system.reads_values()) {
    const char* shortcuts = system.shortcuts(workload);
    if (*shortcuts != '\0') state.SetLabel(shortcuts);
  }

  // Whether `got` is `want`; counts it when not. Inside the timed loop, for every system alike.
  void expect(const char* got, const std::string& want) {
    if (checked_ && std::strcmp(got, want.c_str()) != 0) record(got, want);
  }
  // A failure the system reported.
  void failed(const char* what) {
    if (failed_++ == 0) what_failed_ = what;
  }
  // A wrong result found after the run.
  void wrong(const std::string& what) {
    if (!what.empty() && later_.empty()) later_ = what;
  }

  ~Answers() {
    std::string error;
    if (failed_ != 0) error = std::to_string(failed_) + " " + what_failed_ + " failed";
    if (wrong_ != 0) {
      if (!error.empty()) error += "; ";
      error += std::to_string(wrong_) + " wrong answers, the first " + first_;
    }
    if (!later_.empty()) error += (error.empty() ? "" : "; ") + later_;
    if (!error.empty()) state_.SkipWithError(error.c_str());
  }

 private:
  [[gnu::noinline]] void record(const char* got, const std::string& want) {
    if (wrong_++ != 0) return;
    first_.append("\"").append(got).append("\", expected \"").append(want).append("\"");
  }

  benchmark::State& state_;
  bool checked_;
  uint64_t wrong_ = 0;
  std::string first_;
  uint64_t failed_ = 0;
  const char* what_failed_ = "";
  std::string later_;
};

// After changes that ended with `version`: the file on disk holds every entry as it was and the
// target with the new value (byte for byte where the system keeps every other byte), and the
// system reads the new value back.
void check_changed(Answers& answers, System& system, const std::string& path, int entries,
                   uint64_t version) {
  // The floor writes the same bytes again.
  const uint64_t holds = system.reads_values() ? version : 0;
  if (system.keeps_bytes()) {
    if (read_file(path) != changed_text(entries, holds)) {
      answers.wrong(path + " is not the old file with the one value changed");
    }
  } else {
    answers.wrong(check_file(path, entries, holds));
  }
  char buffer[64] = "";
  system.read(target(entries), buffer, sizeof buffer);
  answers.expect(buffer, value_text(version));
}

// Opens `path` for the system and reads it once, untimed: a cached read is timed on a file the
// system has read already.
void open_warm(System& system, const std::string& path, const Target& where) {
  system.open(path);
  char buffer[64];
  system.read(where, buffer, sizeof buffer);
}

void cached_read(benchmark::State& state, System& system, int entries, const char* workload) {
  const Target where = target(entries);
  char buffer[64] = "";
  if (state.thread_index() == 0) open_warm(system, file_path("read", entries), where);
  Answers answers(state, system, workload);
  const std::string want = value_text(0);
  for (auto _ : state) {
    system.read(where, buffer, sizeof buffer);
    answers.expect(buffer, want);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void list_section(benchmark::State& state, System& system, int entries) {
  const Target where = target(entries);
  open_warm(system, file_path("read", entries), where);
  Answers answers(state, system, "list");
  const std::string want = target_list(entries);
  std::vector<char> buffer(kListSize);
  for (auto _ : state) {
    system.list(where.section, buffer.data(), buffer.size());
    answers.expect(buffer.data(), want);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A fresh file of the system's own for a workload that writes.
std::string own_file(const System& system, const char* workload, int entries) {
  const std::string path = file_path(std::string(workload) + "-" + system.name(), entries);
  write_file(path, profile_text(entries));
  return path;
}

void change_entry(benchmark::State& state, System& system, int entries) {
  const Target where = target(entries);
  const std::string path = own_file(system, "change", entries);
  system.open(path);
  Answers answers(state, system, "change");
  uint64_t version = 0;
  for (auto _ : state) {
    if (!system.change(where, value_text(++version))) answers.failed("changes");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  check_changed(answers, system, path, entries, version);
}

// A change by `system` and a bare durable replacement by `floor`, in turn and each timed on its
// own: their ratio holds while the speed of the disk's syncs drifts, which it does on a shared
// machine by as much as twice from one run to the next. For "theirs", the file was replaced by
// another program (durably, untimed) before each change, so that the system must read it again
// first, and `floor`, whose own file was replaced the same way, reads its bytes before replacing
// it: what any such change costs at least. The times of both are counters too.
void paired_change(benchmark::State& state, System& system, System& floor, int entries,
                   const char* workload) {
  using Clock = std::chrono::steady_clock;
  const bool theirs = std::strcmp(workload, "theirs") == 0;
  const Target where = target(entries);
  const std::string path = own_file(system, theirs ? "theirs" : "pair", entries);
  const std::string floor_path = own_file(floor, theirs ? "theirs" : "pair", entries);
  system.open(path);
  floor.open(floor_path);
  Answers answers(state, system, workload);
  Clock::duration changes{};
  Clock::duration replacements{};
  uint64_t version = 0;
  char buffer[64];
  for (auto _ : state) {
    if (theirs) {
      state.PauseTiming();
      replace_file(path, changed_text(entries, ++version));
      replace_file(floor_path, changed_text(entries, version));
      state.ResumeTiming();
    }
    const Clock::time_point start = Clock::now();
    const bool changed_ok = system.change(where, value_text(++version));
    const Clock::time_point changed = Clock::now();
    if (theirs) floor.first_read(floor_path, where, buffer, sizeof buffer);
    const bool replaced_ok = floor.change(where, {});
    changes += changed - start;
    replacements += Clock::now() - changed;
    if (!changed_ok) answers.failed("changes");
    if (!replaced_ok) answers.failed("bare replacements");
  }
  const auto seconds = [&](Clock::duration total) {
    return std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["change_seconds"] = seconds(changes);
  state.counters["floor_seconds"] = seconds(replacements);
  state.counters["ratio"] = seconds(changes) / seconds(replacements);
  check_changed(answers, system, path, entries, version);
  if (read_file(floor_path) != profile_text(entries)) answers.wrong(floor_path + " changed");
}

// A first read of each new version of a file that another program puts in place, untimed, before
// each read: `put` is write_file (the file rewritten in place) or replace_file (a new file renamed
// over it, durably, after the system has read the old one).
void new_version_read(benchmark::State& state, System& system, int entries, const char* workload,
                      void (*put)(const std::string&, std::string_view)) {
  const Target where = target(entries);
  const std::string path = own_file(system, workload, entries);
  Answers answers(state, system, workload);
  uint64_t version = 0;
  char buffer[64] = "";
  if (put == replace_file) {
    system.first_read(path, where, buffer, sizeof buffer);
    answers.expect(buffer, value_text(0));
  }
  for (auto _ : state) {
    state.PauseTiming();
    put(path, profile_text(entries, ++version));
    const std::string want = value_text(version);
    state.ResumeTiming();
    system.first_read(path, where, buffer, sizeof buffer);
    answers.expect(buffer, want);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size(path)));
}

// A first read of each new version of a file, once its stamp is old: no store can take a young
// stamp for proof, and this row shows the read without what proves a young file. Copies of the
// file (as many as fit in 64 MiB, at most one for each iteration) are rewritten in place, left
// 150 ms (past any store's window for a young stamp) and then read in turn; all of that but the
// reads is outside the timing. Every copy is read once before, so that the process's memory is
// what it is in a program that has read such files a while (no first touch of fresh pages).
void old_version_read(benchmark::State& state, System& system, int entries) {
  const Target where = target(entries);
  const uint64_t size = profile_text(entries).size();
  const auto copies = static_cast<size_t>(std::clamp<int64_t>(
      static_cast<int64_t>((uint64_t{64} << 20) / size), 1, state.max_iterations));
  std::vector<std::string> paths;
  for (size_t i = 0; i < copies; ++i) {
    paths.push_back(own_file(system, ("first_old" + std::to_string(i)).c_str(), entries));
  }
  Answers answers(state, system, "first_old");
  char buffer[64] = "";
  for (const std::string& path : paths) system.first_read(path, where, buffer, sizeof buffer);
  std::vector<uint64_t> versions(copies);
  uint64_t version = 0;
  size_t next = copies;
  for (auto _ : state) {
    if (next == copies) {
      state.PauseTiming();
      for (size_t i = 0; i < copies; ++i) {
        versions[i] = ++version;
        write_file(paths[i], profile_text(entries, version));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      next = 0;
      state.ResumeTiming();
    }
    system.first_read(paths[next], where, buffer, sizeof buffer);
    answers.expect(buffer, value_text(versions[next]));
    ++next;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size(paths[0])));
  for (const std::string& path : paths) std::filesystem::remove(path);
}

// A change, untimed, then a timed read of the value it set: the system's own change
// ("after_change"), or another program's replacement of the file that the system has then read
// once ("after_replaced").
void read_after(benchmark::State& state, System& system, int entries, const char* workload) {
  const bool own = std::strcmp(workload, "after_change") == 0;
  const Target where = target(entries);
  const std::string path = own_file(system, workload, entries);
  system.open(path);
  Answers answers(state, system, workload);
  uint64_t version = 0;
  char buffer[64] = "";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string want = value_text(++version);
    if (own) {
      if (!system.change(where, want)) answers.failed("changes");
    } else {
      replace_file(path, profile_text(entries, version));
      system.first_read(path, where, buffer, sizeof buffer);
      answers.expect(buffer, want);
    }
    state.ResumeTiming();
    system.read(where, buffer, sizeof buffer);
    answers.expect(buffer, want);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (own) check_changed(answers, system, path, entries, version);
}

void mixed(benchmark::State& state, System& system, int entries) {
  const Target where = target(entries);
  const std::string path = own_file(system, "mix", entries);
  open_warm(system, path, where);
  Answers answers(state, system, "mix");
  uint64_t version = 0;
  std::string want = value_text(0);
  char buffer[64] = "";
  for (auto _ : state) {
    for (int i = 0; i < kMixReads; ++i) {
      system.read(where, buffer, sizeof buffer);
      answers.expect(buffer, want);
    }
    want = value_text(++version);
    if (!system.change(where, want)) answers.failed("changes");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (kMixReads + 1));
  check_changed(answers, system, path, entries, version);
}

#ifdef __GLIBC__
// The heap that a loaded file holds, against the file's size; what was loaded must answer.
void memory(benchmark::State& state, System& system, int entries) {
  const std::string path = file_path("read", entries);
  Answers answers(state, system, "memory");
  double held_bytes = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    std::shared_ptr<void> held = system.hold(path);
    held_bytes = static_cast<double>(heap_in_use() - before);
    if (held == nullptr) {
      answers.failed("loads");
      continue;
    }
    answers.expect(system.held_value(held.get(), target(entries)).c_str(), value_text(0));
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

void set_quick(bool quick) { g_quick = quick; }

void register_paired(System& system, System& floor) {
  for (const int entries : kSizes) {
    benchmark::RegisterBenchmark(name("change_paired", system.name(), entries).c_str(),
                                 [&system, &floor, entries](benchmark::State& state) {
                                   paired_change(state, system, floor, entries, "change_paired");
                                 })
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("theirs", system.name(), entries).c_str(),
                                 [&system, &floor, entries](benchmark::State& state) {
                                   paired_change(state, system, floor, entries, "theirs");
                                 })
        ->UseRealTime()
        ->Iterations(fixed_iterations(entries));
  }
}

void register_workloads(System& system) {
  for (const int entries : kSizes) {
    if (entries > system.max_entries()) {
      benchmark::AddCustomContext(
          std::string("skipped:") + system.name() + "/" + std::to_string(entries),
          "larger than this system is run on");
      continue;
    }
    add("read", system, entries, [](benchmark::State& state, System& s, int n) {
      cached_read(state, s, n, "read");
    });
    add("list", system, entries, list_section);
    add("first_read", system, entries, [](benchmark::State& state, System& s, int n) {
      new_version_read(state, s, n, "first_read", write_file);
    });
    add("replaced", system, entries, [](benchmark::State& state, System& s, int n) {
      new_version_read(state, s, n, "replaced", replace_file);
    })->Iterations(fixed_iterations(entries));
    add("first_old", system, entries, old_version_read)->Iterations(fixed_iterations(entries));
    if (system.sees_changes()) {
      add("after_replaced", system, entries, [](benchmark::State& state, System& s, int n) {
        read_after(state, s, n, "after_replaced");
      })->Iterations(fixed_iterations(entries));
    }
    if (system.can_change()) {
      add("change", system, entries, change_entry);
      add("after_change", system, entries, [](benchmark::State& state, System& s, int n) {
        read_after(state, s, n, "after_change");
      })->Iterations(fixed_iterations(entries));
      add("mix", system, entries, mixed);
    }
    if (system.concurrent_reads()) {
      const int cores = all_cores();
      auto* threads = add("threads", system, entries, [](benchmark::State& state, System& s, int n) {
        cached_read(state, s, n, "threads");
      });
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
