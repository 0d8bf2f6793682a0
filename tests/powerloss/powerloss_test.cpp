// Power loss: every state a crash may leave of every kind of change (crash_states.h says which
// states each model allows). Each change is made once, for real, in a scratch folder through a
// recording FileSystem; then every state of every crash point is rebuilt in another folder, where
// a fresh store must read the file as exactly the state before a change or after it (never torn,
// empty or missing), with its mode and owner, and the next change must succeed and leave no
// other file behind. A change that returned success is present in every state after its return.
// Where the tests run as root, each change is also cut for real, on a small ext4 disk shut down
// before each of its calls: the disk then holds one of the states the ordered model allows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "fixture.h"
#include "powerloss/crash_states.h"
#include "powerloss/recording_file_system.h"
#include "linux_store.h"
#include "store/read/kept_record.h"
#include "store/system/side_names.h"
#include "store/system/undo_record.h"

namespace korvane::powerloss {
namespace {

using store::Change;
using store::Document;
// The store: a fresh instance is a fresh cache over the files as they are.
using Store = LinuxStore;

constexpr const char kFile[] = "a.ini";

// The real calls, except that nothing is synced: the change that follows a crash is checked for
// what it leaves, not for its own durability, and thousands of them run.
class UnsyncedFileSystem : public store::FileSystem {
 public:
  int fsync(int) override { return 0; }
};

struct Kind {
  const char* name;
  std::optional<std::string> before;  // the file's text, or no file
  std::vector<Change> changes;        // made one after the other
  mode_t mode = 0640;
  bool other_owner = true;  // the file belongs to another user (when the tests run as root)
  std::string leftover{};   // the text of a new file an earlier change left behind
  bool stale_record = false;  // a record of an in-place change killed before it wrote a byte
  int failing_sync = 0;     // the nth fsync of the changes fails
  bool no_exchange = false;  // the file system cannot swap two names
  std::vector<std::string> links{};  // other names of the file (it is then changed in place)
  bool torn = false;  // an in-place change cut short left the file half written, and its record
  bool undo_removed = false;  // ... and its record was removed since: it is taken as it is
  bool forged = false;  // the file bears records an earlier version kept, set by its writer
};

const std::string kText = "; settings\r\n[S]\r\na=1\r\n\r\n[T]\r\nb=2\r\n";

std::string large_text() {
  std::string text = "[Big]\n";
  for (int i = 0; text.size() < 40 * 1024; ++i) {
    const std::string value(50, static_cast<char>('a' + i % 26));
    text += "key" + std::to_string(i) + "=" + value + "\n";
  }
  return text + "[S]\na=1\n";
}

std::vector<Kind> kinds() {
  const Change set_existing{Change::Kind::kSetEntry, "S", "a", "changed"};
  const Change set_new{Change::Kind::kSetEntry, "New", "x", "1"};
  return {
      {.name = "SetExistingEntry", .before = kText, .changes = {set_existing}},
      {.name = "SetInAFileWithSpecialModeBits", .before = kText, .changes = {set_existing},
       .mode = 03640},
      {.name = "SetNewEntry", .before = kText, .changes = {set_new}},
      {.name = "RemoveEntry", .before = kText,
       .changes = {{Change::Kind::kRemoveEntry, "T", "b", ""}}},
      {.name = "RemoveSection", .before = kText,
       .changes = {{Change::Kind::kRemoveSection, "S", "", ""}}},
      {.name = "EnsureSection", .before = kText,
       .changes = {{Change::Kind::kEnsureSection, "U", "", ""}}},
      {.name = "EnsureSectionInANewFile", .before = std::nullopt,
       .changes = {{Change::Kind::kEnsureSection, "U", "", ""}}},
      {.name = "NewFile", .before = std::nullopt, .changes = {set_new}},
      {.name = "ChangesInARow", .before = kText,
       .changes = {set_existing, set_new, {Change::Kind::kRemoveSection, "T", "", ""}}},
      {.name = "LargeFile", .before = large_text(), .changes = {set_existing}},
      {.name = "CleanUpOfALeftover", .before = kText, .changes = {set_new},
       .leftover = std::string(kText.substr(0, 9))},
      {.name = "RollbackAfterFailedFolderSync", .before = kText, .changes = {set_existing},
       .failing_sync = 2},
      {.name = "FailedFileSync", .before = kText, .changes = {set_existing}, .failing_sync = 1},
      {.name = "NewFileAfterFailedFolderSync", .before = std::nullopt, .changes = {set_new},
       .failing_sync = 2},
      {.name = "SetWithoutExchange", .before = kText, .changes = {set_existing},
       .no_exchange = true},
      {.name = "RollbackWithoutExchange", .before = kText, .changes = {set_existing},
       .failing_sync = 2, .no_exchange = true},
      // A file of two links cannot be replaced: it is changed in place, behind a record in the
      // writer's private folder (here the folder of the file itself).
      {.name = "InPlace", .before = kText, .changes = {set_existing}, .links = {"b.ini"}},
      {.name = "InPlaceShorter", .before = kText,
       .changes = {{Change::Kind::kRemoveSection, "S", "", ""}}, .links = {"b.ini"}},
      {.name = "InPlaceLargeFile", .before = large_text(), .changes = {set_existing},
       .links = {"b.ini"}},
      {.name = "InPlaceChangesInARow", .before = kText,
       .changes = {set_existing, set_new, {Change::Kind::kRemoveSection, "T", "", ""}},
       .links = {"b.ini"}},
      // Its syncs, in turn: the record's, the folder's, the lease's, the new contents'.
      {.name = "InPlaceFailedRecordSync", .before = kText, .changes = {set_existing},
       .failing_sync = 1, .links = {"b.ini"}},
      {.name = "InPlaceFailedFolderSync", .before = kText, .changes = {set_existing},
       .failing_sync = 2, .links = {"b.ini"}},
      {.name = "InPlaceFailedLeaseSync", .before = kText, .changes = {set_existing},
       .failing_sync = 3, .links = {"b.ini"}},
      {.name = "InPlaceRollbackAfterFailedSync", .before = kText, .changes = {set_existing},
       .failing_sync = 4, .links = {"b.ini"}},
      // The next change restores a file an in-place change left half written, then changes it.
      {.name = "InPlaceRecoveryOfATornFile", .before = kText, .changes = {set_existing},
       .links = {"b.ini"}, .torn = true},
      // No record to restore from: the file as it is is changed.
      {.name = "InPlaceTornFileWithoutItsRecord", .before = kText, .changes = {set_existing},
       .links = {"b.ini"}, .torn = true, .undo_removed = true},
      {.name = "ForgedOldRecords", .before = kText, .changes = {set_existing}, .forged = true},
      {.name = "InPlaceForgedOldRecords", .before = kText, .changes = {set_existing},
       .links = {"b.ini"}, .forged = true},
      // The record of a change killed before it wrote a byte is removed, and its name taken.
      {.name = "InPlaceCleanUpOfAStaleRecord", .before = kText, .changes = {set_existing},
       .stale_record = true, .links = {"b.ini"}},
  };
}

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

constexpr uid_t kOtherUser = 4242;
constexpr gid_t kOtherGroup = 4243;

// The changes of one kind, made for real and recorded.
struct Recorded {
  Folder initial;
  std::vector<Op> log;
  // [j]: the file after the first j changes as they returned (a failed one changed nothing).
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<std::string>> attempted;  // [j]: what change j would have written
  std::vector<size_t> starts;  // where each change's operations start
  std::vector<size_t> ends;    // and end
  std::vector<bool> succeeded;
  int calls = 0;  // the calls that may change storage

