#include "store/system/mount_facts.h"

#include <mutex>
#include <unordered_map>

namespace korvane::store {

namespace {

// Devices kept; past this the facts start afresh.
constexpr size_t kMaxDevices = 256;
// Uses after which a "no" is asked again.
constexpr int kNoLasts = 64;

struct Kept {
  MountFacts facts;
  int uses_of_no = 0;
};

std::mutex facts_mutex;
std::unordered_map<dev_t, Kept>& kept() {
  static auto* devices = new std::unordered_map<dev_t, Kept>;  // never destroyed: used at exit
  return *devices;
}

void learn(dev_t device, Offered MountFacts::*fact, bool offered) {
  std::lock_guard lock(facts_mutex);
  auto& devices = kept();
  if (devices.size() >= kMaxDevices && devices.find(device) == devices.end()) devices.clear();
  Kept& entry = devices[device];
  entry.facts.*fact = offered ? Offered::kYes : Offered::kNo;
  if (!offered) entry.uses_of_no = 0;
}

}  // namespace

MountFacts mount_facts(dev_t device) {
  std::lock_guard lock(facts_mutex);
  auto& devices = kept();
  const auto it = devices.find(device);
  if (it == devices.end()) return {};
  Kept& entry = it->second;
  const bool has_no = entry.facts.unnamed_files == Offered::kNo ||
                      entry.facts.exchange == Offered::kNo;
  if (has_no && ++entry.uses_of_no > kNoLasts) {
    devices.erase(it);
    return {};
  }
  return entry.facts;
}

void learn_unnamed_files(dev_t device, bool offered) {
  learn(device, &MountFacts::unnamed_files, offered);
}

void learn_exchange(dev_t device, bool offered) { learn(device, &MountFacts::exchange, offered); }

}  // namespace korvane::store
