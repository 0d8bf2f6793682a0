/*
 * Picks the errno for a non-regular file, EISDIR for a folder.
 */
#include "store/system/file_stamp.h"

#include <cerrno>

namespace korvane::store {

bool not_regular(const struct stat& st) {
  errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return false;
}

}  // namespace korvane::store
