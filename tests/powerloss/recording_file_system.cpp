/*
 * Turns real file calls in one folder into a log of operations, with an in-memory model of the
 * folder that the log can be replayed on. The constructor takes a snapshot with read_folder and
 * ties each file's device and inode numbers to a small model id. The usual order in an override is
 * to announce the change through changing(), work out which ids are meant, make the real call
 * through FileSystem, and record an Op only on success. ids_ (by real identity) and handles_ (by
 * descriptor) are the state those lookups share. apply replays the recorded ops, in order, over a
 * copy of initial().
 */
#include "powerloss/recording_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace korvane::powerloss {

// Two names linked to one inode give two equal copies here, so the result does not tell links
// apart. A name whose id has no inode makes at() throw.
std::map<std::string, Inode> Folder::files() const {
  std::map<std::string, Inode> out;
  for (const auto& [name, id] : names) out.emplace(name, inodes.at(id));
  return out;
}

std::map<std::string, std::string> attributes_of(const std::string& file) {
  std::map<std::string, std::string> out;
  std::string names(65536, '\0');
  const ssize_t n = ::llistxattr(file.c_str(), names.data(), names.size());
  // A file whose attributes cannot be listed counts as having none, while a listed attribute that
  // cannot be read is an error below.
  if (n < 0) return out;
  // Without the cut to the bytes returned, the zero padding would be taken for a run of empty
  // names.
  names.resize(static_cast<size_t>(n));
  // Each name ends in its own NUL. For "user.a" and "user.bc" the list is 15 bytes: `at` goes 0,
  // 7, 15, and 15 is the size, so the loop ends.
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(65536, '\0');
    const ssize_t size = ::lgetxattr(file.c_str(), name.c_str(), value.data(), value.size());
    if (size < 0) {
      throw std::runtime_error("cannot read attribute " + name + " of " + file + ": " +
                               std::strerror(errno));
    }
    value.resize(static_cast<size_t>(size));
    out.emplace(name, std::move(value));
  }
  return out;
}

Folder read_folder(const std::string& path) {
  Folder folder;
  std::map<std::pair<dev_t, ino_t>, InodeId> ids;
  DIR* stream = ::opendir(path.c_str());
  if (stream == nullptr) throw std::runtime_error("cannot list " + path);
  while (const dirent* item = ::readdir(stream)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::string file = path + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link is refused even when it leads to a regular
    // file.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ::closedir(stream);
      throw std::runtime_error("not a regular file: " + file);
    }
    // The id offered is the map's size before the insertion, so ids run 0, 1, 2 in the order files
    // are met. If a and b are links to one file and c is another, read in that order, they get 0,
    // 0 and 1; the second name finds the entry there and its contents are not read again.
    const auto [it, added] =
        ids.emplace(std::pair{st.st_dev, st.st_ino}, static_cast<InodeId>(ids.size()));
    folder.names[name] = it->second;
    if (!added) continue;
    folder.identities[it->second] = {st.st_dev, st.st_ino};
    Inode& inode = folder.inodes[it->second];
    // Drops the file type bits: 0100644 becomes 0644.
    inode.mode = st.st_mode & 07777;
    inode.owner = st.st_uid;
    inode.group = st.st_gid;
    inode.attributes = attributes_of(file);
    FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) throw std::runtime_error("cannot read " + file);
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) inode.data.append(buffer, n);
    std::fclose(in);
  }
  ::closedir(stream);
  return folder;
}

bool Op::on_names() const {
  switch (kind) {
    // An unnamed create only adds an inode; the name comes with a later kLink, which counts as a
    // change of names itself.
    case Kind::kCreate: return !name.empty();
    case Kind::kRename:
    case Kind::kExchange:
    case Kind::kLink:
    case Kind::kUnlink:
      return true;
    default:
      return false;
  }
}

