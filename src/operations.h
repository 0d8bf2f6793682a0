// The six profile operations, written once over ProfileStore and shared by both platforms: they
// refuse what no store may be given (telling the rule in the thread's failure text, failure.h),
// take the blanks off names, and ask the store for one thing.
#pragma once

#include <cstdint>

#include "profile_store.h"

namespace korvane {

int32_t create_entry(ProfileStore& store, const char* fileName, const char* sectionName,
                     const char* entryName, const char* entryValue);
int32_t delete_entry(ProfileStore& store, const char* fileName, const char* sectionName,
                     const char* entryName);
int32_t create_section(ProfileStore& store, const char* fileName, const char* sectionName);
int32_t delete_section(ProfileStore& store, const char* fileName, const char* sectionName);

int32_t get_entry_value(ProfileStore& store, int32_t bufferSize, char* buffer, const char* fileName,
                        const char* sectionName, const char* entryName);
int32_t get_all_entries(ProfileStore& store, int32_t bufferSize, char* buffer, const char* fileName,
                        const char* sectionName);

// The rule that a change with these texts (null for those it does not carry) breaks, so that it is
// refused before any store is asked: it names no section, breaks structure_rule, or holds a name
// or value too long to be written intact; null when it breaks none.
const char* change_rule(const char* sectionName, const char* entryName, const char* entryValue);

// The rule that a change with these texts (null for those it does not carry) breaks when it would
// alter the file's structure instead of the one entry, or would leave an entry that cannot be
// listed; null when it breaks none.
const char* structure_rule(const char* sectionName, const char* entryName, const char* entryValue);

// The start/stop routine of the language runtime, with the loader's three values.
using RuntimeRoutine = int (*)(void* moduleHandle, uint32_t reason, void* reserved);

// What the entry point does with one loader notification, given the runtime routine to drive.
int32_t entry_point(RuntimeRoutine routine, void* moduleHandle, uint32_t reason, void* reserved);

}  // namespace korvane
