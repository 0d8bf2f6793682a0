#include "platform.h"

#include "korvane.h"
#include "printed_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace korvane::command {

namespace {

const char* const kNotRegular = "not a regular file (use - to read standard input)";

// Reads standard input whole into `text`; false with `why` set on a read error or when it holds
// more than kMaxStandardInput bytes.
bool read_standard_input(std::string& text, std::string& why) {
#ifdef _WIN32
  // Bytes as they come: the library reads CR LF line ends itself.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::vector<char> block(size_t{1} << 16);
  text.clear();
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), stdin);
    if (n > kMaxStandardInput - text.size()) {
      why = "larger than ";
      why += std::to_string(kMaxStandardInput >> 20);
      why += " MiB; save it to a file and name that";
      return false;
    }
    try {
      text.append(block.data(), n);
    } catch (const std::bad_alloc&) {
      why = "out of memory";
      return false;
    }
    if (n < block.size()) break;
  }
  if (std::ferror(stdin)) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

#ifdef _WIN32

void clear_reason() {
  errno = 0;
  SetLastError(0);
}

namespace {

std::string message_of(DWORD code) {
  if (code == 0) return "failed, the library gave no reason";
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && std::strchr("\r\n. ", message.back()) != nullptr) message.pop_back();
  return message;
}

}  // namespace

std::string reason() { return message_of(GetLastError()); }

// The Windows store tells a read that failed from one of a missing file no more than by the empty
// text both give; ReadSource::open has already failed for a file that cannot be read.
bool read_failed(std::string&) { return false; }

bool output_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

std::string library_path(const char* file) {
  const DWORD needed = GetFullPathNameA(file, 0, nullptr, nullptr);
  if (needed == 0) return file;
  std::string full(needed, '\0');
  const DWORD length = GetFullPathNameA(file, needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return file;
  full.resize(length);
  return full;
}

ReadSource::~ReadSource() {
  if (temporary_) DeleteFileA(path_.c_str());
}

bool ReadSource::open(const char* file, std::string& why) {
  if (std::strcmp(file, "-") == 0) {
    std::string text;
    if (!read_standard_input(text, why)) return false;
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > sizeof folder || GetTempFileNameA(folder, "kvn", 0, name) == 0) {
      why = "cannot make a temporary file: " + reason();
      return false;
    }
    // GetTempFileNameA made the file; from here on it is ours to remove.
    path_ = name;
    temporary_ = true;
    const HANDLE handle = CreateFileA(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                      FILE_ATTRIBUTE_TEMPORARY, nullptr);
    bool written = handle != INVALID_HANDLE_VALUE;
    for (size_t done = 0; written && done < text.size();) {
      DWORD n = 0;
      const DWORD asked = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
      written = WriteFile(handle, text.data() + done, asked, &n, nullptr) != 0 && n > 0;
      done += n;
    }
    if (!written) why = "cannot write a temporary file: " + reason();
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return written;
  }

  path_ = library_path(file);
  const DWORD attributes = GetFileAttributesA(path_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    why = message_of(GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = "is a folder";
    return false;
  }
  const HANDLE handle =
      CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    why = message_of(GetLastError());
    return false;
  }
  const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
  CloseHandle(handle);
  if (!disk) why = kNotRegular;
  return disk;
}

#else

void clear_reason() { errno = 0; }

namespace {

// The library's account of this thread's last failed call (the step and the name it acted on, or
// the rule a refused text broke); empty after a call that did not fail. Keeps errno.
std::string failure_text() {
  const int error = errno;
  std::vector<char> buffer;
  // Names are at most 32766 bytes and a path at most PATH_MAX: 256 KiB holds any text with room.
  for (int size = 1024; size <= (1 << 18); size *= 2) {
    buffer.assign(static_cast<size_t>(size), '\0');
    if (nGetFailureText(size, buffer.data()) != 0) break;
  }
  errno = error;
  // It names files and folders that another user may have named: shown escaped, on one line.
  return for_terminal(buffer.data());
}

}  // namespace

