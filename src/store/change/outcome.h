// How a step of a change went, whichever way the file is written: by a new file taking the old
// one's name (replacement.h), in the file itself (in_place_change.h), or as a new file where there
// was none. The change protocol answers with it too.
#pragma once

#include <cerrno>
#include <cstdint>

#include "failure.h"
#include "store/read/document_cache.h"

namespace korvane::store {

struct Outcome {
  enum class Kind : uint8_t {
    kDone,       // the new contents are on storage (or there was nothing to write)
    kStartOver,  // the file changed meanwhile (replaced, created, linked, given another owner or
                 // mode): nothing was written, and the change starts over from what it is now
    kFailed,     // nothing was written (or what was, was undone); `error` says why
  };

  Kind kind = Kind::kDone;
  int error = 0;            // kFailed: the errno value
  bool way_closed = false;  // kFailed: this way cannot write the file (a new file cannot be what
                            // it is, or be made where it is): nothing was written, and another
                            // way may
  Written written;          // kDone: what was written, as the cache is told it

  bool is_done() const { return kind == Kind::kDone; }

  static Outcome done() { return {}; }
  static Outcome start_over() { return of(Kind::kStartOver); }
  // Failed at `step` (noted as the thread's failure text), for the reason errno holds.
  static Outcome failed(const char* step) {
    note_step(step);
    return failed();
  }
  // Failed for the reason errno holds, at the step an earlier call noted.
  static Outcome failed() { return of(Kind::kFailed, errno); }
  // This way is closed, for the reason errno holds.
  static Outcome closed_way() {
    Outcome closed = failed();
    closed.way_closed = true;
    return closed;
  }

 private:
  static Outcome of(Kind kind, int error = 0) {
    Outcome outcome;
    outcome.kind = kind;
    outcome.error = error;
    return outcome;
  }
};

}  // namespace korvane::store
