/*
 * Serialises threads per file through a map of slots guarded by one mutex. A caller of take() is
 * counted in the file's slot and waits there until it is free. Destroying or overwriting the
 * returned Turn calls leave(), which wakes a waiter or drops the slot.
 */
#include "store/change/writer_turns.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <functional>

namespace korvane::store {

size_t WriterTurns::KeyHash::operator()(const Turn::Key& key) const {
  return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9e3779b97f4a7c15ull ^
                               static_cast<uint64_t>(key.device));
}

WriterTurns::Turn WriterTurns::take(dev_t device, ino_t inode, Deadline deadline) {
  const Turn::Key key{device, inode};
  std::unique_lock lock(mutex_);
  std::unique_ptr<Slot>& entry = slots_[key];
  if (!entry) entry = std::make_unique<Slot>();
  Slot& slot = *entry;  // stays while this thread counts among its users
#ifndef NDEBUG
  assert(!(slot.held && slot.holder == std::this_thread::get_id()) &&
         "a thread waits for the turn it holds");
#endif
  // Counted before the wait releases the mutex, so that leave() cannot erase the slot this thread
  // sleeps on.
  ++slot.users;
  // The condition is tested once more at the deadline, so a free turn is taken even when the
  // deadline has passed.
  if (!slot.given_back.wait_until(lock, deadline, [&] { return !slot.held; })) {
    if (--slot.users == 0) slots_.erase(key);
    errno = EAGAIN;
    return {};
  }
  slot.held = true;
#ifndef NDEBUG
  slot.holder = std::this_thread::get_id();
  slot.leases = WriterLease::held_here(device, inode);
#endif
  return Turn(this, key);
}

void WriterTurns::leave(const Turn::Key& key) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(key);
  assert(it != slots_.end() && it->second->held && "a turn given back that is not held");
#ifndef NDEBUG
  assert(it->second->holder == std::this_thread::get_id() && "a turn given back by another thread");
  assert(WriterLease::held_here(key.device, key.inode) <= it->second->leases &&
         "a turn given back before the lease taken in it");
#endif
  Slot& slot = *it->second;
  slot.held = false;
  // With a holder and two waiters, users goes from 3 to 2 and the slot stays.
  if (--slot.users == 0) {
    slots_.erase(it);
  } else {
    slot.given_back.notify_one();
  }
}

WriterTurns::Turn& WriterTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The turn held so far goes back first, or its slot would stay held for good.
    if (turns_ != nullptr) turns_->leave(key_);
    turns_ = other.turns_;
    key_ = other.key_;
    other.turns_ = nullptr;
  }
  return *this;
}

WriterTurns::Turn::~Turn() {
  if (turns_ != nullptr) turns_->leave(key_);
}

}  // namespace korvane::store
