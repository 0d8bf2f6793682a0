// The floors: what a read or a change cannot do without. A read has to learn whether the file
// changed (one stat); a durable change has to write the bytes to a new file, sync it, rename it
// over the old one and sync the folder; a first read has to read the bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "systems.h"

namespace bench {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed: " + std::strerror(errno));
}

class Floor final : public System {
 public:
  ~Floor() override { close_dir(); }
  const char* name() const override { return "floor"; }

  void open(const std::string& path) override {
    path_ = path;
    temporary_ = path + ".floor";
    text_.clear();
    load(path, text_);
    close_dir();
    const size_t slash = path.rfind('/');
    dir_ = ::open(slash == std::string::npos ? "." : path.substr(0, slash).c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir_ >= 0, "open of the folder");
  }

  void read(const Target&, char* buffer, size_t) override {
    struct stat st;
    ::stat(path_.c_str(), &st);
    buffer[0] = '\0';
  }

  void list(const std::string&, char* buffer, size_t) override {
    struct stat st;
    ::stat(path_.c_str(), &st);
    buffer[0] = '\0';
  }

  // The same bytes again: the floor does no editing.
  bool change(const Target&, const std::string&) override {
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text_.data(), text_.size()) == static_cast<ssize_t>(text_.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(temporary_.c_str(), path_.c_str()) == 0 && ::fsync(dir_) == 0;
  }

  void first_read(const std::string& path, const Target&, char* buffer, size_t) override {
    load(path, bytes_);
    buffer[0] = '\0';
  }

  bool reads_values() const override { return false; }
  bool keeps_bytes() const override { return true; }
  bool concurrent_reads() const override { return true; }

 private:
  // Reads the whole file into `out`, whose memory is reused from call to call.
  static void load(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open");
    struct stat st;
    check(::fstat(fd, &st) == 0, "fstat");
    out.resize(static_cast<size_t>(st.st_size));
    check(::read(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()), "read");
    ::close(fd);
  }

  void close_dir() {
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
  }

  std::string path_;
  std::string temporary_;
  std::string text_;
  std::string bytes_;
  int dir_ = -1;
};

}  // namespace

System& floor_system() {
  static Floor system;
  return system;
}

}  // namespace bench
