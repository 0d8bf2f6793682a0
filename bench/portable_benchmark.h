// A stand-in for the part of Google Benchmark's interface that the benchmarks use, for builds
// without Google Benchmark (the cross-built Windows one). It measures the same way: the iteration
// count grows until the timed part of a run lasts --benchmark_min_time seconds; with threads, every
// thread runs that many iterations between two barriers, the real time is the mean of the threads'
// timed parts, counters are summed over the threads and rates are taken over the real time; with
// --benchmark_repetitions=N each benchmark runs N times and a median of the runs follows them. It
// prints a table and writes Google Benchmark's JSON (--benchmark_out=FILE, or --benchmark_format=
// json), with the same names and fields. Only real time is measured: cpu_time repeats it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace benchmark {

using IterationCount = int64_t;

class Counter {
 public:
  enum Flags { kDefaults = 0, kIsRate = 1, kAvgThreads = 2 };
  Counter(double value = 0, Flags flags = kDefaults) : value(value), flags(flags) {}
  operator double() const { return value; }

  double value;
  Flags flags;
};

// Lets a group of threads pass only together, any number of times (a mutex and a condition
// variable: the standard library's barrier has been seen to hang on this platform).
class Barrier {
 public:
  explicit Barrier(int threads) : threads_(threads) {}
  void arrive_and_wait();

 private:
  std::mutex mutex_;
  std::condition_variable passed_;
  int threads_;
  int waiting_ = 0;
  uint64_t generation_ = 0;
};

class State {
 public:
  struct __attribute__((unused)) Value {};
  class Iterator {
   public:
    Iterator() = default;
    Iterator(State* state, IterationCount left) : state_(state), left_(left) {}
    Value operator*() const { return {}; }
    Iterator& operator++() {
      --left_;
      return *this;
    }
    bool operator!=(const Iterator&) {
      if (left_ > 0) return true;
      state_->finish();
      return false;
    }

   private:
    State* state_ = nullptr;
    IterationCount left_ = 0;
  };

  State(IterationCount iterations, int thread_index, int threads, Barrier* barrier)
      : max_iterations(iterations), iterations_(iterations), thread_index_(thread_index),
        threads_(threads), barrier_(barrier) {}

  // The iterations the run will make, known before it starts (a fixed count here).
  const IterationCount max_iterations;

  Iterator begin();
  Iterator end() { return {}; }

  void PauseTiming();
  void ResumeTiming();
  void SkipWithError(const char* message);
  void SetLabel(const std::string& label) { label_ = label; }
  void SetItemsProcessed(int64_t items) { items_ = items; }
  void SetBytesProcessed(int64_t bytes) { bytes_ = bytes; }
  IterationCount iterations() const { return done_ ? iterations_ : 0; }
  int thread_index() const { return thread_index_; }
  int threads() const { return threads_; }

  std::map<std::string, Counter> counters;

  // Read by the runner once the thread is done.
  double seconds() const { return seconds_; }
  int64_t items() const { return items_; }
  int64_t bytes() const { return bytes_; }
  const std::string& error() const { return error_; }
  const std::string& label() const { return label_; }

 private:
  void finish();

  using Clock = std::chrono::steady_clock;
  IterationCount iterations_;
  int thread_index_;
  int threads_;
  Barrier* barrier_;
  Clock::time_point started_;
  double seconds_ = 0;
  int64_t items_ = 0;
  int64_t bytes_ = 0;
  bool done_ = false;
  std::string error_;
  std::string label_;
};

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

namespace internal {

class Benchmark {
 public:
  Benchmark(std::string name, std::function<void(State&)> run)
      : name_(std::move(name)), run_(std::move(run)) {}
  Benchmark* Threads(int threads) {
    threads_.push_back(threads);
    return this;
  }
  Benchmark* UseRealTime() {
    real_time_ = true;
    return this;
  }
  Benchmark* Iterations(IterationCount iterations) {
    iterations_ = iterations;
    return this;
  }
  Benchmark* MinTime(double seconds) {
    min_time_ = seconds;
    return this;
  }
  Benchmark* Unit(TimeUnit) { return this; }

  // The runner's view.
  std::string name_;
  std::function<void(State&)> run_;
  std::vector<int> threads_;
  bool real_time_ = false;
  IterationCount iterations_ = 0;
  double min_time_ = 0;
};

Benchmark* add(Benchmark* benchmark);

}  // namespace internal

template <typename Function>
internal::Benchmark* RegisterBenchmark(const char* name, Function&& run) {
  return internal::add(new internal::Benchmark(name, std::forward<Function>(run)));
}

template <typename T>
inline void DoNotOptimize(const T& value) {
  asm volatile("" : : "m"(value) : "memory");
}

void Initialize(int* argc, char** argv);
bool ReportUnrecognizedArguments(int argc, char** argv);
void AddCustomContext(const std::string& key, const std::string& value);
size_t RunSpecifiedBenchmarks();
void Shutdown();

}  // namespace benchmark
