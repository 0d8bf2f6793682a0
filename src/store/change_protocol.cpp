#include "store/change_protocol.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>

#include "korvane.h"
#include "store/descriptor.h"
#include "store/encoding.h"
#include "store/file_identity.h"
#include "store/in_place_change.h"
#include "store/replacement.h"

namespace korvane::store {

namespace {

// Each pass that starts over does so because another change landed in between (or the file was
// created meanwhile). Passes go on until the change's deadline, as a wait for the lock does, and
// give up with EAGAIN; the count bounds them should the clock stand still.
constexpr int kMaxPasses = 100'000;

// Only setting an entry and adding a section bring something to a file that is not there.
bool creates(const Change& change) {
  return change.kind == Change::Kind::kSetEntry || change.kind == Change::Kind::kEnsureSection;
}

// The new contents of `doc` after `change`: none when nothing changes, or when it cannot be made
// (errno set, `failed` true).
std::optional<std::string> changed_text(const Document& doc, const Change& change, bool& failed,
                                        SameEnds* same = nullptr) {
  failed = false;
  if (!encodable(doc, change)) {
    errno = EILSEQ;
    failed = true;
    return std::nullopt;
  }
  std::optional<std::string> text = store::apply(doc, change, same);
  // The same bound a read refuses a file by: a UTF-16 file may not grow past what its decoded text
  // could take, or it would read as missing (or be indexed past 32-bit offsets) once written.
  if (text && text_size_bound(text->size(), encoding_of(*text)) > kMaxTextBytes) {
    errno = EFBIG;
    failed = true;
    return std::nullopt;
  }
  return text;
}

}  // namespace

ChangeProtocol::ChangeProtocol(FileSystem& fs, DocumentCache& cache)
    : fs_(fs), cache_(cache), reader_(fs, std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS)) {}

bool ChangeProtocol::apply(const char* path, const Change& change) {
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(KORVANE_LOCK_WAIT_MS);
  const PathParts parts = split_path(path);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    // The path ends in a folder (or in a name that must be one): the kernel says which.
    struct stat st;
    if (fs_.stat(path, &st) != 0) return false;
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
    return false;
  }
  if (change.kind == Change::Kind::kEnsureSection) {
    // A section that is there already needs no lock and no write (nor the right to write): the
    // answer stands for the contents as they are now, whatever a later change does.
    const std::shared_ptr<const Document> now = cache_.load(path);
    if (now && has_section(*now, change.section)) return true;
    if (!now && errno != ENOENT) return false;
  }
  // The folder the path names, opened once: every later step names the file in it.
  Fd dir(fs_, fs_.open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return false;
  // A pass that starts over because the file was just replaced goes again at once; should the
  // path keep changing under it, later passes pause a little longer each time, so that waiting for
  // it to settle does not take a core.
  Backoff backoff(deadline);
  for (int pass = 0; pass < kMaxPasses && std::chrono::steady_clock::now() < deadline; ++pass) {
    switch (change_file(dir.get(), parts.name, change, deadline)) {
      case Pass::kDone:
        return true;
      case Pass::kFailed:
        return false;
      case Pass::kAgain:
        break;
    }
    if (pass > 0 && !backoff.pause()) break;
  }
  errno = EAGAIN;
  return false;
}

