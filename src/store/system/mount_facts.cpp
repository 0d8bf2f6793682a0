#include "store/system/mount_facts.h"

#include <map>
#include <mutex>
#include <utility>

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

using Device = std::pair<uint64_t, dev_t>;  // the FileSystem's serial, the device

// Only ever tried, never waited for: a child forked while another thread held it finds it held for
// good, and its changes go without facts (the way round) rather than wait forever. A fact is
// neither read nor learnt while another thread holds it.
std::mutex facts_mutex;
std::map<Device, Kept>& kept() {
  static auto* devices = new std::map<Device, Kept>;  // never destroyed: used at exit
  return *devices;
}

void learn(const Device& device, Offered MountFacts::*fact, bool offered) {
  std::unique_lock lock(facts_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto& devices = kept();
  if (devices.size() >= kMaxDevices && devices.find(device) == devices.end()) devices.clear();
  Kept& entry = devices[device];
  entry.facts.*fact = offered ? Offered::kYes : Offered::kNo;
  if (!offered) entry.uses_of_no = 0;
}

}  // namespace

MountFacts mount_facts(const FileSystem& fs, dev_t device) {
  std::unique_lock lock(facts_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  auto& devices = kept();
  const auto it = devices.find({fs.serial(), device});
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

void learn_unnamed_files(const FileSystem& fs, dev_t device, bool offered) {
  learn({fs.serial(), device}, &MountFacts::unnamed_files, offered);
}

void learn_exchange(const FileSystem& fs, dev_t device, bool offered) {
  learn({fs.serial(), device}, &MountFacts::exchange, offered);
}

}  // namespace korvane::store
