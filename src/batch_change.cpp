/*
 * Checks a batch of changes one at a time, turns each into a store Change, and passes the list to
 * the store in one call. A change that breaks a rule ends the call before the store is reached, so
 * the earlier ones in the batch are not made either.
 */
#include "batch_change.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "failure.h"
#include "operations.h"
#include "store/text/text.h"

namespace korvane {

namespace {

using store::Change;
using store::trim;

// Refuses the whole batch for the rule its change `index` (counted from 1, 0 for none) broke.
int32_t refuse(const char* rule, int32_t index) {
  errno = EINVAL;
  try {
    settle_refusal(index == 0 ? rule : ("change " + std::to_string(index) + ": " + rule).c_str());
  } catch (const std::bad_alloc&) {
    settle_refusal(rule);
  }
  return 0;
}

// The entry is tested for null first, so trim never sees a null one. A null entry with value ""
// becomes kEnsureSection, and with a null value kRemoveSection.
Change change_of(const char* section, const char* entry, const char* value) {
  if (entry == nullptr) {
    return {value != nullptr ? Change::Kind::kEnsureSection : Change::Kind::kRemoveSection,
            trim(section), {}, {}};
  }
  if (value == nullptr) return {Change::Kind::kRemoveEntry, trim(section), trim(entry), {}};
  return {Change::Kind::kSetEntry, trim(section), trim(entry), value};
}

}  // namespace

int32_t change_entries(LinuxStore& store, const char* fileName, int32_t count,
                       const char* const* sections, const char* const* entries,
                       const char* const* values) {
  forget_failure();
  if (count < 0) return refuse("a count of changes may not be negative", 0);
  if (count > 0 && (sections == nullptr || entries == nullptr || values == nullptr)) {
    return refuse("a batch of changes needs its three arrays", 0);
  }
  if (fileName == nullptr) return refuse("a change must name a file", 0);
  std::vector<Change> parts;
  try {
    // A negative count was refused above, so the cast cannot wrap to a huge size.
    parts.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    settle_failure(errno);
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    // A null entry's value only tells the section to be made sure of: the rules see no value.
    const char* value = entries[i] == nullptr ? nullptr : values[i];
    // The rule runs before change_of, which trims the section without a null test. At i = 2 a
    // refusal reads "change 3: ...".
    if (const char* rule = change_rule(sections[i], entries[i], value)) return refuse(rule, i + 1);
    parts.push_back(change_of(sections[i], entries[i], values[i]));
  }
  // An empty batch succeeds without touching the store, though a null fileName was still refused
  // above.
  if (parts.empty()) return 1;
  return store.change_all(fileName, parts);
}

}  // namespace korvane