std::string Op::describe() const {
  const std::string id = "#" + std::to_string(inode);
  switch (kind) {
    case Kind::kCreate: return "create " + (name.empty() ? "(no name)" : name) + " -> " + id;
    case Kind::kWrite:
      return "write " + id + " at " + std::to_string(offset) + ", " +
             std::to_string(bytes.size()) + " bytes";
    case Kind::kTruncate: return "truncate " + id + " to " + std::to_string(size);
    case Kind::kMode: {
      char octal[16];
      // Pads to four digits, so 0644 prints as "0644" and 04755 as "4755".
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      return "chmod " + id + " " + octal;
    }
    case Kind::kOwner:
      return "chown " + id + " " + std::to_string(owner) + ":" + std::to_string(group);
    case Kind::kSetAttribute:
      return "setxattr " + id + " " + attribute + ", " + std::to_string(bytes.size()) + " bytes";
    case Kind::kRemoveAttribute: return "removexattr " + id + " " + attribute;
    case Kind::kRename: return "rename " + name + " (" + id + ") -> " + to;
    case Kind::kExchange:
      return "exchange " + name + " (" + id + ") <-> " + to + " (#" + std::to_string(other) + ")";
    case Kind::kLink: return "link " + to + " -> " + id;
    case Kind::kUnlink: return "unlink " + name + " (" + id + ")";
    case Kind::kSyncFile: return "fsync " + id;
    case Kind::kSyncFolder: return "fsync folder";
  }
  return "?";
}

// Ops must come in the order they were recorded: those that change an inode use at(), which throws
// if its kCreate has not been applied and the starting folder does not hold it.
void apply(Folder& folder, const Op& op) {
  switch (op.kind) {
    case Op::Kind::kCreate:
      folder.inodes[op.inode] = Inode{{}, op.mode, op.owner, op.group};
      folder.identities[op.inode] = op.identity;
      if (!op.name.empty()) folder.names[op.name] = op.inode;
      break;
    case Op::Kind::kWrite: {
      std::string& data = folder.inodes.at(op.inode).data;
      // A write past the end leaves a gap of zeros, as in a real file. With 3 bytes of data, 2
      // bytes at offset 5 grow it to 7, and bytes 3 and 4 are zero.
      if (data.size() < op.offset + op.bytes.size()) data.resize(op.offset + op.bytes.size());
      data.replace(op.offset, op.bytes.size(), op.bytes);
      break;
    }
    // resize covers both directions: it cuts the tail, or extends with zeros.
    case Op::Kind::kTruncate: folder.inodes.at(op.inode).data.resize(op.size); break;
    case Op::Kind::kMode: folder.inodes.at(op.inode).mode = op.mode; break;
    case Op::Kind::kOwner:
      folder.inodes.at(op.inode).owner = op.owner;
      folder.inodes.at(op.inode).group = op.group;
      break;
    case Op::Kind::kSetAttribute:
      folder.inodes.at(op.inode).attributes[op.attribute] = op.bytes;
      break;
    case Op::Kind::kRemoveAttribute:
      folder.inodes.at(op.inode).attributes.erase(op.attribute);
      break;
    case Op::Kind::kRename:
      // Only names move. An inode that `to` led to before stays in `inodes`, since another name or
      // an open descriptor may still use it.
      folder.names.erase(op.name);
      folder.names[op.to] = op.inode;
      break;
    case Op::Kind::kExchange:
      // Both ids come from the op, taken before the real call, so neither assignment depends on
      // what the other has just overwritten.
      folder.names[op.name] = op.other;
      folder.names[op.to] = op.inode;
      break;
    case Op::Kind::kLink: folder.names[op.to] = op.inode; break;
    // The inode stays, so a later op made through a descriptor still open on the unlinked file
    // finds it.
    case Op::Kind::kUnlink: folder.names.erase(op.name); break;
    // Everything persists at once here, so a sync has nothing to change.
    case Op::Kind::kSyncFile:
    case Op::Kind::kSyncFolder: break;
  }
}

RecordingFileSystem::RecordingFileSystem(const std::string& path)
    : folder_fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  struct stat st;
  if (folder_fd_ < 0 || ::fstat(folder_fd_, &st) != 0) {
    throw std::runtime_error("cannot open " + path);
  }
  folder_device_ = st.st_dev;
  folder_inode_ = st.st_ino;
  initial_ = read_folder(path);
  // The ids of the initial inodes, by their real identity.
  for (const auto& [name, id] : initial_.names) {
    struct stat file;
    if (::fstatat(folder_fd_, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("cannot stat " + name);
    }
    // Uses the ids read_folder gave out, so an op on a file that was there from the start names
    // the same inode as initial() does.
    ids_[{file.st_dev, file.st_ino}] = id;
    // Keeps new ids above all initial ones: with 0, 1 and 2 taken, the first created file gets 3.
    if (id >= next_id_) next_id_ = id + 1;
  }
}

RecordingFileSystem::~RecordingFileSystem() { ::close(folder_fd_); }

