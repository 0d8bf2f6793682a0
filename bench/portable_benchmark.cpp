/*
 * Runs registered benchmarks and reports their times as console rows, as JSON or both.
 * Initialize() fills g_options from the command line, internal::add() collects benchmarks in
 * g_benchmarks, and RunSpecifiedBenchmarks() takes each one that matches the filter through
 * measure(), which repeats run_once() with growing iteration counts. Within a run every thread has
 * its own State, and they share one Barrier, so that they start timing together. The globals have
 * no lock: registration and options belong before the run, and Shutdown() after it.
 */
#include "portable_benchmark.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace benchmark {

namespace {

// Ends the growth in measure() for a body too short ever to fill the minimum time.
constexpr IterationCount kMaxIterations = 1'000'000'000;

struct Options {
  // A regular expression that matches any name that is not empty.
  std::string filter = ".";
  double min_time = 0.5;
  int repetitions = 1;
  std::string out;
  bool json_console = false;
  std::string program;
};

Options g_options;
std::vector<std::unique_ptr<internal::Benchmark>> g_benchmarks;
std::vector<std::pair<std::string, std::string>> g_context;

struct Run {
  std::string name;
  std::string run_name;  // the name without the aggregate's suffix
  std::string aggregate;  // "median" for the median of repetitions
  int repetition = 0;
  int threads = 1;
  IterationCount iterations = 0;
  double seconds = 0;  // mean timed real time of the threads
  std::map<std::string, double> counters;
  std::string error;
  std::string label;

