/* nGetFailureText as a C host uses it: the step and name a failed call stopped at, the rule a
 * refused text broke, nothing after a call that did not fail, per thread, copied as the reads copy. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korvane.h"

/* Counts failed checks in this process. A forked child counts in its own copy, so its result has
   to come back as an exit status. */
static int failures;

/* Reports and goes on, so one run shows every failed check. The condition is evaluated exactly
   once in any build, which lets the tests put the calls they need inside it. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* Reads the text once and keeps the pointer, but may evaluate `expected` twice, so that argument
   should have no side effects. */
#define CHECK_TEXT(expected)                                                     \
  do {                                                                           \
    const char* got = failure_text();                                            \
    if (strcmp(got, (expected)) != 0) {                                          \
      fprintf(stderr, "%s:%d: text \"%s\", not \"%s\"\n", __FILE__, __LINE__, got, \
              (expected));                                                       \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

static const char* failure_text(void) {
  /* One buffer for all callers and threads: a result lasts until the next call, and two threads
     may not be in here at once. */
  static char buffer[1024];
  /* A return of 1 means the text came whole, so a comparison never runs on a cut one. */
  CHECK(nGetFailureText(sizeof buffer, buffer) == 1);
  return buffer;
}

static char folder[256];

static const char* in_folder(const char* name) {
  /* The next call overwrites the path, so one library call can take only one path from here. */
  static char path[512];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  return path;
}

static void put(const char* name, const char* text, mode_t mode) {
  const int fd = open(in_folder(name), O_WRONLY | O_CREAT | O_TRUNC, mode);
  CHECK(fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text));
  close(fd);
  /* open() reduces the mode by the umask and ignores it for a file that exists; chmod sets exactly
     the mode asked for. */
  chmod(in_folder(name), mode);
}

/* Runs before a.ini exists, so these answers come from the arguments and not from anything in the
   file. */
static void refusals(void) {
  static const struct {
    const char *section, *entry, *value, *rule;
  } cases[] = {
      {"S", "a=b", "v", "a name may not contain '='"},
      {"S", "a\nb", "v", "a name or value may not hold a line break"},
      {"S", "a", "v\r", "a name or value may not hold a line break"},
      {"S", "  ", "v", "an entry name may not be empty or blank"},
      {"S", ";a", "v", "an entry name may not start with ';'"},
      {"S", "[a", "]", "an entry name that starts with '[' may not go with a ']' in the name or value"},
      {NULL, "a", "v", "a change must name a section"},
      {"S", NULL, "v", "a value needs an entry name"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Cleared so that EINVAL can only come from this call, and checked before CHECK_TEXT calls the
       library again. */
    errno = 0;
    CHECK(nCreateEntry(in_folder("a.ini"), cases[i].section, cases[i].entry, cases[i].value) == 0);
    CHECK(errno == EINVAL);
    CHECK_TEXT(cases[i].rule);
  }
  CHECK(nDeleteSection(NULL, "S") == 0);
  CHECK_TEXT("a change must name a file");
  char small[4];
  CHECK(nGetEntryValue(0, small, in_folder("a.ini"), "S", "a") == 0);
  CHECK_TEXT("a read needs a buffer of at least one byte");
}

static void failed_steps_and_success(void) {
  char expected[1024];
  CHECK(nCreateEntry(in_folder("missing/a.ini"), "S", "a", "1") == 0);
  CHECK(errno == ENOENT);
  /* The step names the missing folder, not the file asked for. strerror() supplies the system's
     own wording for the rest. */
  snprintf(expected, sizeof expected, "opening the folder %s/missing: %s", folder, strerror(ENOENT));
  CHECK_TEXT(expected);

  /* A call that does not fail leaves no text, a change or a read. */
  CHECK(nCreateEntry(in_folder("a.ini"), "S", "a", "1") == 1);
  CHECK_TEXT("");
  /* Leaves a text behind first; without it, the empty text after the read would not show that the
     read cleared anything. */
  CHECK(nCreateEntry(in_folder("a.ini"), "S", "a=", "1") == 0);
  char value[16];
  CHECK(nGetEntryValue(sizeof value, value, in_folder("a.ini"), "S", "a") == 1);
  CHECK_TEXT("");

  /* A read of a file that cannot be read says why, though it returns 1. */
  errno = 0;
  CHECK(nGetEntryValue(sizeof value, value, in_folder("none.ini"), "S", "a") == 1);
  CHECK(errno == ENOENT);
  snprintf(expected, sizeof expected, "looking up %s/none.ini: %s", folder, strerror(ENOENT));
  CHECK_TEXT(expected);
}

/* The rule is 26 characters long, so a buffer of 27 holds it with its NUL yet returns 0, and 28 is
   the smallest size that returns 1. */
static void copy_rules(void) {
  CHECK(nCreateEntry(in_folder("a.ini"), "S", "a=b", "v") == 0);
  const char* rule = "a name may not contain '='";
  const size_t length = strlen(rule);
  char buffer[64];
  /* The filler shows which bytes a call left alone. */
  memset(buffer, 'x', sizeof buffer);
  errno = 0;
  CHECK(nGetFailureText(0, buffer) == 0 && errno == EINVAL && buffer[0] == 'x');
  CHECK(nGetFailureText(8, NULL) == 0 && errno == EINVAL);
  /* An arbitrary value that must survive: a cut copy returns 0 like a refused call, but leaves
     errno as it was. Size 5 gives the four characters "a na" and a NUL, and byte 5 keeps its
     filler. */
  errno = 1234;
  CHECK(nGetFailureText(5, buffer) == 0 && errno == 1234);
  CHECK(strcmp(buffer, "a na") == 0 && buffer[5] == 'x');
  CHECK(nGetFailureText((int)length + 1, buffer) == 0);  /* text and NUL fill it: may be cut */
  CHECK(strcmp(buffer, rule) == 0);
  CHECK(nGetFailureText((int)length + 2, buffer) == 1);
  CHECK(strcmp(buffer, rule) == 0);
  CHECK_TEXT(rule); /* reading it changes nothing */
}

static void* fail_in_a_thread(void* unused) {
  (void)unused;
  CHECK(nCreateEntry(in_folder("a.ini"), "S", ";x", "v") == 0);
  CHECK_TEXT("an entry name may not start with ';'");
  return NULL;
}

static void per_thread(void) {
  /* A success first empties this thread's text, so whatever shows up below would have come from
     the other thread. */
  CHECK(nCreateEntry(in_folder("a.ini"), "S", "a", "2") == 1);
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, fail_in_a_thread, NULL) == 0);
  /* Joined before the text is read, as both threads use the same static buffers. */
  pthread_join(thread, NULL);
  CHECK_TEXT("");
}

