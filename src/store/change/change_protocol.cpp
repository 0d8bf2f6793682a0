#include "store/change/change_protocol.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "failure.h"
#include "store/system/descriptor.h"
#include "store/text/encoding.h"
#include "store/system/file_identity.h"
#include "store/change/in_place_change.h"
#include "store/text/query.h"
#include "store/change/replacement.h"

namespace korvane::store {

namespace {

// Each pass that starts over does so because another change landed in between (or the file was
// created meanwhile). Passes go on until the change's deadline, as a wait for the lock does, and
// give up with EAGAIN; the count bounds them should the clock stand still.
constexpr int kMaxPasses = 100'000;

// How long a name found missing on a file system not known to be local is looked at again before a
// change creates the file from nothing.
constexpr auto kLookAgainFor = std::chrono::milliseconds(10);

// Only setting an entry and adding a section (or a batch of changes that does) bring something to
// a file that is not there.
bool creates(const Change& change) {
  if (change.kind == Change::Kind::kBatch) {
    return std::any_of(change.parts.begin(), change.parts.end(), creates);
  }
  return change.kind == Change::Kind::kSetEntry || change.kind == Change::Kind::kEnsureSection;
}

// The new contents of `doc` after `change` in `text`: none when nothing changes. False, with errno
// set and the step noted, when they cannot be made.
bool new_contents(const Document& doc, const Change& change, std::optional<Splice>& text) {
  if (!encodable(doc, change)) {
    errno = EILSEQ;
    note_step("encoding the new text for {file}");
    return false;
  }
  text = splice_of(doc, change);
  if (!text) return true;
  // The same bound a read refuses a file by: a UTF-16 file may not grow past what its decoded text
  // could take, or it would read as missing (or be indexed past 32-bit offsets) once written. Its
  // kind is told by its first bytes.
  const std::string& old = doc.text();
  std::string head = old.substr(0, std::min<size_t>(text->begin, 2));
  head.append(std::string_view(text->insert).substr(0, 2 - head.size()));
  if (head.size() < 2 && text->end < old.size()) head.append(old, text->end, 2 - head.size());
  if (text_size_bound(text->size_after(old.size()), encoding_of(head)) > kMaxTextBytes) {
    errno = EFBIG;
    note_step("making the new contents of {file}");
    return false;
  }
  return true;
}

}  // namespace

ChangeProtocol::ChangeProtocol(FileSystem& fs, DocumentCache& cache,
                               std::chrono::milliseconds wait)
    : fs_(fs), cache_(cache), wait_(wait), reader_(fs, wait) {}

bool ChangeProtocol::apply(const char* path, const Change& change) {
  const Deadline deadline = deadline_after(fs_, wait_);
  const PathParts parts = split_path(path);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    // The path ends in a folder (or in a name that must be one): the kernel says which.
    note_step("changing {file}");
    struct stat st;
    if (fs_.stat(path, &st) != 0) return false;
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
    return false;
  }
  if (change.kind == Change::Kind::kEnsureSection) {
    // A section that is there already needs no lock and no write (nor the right to write): the
    // answer stands for the contents as they are now, whatever a later change does.
    // A file too large to keep is scanned for it, as a read would.
    bool scanned = false;
    bool found = false;
    const std::shared_ptr<const Document> now = cache_.load(
        path, [&](TextStream& text) { return has_section(text, change.section, found); },
        scanned);
    if (scanned ? found : now && has_section(*now, change.section)) return true;
    if (!now && !scanned && errno != ENOENT) return false;
  }
  // The folder the path names, opened once: every later step names the file in it.
  Fd dir(fs_, fs_.open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    note_step("opening the folder {folder}");
    return false;
  }
  // A pass that starts over because the file was just replaced goes again at once; should the
  // path keep changing under it, later passes pause a little longer each time, so that waiting for
  // it to settle does not take a core.
  Backoff backoff(fs_, deadline);
  for (int pass = 0; pass < kMaxPasses && fs_.steady_now() < deadline; ++pass) {
    const Outcome outcome = change_file(dir.get(), parts.name, change, deadline);
    switch (outcome.kind) {
      case Outcome::Kind::kDone:
        return true;
      case Outcome::Kind::kFailed:
        errno = outcome.error;
        return false;
      case Outcome::Kind::kStartOver:
        break;
    }
    if (pass > 0 && !backoff.pause()) break;
  }
  note_step("waiting for {file} to stay in place");
  errno = EAGAIN;
  return false;
}

