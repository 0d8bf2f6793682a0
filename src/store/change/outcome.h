// How one attempt at writing a file's new contents ended, whichever way it was written: by a new
// file taking the old one's name (replacement.h), in the file itself (in_place_change.h), or as a
// new file where there was none. The change protocol answers with it too.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>

#include "store/read/document_cache.h"

namespace korvane::store {

struct Outcome {
  enum class Kind : uint8_t {
    kDone,       // the new contents are on storage (or there was nothing to write)
    kStartOver,  // the file changed meanwhile (replaced, created, linked, given another owner or
                 // mode): nothing was written, and the change starts over from what it is now
    kOtherWay,   // a new file cannot keep what the file is: nothing was written, and the file is
                 // to be changed in place
    kFailed,     // nothing was written (or what was, was undone); `error` says why
  };

  Kind kind = Kind::kDone;
  int error = 0;    // kFailed: the errno value
  Written written;  // kDone: what was written, as the cache is told it

  static Outcome done() { return {}; }
  static Outcome start_over() { return of(Kind::kStartOver); }
  static Outcome other_way() { return of(Kind::kOtherWay); }
  // Failed, for the reason errno holds.
  static Outcome failed() { return of(Kind::kFailed, errno); }

 private:
  static Outcome of(Kind kind, int error = 0) {
    Outcome outcome;
    outcome.kind = kind;
    outcome.error = error;
    return outcome;
  }
};

}  // namespace korvane::store
