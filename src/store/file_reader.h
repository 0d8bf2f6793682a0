// Reading a profile file as a reader: the file a path names opened without ever opening a FIFO or a
// device, its bytes read whole within the size a document can hold, and never while a change made
// in the file itself (in_place_change.h) has it half written. What is read is the caller's to
// keep or trust; this layer keeps nothing.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "store/file_system.h"
#include "store/waits.h"

namespace korvane::store {

class FileReader {
 public:
  // `wait` bounds every wait for a writer's lock.
  FileReader(FileSystem& fs, std::chrono::milliseconds wait) : fs_(fs), wait_(wait) {}

  // The regular file `path` leads to, opened for reading: its descriptor, its status in `status`.
  // -1 with errno set when it is missing, cannot be opened or is not a regular file; a name that
  // became a link to a device meanwhile never opens the device.
  int open(const char* path, struct stat& status);

  // Calls `read` with the status of the open file `fd` (found at `path`) at a moment no in-place
  // change of it is under way, and again should one have started during the read (its mark, or a
  // new stamp, tells), at most a few times, the last of them under a shared lock. Where a mark is
  // found, it waits for the writer's lock, and, if the writer was killed, restores the file when
  // this caller may write it: it finds the file again as a name in the folder of `path`, checked
  // by device and inode as a change does. True once `read` has seen whole contents; false with
  // errno set (that of `read`, EAGAIN, or EIO when the file stays half written because this caller
  // cannot restore it). `status` is the file's status taken just now, used by the first pass.
  bool settled(const char* path, int fd, const struct stat& status,
               const std::function<bool(const struct stat&)>& read);

  // The whole contents of the open file `fd`, read from where it stands, which was `size_hint`
  // bytes long a moment ago. Refuses a file too large for a document (EFBIG) before memory is
  // spent on it: by its size, and for a UTF-16 file by the most its text can take once decoded.
  bool read_text(int fd, off_t size_hint, std::string& out);

 private:
  bool restore(const char* path, int fd, Deadline deadline);

  FileSystem& fs_;
  std::chrono::milliseconds wait_;
};

}  // namespace korvane::store