// The steps of one change, each its own call: the file locked, its contents read, the new ones
// made, written one way or the other, and the cache told.
Outcome ChangeProtocol::change_file(int dir, const std::string& name, const Change& change,
                                    Deadline deadline) {
  // A file replaced while this change waited is changed there now, in the next pass.
  LockedFile::Opening opened = LockedFile::open(fs_, dir, name, deadline, turns_);
  if (opened.missing) return create_file(dir, name, change, deadline);
  if (!opened.how.is_done()) return opened.how;
  const std::optional<LockedFile>& file = opened.file;
  const auto [doc, own] = read_locked(*file);
  if (!doc) return Outcome::failed();
  std::optional<Splice> text;
  if (!new_contents(*doc, change, text)) return Outcome::failed();
  if (!text) return Outcome::done();  // nothing changes
  DocumentCache::Arrival arrival;
  const Outcome outcome = write(*file, doc->text(), *text, arrival);
  if (outcome.kind == Outcome::Kind::kDone) {
    // The new contents differ from the old in the lines the change concerns only. A document read
    // for this change alone gives its text to the new one.
    cache_.changed(&file->stamp(), outcome.written, file->fd(), std::move(arrival), [&] {
      if (own) {
        return cache_.share(
            Document::spliced(std::move(*own), text->begin, text->end, text->insert));
      }
      const size_t size = text->size_after(doc->text().size());
      return cache_.share(Document::derive(*doc,
                                           text->applied_to(doc->text(), cache_.spare_text(size)),
                                           text->same_ends(doc->text().size())));
    });
  }
  return outcome;
}

DocumentCache::ForChange ChangeProtocol::read_locked(const LockedFile& file) {
  // Read from the locked file itself, unless the cache proves its document current: no other
  // change can land while the lock is held.
  return cache_.for_change(
      file.stamp(),
      [&](std::string& bytes) {
        // Room for the change to grow the text where it stands, should it become the new one.
        const auto size = static_cast<size_t>(std::max<off_t>(file.stamp().size, 0));
        if (size <= kMaxTextBytes) {
          const size_t room = size + size / 256 + 64;
          bytes = cache_.spare_text(room);
          bytes.reserve(room);
        }
        if (reader_.read_text(file.fd(), file.stamp().size, bytes)) return true;
        note_step("reading {file}");
        return false;
      });
}

// The one place that decides how a file is written: a file that a new file cannot stand in for
// (its owner, links or attributes) changes in place; any other is replaced. From the status
// alone, a file of one link is replaced where the caller is root or its owner (and so may give a
// new file its owner); what the status cannot tell (an attribute a new file cannot be given, a
// folder the caller may not write, a mount without unnamed files) the way finds itself, failing
// with way_closed, and the change goes the other way.
Outcome ChangeProtocol::write(const LockedFile& file, std::string_view old_text,
                              const Splice& text, DocumentCache::Arrival& arrival) {
  const auto replace = [&] {
    const Pieces pieces(old_text.substr(0, text.begin), text.insert, old_text.substr(text.end));
    return replace_file(fs_, file, pieces, old_text, arriving_into(arrival, &file));
  };
  const struct stat& status = file.identity().status;
  const uid_t self = status.st_nlink == 1 ? fs_.geteuid() : 0;
  const bool replaceable = status.st_nlink == 1 && (self == 0 || self == status.st_uid);
  std::optional<Outcome> replaced;
  if (replaceable) {
    replaced = replace();
    if (!replaced->way_closed) return *replaced;
  }
  Outcome in_place = change_in_place(fs_, file, old_text, text.applied_to(old_text));
  if (in_place.kind != Outcome::Kind::kFailed) return in_place;
  // Where the file cannot be changed in place (no user attributes, no modes to give an undo copy),
  // one of another owner is replaced after all when the file system gives every file the same
  // owner (FAT, exFAT): the new file then shows the old one's owner, mode and attributes, which
  // the replacement checks before it goes; elsewhere it cannot, and the in-place error stands.
  if (!replaceable && status.st_nlink == 1) replaced = replace();
  if (!replaced || !replaced->way_closed) return replaced ? *replaced : in_place;
  // Neither way is open: an error of the replacement's own (not one that says the new file cannot
  // be what the old one is, or be made in a folder the caller may not write) tells more than the
  // missing attributes.
  switch (replaced->error) {
    case EACCES:
    case EPERM:
    case EMLINK:
    case ENOTSUP:
    case ENOSYS:
      return in_place;
    default:
      replaced->way_closed = false;
      return *replaced;
  }
}

