// Korvane's parser on its own: throughput of Document::parse over text already in memory, and the
// memory the parsed document takes against the size of the file.
#include <algorithm>
#include <vector>

#include "harness.h"
#include "store/document.h"
#include "systems.h"

namespace bench {

namespace {

// Copies of the text are made ahead, outside the timed part, a batch of about 8 MiB at a time.
constexpr size_t kBatchBytes = 8u << 20;

void parse(benchmark::State& state, int entries) {
  const std::string text = profile_text(entries);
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
    const auto doc = korvane::store::Document::parse(std::move(copies[next++]));
    benchmark::DoNotOptimize(doc.lines().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  const auto doc = korvane::store::Document::parse(text);
  state.counters["footprint_bytes"] = static_cast<double>(doc.footprint());
  state.counters["footprint_ratio"] =
      static_cast<double>(doc.footprint()) / static_cast<double>(text.size());
}

}  // namespace

void register_store_benchmarks() {
  for (const int entries : kSizes) {
    benchmark::RegisterBenchmark(name("parse", "korvane", entries).c_str(),
                                 [entries](benchmark::State& state) { parse(state, entries); })
        ->UseRealTime();
  }
}

}  // namespace bench