/* As a user who may not write the folder or the file (the child drops root's rights). */
static void without_the_right_to_write(void) {
  put("theirs.ini", "[S]\na=1\n", 0644);
  const int root = geteuid() == 0;
  /* Without root the child is still the owner, so the write bits have to go. With root it becomes
     another user, whom modes 0755 and 0644 already keep from writing. */
  if (!root) {
    chmod(folder, 0555);
    chmod(in_folder("theirs.ini"), 0444);
  }
  const pid_t child = fork();
  if (child == 0) {
    /* Groups go first and the user last, since a process that has given up root may no longer
       change its groups. */
    if (root && (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    char expected[1024];
    CHECK(nCreateEntry(in_folder("new.ini"), "S", "a", "1") == 0 && errno == EACCES);
    snprintf(expected, sizeof expected, "creating the new file in %s: %s", folder,
             strerror(EACCES));
    CHECK_TEXT(expected);
    CHECK(nCreateEntry(in_folder("theirs.ini"), "S", "a", "2") == 0 && errno == EACCES);
    snprintf(expected, sizeof expected, "opening %s/theirs.ini for writing: %s", folder,
             strerror(EACCES));
    CHECK_TEXT(expected);
    /* _exit keeps the child from returning into main, where it would remove the folder the parent
       still uses. */
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  /* Gives the owner the write right back, which removing the folder's files needs. */
  chmod(folder, 0755);
}

int main(void) {
  const char* base = getenv("TMPDIR");
  /* mkdtemp replaces the six X's in place, so `folder` holds the real name afterwards. */
  snprintf(folder, sizeof folder, "%s/korvane-failure-XXXXXX", base ? base : "/tmp");
  if (mkdtemp(folder) == NULL) return 2;
  chmod(folder, 0755);  /* searchable by the unprivileged child */
  refusals();
  failed_steps_and_success();
  copy_rules();
  per_thread();
  without_the_right_to_write();
  char command[512];
  snprintf(command, sizeof command, "rm -rf '%s'", folder);
  if (system(command) != 0) ++failures;
  return failures == 0 ? 0 : 1;
}
