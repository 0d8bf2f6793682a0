// A change keeps what the file is: owner, group, mode with its special bits, access lists,
// extended attributes and links, whoever makes it. Each case is set up by root with the system's
// own tools (acl and attr), changed by the user the case names in a child that dropped root's
// rights, and checked by root: the new value, and everything else as it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "korvane.h"
#include "linux_store.h"
#include "store/system/file_system.h"

namespace {

class Identity : public korvane::testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // A shared folder, as /tmp is: anyone may add a file, only its owner may remove it.
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  }
  using FileTest::listing;
  std::set<std::string> listing(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir_ / folder)) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
};

struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};
const User kRoot{0, 0, {0}};
// A file capability (cap_net_bind_service, effective), as setfattr takes it.
const std::string kCapability = "0x0100000200040000000000000000000000000000";
constexpr gid_t kStaff = 50;

// Runs `check` in a child process with the user's ids and groups only; true when it returned true.
template <typename Check>
bool as_user(const User& user, Check&& check) {
  return korvane::testing::as_user(user.uid, user.gid, user.groups, std::forward<Check>(check));
}

// What a command prints; fails the test when it fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << command;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// Everything about the file but its contents, times and inode: status and every attribute.
struct Kept {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  nlink_t links;
  std::string attributes;  // getfattr's dump of every name space
  std::string acl;         // getfacl's view, the one a user reads
  bool operator==(const Kept&) const = default;
};

Kept kept(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink,
          run("getfattr --absolute-names -d -m - -e hex '" + file + "'"),
          run("getfacl -cpn '" + file + "'")};
}

void PrintTo(const Kept& k, std::ostream* out) {
  *out << k.uid << ":" << k.gid << " " << std::oct << k.mode << std::dec << " links " << k.links
       << "\n" << k.attributes << k.acl;
}

ino_t inode_of(const std::string& file) {
  struct stat st {};
  stat(file.c_str(), &st);
  return st.st_ino;
}

