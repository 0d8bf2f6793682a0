// The change protocol: one change to a file, made under the file's exclusive lock against the
// contents found once the lock is held, and put in place by one durable replacement (or, for a file
// that a new one cannot stand in for, by a change in the file itself). The file is the one the
// kernel finds by the path as given, and it is changed only where the caller may write it. No wait
// lasts longer than the wait it is given, and a change that leaves the contents as they are writes
// nothing at all.
#pragma once

#include <chrono>
#include <string>

#include "store/read/document_cache.h"
#include "store/text/editor.h"
#include "store/read/file_reader.h"
#include "store/system/file_system.h"
#include "store/change/locked_file.h"
#include "store/change/outcome.h"
#include "store/change/replacement.h"
#include "store/system/waits.h"
#include "store/change/writer_turns.h"

namespace korvane::store {

class ChangeProtocol {
 public:
  // `wait` bounds every wait of a change: for the lock, for the process's turn, for a path that
  // keeps changing.
  ChangeProtocol(FileSystem& fs, DocumentCache& cache, std::chrono::milliseconds wait);

  ChangeProtocol(const ChangeProtocol&) = delete;
  ChangeProtocol& operator=(const ChangeProtocol&) = delete;

  // Applies `change` to the file, creating it when the change adds something. True when the change
  // is on storage (or there was nothing to change); false with errno set, the file untouched.
  bool apply(const char* path, const Change& change);

 private:
  // One attempt at the change of `name` in the open folder `dir`: kStartOver when the file changed
  // under it (replaced by another change, or created) and the change is to start over.
  Outcome change_file(int dir, const std::string& name, const Change& change, Deadline deadline);
  Outcome create_file(int dir, const std::string& name, const Change& change, Deadline deadline);
  // Where the file system has no unnamed files (FAT, exFAT and most user-space ones, some without
  // hard links at all), the name is taken first by an empty file, created exclusively, which is
  // then locked and replaced as any file is: a change that finds the name taken waits for that
  // lock, so two processes creating one file both keep their change. A reader may meanwhile see
  // the empty file, which reads as a missing one does; after a failure it goes again.
  Outcome create_through_placeholder(int dir, const std::string& name, std::string_view text,
                                     Deadline deadline);
  // Whether `name` in `dir`, just found missing, is there again within a few milliseconds. A file
  // system not known to be local may show a name missing for a moment: its driver moves a file
  // that is open aside before another takes its name, and another machine's or mount's
  // replacement may be seen half done: such a file is changed, not made again from nothing.
  bool appears_again(int dir, const std::string& name);
  // The contents of the locked file, as a document (and as the change's own, where it was read
  // for this change alone).
  DocumentCache::ForChange read_locked(const LockedFile& file);
  // Writes `text`, a splice of the locked file's contents `old_text`, in their place, the one way
  // or the other.
  Outcome write(const LockedFile& file, std::string_view old_text, const Splice& text,
                DocumentCache::Arrival& arrival);
  // Arms `arrival` on the new file of a replacement or creation just before it takes the name;
  // `file`, where given, is the file it replaces, whose mount a new file of its device shares.
  BeforeName arriving_into(DocumentCache::Arrival& arrival, const LockedFile* file = nullptr);

  FileSystem& fs_;
  DocumentCache& cache_;
  const std::chrono::milliseconds wait_;
  FileReader reader_;
  WriterTurns turns_;
};

}  // namespace korvane::store