// Compares device and inode, not descriptor numbers or paths, so any descriptor open on the folder
// matches. AT_FDCWD is not an open descriptor: fstat fails on it and the answer is false, even
// when the working directory is the folder.
bool RecordingFileSystem::watched(int dir) {
  struct stat st;
  return ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == folder_device_ &&
         st.st_ino == folder_inode_;
}

InodeId RecordingFileSystem::inode_of(const struct stat& st) {
  const auto it = ids_.find({st.st_dev, st.st_ino});
  return it == ids_.end() ? -1 : it->second;
}

// Gives -1 both for a name that is not there and for a file that has no id.
InodeId RecordingFileSystem::inode_named(const char* name) {
  struct stat st;
  if (::fstatat(folder_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return inode_of(st);
}

InodeId RecordingFileSystem::fresh_inode(const struct stat& st) {
  const InodeId id = next_id_++;
  // Replaces any older entry: if file 2 was unlinked and its inode number comes back, the number
  // now means 3, while ops already recorded keep 2.
  ids_[{st.st_dev, st.st_ino}] = id;  // a reused inode number is a new file
  return id;
}

RecordingFileSystem::Handle RecordingFileSystem::handle(int fd) {
  // What was noted at open comes first. The fstat below serves descriptors that did not pass
  // through opened(), such as a duplicate.
  if (const auto it = handles_.find(fd); it != handles_.end()) return it->second;
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {watched(fd), -1};
  return {false, inode_of(st)};
}

void RecordingFileSystem::opened(int fd, const char* name, int flags, bool existed) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    problem(std::string("cannot stat what was opened: ") + name);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    handles_[fd] = {watched(fd), -1};
    return;
  }
  InodeId id = inode_of(st);
  // O_TMPFILE includes the O_DIRECTORY bits on Linux, so all its bits are compared; a plain
  // non-zero test would also match an open of a directory.
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;  // named later by a kLink
  // A new file takes a fresh id even if inode_of found one, because that id belongs to an earlier
  // file with the same inode number. With O_CREAT and O_TRUNC together a new file gets only the
  // kCreate, being empty already.
  if (unnamed || ((flags & O_CREAT) && !existed)) {
    id = fresh_inode(st);
    // The mode is the one the file really got, after the umask: 0666 asked for under umask 022 is
    // recorded as 0644. For an unnamed file `name` is the directory it was opened in, so it is
    // left out.
    record({.kind = Op::Kind::kCreate, .inode = id, .name = unnamed ? "" : name,
            .mode = st.st_mode & 07777, .owner = st.st_uid, .group = st.st_gid,
            .identity = {st.st_dev, st.st_ino}});
  } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
    record({.kind = Op::Kind::kTruncate, .inode = id, .size = 0});
  }
  handles_[fd] = {false, id};
}

int RecordingFileSystem::open(const char* path, int flags, mode_t mode) {
  if (flags & (O_CREAT | O_TRUNC)) {
    // A change by path: place it in the watched folder, or give up on it.
    const std::string text = path;
    const size_t slash = text.rfind('/');
    // The slash stays in the directory part so that "/f" gives "/" and not an empty path. "d/f"
    // splits into "d/" and "f"; a bare "f" is looked for in ".".
    const std::string dir = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool inside = dir_fd >= 0 && watched(dir_fd);
    if (dir_fd >= 0) ::close(dir_fd);
    if (!inside) {
      problem("a change by path outside the folder: " + text);
      // Needed here because this branch goes past openat, which otherwise makes the call to
      // changing(); each path counts the change once.
      changing();
      return FileSystem::open(path, flags, mode);
    }
    return openat(folder_fd_, text.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                  flags, mode);
  }
  const int fd = FileSystem::open(path, flags, mode);
  if (fd >= 0) opened(fd, path, flags, true);
  return fd;
}

int RecordingFileSystem::openat(int dir, const char* name, int flags, mode_t mode) {
  if (flags & (O_CREAT | O_TRUNC)) changing();
  const bool inside = watched(dir);
  if (!inside && (flags & (O_CREAT | O_TRUNC))) problem(std::string("a change outside: ") + name);
  // Must be asked before the real open: with O_CREAT the name is there afterwards either way.
  const bool existed = inside && inode_named(name) >= 0;
  const int fd = FileSystem::openat(dir, name, flags, mode);
  if (fd >= 0 && inside) opened(fd, name, flags, existed);
  return fd;
}

int RecordingFileSystem::close(int fd) {
  // The kernel hands out closed descriptor numbers again, so an entry left behind would make the
  // next file opened under this number pass for the old one.
  handles_.erase(fd);
  return FileSystem::close(fd);
}