std::string reason() {
  std::string text = failure_text();
  if (!text.empty()) return text;
  if (errno == 0) return "failed, the library gave no reason";
  return std::strerror(errno);
}

bool read_failed(std::string& why) {
  // A file that was there when the read began and is missing now (removed meanwhile) is a failure
  // as much as one that cannot be read.
  std::string text = failure_text();
  if (text.empty()) return false;
  why = std::move(text);
  return true;
}

bool output_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

std::string library_path(const char* file) { return file; }

ReadSource::~ReadSource() {
  if (copy_ >= 0) close(copy_);
}

namespace {

bool write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The kernel's process file system (statfs's f_type): what another user cannot mount or imitate.
constexpr decltype(statfs::f_type) kProcFileSystem = 0x9FA0;

// Whether the library, given `path`, reads the copy `copy` in memory. The path leads there only
// through the kernel's /proc: a plain folder in its place (a chroot's, say) could hold any file
// under that name. /proc, a mount point, cannot be renamed or replaced while it is mounted, so a
// path that leads to the copy now goes on doing so.
bool leads_to_copy(int copy, const std::string& path, std::string& why) {
  const auto fail = [&](const char* reason) {
    why = "cannot read the copy in memory through " + path + ": " + reason;
    return false;
  };
  const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (proc < 0) return fail(std::strerror(errno));
  struct statfs fs;
  const bool kernel = fstatfs(proc, &fs) == 0 && fs.f_type == kProcFileSystem;
  close(proc);
  if (!kernel) return fail("/proc is not the kernel's process file system");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat found;
  struct stat made;
  const bool same = fstat(fd, &found) == 0 && fstat(copy, &made) == 0 &&
                    found.st_dev == made.st_dev && found.st_ino == made.st_ino;
  close(fd);
  return same || fail("it leads to another file");
}

}  // namespace

bool ReadSource::open(const char* file, std::string& why) {
  if (std::strcmp(file, "-") == 0) {
    std::string text;
    if (!read_standard_input(text, why)) return false;
    // The copy is a file in memory with no name in any folder: no signal can leave it behind, and
    // no other user can read, rename or replace it whatever TMPDIR is. Sealed once written, it
    // cannot change either; the library reads it through this process's own descriptor.
    copy_ = memfd_create("korvane-stdin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy_ < 0) {
      why = "cannot make a copy in memory: " + std::string(std::strerror(errno));
      return false;
    }
    if (!write_all(copy_, text) ||
        fcntl(copy_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      why = "cannot write the copy in memory: " + std::string(std::strerror(errno));
      return false;
    }
    size_ = text.size();
    path_ = "/proc/self/fd/" + std::to_string(copy_);
    return leads_to_copy(copy_, path_, why);
  }

  path_ = file;
  // The name is looked up without opening what it names, so that a FIFO or a device (reached
  // through a link too) is never opened: opening some is an act of its own (a FIFO's writer goes
  // on, a tape rewinds). Only a regular file is then opened, through the descriptor, to ask for the
  // right to read it; that never blocks and never makes a terminal the controlling one.
  const int found = ::open(file, O_PATH | O_CLOEXEC);
  if (found < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st;
  int error = 0;
  if (fstat(found, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    close(found);
    why = kNotRegular;
    return false;
  } else {
    size_ = static_cast<uint64_t>(st.st_size);
    const std::string same = "/proc/self/fd/" + std::to_string(found);
    const int fd = ::open(same.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      close(fd);
    } else if (errno != ENOENT) {
      error = errno;
    } else if (faccessat(found, "", R_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
      error = errno;  // no /proc: the access check of the same file instead
    }
  }
  close(found);
  if (error == 0) return true;
  why = std::strerror(error);
  return false;
}

#endif

}  // namespace korvane::command
