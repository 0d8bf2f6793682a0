// A FileSystem that makes every call for real, in one watched folder, and records each call that
// changes storage as an operation on a model of that folder. What a power cut may keep of those
// operations is decided over the record (crash_states.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/system/file_system.h"

namespace korvane::powerloss {

// A file as the model knows it, stable across renames. Inode numbers of the real file system are
// reused after an unlink; these are not.
using InodeId = int;

struct Inode {
  std::string data;
  mode_t mode = 0;  // permission and special bits only
  uid_t owner = 0;
  gid_t group = 0;
  std::map<std::string, std::string> attributes{};  // extended attributes, every name space
  bool operator==(const Inode&) const = default;
};

// One folder: the names it holds and the files they lead to.
struct Folder {
  std::map<std::string, InodeId> names;
  std::map<InodeId, Inode> inodes;  // at least every inode a name leads to
  // Where a file was when it was recorded (device, inode): stored bytes may name it so.
  std::map<InodeId, std::pair<dev_t, ino_t>> identities{};

  // What a reader sees: each name with its file, whatever the ids.
  std::map<std::string, Inode> files() const;
};

// The regular files of `path` as they are now (anything else in it is refused by the tests).
Folder read_folder(const std::string& path);
// Every extended attribute of `file` (not following a link), by name.
std::map<std::string, std::string> attributes_of(const std::string& file);

// One change to storage, with everything a crash model needs to replay it. Names are names in the
// watched folder; every inode a name led to is taken when the call is made.
struct Op {
  enum class Kind {
    kCreate,      // `name` (none for O_TMPFILE) now leads to the new empty file `inode`
    kWrite,       // `bytes` written into `inode` at `offset`
    kTruncate,    // `inode` cut or extended to `size`
    kMode,        // `inode`'s mode set to `mode`
    kOwner,       // `inode`'s owner and group set
    kSetAttribute,     // `inode`'s extended attribute `attribute` set to `bytes`
    kRemoveAttribute,  // `inode`'s extended attribute `attribute` removed
    kRename,      // `name` (leading to `inode`) moved to `to`, replacing whatever `to` led to
    kExchange,    // `name` (leading to `inode`) and `to` (leading to `other`) swapped
    kLink,        // `to` now leads to `inode` as well
    kUnlink,      // `name` (leading to `inode`) removed
    kSyncFile,    // `inode`'s data and attributes are durable (a successful fsync)
    kSyncFolder,  // the folder's names are durable (a successful fsync of the folder)
  };
  Kind kind;
  InodeId inode = -1;
  InodeId other = -1;
  std::string name{};
  std::string to{};
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string bytes{};
  std::string attribute{};
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::pair<dev_t, ino_t> identity{};  // kCreate: where the new file is

  // Whether the op changes the folder's names (the rest change one inode, or sync).
  bool on_names() const;
  std::string describe() const;
};

// Applies `op` to `folder` as the running system does (everything persists at once).
void apply(Folder& folder, const Op& op);

class RecordingFileSystem : public store::FileSystem {
 public:
  // Watches the existing folder `path`; what it holds now is taken as durable.
  explicit RecordingFileSystem(const std::string& path);
  ~RecordingFileSystem() override;

  const Folder& initial() const { return initial_; }
  const std::vector<Op>& log() const { return log_; }
  // Calls the model cannot place (a change outside the watched folder, a kind of call it does
  // not know yet). A test that finds any has a recorder to extend.
  const std::vector<std::string>& problems() const { return problems_; }

  // Faults. The `nth` fsync from now (1 for the next) fails with EIO and syncs nothing.
  void fail_sync(int nth) { fail_sync_in_ = nth; }
  // renameat2(RENAME_EXCHANGE) fails with EINVAL, as on a file system that cannot swap.
  void refuse_exchange(bool refuse) { refuse_exchange_ = refuse; }
  // Calls `hook` before each call that may change storage, with the number of such calls made
  // before it: a test can cut the power there.
  void before_each_change(std::function<void(int)> hook) { hook_ = std::move(hook); }
  int changing_calls() const { return changing_calls_; }

  // The calls that change storage. A call the store starts making must be added here: an
  // override that makes the real call, then records what it changed. A call the seam does not
  // have yet, fdatasync, needs a kind of its own that makes data and size durable but not mode,
  // owner or attributes. crash_states.cpp places each kind among its pieces. File times
  // (futimens) are not modelled: after a power cut every reader is a new process, with no
  // snapshot to compare them with.
  int open(const char* path, int flags, mode_t mode) override;
  int openat(int dir, const char* name, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int fsync(int fd) override;
  int fchmod(int fd, mode_t mode) override;
  int fchown(int fd, uid_t owner, gid_t group) override;
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override;
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override;
  int unlinkat(int dir, const char* name, int flags) override;
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override;
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override;
  int ftruncate(int fd, off_t size) override;
  int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override;
  int fremovexattr(int fd, const char* name) override;

 private:
  // What an open descriptor refers to: the watched folder, an inode of the model, or something
  // else (-1, not the folder).
  struct Handle {
    bool folder = false;
    InodeId inode = -1;
  };

  void record(Op op) { log_.push_back(std::move(op)); }
  void changing() {
    if (hook_) hook_(changing_calls_);
    ++changing_calls_;
  }
  void problem(std::string what) { problems_.push_back(std::move(what)); }
  bool watched(int dir);  // `dir` is a descriptor of the watched folder
  InodeId inode_of(const struct stat& st);
  InodeId inode_named(const char* name);  // in the watched folder, or -1
  InodeId fresh_inode(const struct stat& st);
  Handle handle(int fd);
  // Records what an open of `name` in the watched folder changed; `existed` before it.
  void opened(int fd, const char* name, int flags, bool existed);
  // Records a write of what the real call wrote (`written` bytes of `data`) at `offset`.
  void wrote(const Handle& h, const void* data, ssize_t written, off_t offset);

  int folder_fd_;
  dev_t folder_device_;
  ino_t folder_inode_;
  Folder initial_;
  std::vector<Op> log_;
  std::vector<std::string> problems_;
  std::map<std::pair<dev_t, ino_t>, InodeId> ids_;
  std::map<int, Handle> handles_;
  InodeId next_id_ = 0;
  std::function<void(int)> hook_;
  int changing_calls_ = 0;
  int fail_sync_in_ = 0;
  bool refuse_exchange_ = false;
};

}  // namespace korvane::powerloss
