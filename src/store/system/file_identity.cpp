#include "store/system/file_identity.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "store/system/side_names.h"

namespace korvane::store {

namespace {

// The names of the attributes of `fd`, but the library's own. A file system without attributes
// has none.
bool attribute_names(FileSystem& fs, int fd, std::vector<std::string>& names) {
  names.clear();
  std::string list;
  if (!fs.flistxattr_all(fd, list)) {
    return errno == ENOTSUP;
  }
  for (std::string_view rest = list; !rest.empty();) {
    const std::string_view name = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    if (!name.empty() && !name.starts_with(kOwnAttributes)) {
      names.emplace_back(name);
    }
  }
  return true;
}

}  // namespace

bool carries_privileges(const FileIdentity& identity) {
  const mode_t mode = identity.status.st_mode;
  if ((mode & S_ISUID) != 0 || ((mode & S_ISGID) != 0 && (mode & S_IXGRP) != 0)) return true;
  return std::any_of(identity.attributes.begin(), identity.attributes.end(),
                     [](const auto& attribute) { return attribute.first == kCapability; });
}

bool write_takes_mode_bits(FileSystem& fs, const FileIdentity& identity) {
  const struct stat& st = identity.status;
  if ((st.st_mode & S_ISGID) == 0 || fs.geteuid() == 0 || fs.getegid() == st.st_gid) return false;
  const std::vector<gid_t> groups = fs.getgroups();
  return std::find(groups.begin(), groups.end(), st.st_gid) == groups.end();
}

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
  auto sorted = [](std::vector<std::pair<std::string, std::string>> list) {
    std::sort(list.begin(), list.end());
    return list;
  };
  return a.status.st_uid == b.status.st_uid && a.status.st_gid == b.status.st_gid &&
         (a.status.st_mode & 07777) == (b.status.st_mode & 07777) &&
         sorted(a.attributes) == sorted(b.attributes);
}

bool read_identity(FileSystem& fs, int fd, FileIdentity& out) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return false;
  return read_identity(fs, fd, st, out);
}

bool read_identity(FileSystem& fs, int fd, const struct stat& st, FileIdentity& out) {
  out.attributes.clear();
  out.status = st;
  std::vector<std::string> names;
  if (!attribute_names(fs, fd, names)) return false;
  for (std::string& name : names) {
    std::string value;
    if (!fs.fgetxattr_all(fd, name.c_str(), value)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return false;
    }
    out.attributes.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool carry_identity(FileSystem& fs, int new_fd, struct stat& status, const FileIdentity& identity) {
  const struct stat& old = identity.status;
  if (old.st_nlink > 1) {
    errno = EMLINK;  // a new file would split the links: the other names keep the old contents
    return false;
  }
  FileIdentity now;
  if (!read_identity(fs, new_fd, status, now)) return false;
  // Only what differs is set, so that a file system without owners, modes or attributes of its
  // own (FAT, exFAT), whose driver refuses to set them at all, is not asked to.
  // The owner first: a change of owner clears the set-ID bits and file capabilities set before it.
  if (now.status.st_uid != old.st_uid || now.status.st_gid != old.st_gid) {
    const uid_t owner = now.status.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t group = now.status.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (fs.fchown(new_fd, owner, group) != 0) return false;
  }
  // Whether the new file has attributes at all, or is given some: only then can they differ from
  // the old file's once set, or have moved the mode.
  const bool attributed = !now.attributes.empty() || !identity.attributes.empty();
  for (const auto& [name, value] : now.attributes) {
    const bool kept = std::any_of(identity.attributes.begin(), identity.attributes.end(),
                                  [&](const auto& attribute) { return attribute.first == name; });
    if (!kept && fs.fremovexattr(new_fd, name.c_str()) != 0) return false;
  }
  for (const auto& attribute : identity.attributes) {
    if (std::find(now.attributes.begin(), now.attributes.end(), attribute) != now.attributes.end()) {
      continue;
    }
    const auto& [name, value] = attribute;
    if (fs.fsetxattr(new_fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  // The mode last: it agrees with the access list's mask, and the kernel may drop a set-group-ID
  // bit the caller may not give, which the check below then finds. It is read again first where
  // an access list set above can have moved the group bits.
  if (attributed && fs.fstat(new_fd, &status) != 0) return false;
  if ((status.st_mode & 07777) != (old.st_mode & 07777) &&
      fs.fchmod(new_fd, old.st_mode & 07777) != 0) {
    return false;
  }
  // The check reads what it can have moved: the status always, the attributes where there are any
  // (a file without attributes is given none by a change of owner or mode).
  if (fs.fstat(new_fd, &status) != 0) return false;
  now.status = status;
  if (attributed && !read_identity(fs, new_fd, status, now)) return false;
  if (!same_identity(now, identity)) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace korvane::store
