/*
 * Passes one large buffer from a dying document to a later read: the deleter made by share() calls
 * give(), and take() hands the buffer out. A mutex guards the spare; give() and take() only try
 * it, while fit() and bytes() wait for it.
 */
#include "store/read/spare_texts.h"

#include <utility>

namespace korvane::store {

void SpareTexts::give(std::string&& text) {
  // Declared before the lock, so the replaced buffer is freed after the mutex is released.
  std::string dropped;
  const size_t capacity = text.capacity();
  if (capacity < kMinBytes || capacity > budget_) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (kept.load(std::memory_order_relaxed) + capacity > budget_) return;
  // Its whole capacity in use, so that a later read within it resizes without writing.
  text.resize(capacity);
  dropped = std::exchange(spare_, std::move(text));
}

std::string SpareTexts::take(size_t room) {
  if (room < kMinBytes) return {};
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  const size_t capacity = spare_.capacity();
  // For a room of 2 MiB, a 4 MiB spare is handed out and a 5 MiB one stays.
  if (capacity < room || capacity / 2 > room) return {};
  return std::exchange(spare_, std::string());
}

std::string SpareTexts::fit() {
  std::lock_guard lock(mutex_);
  if (kept.load(std::memory_order_relaxed) + spare_.capacity() <= budget_) return {};
  return std::exchange(spare_, std::string());
}

size_t SpareTexts::bytes() const {
  std::lock_guard lock(mutex_);
  return spare_.capacity();
}

std::shared_ptr<Document> SpareTexts::share(Document doc,
                                            const std::shared_ptr<SpareTexts>& spares) {
  return std::shared_ptr<Document>(new Document(std::move(doc)), [spares](Document* dying) {
    std::string text = dying->give_up_text();
    delete dying;
    spares->give(std::move(text));
  });
}

}  // namespace korvane::store