  // The texts a crash after `point` operations may leave: each from that of the last change
  // that had returned to that of the last one that had started, and what a change that had not
  // returned would have written. A change that failed must be found as it was once it returned,
  // where the file system could still sync its rollback (`recovered`: the fault was passing);
  // otherwise it may be found made.
  std::vector<std::optional<std::string>> allowed(size_t point, bool recovered) const {
    size_t low = 0;
    size_t high = 0;
    std::vector<std::optional<std::string>> out;
    for (size_t j = 0; j < starts.size(); ++j) {
      if (ends[j] <= point) low = high = j + 1;
      if (starts[j] < point) high = j + 1;
      const bool returned = ends[j] <= point && (succeeded[j] || recovered);
      if (starts[j] < point && !returned) out.push_back(attempted[j]);
    }
    out.insert(out.end(), texts.begin() + low, texts.begin() + high + 1);
    return out;
  }
};

class PowerLoss : public korvane::testing::FileTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    live_ = path("live/korvane");
    crash_ = path("crash/korvane");
    std::filesystem::create_directories(live_);
    std::filesystem::create_directories(crash_);
    const Kind& kind = GetParam();
    // The mode and owner every state must keep: the file's own, or those of any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool foreign = kind.before && kind.other_owner && geteuid() == 0;
    mode_ = kind.before ? kind.mode : 0666 & ~mask;
    owner_ = foreign ? kOtherUser : geteuid();
    group_ = foreign ? kOtherGroup : getegid();
    if (kind.before) attributes_ = {{"user.korvane-test", "kept"}};
  }

