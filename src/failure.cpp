#include "failure.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace korvane {

namespace {

struct Failure {
  const char* path = nullptr;  // of the FailureScope under way
  std::string step;            // the step noted last, named
  std::string text;
};

thread_local Failure failure;

// `path`'s folder as the caller wrote it ("." for a bare name).
std::string_view folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `step` with its names put in.
std::string named(std::string_view step, const char* path) {
  const std::string_view file = path != nullptr ? path : "";
  std::string out;
  while (!step.empty()) {
    const size_t open = step.find('{');
    out.append(step.substr(0, open));
    if (open == std::string_view::npos) break;
    step.remove_prefix(open);
    if (step.starts_with("{file}")) {
      out.append(file);
      step.remove_prefix(6);
    } else if (step.starts_with("{folder}")) {
      out.append(folder_of(file));
      step.remove_prefix(8);
    } else {
      out.push_back('{');
      step.remove_prefix(1);
    }
  }
  return out;
}

std::string error_text(int error) {
#ifdef _WIN32
  return std::strerror(error);  // a buffer of the calling thread's own there
#else
  char buffer[256];
  // The GNU strerror_r: the text may be a static string rather than the buffer.
  return strerror_r(error, buffer, sizeof buffer);
#endif
}

}  // namespace

FailureScope::FailureScope(const char* path) : outer_(failure.path) { failure.path = path; }
FailureScope::~FailureScope() { failure.path = outer_; }

void forget_failure() {
  failure.step.clear();
  failure.text.clear();
}

// Telling a failure never fails the call: short of memory, the text is left empty.
void note_step(const char* step) {
  const int saved = errno;
  try {
    failure.step = named(step, failure.path);
  } catch (const std::bad_alloc&) {
    failure.step.clear();
  }
  errno = saved;
}

void settle_failure(int error) {
  const int saved = errno;
  try {
    failure.text = failure.step.empty() ? error_text(error) : failure.step + ": " + error_text(error);
  } catch (const std::bad_alloc&) {
    failure.text.clear();
  }
  failure.step.clear();
  errno = saved;
}

void settle_refusal(const char* rule) {
  failure.step.clear();
  try {
    failure.text = rule;
  } catch (const std::bad_alloc&) {
    failure.text.clear();
  }
}

const std::string& failure_text() { return failure.text; }

}  // namespace korvane