TEST_F(Identity, AChangeKeepsWhatTheFileIsWhoeverMakesIt) {
  const User member{1000, 1000, {1000, kStaff}};
  const User outsider{1000, 1000, {1000}};
  enum class Path { kReplaced, kInPlace };
  // The folder the file is in: shared as /tmp is (anyone may add a file, only its owner may
  // remove it), the same with a default access list that a new file would inherit, or a group's
  // (root:staff 2775).
  enum class Folder { kShared, kSharedWithDefaultAcl, kGroup };
  struct Case {
    const char* what;
    std::string setup;  // shell commands on the file, $f, run as root
    User changer;
    Path path;
    const User* reader;  // a user who must still read the file afterwards, if any
    Folder folder = Folder::kShared;
  };
  const Case cases[] = {
      {"a group member's change to root:staff 0664", "chown 0:50 $f; chmod 0664 $f", member,
       Path::kInPlace, &member},
      {"a group member's change to root:staff 0664, in the group's folder",
       "chown 0:50 $f; chmod 0664 $f", member, Path::kInPlace, &member, Folder::kGroup},
      {"the owner, in the group's folder", "chown 1000:1000 $f; chmod 0640 $f", member,
       Path::kReplaced, nullptr, Folder::kGroup},
      {"a named user of another user's file, by its access list",
       "chown 1001:1001 $f; chmod 0600 $f; setfacl -m u:1000:rw $f", outsider, Path::kInPlace,
       &outsider},
      {"root, with a named user under a narrowing mask, labels and attributes of every kind",
       "chown 1001:50 $f; chmod 0640 $f; setfacl -m u:1000:rw,m::r $f; "
       "setfattr -n user.note -v kept $f; setfattr -n security.label -v kept $f; "
       "setfattr -n trusted.note -v kept $f",
       kRoot, Path::kReplaced, &outsider},
      {"root, set-group-ID without group execute, and sticky", "chown 1001:50 $f; chmod 03644 $f",
       kRoot, Path::kReplaced, nullptr},
      {"the owner's own file and user attribute",
       "chown 1000:1000 $f; chmod 0750 $f; setfattr -n user.note -v kept $f", outsider,
       Path::kReplaced, nullptr},
      {"the owner, in the file's group", "chown 1000:50 $f; chmod 0664 $f", member,
       Path::kReplaced, nullptr},
      {"the owner, not in the file's group", "chown 1000:50 $f; chmod 0664 $f", outsider,
       Path::kInPlace, nullptr},
      {"root, a file of two links", "ln $f $f.link", kRoot, Path::kInPlace, nullptr},
      {"root, a file without the access list its folder gives new files",
       "setfacl -b $f; chmod 0644 $f", kRoot, Path::kReplaced, nullptr,
       Folder::kSharedWithDefaultAcl},
      {"the owner, a file without the access list its folder gives new files",
       "setfacl -b $f; chown 1000:1000 $f; chmod 0600 $f", outsider, Path::kReplaced, nullptr,
       Folder::kSharedWithDefaultAcl},
      {"a group member, a file of two links",
       "chown 1000:50 $f; chmod 0664 $f; ln $f $f.link", member, Path::kInPlace, nullptr},
      {"a group member, set-group-ID without group execute, which a member's write keeps",
       "chown 0:50 $f; chmod 02664 $f", member, Path::kInPlace, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "case" + std::to_string(n++);
    std::filesystem::create_directory(dir_ / folder);
    if (c.folder != Folder::kGroup) {
      ASSERT_EQ(chmod(path(folder).c_str(), 01777), 0);
      if (c.folder == Folder::kSharedWithDefaultAcl) run("setfacl -d -m u:1001:rw " + path(folder));
    } else {
      ASSERT_EQ(chown(path(folder).c_str(), 0, kStaff), 0);
      ASSERT_EQ(chmod(path(folder).c_str(), 02775), 0);
    }
    const std::string file = put(folder + "/a.ini", "; kept\n[S]\na=1\n");
    run("f='" + file + "'; " + c.setup);
    const Kept before = kept(file);
    const ino_t inode = inode_of(file);
    const std::set<std::string> files = listing(folder);

    // One change: a file system may give a freed inode number to the next new file.
    EXPECT_TRUE(as_user(c.changer, [&] {
      return nCreateEntry(file.c_str(), "S", "a", "longer than what was there") != 0;
    }));
    EXPECT_EQ(contents(file), "; kept\n[S]\na=longer than what was there\n");
    EXPECT_EQ(kept(file), before);
    EXPECT_EQ(inode_of(file) == inode, c.path == Path::kInPlace);
    EXPECT_EQ(listing(folder), files);  // no undo copy or new file left
    if (std::string link = file + ".link"; before.links > 1) {
      EXPECT_EQ(contents(link), contents(file));
    }
    if (c.reader) {
      EXPECT_TRUE(as_user(*c.reader, [&] { return value(file, "S", "a") == "longer than what was there"; }));
    }
  }
}

// A program that runs with privileges of its own (set-user-ID, set-group-ID with group execute, a
// file capability) is never changed, by anyone, root included: a write takes the privileges, and
// putting them back would give them to bytes that whoever else may write the file can have
// written meanwhile. Nor is a set-group-ID file that the caller's write would take the bit from.
// Each is refused, the file untouched.
TEST_F(Identity, AProgramWithPrivilegesOfItsOwnIsNeverChanged) {
  const User member{1000, 1000, {1000, kStaff}};
  const User owner{1000, 1000, {1000}};
  const std::string capability = "setfattr -n security.capability -v " + kCapability + " $f";
  const struct {
    const char* what;
    std::string setup;
    const User& changer;
  } cases[] = {
      {"root, set-user-ID", "chmod 04755 $f", kRoot},
      {"root, set-group-ID with group execute", "chown 0:50 $f; chmod 02775 $f", kRoot},
      {"root, a file capability", capability, kRoot},
      {"root, a group's capability file that a member linked twice",
       "chown 0:50 $f; chmod 0775 $f; " + capability + "; ln $f $f.link", kRoot},
      {"root, a set-user-ID file of two links", "chmod 04775 $f; ln $f $f.link", kRoot},
      {"a group member, set-user-ID", "chown 0:50 $f; chmod 04774 $f", member},
      {"a group member, set-group-ID", "chown 0:50 $f; chmod 02774 $f", member},
      {"another user, set-group-ID without group execute, which an outsider's write clears",
       "chown 0:50 $f; chmod 02666 $f", owner},
      {"the owner, set-user-ID", "chown 1000:1000 $f; chmod 04750 $f", owner},
      {"the owner, file capabilities", "chown 1000:1000 $f; " + capability, owner},
      // The kernel drops the bit that the owner, outside the group, gives the new file, and says
      // nothing: only the last look at what the new file became finds it.
      {"the owner outside the group, set-group-ID, in a folder that gives new files that group",
       "chgrp 50 \"$(dirname $f)\"; chmod 03777 \"$(dirname $f)\"; chown 1000:50 $f; "
       "chmod 02664 $f",
       owner},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "case" + std::to_string(n++);
    std::filesystem::create_directory(dir_ / folder);
    ASSERT_EQ(chmod(path(folder).c_str(), 01777), 0);
    const std::string file = put(folder + "/set-id.ini", "[S]\na=1\n");
    run("f='" + file + "'; " + c.setup);
    const Kept before = kept(file);
    const std::set<std::string> files = listing(folder);
    for (const bool removal : {false, true}) {
      EXPECT_TRUE(as_user(c.changer, [&] {
        errno = 0;
        const int32_t done = removal ? nDeleteSection(file.c_str(), "S")
                                     : nCreateEntry(file.c_str(), "S", "a", "2");
        return done == 0 && errno == EPERM;
      }));
      EXPECT_EQ(kept(file), before);
      EXPECT_EQ(contents(file), "[S]\na=1\n");
      EXPECT_EQ(listing(folder), files);
    }
  }
}

// Attributes whose list cannot be read are not taken for none: the change fails with the reason
// and the file keeps them all, rather than being replaced by a file without them.
TEST_F(Identity, AChangeThatCannotListTheAttributesFails) {
  class UnlistedAttributes : public korvane::store::FileSystem {
   public:
    ssize_t flistxattr(int, char*, size_t) override {
      errno = EIO;
      return -1;
    }
  };
  const std::string file = put("a.ini", "[S]\na=1\n");
  run("setfattr -n user.note -v kept '" + file + "'");
  const Kept before = kept(file);
  UnlistedAttributes system;
  korvane::LinuxStore store(system);
  errno = 0;
  EXPECT_EQ(store.set_entry(file.c_str(), "S", "a", "2"), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(kept(file), before);
  EXPECT_EQ(contents(file), "[S]\na=1\n");
  EXPECT_EQ(listing(), std::set<std::string>{"a.ini"});
}

}  // namespace