ChangeProtocol::Pass ChangeProtocol::change_file(int dir, const std::string& name,
                                                 const Change& change, Deadline deadline) {
  // The file the name leads to, by the kernel's rules for links, opened for no access at all, so
  // that nothing happens to a device or FIFO before it is known to be a regular file.
  Fd found(fs_, fs_.openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
  if (!found.ok()) return errno == ENOENT ? create_file(dir, name, change) : Pass::kFailed;
  struct stat st;
  if (fs_.fstat(found.get(), &st) != 0 || !is_regular(st)) return Pass::kFailed;

  // Threads of this process take turns at each file before they contend for its lock, so that a
  // change that has to wait is not overtaken again and again by threads arriving later.
  const WriterTurns::Turn turn = turns_.take(st.st_dev, st.st_ino, deadline);
  if (!turn.held()) return Pass::kFailed;

  // Opening the file for writing asks the kernel whether the caller may write it (mode, access
  // lists, a read-only mount, an immutable file, a running program): a refusal fails the change
  // before anything is touched. The lock is taken on that descriptor.
  Fd file(fs_, reopen(fs_, found.get(), dir, name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok() || !lock_until(fs_, file.get(), deadline)) return Pass::kFailed;
  struct stat locked;
  if (fs_.fstat(file.get(), &locked) != 0) return Pass::kFailed;
  FileLocation place(fs_);
  switch (place.find(fs_, dir, name, locked)) {
    case FileLocation::Result::kFound:
      break;
    case FileLocation::Result::kMoved:
      return Pass::kAgain;  // replaced while this change waited: change the file there now
    case FileLocation::Result::kFailed:
      return Pass::kFailed;
  }

  // What an in-place change killed before its end left is put right before the file is read.
  FileIdentity identity;
  if (!recover_in_place(fs_, place.folder(), place.name(), file.get()) ||
      !read_identity(fs_, file.get(), identity)) {
    return Pass::kFailed;
  }
  const FileStamp old_stamp = FileStamp::of(identity.status);
  // The contents are read from the locked file itself, unless the cache proves its document
  // current: no other change can land while the lock is held.
  std::shared_ptr<const Document> doc = cache_.find(old_stamp);
  if (!doc) {
    std::string bytes;
    if (!reader_.read_text(file.get(), identity.status.st_size, bytes)) return Pass::kFailed;
    doc = cache_.document(old_stamp, std::move(bytes));
  }
  bool failed = false;
  SameEnds same;
  std::optional<std::string> text = changed_text(*doc, change, failed, &same);
  if (!text) return failed ? Pass::kFailed : Pass::kDone;

  // A file that a new file cannot stand in for (its owner, links or attributes) changes in place;
  // any other is replaced.
  bool carried = replacement_may_keep(identity);
  std::optional<Replaced> replaced;
  DocumentCache::Arrival arrival;
  if (carried) {
    bool stale = false;
    replaced = replace_file(fs_, place.folder(), place.name(), *text, identity, doc->text(),
                            &carried, file.get(), &stale,
                            [&](int fd) { arrival = cache_.arriving(fd); });
    if (!replaced || !replaced->stamp) cache_.abandon(arrival);
    if (stale) return Pass::kAgain;  // its owner, mode or attributes changed meanwhile
  }
  if (!carried) {
    if (!change_in_place(fs_, place.folder(), place.name(), file.get(), doc->text(), *text)) {
      return Pass::kFailed;
    }
    replaced.emplace();
    replaced->written_at_ns = fs_.now_ns();
    struct stat now;
    if (fs_.fstat(file.get(), &now) == 0) replaced->stamp = FileStamp::of(now);
  }
  if (!replaced) return Pass::kFailed;
  cache_.forget(old_stamp);
  if (replaced->stamp) {
    // The new contents differ from the old in the lines the change concerns only.
    auto next = std::make_shared<const Document>(Document::derive(*doc, std::move(*text), same));
    if (carried) {
      cache_.arrived(*replaced->stamp, std::move(next), arrival);
    } else {
      cache_.remember(file.get(), *replaced->stamp, std::move(next), replaced->written_at_ns);
    }
  }
  return Pass::kDone;
}

ChangeProtocol::Pass ChangeProtocol::create_file(int dir, const std::string& name,
                                                 const Change& change) {
  if (!creates(change)) return Pass::kDone;  // nothing to remove; a removal never creates a file
  struct stat st;
  if (fs_.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(st.st_mode)) return Pass::kAgain;  // created meanwhile
    // A link to a missing file: its target is created by the kernel, where its rules let any
    // program's open through that link create it, and then changed as an existing file. Until
    // then it is empty, which reads as a missing file does.
    Fd made(fs_, fs_.openat(dir, name.c_str(), O_CREAT | O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                            0666));
    return made.ok() ? Pass::kAgain : Pass::kFailed;
  }
  if (errno != ENOENT) return Pass::kFailed;

  const Document empty = Document::parse({});
  bool failed = false;
  std::optional<std::string> text = changed_text(empty, change, failed);
  if (!text) return failed ? Pass::kFailed : Pass::kDone;
  DocumentCache::Arrival arrival;
  const std::optional<Replaced> created = store::create_file(
      fs_, dir, name, *text, [&](int fd) { arrival = cache_.arriving(fd); });
  if (!created || !created->stamp) cache_.abandon(arrival);
  if (!created) return errno == EEXIST ? Pass::kAgain : Pass::kFailed;
  if (created->stamp) {
    cache_.arrived(*created->stamp,
                   std::make_shared<const Document>(Document::parse(std::move(*text))), arrival);
  }
  return Pass::kDone;
}

}  // namespace korvane::store
