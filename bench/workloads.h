// The workloads, the same for every system: each registers one benchmark per file size, named
// "workload/system/entries" (see README.md, "Performance").
#pragma once

#include "system.h"

namespace bench {

// Registers every workload that `system` supports.
void register_workloads(System& system);

}  // namespace bench
