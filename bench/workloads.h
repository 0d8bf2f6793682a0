// The workloads, the same for every system: each registers one benchmark per file size, named
// "workload/system/entries" (see docs/performance.md).
#pragma once

#include "system.h"

namespace bench {

// Shorter runs of the workloads that run a fixed number of iterations (korvane_bench --quick).
void set_quick(bool quick);

// Registers every workload that `system` supports, on the files it is run on (the sizes past its
// max_entries() are noted in the results' context as skipped).
void register_workloads(System& system);

// Registers "change_paired/<system>/<entries>": a change by `system` and a bare durable replacement
// by `floor` in turn, with the ratio of their times; and "theirs/<system>/<entries>": the same for
// a file that another program replaced just before, against reading its bytes and replacing it.
void register_paired(System& system, System& floor);

}  // namespace bench