ssize_t RecordingFileSystem::write(int fd, const void* data, size_t size) {
  changing();
  const Handle h = handle(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  // Read before the write, which moves the position on.
  off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (flags >= 0 && (flags & O_APPEND)) {
    struct stat st;
    // In append mode the data goes to the end whatever the position: 4 bytes written to a 10-byte
    // file are recorded at 10, even if the position was 0.
    offset = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  }
  const ssize_t n = FileSystem::write(fd, data, size);
  wrote(h, data, n, offset);
  return n;
}

void RecordingFileSystem::wrote(const Handle& h, const void* data, ssize_t written, off_t offset) {
  // A failed or empty write changes no data. After a short one only the part written is recorded:
  // 60 bytes if 100 were asked for and 60 went in.
  if (written <= 0) return;
  if (h.inode < 0 || offset < 0) {
    problem("a write to a file the model does not know");
    return;
  }
  record({.kind = Op::Kind::kWrite, .inode = h.inode, .offset = static_cast<uint64_t>(offset),
          .bytes = std::string(static_cast<const char*>(data), static_cast<size_t>(written))});
}

ssize_t RecordingFileSystem::pwrite(int fd, const void* data, size_t size, off_t offset) {
  changing();
  const Handle h = handle(fd);
  const ssize_t n = FileSystem::pwrite(fd, data, size, offset);
  wrote(h, data, n, offset);
  return n;
}

int RecordingFileSystem::ftruncate(int fd, off_t size) {
  changing();
  const Handle h = handle(fd);
  const int result = FileSystem::ftruncate(fd, size);
  if (result == 0) {
    if (h.inode < 0) problem("ftruncate of a file the model does not know");
    // The real call refuses a negative size, so the cast never meets one.
    record({.kind = Op::Kind::kTruncate, .inode = h.inode, .size = static_cast<uint64_t>(size)});
  }
  return result;
}

int RecordingFileSystem::fsetxattr(int fd, const char* name, const void* value, size_t size,
                                   int flags) {
  changing();
  const Handle h = handle(fd);
  const int result = FileSystem::fsetxattr(fd, name, value, size, flags);
  if (result == 0) {
    if (h.inode < 0) problem("fsetxattr of a file the model does not know");
    // `flags` can be left out: they decide only whether the call succeeds, and a success sets the
    // value either way.
    record({.kind = Op::Kind::kSetAttribute, .inode = h.inode,
            .bytes = std::string(static_cast<const char*>(value), size), .attribute = name});
  }
  return result;
}

int RecordingFileSystem::fremovexattr(int fd, const char* name) {
  changing();
  const Handle h = handle(fd);
  const int result = FileSystem::fremovexattr(fd, name);
  if (result == 0) {
    if (h.inode < 0) problem("fremovexattr of a file the model does not know");
    record({.kind = Op::Kind::kRemoveAttribute, .inode = h.inode, .attribute = name});
  }
  return result;
}

int RecordingFileSystem::fsync(int fd) {
  changing();
  // After fail_sync(2) the next fsync takes the count to 1 and runs, the one after takes it to 0
  // and fails, and at 0 the fault is off again. The failing call has already been counted by
  // changing().
  if (fail_sync_in_ > 0 && --fail_sync_in_ == 0) {
    errno = EIO;  // a failed sync makes nothing durable
    return -1;
  }
  const Handle h = handle(fd);
  const int result = FileSystem::fsync(fd);
  if (result == 0) {
    // A sync of anything else is neither recorded nor a problem, as it makes nothing in the model
    // durable.
    if (h.folder) {
      record({.kind = Op::Kind::kSyncFolder});
    } else if (h.inode >= 0) {
      record({.kind = Op::Kind::kSyncFile, .inode = h.inode});
    }
  }
  return result;
}

int RecordingFileSystem::fchmod(int fd, mode_t mode) {
  changing();
  const Handle h = handle(fd);
  const int result = FileSystem::fchmod(fd, mode);
  struct stat st;
  if (result == 0 && ::fstat(fd, &st) == 0) {
    if (h.inode < 0) problem("fchmod of a file the model does not know");
    // As the kernel left it: it drops a set-group-ID bit the caller may not give.
    record({.kind = Op::Kind::kMode, .inode = h.inode, .mode = st.st_mode & 07777});
  }
  return result;
}

int RecordingFileSystem::fchown(int fd, uid_t owner, gid_t group) {
  changing();
  const Handle h = handle(fd);
  const int result = FileSystem::fchown(fd, owner, group);
  struct stat st;
  if (result == 0 && ::fstat(fd, &st) == 0) {
    // The ids come from fstat because an argument of -1 means "leave as it is" and would be wrong
    // as a recorded owner or group.
    if (h.inode < 0) problem("fchown of a file the model does not know");
    // A change of owner may clear the set-user-ID and set-group-ID bits: record both.
    record({.kind = Op::Kind::kOwner, .inode = h.inode, .owner = st.st_uid, .group = st.st_gid});
    record({.kind = Op::Kind::kMode, .inode = h.inode, .mode = st.st_mode & 07777});
    // It also drops file capabilities.
    if (::fgetxattr(fd, "security.capability", nullptr, 0) < 0) {
      record({.kind = Op::Kind::kRemoveAttribute, .inode = h.inode,
              .attribute = "security.capability"});
    }
  }
  return result;
}

int RecordingFileSystem::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return renameat2(from_dir, from, to_dir, to, 0);
}

