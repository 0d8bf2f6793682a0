// The calling thread's account of why its last call failed, for a person to read: the step that
// failed and the name it acted on ("creating the new file in /etc: Permission denied"), or the rule
// a refused text broke ("a name may not contain '='"). Kept per thread, forgotten at the start of
// every call, and never an input to what the library does. No system calls.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Names the file of the call under way, for the steps noted while it lasts: a step's "{file}"
// stands for `path` as the caller gave it, "{folder}" for the folder it is in.
class FailureScope {
 public:
  explicit FailureScope(const char* path);
  ~FailureScope();
  FailureScope(const FailureScope&) = delete;
  FailureScope& operator=(const FailureScope&) = delete;

 private:
  const char* outer_;
};

// Starts a call: no failure told.
void forget_failure();

// The step under way when the call failed, such as "opening {file} for writing"; a later step
// noted in the same call takes its place. Keeps errno.
void note_step(const char* step);

// Tells the call's failure: the step noted last, named, and what `error` (an errno value) means.
void settle_failure(int error);

// Tells the call's failure as the rule that a refused argument broke.
void settle_refusal(const char* rule);

// What the calling thread's last failed call left told; empty after a call that did not fail.
const std::string& failure_text();

}  // namespace korvane