  // Puts the file as it is before the changes into `folder`, durably, and makes the changes,
  // recording them; `cut` is called before each call that may change storage.
  void record(Recorded& out, const std::string& folder, std::function<void(int)> cut = {}) {
    const Kind& kind = GetParam();
    const std::string file = folder + "/" + kFile;
    use_private_folder(folder);
    std::vector<std::string> made;
    if (kind.before) {
      std::ofstream(file, std::ios::binary) << *kind.before;
      ASSERT_EQ(::chown(file.c_str(), owner_, group_), 0);  // before the mode: it may clear bits
      ASSERT_EQ(::chmod(file.c_str(), mode_), 0);
      for (const auto& [attribute, value] : attributes_) {
        ASSERT_EQ(::setxattr(file.c_str(), attribute.c_str(), value.data(), value.size(), 0), 0);
      }
      made.push_back(file);
      for (const std::string& link : kind.links) {
        ASSERT_EQ(::link(file.c_str(), (folder + "/" + link).c_str()), 0);
      }
    }
    if (!kind.leftover.empty()) {
      made.push_back(folder + "/" + store::leftover_name(kFile));
      std::ofstream(made.back(), std::ios::binary) << kind.leftover;
    }
    struct stat file_status {};
    ::stat(file.c_str(), &file_status);
    const std::string record_path = folder + "/" + store::undo_record_name(file_status);
    if (kind.stale_record) {
      made.push_back(record_path);
      std::ofstream(made.back(), std::ios::binary) << store::make_undo_record(
          file_status.st_dev, file_status.st_ino, *kind.before, "[S]\na=other\n");
    }
    if (kind.torn) {
      ASSERT_NO_FATAL_FAILURE(tear(file));
      if (kind.undo_removed) {
        ASSERT_TRUE(std::filesystem::remove(record_path));
      }
      for (const auto& item : std::filesystem::directory_iterator(folder)) {
        made.push_back(item.path().string());  // the record among them
      }
    }
    if (kind.forged) {
      ASSERT_NO_FATAL_FAILURE(forge(file));
    }
    made.push_back(folder);
    for (const std::string& name : made) ASSERT_NO_FATAL_FAILURE(sync(name));

    RecordingFileSystem recorder(folder);
    // A torn file that nothing restores is changed as it is.
    out.texts = {kind.undo_removed ? std::optional(contents(file)) : kind.before};
    {
      Store files(recorder);
      recorder.fail_sync(kind.failing_sync);
      recorder.refuse_exchange(kind.no_exchange);
      recorder.before_each_change(std::move(cut));
      for (const Change& change : kind.changes) {
        const Document old = Document::parse(out.texts.back().value_or(""));
        out.starts.push_back(recorder.log().size());
        out.succeeded.push_back(files.change(file.c_str(), change));
        out.ends.push_back(recorder.log().size());
        const std::optional<std::string> next = store::apply(old, change);
        out.attempted.push_back(next ? next : out.texts.back());
        out.texts.push_back(out.succeeded.back() ? out.attempted.back() : out.texts.back());
      }
    }
    ASSERT_TRUE(recorder.problems().empty()) << recorder.problems().front();
    out.initial = recorder.initial();
    out.log = recorder.log();
    out.calls = recorder.changing_calls();
  }