BeforeName ChangeProtocol::arriving_into(DocumentCache::Arrival& arrival,
                                         const LockedFile* file) {
  const dev_t device = file != nullptr ? file->stamp().device : 0;
  const uint64_t mount = file != nullptr ? file->mount() : 0;
  return [this, &arrival, device, mount](int fd, const struct stat& st) {
    arrival = cache_.arriving(fd, st, st.st_dev == device ? mount : fs_.mount_of(fd));
  };
}

bool ChangeProtocol::appears_again(int dir, const std::string& name) {
  // A few milliseconds in all: far longer than a driver takes to move a file aside and another
  // into its place, short enough for the first change of a new file.
  Backoff backoff(fs_, deadline_after(fs_, kLookAgainFor));
  struct stat st;
  while (backoff.pause()) {
    if (fs_.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  errno = ENOENT;
  return false;
}

Outcome ChangeProtocol::create_through_placeholder(int dir, const std::string& name,
                                                   std::string_view text, Deadline deadline) {
  Fd held(fs_, fs_.openat(dir, name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!held.ok()) {
    if (errno == EEXIST) return Outcome::start_over();
    note_step("creating the file {file}");
    return Outcome::failed();
  }
  struct stat made;
  if (fs_.fstat(held.get(), &made) != 0) {
    note_step("creating the file {file}");
    return Outcome::failed();
  }
  LockedFile::Opening opened = LockedFile::open(fs_, dir, name, deadline, turns_);
  if (opened.missing || opened.how.kind == Outcome::Kind::kStartOver) return Outcome::start_over();
  // Another change that locked the empty file first has filled it by now: it is changed as any
  // file is, in the next pass.
  if (opened.file && !same_file(opened.file->identity().status, made)) {
    return Outcome::start_over();
  }
  const std::optional<LockedFile>& file = opened.file;
  Outcome outcome = opened.how;
  DocumentCache::Arrival arrival;
  if (file) {
    outcome = replace_file(fs_, *file, text, {}, arriving_into(arrival, &*file));
    // The new file could not be given what the empty one shows: errno tells why.
    outcome.way_closed = false;
  }
  if (outcome.kind != Outcome::Kind::kDone) {
    // Unless the name is seen to lead elsewhere now, it still holds the empty file, which goes.
    ErrnoKeeper keep;
    struct stat named;
    const bool elsewhere = fs_.fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0
                               ? errno == ENOENT
                               : !same_file(named, made);
    if (!elsewhere) fs_.unlinkat(dir, name.c_str(), 0);
    return outcome;
  }
  cache_.changed(&file->stamp(), outcome.written, file->fd(), std::move(arrival), [&] {
    return cache_.share(Document::parse(std::string(text)));
  });
  return outcome;
}

Outcome ChangeProtocol::create_file(int dir, const std::string& name, const Change& change,
                                    Deadline deadline) {
  if (!creates(change)) return Outcome::done();  // nothing to remove; a removal creates no file
  struct stat st;
  if (fs_.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(st.st_mode)) return Outcome::start_over();  // created meanwhile
    // A link to a missing file: its target is created by the kernel, where its rules let any
    // program's open through that link create it, and then changed as an existing file. Until
    // then it is empty, which reads as a missing file does.
    Fd made(fs_, fs_.openat(dir, name.c_str(), O_CREAT | O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                            0666));
    if (made.ok()) return Outcome::start_over();
    note_step("creating the file {file} through its link");
    return Outcome::failed();
  }
  if (errno != ENOENT) {
    note_step("looking up {file}");
    return Outcome::failed();
  }
  if (!on_local_storage(fs_, dir) && appears_again(dir, name)) return Outcome::start_over();
  const Document empty = Document::parse({});
  std::optional<Splice> splice;
  if (!new_contents(empty, change, splice)) return Outcome::failed();
  if (!splice) return Outcome::done();
  std::optional<std::string> text = std::move(splice->insert);
  DocumentCache::Arrival arrival;
  const Outcome created = store::create_file(fs_, dir, name, *text,
                                             arriving_into(arrival));
  if (created.way_closed) return create_through_placeholder(dir, name, *text, deadline);
  if (created.kind == Outcome::Kind::kDone) {
    cache_.changed(nullptr, created.written, -1, std::move(arrival), [&] {
      return cache_.share(Document::parse(std::move(*text)));
    });
  }
  return created;
}

}  // namespace korvane::store
