// Writers killed at random moments: the file always holds exactly the state before or after one
// change, never a torn or empty one, and what a killed change left behind goes with the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "linux_store.h"

namespace korvane::store {
namespace {

using namespace std::chrono_literals;

class Crash : public korvane::testing::FileTest {
 protected:
  void kill_writers(bool linked, std::chrono::seconds rounds);
};

std::vector<Change> script(std::vector<std::string>& texts) {
  // Owns the strings the changes point into.
  std::vector<Change> changes;
  for (int i = 1; i <= 60; ++i) {
    texts.push_back(std::to_string(i));
    texts.push_back("e" + std::to_string(i));
    texts.push_back("e" + std::to_string(i - 5));
  }
  for (int i = 0; i < 60; ++i) {
    const std::string& count = texts[3 * i];
    changes.push_back({Change::Kind::kSetEntry, "State", "counter", count});
    if (i % 3 == 0) changes.push_back({Change::Kind::kSetEntry, "Added", texts[3 * i + 1], count});
    if (i % 4 == 0) changes.push_back({Change::Kind::kRemoveEntry, "Added", texts[3 * i + 2], ""});
    // nCreateSection: a new section, and one that is there already.
    if (i % 5 == 2) changes.push_back({Change::Kind::kEnsureSection, texts[3 * i + 1], "", ""});
    if (i % 5 == 3) changes.push_back({Change::Kind::kEnsureSection, "State", "", ""});
  }
  return changes;
}

// Kills writers of a.ini, each round of kills for at most `rounds`. A `linked` a.ini has a second
// name, b.ini, and is changed in place.
void Crash::kill_writers(bool linked, std::chrono::seconds rounds) {
  const std::string initial = "; crash test\r\n[State]\r\ncounter=0\r\n\r\n[Added]\r\n";
  std::vector<std::string> texts;
  texts.reserve(200);
  const std::vector<Change> changes = script(texts);
  std::set<std::string> states{initial};
  std::string text = initial;
  for (const Change& change : changes) {
    if (auto next = apply(Document::parse(text), change)) text = *next;
    states.insert(text);
  }

  const std::string file = path("a.ini");
  // A writer making every change in turn, from the initial file.
  const std::set<std::string> names_kept =
      linked ? std::set<std::string>{"a.ini", "b.ini"} : std::set<std::string>{"a.ini"};
  const auto start_writer = [&] {
    std::filesystem::remove(path("b.ini"));
    put("a.ini", initial);
    if (linked) std::filesystem::create_hard_link(file, path("b.ini"));
    const pid_t child = fork();
    if (child == 0) {
      LinuxStore files;
      for (const Change& change : changes) files.change(file.c_str(), change);
      _exit(0);
    }
    return child;
  };
  // How long a whole run takes on this machine and build, so that kills can land anywhere in it.
  const auto started = std::chrono::steady_clock::now();
  const pid_t timed = start_writer();
  ASSERT_GE(timed, 0);
  int timed_status = 0;
  ASSERT_EQ(waitpid(timed, &timed_status, 0), timed);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(contents(file), text) << "an unkilled writer ends in the last state";

  std::mt19937 random(12345);
  const auto deadline = std::chrono::steady_clock::now() + rounds;
  int kills = 0;
  size_t leftovers = 0;  // kills that left a new file behind, for the record
  std::set<std::string> states_seen;
  // States other than the first and the last: the kills stopped a writer between its changes.
  const auto mid_change = [&] {
    return std::count_if(states_seen.begin(), states_seen.end(), [&](const std::string& state) {
      return state != initial && state != text;
    });
  };
  // 300 kills within the first 20 ms of a run; then, while none of them landed between two
  // changes, up to 1000 kills anywhere in the run, for at most one round more.
  for (;; ++kills) {
    const auto at = std::chrono::steady_clock::now();
    const bool first_round = kills < 300 && at < deadline;
    if (!first_round && (mid_change() > 0 || kills >= 1000 || at >= deadline + rounds)) break;
    const long window_us = first_round ? std::min<long>(run_us, 20000) : run_us;
    const pid_t child = start_writer();
    ASSERT_GE(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (window_us + 1)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    // What a reader of the writer's own finds: a whole state, served from the writer's record
    // where a change in place was cut short (no read writes the file).
    LinuxStore files;
    const auto doc = files.load(path(linked ? "b.ini" : "a.ini").c_str());
    ASSERT_NE(doc, nullptr);
    const std::string now = doc->text();
    ASSERT_TRUE(states.count(now)) << "after kill " << kills << ":\n" << now;
    if (!linked) {
      ASSERT_EQ(contents(file), now);
    }
    const auto names = listing();
    ASSERT_LE(names.size(), names_kept.size() + 1) << "more than one file left behind";
    leftovers += names.size() - names_kept.size();
    states_seen.insert(now);

    // The next change puts right and removes what the killed one left, and changes that state.
    const Change after{Change::Kind::kSetEntry, "State", "after", "kill"};
    ASSERT_TRUE(files.change(file.c_str(), after));
    ASSERT_EQ(contents(file), *apply(Document::parse(now), after));
    ASSERT_EQ(listing(), names_kept);
  }
  EXPECT_GE(kills, 50);
  EXPECT_GT(mid_change(), 0) << "no kill landed between two changes in " << kills << " kills";
  RecordProperty("kills", kills);
  RecordProperty("leftovers", static_cast<int>(leftovers));
  RecordProperty("states_seen", static_cast<int>(states_seen.size()));
  RecordProperty("run_us", static_cast<int>(run_us));
}

TEST_F(Crash, AKilledWriterLeavesAWholeStateAndAtMostOneNewFile) { kill_writers(false, 20s); }

TEST_F(Crash, AKilledWriterOfAFileChangedInPlaceLeavesAWholeState) {
  kill_writers(true, 10s);
}

}  // namespace
}  // namespace korvane::store