  // Checks that the changes succeeded or failed as the kind says, and that the record is
  // faithful: replayed whole, it gives the folder the changes left.
  void check_record(const Recorded& recorded, const std::string& folder) {
    const Kind& kind = GetParam();
    ASSERT_EQ(recorded.succeeded, std::vector<bool>(kind.changes.size(), kind.failing_sync == 0))
        << "the fault did not fail the change, or a change failed on its own";
    ASSERT_TRUE(kind.failing_sync == 0 || kind.changes.size() == 1);
    Folder replayed = recorded.initial;
    for (const Op& op : recorded.log) apply(replayed, op);
    ASSERT_EQ(replayed.files(), read_folder(folder).files());
  }

  // What is wrong with `state` (nothing: empty) for a fresh store that may read only the texts
  // `allowed`.
  // With `edit`, another program then saves the file in place, without its last byte (as an
  // editor that drops a final newline does), before a fresh store reads it: that text must be read
  // and changed, whatever the changes left beside the file or on it.
  std::string verdict(const Folder& state,
                      const std::vector<std::optional<std::string>>& allowed, bool edit = false) {
    rebuild(crash_, state);
    const std::string file = crash_ + "/" + kFile;
    use_private_folder(crash_);

    std::vector<std::optional<std::string>> edited;
    if (edit) {
      std::string text = contents(file);
      if (text.empty()) return {};
      text.pop_back();
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return "the edit could not be made";
      }
      ::close(fd);
      edited = {text};
    }
    const auto& readable = edit ? edited : allowed;

    // A fresh store reads one of the allowed texts, with the file's mode and owner.
    Store reader;
    errno = 0;
    const auto doc = reader.load(file.c_str());
    if (!doc && errno != ENOENT) return "unreadable: errno " + std::to_string(errno);
    const std::optional<std::string> read = doc ? std::optional(doc->text()) : std::nullopt;
    if (std::find(readable.begin(), readable.end(), read) == readable.end()) {
      std::string want;
      for (const auto& text : readable) want += "\n  " + show(text);
      return "read " + show(read) + ", but only these may be read:" + want;
    }
    struct stat st{};
    if (read && (::stat(file.c_str(), &st) != 0 || (st.st_mode & 07777) != mode_ ||
                 st.st_uid != owner_ || st.st_gid != group_)) {
      return "the file lost its mode or owner";
    }
    if (read) {
      auto attributes = attributes_of(file);
      // The library's own: a lease of a call that is over is stale, and records an earlier
      // version kept stay, acted on by no one.
      std::erase_if(attributes, [](const auto& attribute) {
        return attribute.first.starts_with(store::kOwnAttributes);
      });
      if (attributes != attributes_) return "the file lost its attributes";
    }

