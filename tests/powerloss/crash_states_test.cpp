// The persistence models on hand-made records: every state each one allows, and none it rules out.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "powerloss/crash_states.h"

namespace korvane::powerloss {
namespace {

// A folder's state in short: "name=..." per name, each 4 KiB block of a file shown by its first
// byte ('0' for zeros), so "f=x0" is a file of two blocks, the second one zeros.
std::string brief(const Folder& folder) {
  std::string out;
  for (const auto& [name, inode] : folder.files()) {
    if (!out.empty()) out += ' ';
    out += name + '=';
    // A partial last block is shown too, so "abc" appears as "a", and an empty file as nothing
    // after the "=".
    for (size_t at = 0; at < inode.data.size(); at += 4096) {
      out += inode.data[at] == '\0' ? '0' : inode.data[at];
    }
  }
  return out;
}

// Ids count up from 100 in name order, whatever order the names are written in, so the cases can
// refer to the first file as 100 and the second as 101. Files the cases create use 1, which keeps
// them apart.
Folder folder_of(const std::map<std::string, std::string>& files) {
  Folder folder;
  InodeId id = 100;
  for (const auto& [name, data] : files) {
    folder.names[name] = id;
    folder.inodes[id++] = Inode{data, 0644, 0, 0};
  }
  return folder;
}

Op create(const std::string& name, InodeId id) {
  return {.kind = Op::Kind::kCreate, .inode = id, .name = name, .mode = 0600};
}
Op write(InodeId id, uint64_t offset, std::string bytes) {
  return {.kind = Op::Kind::kWrite, .inode = id, .offset = offset, .bytes = std::move(bytes)};
}
Op sync(InodeId id) { return {.kind = Op::Kind::kSyncFile, .inode = id}; }
Op sync_folder() { return {.kind = Op::Kind::kSyncFolder}; }
Op rename(const std::string& from, InodeId id, const std::string& to) {
  return {.kind = Op::Kind::kRename, .inode = id, .name = from, .to = to};
}

// One full block per character: "xy" gives 8192 bytes, the first 4096 of them x.
std::string blocks(const std::string& firsts) {
  std::string data;
  for (char c : firsts) data += std::string(4096, c);
  return data;
}

// `weak` and `ordered` hold the complete set of short forms expected after a crash at the end of
// the log. A missing state fails the case just as an extra one does.
struct Case {
  const char* what;
  std::map<std::string, std::string> initial;
  std::vector<Op> log;
  std::set<std::string> weak;
  std::set<std::string> ordered;
};

// In the first case the folder sync makes the creation durable, leaving two data pieces and a
// size, so 8 choices. The four without the size all give "f=", and the four with it give "f=xy",
// "f=x0", "f=0y" and "f=00". The ordered model keeps the size only with both blocks, which leaves
// "f=" and "f=xy".
TEST(PowerLossModel, EachModelAllowsExactlyItsStates) {
  const Case cases[] = {
      {"unsynced writes tear by block, and a size can persist without its data, in the weak model "
       "only",
       {},
       {create("f", 1), write(1, 0, blocks("xy")), sync_folder()},
       {"f=", "f=xy", "f=x0", "f=0y", "f=00"},
       {"f=", "f=xy"}},
      {"a synced file is whole, but its name persists only with a folder sync",
       {},
       {create("f", 1), write(1, 0, "abc"), sync(1)},
       {"", "f=a"},
       {"", "f=a"}},
      {"a folder sync makes the names before it durable, not those after it",
       {{"a", "1"}},
       {rename("a", 100, "b"), sync_folder(), rename("b", 100, "c")},
       {"b=1", "c=1"},
       {"b=1", "c=1"}},
      {"renames persist whole; in any subset when weak, in order when ordered",
       {{"a", "1"}, {"c", "2"}},
       {rename("a", 100, "b"), rename("c", 101, "d")},
       {"a=1 c=2", "b=1 c=2", "a=1 d=2", "b=1 d=2"},
       {"a=1 c=2", "b=1 c=2", "b=1 d=2"}},
      {"an exchange persists whole",
       {{"a", "1"}, {"t", "2"}},
       {{.kind = Op::Kind::kExchange, .inode = 100, .other = 101, .name = "a", .to = "t"}},
       {"a=1 t=2", "a=2 t=1"},
       {"a=1 t=2", "a=2 t=1"}},
      {"an overwrite inside the old size may persist block by block in both",
       {{"f", blocks("aa")}},
       {write(100, 0, blocks("bb"))},
       {"f=aa", "f=ba", "f=ab", "f=bb"},
       {"f=aa", "f=ba", "f=ab", "f=bb"}},
      {"a rewrite after a truncation may persist without it, or zeros after it, when weak",
       {{"f", blocks("aa")}},
       {{.kind = Op::Kind::kTruncate, .inode = 100, .size = 0}, write(100, 0, blocks("b"))},
       {"f=aa", "f=", "f=ba", "f=0", "f=b"},
       {"f=aa", "f=", "f=ba", "f=b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Folder initial = folder_of(c.initial);
    for (const Model model : {Model::kWeak, Model::kOrdered}) {
      std::set<std::string> seen;
      const Generation generation = crash_states(initial, c.log, c.log.size(), model,
                                                 [&](const Folder& state) {
                                                   seen.insert(brief(state));
                                                 });
      EXPECT_EQ(seen, model == Model::kWeak ? c.weak : c.ordered) << name_of(model);
      // The short form shows less than the key that tells states apart, so this fails if a state
      // is visited twice, and also if two states differ only in something brief() leaves out, such
      // as the mode. New cases must avoid such pairs.
      EXPECT_EQ(generation.visited, seen.size());
      EXPECT_FALSE(generation.sampled);
    }
  }
}

TEST(PowerLossModel, TooManyChoicesAreSampledWithAFixedSeed) {
  // 40 blocks written and never synced: 2^41 choices.
  const std::vector<Op> log{create("f", 1), write(1, 0, std::string(40 * 4096, 'x')),
                            sync_folder()};
  // Vectors and not sets, so that the order of the visits is compared as well.
  std::vector<std::string> first;
  std::vector<std::string> second;
  const Generation generation = crash_states({}, log, log.size(), Model::kWeak,
                                             [&](const Folder& s) { first.push_back(brief(s)); });
  crash_states({}, log, log.size(), Model::kWeak,
               [&](const Folder& s) { second.push_back(brief(s)); });
  // The 40 data pieces and the size make 41 free ones, past the bound of 20 for taking every
  // choice.
  EXPECT_TRUE(generation.sampled);
  EXPECT_EQ(first, second);
  // About half of the 512 draws lose the size and collapse into the one state "f="; the others
  // show random patterns of 40 blocks that hardly ever repeat. The floor of 100 is well below the
  // roughly 256 to be expected.
  EXPECT_GT(first.size(), 100u);
  // The states where nothing and where everything persisted are always among them.
  EXPECT_NE(std::find(first.begin(), first.end(), "f="), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), "f=" + std::string(40, 'x')), first.end());
}

}  // namespace
}  // namespace korvane::powerloss