  // `iterations` counts all threads while `seconds` is their mean, so more threads in the same
  // time give a smaller figure. Four threads of 1000 iterations each in 2 ms give 2000000 / 4000 =
  // 500 ns. The maximum avoids a division by zero.
  double ns_per_iteration() const {
    return seconds * 1e9 / static_cast<double>(std::max<IterationCount>(iterations, 1));
  }
};

// Takes a copy, as it has to sort. An even count gives the mean of the middle two, so 4 and 6 give
// 5. `values` must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of repetitions of one benchmark that all succeeded: of the time per iteration and
// of every counter, as Google Benchmark takes it.
Run median_of(const std::vector<Run>& repetitions) {
  Run out = repetitions.front();
  out.name = out.run_name + "_median";
  out.aggregate = "median";
  std::vector<double> times;
  for (const Run& run : repetitions) times.push_back(run.ns_per_iteration());
  // The aggregate's iterations are the number of repetitions, and `seconds` is worked back from
  // the median so that ns_per_iteration() returns it. Times of 10, 12 and 20 ns give 36 ns over 3
  // iterations, which is 12 ns again.
  out.iterations = static_cast<IterationCount>(repetitions.size());
  out.seconds = median(times) * static_cast<double>(out.iterations) / 1e9;
  for (auto& [key, value] : out.counters) {
    std::vector<double> values;
    // at() throws when a repetition lacks a counter that the first one has, so a benchmark has to
    // set the same counters each time.
    for (const Run& run : repetitions) values.push_back(run.counters.at(key));
    value = median(values);
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // Compared as unsigned, since a plain char may be negative: bytes of UTF-8 text would then
      // count as control characters.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string number(double value) {
  char text[32];
  // 17 significant digits are enough to read the same double back.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Runs `iterations` iterations on each of `threads` threads.
Run run_once(const internal::Benchmark& benchmark, int threads, IterationCount iterations) {
  // Counts the calling thread as well, so all `threads` bodies have to arrive before one gets past
  // it.
  Barrier barrier(threads);
  std::vector<std::unique_ptr<State>> states;
  for (int i = 0; i < threads; ++i) {
    states.push_back(std::make_unique<State>(iterations, i, threads, &barrier));
  }
  std::vector<std::thread> workers;
  // `i` is captured by value because the loop changes it while the workers start. Thread 0 is the
  // calling thread, so a run with one thread starts no other.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&, i] { benchmark.run_(*states[i]); });
  benchmark.run_(*states[0]);
  for (std::thread& worker : workers) worker.join();

  Run run;
  run.threads = threads;
  run.iterations = iterations * threads;
  double items = 0;
  double bytes = 0;
  for (const auto& state : states) {
    // Adds up to the mean over the threads, which ran side by side; their sum would count the same
    // stretch of time several times.
    run.seconds += state->seconds() / threads;
    items += static_cast<double>(state->items());
    bytes += static_cast<double>(state->bytes());
    for (const auto& [key, counter] : state->counters) {
      run.counters[key] += counter.flags & Counter::kAvgThreads ? counter.value / threads
                                                                 : counter.value;
    }
    // The first error in thread order stands for the whole run, and so does the first label.
    if (run.error.empty()) run.error = state->error();
    if (run.label.empty()) run.label = state->label();
  }
  for (auto& [key, value] : run.counters) {
    // Rates are divided once, after the threads' values are added: two threads that count 500 each
    // in 0.25 s give 1000 / 0.25 = 4000 per second. The flags are those of thread 0.
    if (states[0]->counters[key].flags & Counter::kIsRate) value /= run.seconds;
  }
  if (items > 0) run.counters["items_per_second"] = items / run.seconds;
  if (bytes > 0) run.counters["bytes_per_second"] = bytes / run.seconds;
  return run;
}

// Grows the iteration count as Google Benchmark does, until the run lasts long enough.
Run measure(const internal::Benchmark& benchmark, int threads) {
  const double min_time = benchmark.min_time_ > 0 ? benchmark.min_time_ : g_options.min_time;
  IterationCount iterations = benchmark.iterations_ > 0 ? benchmark.iterations_ : 1;
  for (;;) {
    Run run = run_once(benchmark, threads, iterations);
    // A fixed iteration count is run just once, and an error stops the growth, as a longer run
    // would not help. Only the last run is returned; the shorter ones before it serve to find the
    // count.
    if (benchmark.iterations_ > 0 || !run.error.empty() || run.seconds >= min_time ||
        iterations >= kMaxIterations) {
      return run;
    }
    // Aims 40 % past the minimum, so that the next run is likely to be the last. With a minimum of
    // 0.5 s, a run of 0.2 s gives 0.7 / 0.2 = 3.5 times the iterations.
    double multiplier = min_time * 1.4 / std::max(run.seconds, 1e-9);
    // A run of a tenth of the minimum or less is too short to extrapolate from, so the step is
    // held to tenfold.
    if (run.seconds / min_time <= 0.1) multiplier = std::min(multiplier, 10.0);
    const auto next = static_cast<IterationCount>(static_cast<double>(iterations) * multiplier);
    // Rounding down could leave the count as it was: one iteration of 0.45 s gives a multiplier of
    // 1.56, which is cut to 1. Adding at least one keeps the loop moving.
    iterations = std::min(std::max(next, iterations + 1), kMaxIterations);
  }
}

// The suffixes are part of the name that the filter is matched against, so one thread count can be
// picked out by its "/threads:" ending.
std::string run_name(const internal::Benchmark& benchmark, int threads) {
  std::string name = benchmark.name_;
  if (benchmark.iterations_ > 0) name += "/iterations:" + std::to_string(benchmark.iterations_);
  if (benchmark.real_time_) name += "/real_time";
  if (!benchmark.threads_.empty()) name += "/threads:" + std::to_string(threads);
  return name;
}

void print_row(const Run& run) {
  if (!run.error.empty()) {
    std::printf("%-56s ERROR OCCURRED: '%s'\n", run.name.c_str(), run.error.c_str());
  } else {
    std::printf("%-56s %14.1f ns %12lld", run.name.c_str(), run.ns_per_iteration(),
                static_cast<long long>(run.iterations));
    for (const auto& [key, value] : run.counters) std::printf(" %s=%g", key.c_str(), value);
    if (!run.label.empty()) std::printf(" %s", run.label.c_str());
    std::printf("\n");
  }
  // Shows each row as soon as it is measured, even when the output goes to a pipe.
  std::fflush(stdout);
}

// Builds the whole report as one string, so that the console and the file can use the same form.
// An aggregate carries its kind where a single run carries its repetition index.
std::string json(const std::vector<Run>& runs) {
  std::ostringstream out;
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
  out << "{\n  \"context\": {\n    \"date\": " << json_string(date)
      << ",\n    \"executable\": " << json_string(g_options.program)
      << ",\n    \"num_cpus\": " << std::thread::hardware_concurrency()
      << ",\n    \"harness\": \"portable\"";
  for (const auto& [key, value] : g_context) {
    out << ",\n    " << json_string(key) << ": " << json_string(value);
  }
  out << "\n  },\n  \"benchmarks\": [";
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    const double ns = run.ns_per_iteration();
    out << (i ? "," : "") << "\n    {\n      \"name\": " << json_string(run.name)
        << ",\n      \"run_name\": " << json_string(run.run_name);
    if (run.aggregate.empty()) {
      out << ",\n      \"run_type\": \"iteration\",\n      \"repetition_index\": " << run.repetition;
    } else {
      out << ",\n      \"run_type\": \"aggregate\",\n      \"aggregate_name\": "
          << json_string(run.aggregate);
    }
    out << ",\n      \"repetitions\": " << g_options.repetitions
        << ",\n      \"threads\": " << run.threads << ",\n      \"iterations\": " << run.iterations
        << ",\n      \"real_time\": " << number(ns) << ",\n      \"cpu_time\": " << number(ns)
        << ",\n      \"time_unit\": \"ns\"";
    if (!run.error.empty()) {
      out << ",\n      \"error_occurred\": true,\n      \"error_message\": " << json_string(run.error);
    }
    if (!run.label.empty()) out << ",\n      \"label\": " << json_string(run.label);
    for (const auto& [key, value] : run.counters) {
      out << ",\n      " << json_string(key) << ": " << number(value);
    }
    out << "\n    }";
  }
  out << "\n  ]\n}\n";
  return out.str();
}

bool take_flag(const char* arg, const char* flag, std::string& value) {
  const size_t length = std::strlen(flag);
  // The "=" has to follow at once. That keeps "--benchmark_out" from taking
  // "--benchmark_out_format=json", where an underscore comes next.
  if (std::strncmp(arg, flag, length) != 0 || arg[length] != '=') return false;
  value = arg + length + 1;
  return true;
}

}  // namespace

// The last thread to arrive starts a new generation and wakes the others, which wait for the
// number to differ from the one they saw. As the count is back at 0 by then, a quick thread may
// enter the next round before a slow one has left this one.
void Barrier::arrive_and_wait() {
  std::unique_lock lock(mutex_);
  const uint64_t generation = generation_;
  if (++waiting_ == threads_) {
    waiting_ = 0;
    ++generation_;
    passed_.notify_all();
    return;
  }
  passed_.wait(lock, [&] { return generation_ != generation; });
}

State::Iterator State::begin() {
  barrier_->arrive_and_wait();
  // Read after the barrier, so the time spent starting the other threads is not measured.
  started_ = Clock::now();
  return Iterator(this, iterations_);
}

void State::finish() {
  // A second call must not reach the barrier again: the other threads would not come, and it would
  // wait for ever.
  if (done_) return;
  // The clock stops before the wait, so a quick thread is not charged for the slower ones.
  PauseTiming();
  done_ = true;
  barrier_->arrive_and_wait();
}

void State::PauseTiming() {
  // Adds the span since `started_` but leaves that stamp alone. A second pause without a resume
  // between them would count the first span again.
  seconds_ += std::chrono::duration<double>(Clock::now() - started_).count();
}

void State::ResumeTiming() { started_ = Clock::now(); }

void State::SkipWithError(const char* message) {
  // Keeps the first message, since later errors often follow from it.
  if (error_.empty()) error_ = message;
}

internal::Benchmark* internal::add(Benchmark* benchmark) {
  // Takes ownership. The pointer returned stays valid while the list grows, and until Shutdown().
  g_benchmarks.emplace_back(benchmark);
  return benchmark;
}

void Initialize(int* argc, char** argv) {
  g_options.program = argv[0];
  // Flags known here are taken out and the others move down behind argv[0], so that
  // ReportUnrecognizedArguments() finds just what is left.
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string value;
    if (take_flag(argv[i], "--benchmark_filter", value)) {
      g_options.filter = value;
    } else if (take_flag(argv[i], "--benchmark_min_time", value)) {
      // stod() stops at the first character that is not part of the number, so "0.5s" is read as
      // 0.5; text without a number throws.
      g_options.min_time = std::stod(value);
    } else if (take_flag(argv[i], "--benchmark_repetitions", value)) {
      g_options.repetitions = std::max(1, std::stoi(value));
    } else if (take_flag(argv[i], "--benchmark_out", value)) {
      g_options.out = value;
    } else if (take_flag(argv[i], "--benchmark_format", value)) {
      g_options.json_console = value == "json";
    } else if (take_flag(argv[i], "--benchmark_out_format", value) && value == "json") {
      // The only file format there is.
    } else {
      // An output format other than json lands here too and is reported as unrecognized.
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

bool ReportUnrecognizedArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::fprintf(stderr, "%s: unrecognized flag %s\n", argv[0], argv[i]);
  return argc > 1;
}

void AddCustomContext(const std::string& key, const std::string& value) {
  g_context.emplace_back(key, value);
}

size_t RunSpecifiedBenchmarks() {
  const std::regex filter(g_options.filter);
  std::vector<Run> runs;
  for (const auto& benchmark : g_benchmarks) {
    std::vector<int> counts = benchmark->threads_;
    // Without a list of thread counts the benchmark runs once on one thread, and its name gets no
    // thread suffix.
    if (counts.empty()) counts.push_back(1);
    for (const int threads : counts) {
      const std::string name = run_name(*benchmark, threads);
      if (!std::regex_search(name, filter)) continue;
      std::vector<Run> repetitions;
      for (int repetition = 0; repetition < g_options.repetitions; ++repetition) {
        Run run = measure(*benchmark, threads);
        run.name = run.run_name = name;
        run.repetition = repetition;
        if (!g_options.json_console) print_row(run);
        // Copied first and moved after: median_of() needs the repetitions together, while `runs`
        // keeps everything for the report.
        repetitions.push_back(run);
        runs.push_back(std::move(run));
      }
      const bool all_ok = std::all_of(repetitions.begin(), repetitions.end(),
                                      [](const Run& run) { return run.error.empty(); });
      // A run that failed may lack time or counters, so one error among the repetitions leaves out
      // the median.
      if (repetitions.size() > 1 && all_ok) {
        runs.push_back(median_of(repetitions));
        if (!g_options.json_console) print_row(runs.back());
      }
    }
  }
  // The rows were held back in this mode, so that standard output carries one JSON document and
  // nothing else from here.
  if (g_options.json_console) std::fputs(json(runs).c_str(), stdout);
  if (!g_options.out.empty()) std::ofstream(g_options.out, std::ios::binary) << json(runs);
  // Medians are counted too: one benchmark with three good repetitions gives 4.
  return runs.size();
}

void Shutdown() { g_benchmarks.clear(); }

}  // namespace benchmark
