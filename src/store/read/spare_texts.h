// The buffer of a large text freed, kept for the next large read instead of going back to the
// allocator: memory already touched takes a file's bytes several times faster than fresh pages,
// which the kernel zeroes one by one and a string zero-fills again before the read. One spare at
// most, counted with the documents a cache keeps against its budget. Shared by the cache and the
// deleters of the documents it makes, so that a document dying on any thread, after the cache
// too, still finds it. Never blocks: a spare another thread is handling is simply not used.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "store/text/document.h"

namespace korvane::store {

class SpareTexts {
 public:
  // Texts smaller than this are left to the allocator.
  static constexpr size_t kMinBytes = size_t{1} << 20;

  // `budget` bounds the documents kept (`kept`) and the spare together.
  explicit SpareTexts(size_t budget) : budget_(budget) {}

  // Bytes of the documents the cache keeps now, kept here so that a text freed after the cache
  // is gone still finds what it is counted against.
  std::atomic<size_t> kept{0};

  // Keeps `text`'s buffer as the spare, in place of the one before, where it is large enough and
  // fits the budget beside what is kept; otherwise (or while another thread handles the spare) it
  // is freed.
  void give(std::string&& text);
  // The spare, when it can take at least `room` bytes and holds at most twice that, its size as
  // large as its capacity (bytes unspecified) so that making it shorter writes nothing; else an
  // empty string.
  std::string take(size_t room);
  // Gives up the spare where the documents kept and it exceed the budget: the caller frees it,
  // outside its locks.
  [[nodiscard]] std::string fit();
  size_t bytes() const;

  // A shared pointer to `doc` whose deleter gives its text to `spares`.
  static std::shared_ptr<Document> share(Document doc, const std::shared_ptr<SpareTexts>& spares);

 private:
  const size_t budget_;
  mutable std::mutex mutex_;
  std::string spare_;
};

}  // namespace korvane::store
