// The systems the benchmarks compare. Each is one instance, registered once.
#pragma once

#include "system.h"

namespace bench {

// Korvane through its exports.
System& korvane_system();

#ifdef __linux__
// The floors: a bare stat for a read, a bare durable replacement of the same bytes for a change,
// and reading the file's bytes for a first read.
System& floor_system();

// The libraries a Linux user would pick instead, where their -dev packages were found.
#ifdef KORVANE_BENCH_INIH
System& inih_system();
#endif
#ifdef KORVANE_BENCH_SIMPLEINI
System& simpleini_system();
#endif
#ifdef KORVANE_BENCH_GKEYFILE
System& gkeyfile_system();
#endif

// Korvane's parser and cache on their own (registers its benchmarks directly).
void register_store_benchmarks();
#endif

}  // namespace bench