    // The next change succeeds, on the text read, and leaves the file alone in the folder.
    const Change probe{Change::Kind::kSetEntry, "Probe", "after", "crash"};
    UnsyncedFileSystem unsynced;
    Store writer(unsynced);
    if (!writer.change(file.c_str(), probe)) {
      return "the next change failed: errno " + std::to_string(errno);
    }
    const std::string now = contents(file);
    if (now != *store::apply(Document::parse(read.value_or("")), probe)) {
      return "the next change left " + show(now);
    }
    // Its other names, if any, are still links to it.
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(crash_)) {
      names.insert(item.path().filename().string());
    }
    std::set<std::string> expected{kFile};
    expected.insert(GetParam().links.begin(), GetParam().links.end());
    if (names != expected) return "the next change left other files, or lost a link";
    struct stat changed{};
    ::stat(file.c_str(), &changed);
    for (const std::string& link : GetParam().links) {
      struct stat other{};
      if (::stat((crash_ + "/" + link).c_str(), &other) != 0 || other.st_ino != changed.st_ino) {
        return "the link " + link + " no longer names the file";
      }
    }
    return {};
  }

  // Leaves `file` (of more than one link) as an in-place change killed halfway leaves it: its
  // record in the private folder, and the first bytes of shorter contents written over the old
  // ones.
  static void tear(const std::string& file) {
    // Killed as a kill ends it: nothing after the cut runs, its lease stays.
    class CutFileSystem : public store::FileSystem {
     public:
      int ftruncate(int, off_t) override { _exit(9); }
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CutFileSystem cut;
      Store store(cut);
      store.change(file.c_str(), {Change::Kind::kRemoveSection, "S", "", ""});
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "not cut where meant";
    ASSERT_NE(contents(file), kText) << "not torn";
  }

  // Sets on `file` what an earlier version kept of an in-place change cut short, as anyone who
  // may write `file` can: a mark naming root as its writer, sizes of 2^63 and an undo copy, and
  // undo text on the file itself that would put the forger's bytes in.
  static void forge(const std::string& file) {
    std::string mark = "kv-mark2";
    mark.append(8, '\0');
    const uint64_t size = uint64_t{1} << 63;
    for (int i = 0; i < 6; ++i) mark.append(reinterpret_cast<const char*>(&size), sizeof size);
    mark.append(16, 'n');
    mark += ".kv-0000000000000000.undo";
    mark += '\0';
    const std::string undo = "kv-undo2" + std::string(64, '\0') + "[S]\nowned=1\n";
    ASSERT_EQ(::setxattr(file.c_str(), "user.korvane.in-place", mark.data(), mark.size(), 0), 0);
    ASSERT_EQ(::setxattr(file.c_str(), "user.korvane.undo", undo.data(), undo.size(), 0), 0);
  }

  // Makes `folder` (of mode 0700) the private folder of the user the tests run as, so that what a
  // change keeps there is recorded and rebuilt with the file.
  static void use_private_folder(const std::string& folder) {
    ASSERT_EQ(std::filesystem::path(folder).filename(), "korvane");
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ::setenv("XDG_STATE_HOME", std::filesystem::path(folder).parent_path().c_str(), 1);
  }

  static void sync(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::fsync(fd), 0) << name;
    ::close(fd);
  }

  // Makes `folder` hold exactly `state`. A rebuilt file cannot keep the inode it had, so where
  // stored bytes name a recorded file by its device and inode (as an in-place change's mark and
  // undo copy do), they are made to name the rebuilt file.
  static void rebuild(const std::string& folder, const Folder& state) {
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      std::filesystem::remove(item.path());
    }
    std::map<InodeId, std::string> made;
    std::vector<std::pair<std::string, std::string>> renamed;  // identity bytes, then and now
    for (const auto& [name, id] : state.names) {
      // A record is named by its file's inode, which the rebuilt file does not keep (its name
      // sorts after the file's, which is made by then).
      std::string own = name;
      if (name.starts_with("undo-")) {
        const auto then = static_cast<ino_t>(std::stoull(name.substr(5), nullptr, 16));
        for (const auto& [other, where] : state.identities) {
          struct stat now;
          if (const auto it = made.find(other); where.second == then && it != made.end() &&
                                                ::stat(it->second.c_str(), &now) == 0) {
            own = store::undo_record_name(now);
          }
        }
      }
      const std::string file = folder + "/" + own;
      if (const auto it = made.find(id); it != made.end()) {
        ASSERT_EQ(::link(it->second.c_str(), file.c_str()), 0);
        continue;
      }
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      struct stat st;
      ASSERT_EQ(::fstat(fd, &st), 0);
      ::close(fd);
      made[id] = file;
      if (const auto it = state.identities.find(id); it != state.identities.end()) {
        // The device as another boot may number it: a power cut is followed by one.
        renamed.emplace_back(identity_bytes(it->second.first, it->second.second),
                             identity_bytes(st.st_dev + 1, st.st_ino));
      }
    }
    const auto translate = [&](std::string bytes) {
      for (const auto& [then, now] : renamed) {
        for (size_t at = bytes.find(then); at != std::string::npos; at = bytes.find(then, at + 1)) {
          bytes.replace(at, then.size(), now);
        }
      }
      return bytes;
    };
    for (const auto& [id, file] : made) {
      const Inode& inode = state.inodes.at(id);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::string data = translate(inode.data);
      ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      // The owner before the attributes and the mode: a change of owner clears set-ID bits and
      // capabilities.
      ASSERT_EQ(::fchown(fd, inode.owner, inode.group), 0);
      for (const auto& [name, value] : inode.attributes) {
        const std::string bytes = translate(value);
        ASSERT_EQ(::fsetxattr(fd, name.c_str(), bytes.data(), bytes.size(), 0), 0) << name;
      }
      ASSERT_EQ(::fchmod(fd, inode.mode), 0);
      ::close(fd);
    }
  }

  // A device and inode as a file's stored bytes hold them.
  static std::string identity_bytes(dev_t device, ino_t inode) {
    const uint64_t pair[2] = {static_cast<uint64_t>(device), static_cast<uint64_t>(inode)};
    return std::string(reinterpret_cast<const char*>(pair), sizeof pair);
  }

  static std::string describe(const std::vector<Op>& log, size_t point) {
    std::ostringstream out;
    out << "crash after " << point << " of " << log.size() << " operations:\n";
    for (size_t i = 0; i < log.size(); ++i) {
      out << (i < point ? "  done: " : "  not:  ") << log[i].describe() << "\n";
    }
    return out.str();
  }

  static std::string show(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : std::string("(no file)");
  }

  static std::string show(const Folder& state) {
    std::ostringstream out;
    for (const auto& [name, inode] : state.files()) {
      out << "  " << name << " (" << std::oct << inode.mode << std::dec << ", " << inode.owner
          << "): " << show(inode.data) << "\n";
    }
    return out.str();
  }

  std::string live_;
  std::string crash_;
  mode_t mode_ = 0;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  std::map<std::string, std::string> attributes_;  // the file's extended attributes
};

