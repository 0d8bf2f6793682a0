// The benchmark program: korvane_bench [--data=DIR] [--quick] [Google Benchmark's flags].
// DIR holds the generated files (default: a new folder in the temporary folder, removed after);
// --quick shortens the workloads that run a fixed number of iterations.
#include <cstring>
#include <string>

#include "harness.h"
#include "systems.h"
#include "workloads.h"

int main(int argc, char** argv) {
  std::string data;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--data=", 7) == 0) {
      data = argv[i] + 7;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      bench::set_quick(true);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  bench::use_data_dir(data);
  bench::make_files();
  benchmark::AddCustomContext("data_dir", bench::data_path(""));
  bench::register_workloads(bench::korvane_system());
#ifdef __linux__
  bench::register_workloads(bench::floor_system());
  bench::register_paired(bench::korvane_system(), bench::floor_system());
#ifdef KORVANE_BENCH_INIH
  bench::register_workloads(bench::inih_system());
#endif
#ifdef KORVANE_BENCH_SIMPLEINI
  bench::register_workloads(bench::simpleini_system());
#endif
#ifdef KORVANE_BENCH_GKEYFILE
  bench::register_workloads(bench::gkeyfile_system());
#endif
  bench::register_store_benchmarks();
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::remove_data_dir();
  return 0;
}
