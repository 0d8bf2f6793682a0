#include "store/change_protocol.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "store/descriptor.h"
#include "store/file_identity.h"
#include "store/in_place_change.h"
#include "store/replacement.h"

namespace korvane::store {

namespace {

// The file that `path` finally names, following symbolic links, so that a change replaces the
// target and leaves the link in place.
bool resolve_links(FileSystem& fs, const char* path, std::string& target) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (fs.lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = fs.readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return false;
    link.resize(static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    if (link.starts_with('/') || slash == std::string::npos) {
      target = link;
    } else {
      target = target.substr(0, slash + 1) + link;
    }
  }
  errno = ELOOP;
  return false;
}

struct Place {
  std::string directory;  // "." for a bare file name
  std::string name;
};

Place split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

ChangeProtocol::ChangeProtocol(FileSystem& fs, DocumentCache& cache) : fs_(fs), cache_(cache) {}

bool ChangeProtocol::apply(const char* path, const Change& change) {
  std::string target;
  if (!resolve_links(fs_, path, target)) return false;
  const Place place = split(target);
  // Only setting an entry and adding a section bring something to a file that is not there.
  const bool creates =
      change.kind == Change::Kind::kSetEntry || change.kind == Change::Kind::kEnsureSection;

  // Threads of this process take turns before they contend for the file lock, so that a change
  // that has to wait is not overtaken again and again by threads arriving later.
  std::lock_guard turn(writer_turns_[std::hash<std::string>()(target) % writer_turns_.size()]);

  // Each pass that starts over does so because another change landed in between; none waits
  // forever while others make progress.
  for (;;) {
    struct stat st;
    const bool exists = fs_.stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && !is_regular(st)) return false;
    if (exists && change.kind == Change::Kind::kEnsureSection) {
      // A section that is there already needs no lock and no write: the answer stands for the
      // contents as they are now, whatever a later change does.
      std::shared_ptr<const Document> now = cache_.load(target.c_str());
      if (!now) {
        if (errno == ENOENT) continue;  // removed in between: it is created below
        return false;
      }
      if (has_section(*now, change.section)) return true;
    }
    Fd dir(fs_, fs_.open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return false;
    if (!exists && !creates) return true;  // nothing to remove; a removal never creates a file

    // The lock: on the file itself while it exists (and only while the path still names the
    // locked file), otherwise on its directory, which is never renamed and never left behind.
    Fd file(fs_, -1);
    std::shared_ptr<const Document> doc;
    FileStamp old_stamp;
    if (exists) {
      file.assign(fs_.open(target.c_str(),
                           O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
      if (!file.ok()) {
        if (errno == ENOENT || errno == ELOOP) {
          if (!resolve_links(fs_, path, target)) return false;
          continue;
        }
        return false;
      }
      if (fs_.flock(file.get(), LOCK_EX) != 0) return false;
      struct stat now;
      struct stat locked;
      if (fs_.fstat(file.get(), &locked) != 0) return false;
      if (!is_regular(locked)) return false;
      if (fs_.stat(target.c_str(), &now) != 0 || now.st_dev != locked.st_dev ||
          now.st_ino != locked.st_ino) {
        continue;  // replaced while we waited: lock the file that is there now
      }
      // What an in-place change killed before its end left is put right before the file is read.
      if (!recover_in_place(fs_, dir.get(), place.name, file.get()) ||
          fs_.fstat(file.get(), &locked) != 0) {
        return false;
      }
      st = locked;
      old_stamp = FileStamp::of(locked);
      doc = cache_.read(file.get(), old_stamp);
      if (!doc) return false;
    } else {
      if (fs_.flock(dir.get(), LOCK_EX) != 0) return false;
      struct stat now;
      if (fs_.lstat(target.c_str(), &now) == 0) continue;  // created while we waited
      doc = std::make_shared<const Document>(Document::parse({}));
    }

    if (!encodable(*doc, change)) {
      errno = EILSEQ;
      return false;
    }
    std::optional<std::string> text = store::apply(*doc, change);
    if (!text) return true;
    if (text->size() > kMaxFileSize) {
      errno = EFBIG;
      return false;
    }
    remove_leftovers(fs_, dir.get(), place.name);
    // A file that a new file cannot stand in for (its owner, links or attributes) changes in place.
    FileIdentity identity;
    if (exists && !read_identity(fs_, file.get(), identity)) return false;
    bool carried = !exists || replacement_may_keep(identity);
    std::optional<Replaced> replaced;
    if (carried) {
      replaced = replace_file(fs_, dir.get(), place.name, *text, exists ? &identity : nullptr,
                              doc->text(), &carried);
    }
    if (!carried) {
      if (!change_in_place(fs_, dir.get(), place.name, file.get(), doc->text(), *text)) {
        return false;
      }
      struct stat now;
      replaced.emplace();
      replaced->written_at_ns = now_ns();
      if (fs_.fstat(file.get(), &now) == 0) replaced->stamp = FileStamp::of(now);
    }
    if (!replaced) return false;
    if (exists) cache_.forget(old_stamp);
    if (replaced->stamp) {
      // The new contents differ from the old in the lines the change concerns only.
      Document next = exists ? Document::derive(*doc, std::move(*text))
                             : Document::parse(std::move(*text));
      cache_.remember(*replaced->stamp, std::make_shared<const Document>(std::move(next)),
                      replaced->written_at_ns);
    }
    return true;
  }
}

}  // namespace korvane::store
