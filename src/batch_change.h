// Several changes of one file made as one (the Linux export nChangeEntries): each checked as the
// single changes are, then applied by the change protocol as one change.
#pragma once

#include <cstdint>

#include "linux_store.h"

namespace korvane {

// Change i is what nCreateEntry(fileName, sections[i], entries[i], values[i]) makes, but that a
// null entry name with a value makes sure of the section. Refused whole (EINVAL, nothing written)
// when one change is, or when `count` is negative or an array is missing; a count of 0 changes
// nothing.
int32_t change_entries(LinuxStore& store, const char* fileName, int32_t count,
                       const char* const* sections, const char* const* entries,
                       const char* const* values);

}  // namespace korvane