TEST_P(PowerLoss, EveryCrashStateReadsAsBeforeOrAfter) {
  Recorded recorded;
  ASSERT_NO_FATAL_FAILURE(record(recorded, live_));
  ASSERT_NO_FATAL_FAILURE(check_record(recorded, live_));
  const std::vector<Op>& log = recorded.log;

  std::ostringstream summary;
  summary << GetParam().name << ": " << log.size() << " operations;";
  for (const Model model : {Model::kWeak, Model::kOrdered}) {
    size_t states = 0;
    size_t sampled_points = 0;
    int failures = 0;
    for (size_t point = 0; point <= log.size() && failures < 3; ++point) {
      const auto allowed = recorded.allowed(point, true);
      // Once every change has returned, what they left may meet another program's edit.
      const bool returned = point == log.size() && recorded.succeeded.back();
      const auto check = [&](const Folder& state) {
        for (const bool edit : {false, true}) {
          if (failures >= 3 || (edit && !returned)) return;
          const std::string wrong = verdict(state, allowed, edit);
          if (!wrong.empty()) {
            ++failures;
            ADD_FAILURE() << name_of(model) << " model, " << describe(log, point) << "state:\n"
                          << show(state) << (edit ? "after another program's edit: " : "")
                          << wrong;
          }
        }
      };
      const Generation generation = crash_states(recorded.initial, log, point, model, check);
      states += generation.visited;
      sampled_points += generation.sampled;
    }
    summary << (model == Model::kWeak ? " " : ", ") << name_of(model) << " " << states << " states";
    if (sampled_points) summary << " (" << sampled_points << " points sampled)";
    RecordProperty(std::string(name_of(model)) + "_states", static_cast<int>(states));
  }
  std::cout << summary.str() << std::endl;
}

// A small ext4 file system (data=ordered, without the replace-by-rename heuristic) in an image
// mounted through a loop device, which a test shuts down as a power cut stops it: what the journal
// had committed stays, nothing more reaches the disk. Needs root, mkfs.ext4 and loop devices.
class Ext4Disk {
 public:
  explicit Ext4Disk(const std::string& folder)
      : pristine_(folder + "/pristine.img"),
        image_(folder + "/disk.img"),
        mount_(folder + "/mnt") {}
  ~Ext4Disk() {
    if (mounted_) run("umount -l " + mount_);
  }

