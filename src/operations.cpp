#include "operations.h"

#include <cstring>
#include <memory>
#include <new>

#include "failure.h"
#include "store/text/text.h"

namespace korvane {

namespace {

// The blanks of the profile format, as every store knows them.
using store::is_blank;

bool has_line_break(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// The longest name or value that the platform's store handles: it garbles longer ones when it
// writes them, reads by a longer name as if by another name or none, and may crash on a longer
// section name. Every build refuses to write them and finds no section or entry by such a name.
constexpr size_t kLongestText = 32766;

// A name as the store gets it: without the blanks around it, which are no part of it. The
// platform's store finds a section or entry by a name with blanks around it when it reads a value,
// but not when it lists, removes or creates one (creating then starts a second section of that
// name), and reports success all the same. Should the copy that blanks at the end call for not be
// possible, the name goes as it came.
class Name {
 public:
  explicit Name(const char* text) : text_(text) {
    if (text == nullptr) return;
    while (is_blank(*text_)) ++text_;
    size_ = std::strlen(text_);
    if (size_ == 0 || !is_blank(text_[size_ - 1])) return;
    size_t length = size_;
    while (is_blank(text_[length - 1])) --length;
    copy_.reset(new (std::nothrow) char[length + 1]);
    if (!copy_) {
      text_ = text;
      size_ = std::strlen(text);
      return;
    }
    std::memcpy(copy_.get(), text_, length);
    copy_[length] = '\0';
    text_ = copy_.get();
    size_ = length;
  }
  const char* get() const { return text_; }
  // Its length in bytes; 0 for a null name.
  size_t size() const { return size_; }

 private:
  const char* text_;
  size_t size_ = 0;
  std::unique_ptr<char[]> copy_;
};

size_t length_of(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

// The length of a name without the blanks around it, which are no part of it.
size_t name_length(const char* text) {
  if (text == nullptr) return 0;
  while (is_blank(*text)) ++text;
  size_t length = std::strlen(text);
  while (length > 0 && is_blank(text[length - 1])) --length;
  return length;
}

// Refuses an argument before any store call: the store records the refusal, and the thread's
// failure text the rule broken.
void refuse(ProfileStore& store, const char* rule) {
  store.refuse_argument();
  settle_refusal(rule);
}

// Refuses a change (no store call) that breaks change_rule.
bool refused(ProfileStore& store, const char* sectionName, const char* entryName,
             const char* entryValue) {
  const char* rule = change_rule(sectionName, entryName, entryValue);
  if (rule == nullptr) return false;
  refuse(store, rule);
  return true;
}

// One read, by what the names ask for: a null section lists the sections, a null entry lists the
// section's entries.
uint32_t read(ProfileStore& store, const char* file, const char* section, const char* entry,
              char* buffer, uint32_t size) {
  if (section == nullptr) return store.list_sections(file, buffer, size);
  if (entry == nullptr) return store.list_entries(file, section, buffer, size);
  return store.read_value(file, section, entry, buffer, size);
}

// The count test: a read is complete unless what the store copied filled the buffer.
int32_t complete(uint32_t count, int32_t bufferSize) {
  return count == static_cast<uint32_t>(bufferSize) - 1 ? 0 : 1;
}

}  // namespace

const char* change_rule(const char* sectionName, const char* entryName, const char* entryValue) {
  // No section: every store fails such a change, and one crashes on it.
  if (sectionName == nullptr) return "a change must name a section";
  const char* rule = structure_rule(sectionName, entryName, entryValue);
  if (rule == nullptr && (name_length(sectionName) > kLongestText ||
                          name_length(entryName) > kLongestText ||
                          length_of(entryValue) > kLongestText)) {
    rule = "a name or value may not be longer than 32766 bytes";
  }
  return rule;
}

const char* structure_rule(const char* sectionName, const char* entryName,
                           const char* entryValue) {
  if (has_line_break(sectionName) || has_line_break(entryName) || has_line_break(entryValue)) {
    return "a name or value may not hold a line break";
  }
  if (entryName == nullptr) return nullptr;
  if (std::strchr(entryName, '=') != nullptr) {
    return "a name may not contain '='";  // the rest would become the value
  }
  const char* name = entryName;
  while (is_blank(*name)) ++name;
  // No name at all ends a list of names early; ";name" is never listed; a line that starts with
  // '[' and holds a ']' anywhere ("[x]name=v", "[x=v]") reads as a section header.
  if (*name == '\0') return "an entry name may not be empty or blank";
  if (*name == ';') return "an entry name may not start with ';'";
  const bool closes = std::strchr(name, ']') != nullptr ||
                      (entryValue != nullptr && std::strchr(entryValue, ']') != nullptr);
  if (*name == '[' && closes) {
    return "an entry name that starts with '[' may not go with a ']' in the name or value";
  }
  return nullptr;
}

namespace {

// Refuses a change without a file: every store would fail it, and none is asked.
bool no_file(ProfileStore& store, const char* fileName) {
  if (fileName != nullptr) return false;
  refuse(store, "a change must name a file");
  return true;
}

// Refuses a read into no buffer, or into one without room for its NUL.
bool no_room(ProfileStore& store, int32_t bufferSize, const char* buffer) {
  if (bufferSize > 0 && buffer != nullptr) return false;
  refuse(store, "a read needs a buffer of at least one byte");
  return true;
}

}  // namespace

int32_t create_entry(ProfileStore& store, const char* fileName, const char* sectionName,
                     const char* entryName, const char* entryValue) {
  forget_failure();
  const Name section(sectionName);
  const Name entry(entryName);
  if (refused(store, sectionName, entryName, entryValue)) return 0;
  // A value without an entry name would remove the whole section.
  if (entryName == nullptr && entryValue != nullptr) {
    refuse(store, "a value needs an entry name");
    return 0;
  }
  if (no_file(store, fileName)) return 0;
  if (entryName == nullptr) return store.remove_section(fileName, section.get());
  if (entryValue == nullptr) return store.remove_entry(fileName, section.get(), entry.get());
  return store.set_entry(fileName, section.get(), entry.get(), entryValue);
}

int32_t delete_entry(ProfileStore& store, const char* fileName, const char* sectionName,
                     const char* entryName) {
  forget_failure();
  const Name section(sectionName);
  const Name entry(entryName);
  if (refused(store, sectionName, entryName, nullptr)) return 0;
  if (no_file(store, fileName)) return 0;
  if (entryName == nullptr) return store.remove_section(fileName, section.get());
  return store.remove_entry(fileName, section.get(), entry.get());
}

int32_t delete_section(ProfileStore& store, const char* fileName, const char* sectionName) {
  forget_failure();
  const Name section(sectionName);
  if (refused(store, sectionName, nullptr, nullptr)) return 0;
  if (no_file(store, fileName)) return 0;
  return store.remove_section(fileName, section.get());
}

int32_t create_section(ProfileStore& store, const char* fileName, const char* sectionName) {
  forget_failure();
  const Name section(sectionName);
  if (refused(store, sectionName, nullptr, nullptr)) return 0;
  if (no_file(store, fileName)) return 0;
  return store.ensure_section(fileName, section.get());
}

int32_t get_entry_value(ProfileStore& store, int32_t bufferSize, char* buffer, const char* fileName,
                        const char* sectionName, const char* entryName) {
  forget_failure();
  if (no_room(store, bufferSize, buffer)) return 0;
  const uint32_t size = static_cast<uint32_t>(bufferSize);
  const Name section(sectionName);
  const Name entry(entryName);
  if (section.size() > kLongestText || entry.size() > kLongestText) {
    buffer[0] = '\0';  // what a missing entry reads as
    return complete(0, bufferSize);
  }
  uint32_t count = read(store, fileName, section.get(), entry.get(), buffer, size);
  // The platform's store cuts a value in quotes one character short where the value would just
  // fill the buffer, and counts it as if it were complete. A second read with a byte more room
  // tells such a value apart from one that is size - 2 long, and then fills the buffer with it.
  if (size >= 2 && count == size - 2) {
    std::unique_ptr<char[]> wider(new (std::nothrow) char[size + 1]);
    if (wider) {
      const uint32_t again =
          read(store, fileName, section.get(), entry.get(), wider.get(), size + 1);
      if (again == size - 1) {
        std::memcpy(buffer, wider.get(), size - 1);
        buffer[size - 1] = '\0';
        count = again;
      }
    }
  }
  return complete(count, bufferSize);
}

int32_t get_all_entries(ProfileStore& store, int32_t bufferSize, char* buffer, const char* fileName,
                        const char* sectionName) {
  forget_failure();
  if (no_room(store, bufferSize, buffer)) return 0;
  const uint32_t size = static_cast<uint32_t>(bufferSize);
  const Name section(sectionName);
  uint32_t count = 0;
  if (section.size() <= kLongestText) {
    count = read(store, fileName, section.get(), nullptr, buffer, size);
  } else {
    buffer[0] = '\0';  // what a missing section lists as
  }

  // The store's list is NUL-separated names ending in an empty one; turn each separator into a
  // line feed. The scan never leaves the buffer, even should the store have left no list end.
  uint32_t i = 0;
  while (i < size && buffer[i] != '\0') {
    while (i < size && buffer[i] != '\0') ++i;
    if (i + 1 >= size) break;  // no room for a further name: this NUL ends the text
    buffer[i++] = '\n';
  }
  if (i == size) buffer[size - 1] = '\0';

  // A cut list comes back with a count of size - 2; only a list with room to spare is complete.
  return count + 2 < size ? 1 : 0;
}

int32_t entry_point(RuntimeRoutine routine, void* moduleHandle, uint32_t reason, void* reserved) {
  if (reason > 3) return 1;
  return routine(moduleHandle, reason, reserved) != 0 ? 1 : 0;
}

}  // namespace korvane
