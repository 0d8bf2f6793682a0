// One way of keeping settings in a file, as the workloads drive it: Korvane through its exports,
// the floors, and the libraries a Linux user would pick instead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "fixture.h"

namespace bench {

// Copies `text` into `buffer` (`size` bytes), cut to fit, with its NUL; what a read hands back.
void copy_out(const char* text, char* buffer, size_t size);

class System {
 public:
  virtual ~System() = default;

  // The name in the results ("korvane", "floor", "inih", ...).
  virtual const char* name() const = 0;

  // Makes `path` the file that the calls below work on; a library that loads a file once loads it
  // here. Called by one thread, before any other thread reads.
  virtual void open(const std::string& path) = 0;

  // Copies the value of `where` into `buffer` (`size` bytes). Safe from many threads at once when
  // concurrent_reads().
  virtual void read(const Target& where, char* buffer, size_t size) = 0;

  // Copies the names of the entries of `section` into `buffer`.
  virtual void list(const std::string& section, char* buffer, size_t size) = 0;

  // Sets `where` to `value` and puts the file on storage the way this system does. False when the
  // system reported a failure.
  virtual bool change(const Target& where, const std::string& value) = 0;

  // A first read: the value of `where` in `path`, a file this system has not read before.
  virtual void first_read(const std::string& path, const Target& where, char* buffer,
                          size_t size) = 0;

  // Loads `path` and keeps what it loaded alive until the result is dropped: the memory a loaded
  // file takes. Only for systems that keeps_files(). held_value() reads `where` from what hold()
  // returned, so that the memory measured is shown to hold the file.
  virtual std::shared_ptr<void> hold(const std::string& /*path*/) { return nullptr; }
  virtual std::string held_value(const void* /*held*/, const Target& /*where*/) { return {}; }
  virtual bool keeps_files() const { return false; }

  // Where this system does less work than Korvane in `workload`, the ways it does (comma-separated,
  // reported as the result's label and marked in the table): "memory" (reads what it loaded, never
  // looks at the file, so it misses another program's change), "nosync" (a change is not on storage
  // when it returns), "nodirsync" (the new file is synced, the folder that names it is not).
  virtual const char* shortcuts(const std::string& /*workload*/) const { return ""; }

  // The largest file, in entries, this system is run on; larger ones are left out as too slow.
  virtual int max_entries() const { return 1 << 30; }
  // Whether a change leaves every byte but the new value's as it was, checked as such.
  virtual bool keeps_bytes() const { return false; }

  // Whether read() copies the value (the floors only touch the file) and list() the names.
  virtual bool reads_values() const { return true; }
  virtual bool can_change() const { return true; }
  // Whether read() looks at the file, and so sees another program's change.
  virtual bool sees_changes() const { return true; }
  virtual bool concurrent_reads() const { return false; }
};

}  // namespace bench