int RecordingFileSystem::renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                   unsigned flags) {
  changing();
  if (!watched(from_dir) || !watched(to_dir)) problem("a rename outside the folder");
  // Refused before the real call, so nothing moves on disk and nothing is recorded, but the
  // attempt counts as a changing call.
  if ((flags & RENAME_EXCHANGE) && refuse_exchange_) {
    errno = EINVAL;
    return -1;
  }
  // Both ids are taken before the call, since afterwards `from` is gone or leads to another file.
  const InodeId source = inode_named(from);
  const InodeId target = inode_named(to);
  // The qualified calls reach the base class directly; a plain renameat here would come back to
  // this method through the override above.
  const int result = flags == 0 ? FileSystem::renameat(from_dir, from, to_dir, to)
                                : FileSystem::renameat2(from_dir, from, to_dir, to, flags);
  if (result == 0) {
    // RENAME_NOREPLACE needs no kind of its own: if the call succeeded, `to` was free, and a
    // kRename says the same.
    if (flags & ~static_cast<unsigned>(RENAME_EXCHANGE | RENAME_NOREPLACE)) {
      problem("a rename flag the model does not know");
    }
    if (flags & RENAME_EXCHANGE) {
      record({.kind = Op::Kind::kExchange, .inode = source, .other = target, .name = from,
              .to = to});
    } else if (source != target) {  // renaming a name onto a link of the same file does nothing
      record({.kind = Op::Kind::kRename, .inode = source, .name = from, .to = to});
    }
  }
  return result;
}

int RecordingFileSystem::linkat(int from_dir, const char* from, int to_dir, const char* to,
                                int flags) {
  changing();
  // The file linked: a descriptor's (AT_EMPTY_PATH, or its /proc/self/fd name), or a name's.
  const std::string source = from;
  constexpr std::string_view kOwn = "/proc/self/fd/";
  InodeId id = -1;
  if ((flags & AT_EMPTY_PATH) && source.empty()) {
    // With an empty path `from_dir` is the file's own descriptor, not a directory. A file opened
    // with O_TMPFILE can get its name this way, under the id its kCreate recorded.
    id = handle(from_dir).inode;
  } else if (source.starts_with(kOwn)) {
    // "/proc/self/fd/7" leaves "7", so descriptor 7 is looked up. std::stoi throws if no number
    // follows the prefix.
    id = handle(std::stoi(source.substr(kOwn.size()))).inode;
  } else if (watched(from_dir)) {
    id = inode_named(from);
  }
  if (!watched(to_dir) || id < 0) problem("a link the model cannot place: " + source);
  const int result = FileSystem::linkat(from_dir, from, to_dir, to, flags);
  if (result == 0) record({.kind = Op::Kind::kLink, .inode = id, .to = to});
  return result;
}

int RecordingFileSystem::unlinkat(int dir, const char* name, int flags) {
  changing();
  if (!watched(dir) || flags != 0) {
    problem(std::string("an unlink the model cannot place: ") + name);
  }
  // Taken while the name still leads to the file. The entry in ids_ is left alone, so a descriptor
  // still open on the file keeps its id.
  const InodeId id = inode_named(name);
  const int result = FileSystem::unlinkat(dir, name, flags);
  if (result == 0) record({.kind = Op::Kind::kUnlink, .inode = id, .name = name});
  return result;
}

}  // namespace korvane::powerloss
