// Reading a profile file as a reader: the file a path names opened without ever opening a FIFO or a
// device, its bytes read whole within the size a document can hold, and not while a change made in
// the file itself (in_place_change.h) is writing it. What is read is the caller's to
// keep or trust; this layer keeps nothing.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "store/system/file_system.h"
#include "store/system/waits.h"

namespace korvane::store {

class FileReader {
 public:
  // `wait` bounds every wait for a writer.
  FileReader(FileSystem& fs, std::chrono::milliseconds wait) : fs_(fs), wait_(wait) {}

  // The regular file `path` leads to, opened for reading: its descriptor, its status in `status`
  // and its mount in `mount` (FileSystem::mount_of, 0 where not told), from one look. -1 with errno
  // set when it is missing, cannot be opened or is not a regular file; a name that became a link to
  // a device meanwhile never opens the device.
  int open(const char* path, struct stat& status, uint64_t& mount);

  // What a pass of settled() proved of what it read, and so what is left to look at once it is over.
  enum class Pass {
    kFailed,   // nothing was read (errno set)
    kProven,   // something that watched the file through the read proves that it did not change
    kByStamp,  // a later change moves the stamp (it was old): the stamp is looked at again
    kLook,     // the stamp and the writer's lease are looked at again
    kAgain,    // the file changed during the read: it is read again
  };

  // Calls `read` with the status of the open file `fd` at a moment no change made in the file
  // itself is under way (its writer's lease says so, writer_lease.h), and again should one have
  // started during the read or the stamp have moved, within the wait; it takes no lock of its own
  // and writes nothing. Any writer of the file can set such a lease, so a lease seen for the whole
  // wait delays a read by that wait at most: the file is then read as it is. What `read` returns
  // says what is looked at after it (a lease seen before the read is looked at again whatever it
  // says). True once `read` has seen the contents; false with errno set (that of `read`). `status`
  // is the file's status taken just now, used by the first pass.
  bool settled(int fd, const struct stat& status,
               const std::function<Pass(const struct stat&)>& read);

  // The whole contents of the open file `fd`, read from where it stands, which was `size_hint`
  // bytes long a moment ago. Refuses a file too large for a document (EFBIG) before memory is
  // spent on it: by its size, and for a UTF-16 file by the most its text can take once decoded.
  bool read_text(int fd, off_t size_hint, std::string& out);

 private:
  FileSystem& fs_;
  std::chrono::milliseconds wait_;
};

}  // namespace korvane::store