  // Makes the empty file system; false where this machine cannot mount one.
  bool make() {
    if (geteuid() != 0) return false;
    std::filesystem::create_directory(mount_);
    if (!run("truncate -s 16M " + pristine_) ||
        // The classic journal: with fast commits, this kernel's ext4 was seen failing its own
        // journal recovery after one of the cuts, which would say nothing about the store.
        !run("mkfs.ext4 -q -F -b 4096 -O ^fast_commit " + pristine_)) {
      return false;
    }
    if (!mount(true)) return false;
    return unmount();
  }
  // The folder the changes are made in.
  std::string folder() const { return mount_ + "/korvane"; }
  // Mounts the disk: a new one, holding only an empty folder(), or the one as a crash left it.
  bool mount(bool fresh) {
    if (fresh) {
      std::filesystem::copy_file(pristine_, image_,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    mounted_ = run("mount -t ext4 -o loop,data=ordered,noauto_da_alloc " + image_ + " " + mount_);
    if (mounted_ && fresh) {
      std::filesystem::create_directory(folder());
      for (const std::string& name : {folder(), mount_}) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
      }
    }
    return mounted_;
  }
  bool unmount() {
    mounted_ = !run("umount " + mount_);
    return !mounted_;
  }
  // The power cut: the file system stops at once, its journal not flushed.
  void shut_down() {
    constexpr unsigned long kShutDown = _IOR('X', 125, uint32_t);  // EXT4_IOC_SHUTDOWN
    uint32_t how = 2;                                               // without flushing the log
    const int fd = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int result = ::ioctl(fd, kShutDown, &how);
    ::close(fd);
    ASSERT_EQ(result, 0) << "the file system could not be shut down";
  }

 private:
  static bool run(const std::string& command) {
    const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  std::string pristine_;
  std::string image_;
  std::string mount_;
  bool mounted_ = false;
};

// The models against the kernel: each change is cut, on a real ext4, before each of its calls
// that may change storage, and after it returned. What the disk holds then must be a state the
// ordered model allows at that point, and must pass the same checks as the states the model makes.
TEST_P(PowerLoss, ARealExt4CutBeforeEveryCallReadsAsBeforeOrAfter) {
  Ext4Disk disk(dir_.string());
  if (!disk.make()) GTEST_SKIP() << "no ext4 image can be mounted here";
  Recorded whole;
  ASSERT_TRUE(disk.mount(true));
  ASSERT_NO_FATAL_FAILURE(record(whole, disk.folder()));
  ASSERT_NO_FATAL_FAILURE(check_record(whole, disk.folder()));
  ASSERT_TRUE(disk.unmount());

  for (int cut = 0; cut <= whole.calls; ++cut) {
    SCOPED_TRACE("cut before call " + std::to_string(cut + 1) + " of " +
                 std::to_string(whole.calls));
    ASSERT_TRUE(disk.mount(true));
    Recorded recorded;
    ASSERT_NO_FATAL_FAILURE(record(recorded, disk.folder(), [&](int call) {
      if (call == cut) disk.shut_down();
    }));
    if (cut == whole.calls) {
      ASSERT_NO_FATAL_FAILURE(disk.shut_down());
    }
    ASSERT_TRUE(disk.unmount());
    ASSERT_TRUE(disk.mount(false));  // the journal is replayed
    Folder found = read_folder(disk.folder());
    ASSERT_TRUE(disk.unmount());
    // The bytes the changes wrote name files by the device they had before the cut; the disk may
    // be mounted on another device now, its inode numbers the same.
    std::map<ino_t, dev_t> recorded_devices;
    for (const auto& [id, where] : recorded.initial.identities) {
      recorded_devices[where.second] = where.first;
    }
    for (const Op& op : recorded.log) {
      if (op.kind == Op::Kind::kCreate) recorded_devices[op.identity.second] = op.identity.first;
    }
    for (auto& [id, where] : found.identities) {
      if (const auto it = recorded_devices.find(where.second); it != recorded_devices.end()) {
        where.first = it->second;
      }
    }

    const size_t point = recorded.log.size();
    bool modelled = false;
    crash_states(recorded.initial, recorded.log, point, Model::kOrdered,
                 [&](const Folder& state) { modelled |= state.files() == found.files(); });
    EXPECT_TRUE(modelled) << "the ordered model does not allow what ext4 left: "
                          << describe(recorded.log, point) << "found:\n" << show(found);
    // The cut fails the change and every call after it: nothing could sync its rollback.
    const std::string wrong = verdict(found, recorded.allowed(point, false));
    EXPECT_EQ(wrong, "") << describe(recorded.log, point) << "found:\n" << show(found);
  }
  std::cout << GetParam().name << ": " << whole.calls + 1 << " cuts on ext4" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(PowerLoss, PowerLoss, ::testing::ValuesIn(kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvane::powerloss
