// The benchmark harness: Google Benchmark where it is installed, and where it is not (the Windows
// cross-build) the small stand-in with the same interface and the same figures.
#pragma once

#ifdef KORVANE_BENCH_PORTABLE
#include "portable_benchmark.h"
#else
#include <benchmark/benchmark.h>
#endif
