// The editor changes only the lines a change concerns; every other byte of the file stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "store/text/editor.h"
#include "store/text/encoding.h"

namespace korvane::store {
namespace {

using Kind = Change::Kind;

// A UTF-16 file (with its mark) holding `text`, given in UTF-8.
std::string utf16(std::string_view text, Encoding encoding = Encoding::kUtf16Le) {
  // The mark goes in first and the text is appended after it, so the result reads as a whole file.
  // Little-endian "[S]\n" comes to 10 bytes: FF FE, then four units of two bytes each.
  std::string file = encoding == Encoding::kUtf16Le ? "\xFF\xFE" : "\xFE\xFF";
  // encode_utf16() adds to what `file` already holds. Whether it accepted the text is not looked
  // at here, so `text` has to be well-formed UTF-8.
  encode_utf16(text, encoding, file);
  return file;
}

// One row of the table: `change` made to a file holding `before` must give exactly `after`, or
// nothing at all when `unchanged` is set.
struct Case {
  const char* name;
  // A std::string and not a C string, since UTF-16 text is full of zero bytes: the row must carry
  // its length with it.
  std::string before;
  Change change;
  std::string after;  // "" with unchanged = true: the editor reports nothing to do
  // Left out by the rows that expect a new text. When it is true the test goes on to the next row
  // before `after` is ever compared.
  bool unchanged = false;
};

// Batches: their parts, each made to what the ones before it left.
const Change kSeveral[] = {{Kind::kSetEntry, "S", "a", "2"},
                           {Kind::kSetEntry, "s", "b", "3"},
                           {Kind::kRemoveEntry, "T", "t", ""},
                           {Kind::kSetEntry, "U", "u", "1"}};
// Made to an empty file, the parts leave in turn "[S]\n", "[S]\na=1\n", "[S]\na=1\nb=2\n" and
// "[S]\nb=2\n". The last part removes an entry that only exists because an earlier part added it.
const Change kBuildOn[] = {{Kind::kEnsureSection, "S", "", ""},
                           {Kind::kSetEntry, "S", "a", "1"},
                           {Kind::kSetEntry, "S", "b", "2"},
                           {Kind::kRemoveEntry, "S", "a", ""}};
// On "[S]\na=1\n" the first part writes 2, the second finds no section T, and the third writes 1
// again. Two of the parts change something when taken alone, yet the text ends as it began, so the
// batch as a whole must report nothing to do.
const Change kUndone[] = {{Kind::kSetEntry, "S", "a", "2"},
                          {Kind::kRemoveSection, "T", "", ""},
                          {Kind::kSetEntry, "S", "a", "1"}};
// Changes are given in UTF-8 whatever the file's encoding: C3 A9 here has to land in the file as
// the single unit 00E9. `b` is added below `a` before `a` is removed.
const Change kInUtf16[] = {{Kind::kSetEntry, "S", "b", "\xC3\xA9"},
                           {Kind::kRemoveEntry, "S", "a", ""}};

// A batch names no section, entry or value of its own; those stay empty. The span only refers to
// the array it is given, so that array must outlive the change: the ones used here are constants
// of the file or of a test that is still running.
Change batch(std::span<const Change> parts) { return {Kind::kBatch, "", "", "", parts}; }

// A name starting with "..." carries on from the row above it. What a set keeps shows in the first
// two rows: "  Key = old  " becomes "  Key = new", with its indent, spelling and the blanks around
// '=' kept but those after the old value gone, while "k =  old" set to " new " becomes "k = new ",
// because a value that brings blanks of its own is written just as it is after '='.
const Case kCases[] = {
    {"replaces a value in its place, keeping spacing and the name's spelling",
     "; top\n[S]\n  Key = old  \nnext=1\n", {Kind::kSetEntry, "s", "key", "new"},
     "; top\n[S]\n  Key = new\nnext=1\n"},
    {"a value with blanks of its own takes the place of the old spacing",
     "[S]\nk =  old\n", {Kind::kSetEntry, "S", "k", " new "}, "[S]\nk = new \n"},
    {"setting that value again is nothing to do", "[S]\nk = new \n",
     {Kind::kSetEntry, "S", "k", " new "}, "", true},
    {"replaces the first of duplicate entries",
     "[S]\na=1\na=2\n", {Kind::kSetEntry, "S", "A", "3"}, "[S]\na=3\na=2\n"},
    {"replaces in the first of duplicate sections",
     "[S]\na=1\n[s]\na=2\n", {Kind::kSetEntry, "S", "a", "3"}, "[S]\na=3\n[s]\na=2\n"},
    {"adds after the section's last entry, before trailing comments and blanks",
     "[S]\na=1\n; about T\n\n[T]\n", {Kind::kSetEntry, "S", "b", "2"},
     "[S]\na=1\nb=2\n; about T\n\n[T]\n"},
    {"adds right after the header of a section with no entries",
     "[S]\n; nothing yet\n[T]\n", {Kind::kSetEntry, "S", "b", "2"},
     "[S]\nb=2\n; nothing yet\n[T]\n"},
    {"adds a new section at the end with the file's own line endings",
     "[S]\r\na=1\r\n", {Kind::kSetEntry, " T ", " b ", "2"}, "[S]\r\na=1\r\n[T]\r\nb=2\r\n"},
    {"a file without a final newline still ends without one",
     "[S]\na=1", {Kind::kSetEntry, "S", "b", "2"}, "[S]\na=1\nb=2"},
    {"a new section after a last line without a newline",
     "[S]\na=1", {Kind::kSetEntry, "T", "b", "2"}, "[S]\na=1\n[T]\nb=2"},
    {"an empty file gets LF endings", "", {Kind::kSetEntry, "S", "a", "1"}, "[S]\na=1\n"},
    {"adds after a last header without a newline, which gets one",
     "[A]\r\n[S]", {Kind::kSetEntry, "s", "b", "2"}, "[A]\r\n[S]\r\nb=2"},
    {"a section named after a later header's first words is not that one",
     "[Sa]\nx=1\n[S]\na=1\n\n", {Kind::kSetEntry, "S", "b", "2"}, "[Sa]\nx=1\n[S]\na=1\nb=2\n\n"},
    {"keeps a UTF-8 byte-order mark", "\xEF\xBB\xBF[S]\na=1\n", {Kind::kSetEntry, "S", "a", "2"},
     "\xEF\xBB\xBF[S]\na=2\n"},
    {"entries above the first header form the section \"\"", "top=1\n[S]\n",
     {Kind::kSetEntry, "", "next", "2"}, "top=1\nnext=2\n[S]\n"},
    {"the first entry above the first header goes just before it", "; about\n\n[S]\n",
     {Kind::kSetEntry, "", "top", "1"}, "; about\n\ntop=1\n[S]\n"},
    {"a file without headers takes an entry of \"\" at its end", "; only a comment",
     {Kind::kSetEntry, "", "top", "1"}, "; only a comment\ntop=1"},
    {"removing \"\" removes the entries above the first header, never its comments",
     "; about\ntop=1\n\n# note\nbare\n;k=v\nnext=2\n[S]\na=1\n", {Kind::kRemoveSection, "", "", ""},
     "; about\n\n# note\n;k=v\n[S]\na=1\n"},
    {"... and keeps a UTF-8 byte-order mark", "\xEF\xBB\xBFtop=1\n[S]\n", {Kind::kRemoveSection, "", "", ""},
     "\xEF\xBB\xBF[S]\n"},
    {"... and a part above the first header without entries is nothing to do", "; about\n\n[S]\n",
     {Kind::kRemoveSection, " ", "", ""}, "", true},
    {"removing \"\" from a file that starts with a header is nothing to do", "[S]\n",
     {Kind::kRemoveSection, "", "", ""}, "", true},
    {"a CR-only file gets CR endings", "[S]\ra=1\r", {Kind::kSetEntry, "S", "b", "2"},
     "[S]\ra=1\rb=2\r"},
    {"a ;-entry is found by its name, but new entries go after the listed ones",
     "[S]\na=1\n;b=2\n", {Kind::kSetEntry, "S", "c", "3"}, "[S]\na=1\nc=3\n;b=2\n"},
    {"a value set to what it holds is nothing to do", "[S]\na = same\n",
     {Kind::kSetEntry, "S", "a", "same"}, "", true},
    {"a line without '=' is the entry of its name: setting it makes it one, in its place",
     "[S]\n  plain words  \nz=2\n", {Kind::kSetEntry, "S", "PLAIN WORDS", "v"},
     "[S]\n  plain words=v\nz=2\n"},
    {"... and it is the one removed, before a later entry of that name", "[S]\nk\nk=1\n",
     {Kind::kRemoveEntry, "S", "K", ""}, "[S]\nk=1\n"},
    {"a UTF-16 file is changed in its own encoding, every other unit kept",
     utf16("; \xC3\xA9t\xC3\xA9\r\n[S]\r\nk = old\r\n\xF0\x9F\x98\x80=1\r\n"),
     {Kind::kSetEntry, "s", "k", "caf\xC3\xA9"},
     utf16("; \xC3\xA9t\xC3\xA9\r\n[S]\r\nk = caf\xC3\xA9\r\n\xF0\x9F\x98\x80=1\r\n")},
    {"... big-endian too, with new lines in its own line ending",
     utf16("[S]\na=1\n", Encoding::kUtf16Be), {Kind::kSetEntry, "\xC3\x9C", "b", "2"},
     utf16("[S]\na=1\n[\xC3\x9C]\nb=2\n", Encoding::kUtf16Be)},
    {"... also when a removal leaves only the mark", utf16("[S]\n"),
     {Kind::kRemoveSection, "S", "", ""}, utf16("")},
    {"an entry the first of duplicate sections lacks is removed from the next that holds it",
     "[S]\na=1\n[s]\nb=3\n[ S ]\nb=4\n", {Kind::kRemoveEntry, "S", "b", ""},
     "[S]\na=1\n[s]\n[ S ]\nb=4\n"},
    {"removes an entry's line only", "[S]\r\n; keep\r\na=1\r\nb=2\r\n",
     {Kind::kRemoveEntry, "S", "a", ""}, "[S]\r\n; keep\r\nb=2\r\n"},
    {"removing the last entry leaves the header", "[S]\na=1\n[T]\n", {Kind::kRemoveEntry, "S", "a", ""},
     "[S]\n[T]\n"},
    {"removing a missing entry is nothing to do", "[S]\na=1\n", {Kind::kRemoveEntry, "S", "b", ""},
     "", true},
    {"removing from a missing section is nothing to do", "[S]\na=1\n",
     {Kind::kRemoveEntry, "T", "a", ""}, "", true},
    {"removes a section up to the next header", "[A]\na=1\n[B]\n; b's\nb=2\n\n[C]\nc=3\n",
     {Kind::kRemoveSection, "b", "", ""}, "[A]\na=1\n[C]\nc=3\n"},
    {"keeps the comments that introduce the next section, parted by a blank line",
     "[A]\na=1\n\n; ---- B: network settings ----\n; more\n[B]\nb=1\n",
     {Kind::kRemoveSection, "A", "", ""}, "; ---- B: network settings ----\n; more\n[B]\nb=1\n"},
    {"... also after an empty section, and only the run next to the header",
     "[Z]\n[A]\n\n; of A\n\n# B\n[B]\n", {Kind::kRemoveSection, "A", "", ""}, "[Z]\n# B\n[B]\n"},
    {"... but comments straight after the last entry go with the section",
     "[A]\na=1\n; of A\n[B]\n", {Kind::kRemoveSection, "A", "", ""}, "[B]\n"},
    {"... and so do those at the end of the file", "[B]\n[A]\na=1\n\n; end\n",
     {Kind::kRemoveSection, "A", "", ""}, "[B]\n"},
    {"making sure of a missing section adds its header at the end", "[A]\r\na=1\r\n",
     {Kind::kEnsureSection, " New ", "", ""}, "[A]\r\na=1\r\n[New]\r\n"},
    {"... keeping a file without a final line ending as it ends", "[A]\na=1",
     {Kind::kEnsureSection, "B", "", ""}, "[A]\na=1\n[B]"},
    {"... and an empty file gets one line", "", {Kind::kEnsureSection, "B", "", ""}, "[B]\n"},
    {"making sure of an existing section is nothing to do, whatever it holds", "[A]\nbogus\n[b]",
     {Kind::kEnsureSection, "B", "", ""}, "", true},
    {"... and so is the part above the first header", "[A]\n", {Kind::kEnsureSection, "", "", ""}, "",
     true},
    {"removes the last section to the end", "[A]\na=1\n[B]\nb=2", {Kind::kRemoveSection, "B", "", ""},
     "[A]\na=1\n"},
    {"removes only the first of duplicate sections", "[A]\na=1\n[a]\na=2\n",
     {Kind::kRemoveSection, "A", "", ""}, "[a]\na=2\n"},
    {"removing a missing section is nothing to do", "[A]\n", {Kind::kRemoveSection, "B", "", ""}, "",
     true},
    {"a new entry is spaced around '=' as the entry above it", "[S]\na = 1\n; c\n",
     {Kind::kSetEntry, "S", "b", "2"}, "[S]\na = 1\nb = 2\n; c\n"},
    {"... an empty value or one with blanks of its own takes none after '='", "[S]\na\t= 1\n",
     {Kind::kSetEntry, "S", "b", ""}, "[S]\na\t= 1\nb\t=\n"},
    {"... (a value with blanks of its own)", "[S]\na = 1\n", {Kind::kSetEntry, "S", "b", " x"},
     "[S]\na = 1\nb = x\n"},
    {"... and an entry without a value shows no spacing to follow", "[S]\nx = 1\na =\n",
     {Kind::kSetEntry, "S", "b", "2"}, "[S]\nx = 1\na =\nb = 2\n"},
    {"... in a section with no entries, as the nearest entry above the header", "[A]\nx =1\n[B]\n",
     {Kind::kSetEntry, "B", "k", "v"}, "[A]\nx =1\n[B]\nk =v\n"},
    {"... or below it, above the first header", "; top\n[A]\nx = 1\n",
     {Kind::kSetEntry, "", "k", "v"}, "; top\nk = v\n[A]\nx = 1\n"},
    {"... and a file with none gives a bare '='", "[A]\nbare words\n[B]\n",
     {Kind::kSetEntry, "B", "k", "v"}, "[A]\nbare words\n[B]\nk=v\n"},
    {"a new section follows a blank line where the file parts its sections so",
     "[A]\na = 1\n\n[B]\nb = 2\n", {Kind::kSetEntry, "C", "c", "3"},
     "[A]\na = 1\n\n[B]\nb = 2\n\n[C]\nc = 3\n"},
    {"... the comments above a header no part of the parting", "[A]\na=1\n\n; of B\n[B]\nb=2",
     {Kind::kEnsureSection, "C", "", ""}, "[A]\na=1\n\n; of B\n[B]\nb=2\n\n[C]"},
    {"... and no second one where the file ends in a blank line", "[A]\n\n[B]\n\n",
     {Kind::kEnsureSection, "C", "", ""}, "[A]\n\n[B]\n\n[C]\n"},
    {"... but none where the last header follows a line of text", "[A]\n\n[B]\nb=1\n[C]\n",
     {Kind::kEnsureSection, "D", "", ""}, "[A]\n\n[B]\nb=1\n[C]\n[D]\n"},
    {"a batch makes its parts, one after another, as one change", "[S]\na=1\n[T]\nt=1\n",
     batch(kSeveral), "[S]\na=2\nb=3\n[T]\n[U]\nu=1\n"},
    {"... each part seeing what the parts before it left", "", batch(kBuildOn), "[S]\nb=2\n"},
    {"... and parts that undo each other are nothing to do", "[S]\na=1\n", batch(kUndone), "",
     true},
    {"... in a UTF-16 file too", utf16("[S]\r\na=1\r\n"), batch(kInUtf16),
     utf16("[S]\r\nb=\xC3\xA9\r\n")},
};

// Each row is checked in two stages: first the bytes apply() returns, then the document that
// stands for them, which is reached by parsing, by deriving from the old document with and without
// the unchanged ends, and by splicing. All of these routes must agree.
TEST(Editor, ChangesOnlyTheLinesConcerned) {
  // Each change is made to a document just parsed, which finds an entry by scanning its text, and
  // to one indexed whole: both give the same bytes.
  for (const bool indexed : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (indexed ? ", indexed" : ""));
      const Document doc = Document::parse(c.before);
      // Called for its effect alone: it has the document indexed before the editor looks at it.
      // Without it both passes would take the scanning path.
      if (indexed) doc.lines();
      // Made anew for each row, so no lengths are carried over from the row before. It is read
      // only once apply() has returned a text.
      SameEnds same;
      const std::optional<std::string> after = apply(doc, c.change, &same);
      if (c.unchanged) {
        // The message after << is evaluated only when the check fails, which is just when `after`
        // holds a text, so an empty optional is never dereferenced here.
        EXPECT_FALSE(after.has_value()) << *after;
        continue;
      }
      // An ASSERT, because everything below dereferences `after`; a failure ends the whole test
      // and the remaining rows are not run.
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(*after, c.after);
      // What the editor says is unchanged is: the old bytes at either end.
      const std::string before(c.before);
      // The two ends must not overlap in the shorter text. Take "[S]\nk\nk=1\n" losing its line
      // "k": compared separately, old and new share 5 bytes at the front and 5 at the back, 10 in
      // all, but the new text has only 8. The check also keeps the subtractions below from
      // wrapping round.
      ASSERT_LE(same.front + same.back, std::min(before.size(), after->size()));
      EXPECT_EQ(after->substr(0, same.front), before.substr(0, same.front));
      // Counted from the end of each text, since their sizes may differ. With `back` at 0 both
      // calls start at size(), which substr() allows, and give empty strings.
      EXPECT_EQ(after->substr(after->size() - same.back), before.substr(before.size() - same.back));
      // The document of the new text, derived from the old one, is the one parsing gives, whether
      // the texts are compared through or only beyond what the editor says is unchanged, and
      // reads the entry changed as it does before it is indexed.
      const Document parsed = Document::parse(*after);
      // After a removal both sides may still find a value: once the bare "k" has gone from
      // "[S]\nk\nk=1\n", the entry reads as 1. For a batch the section and entry are empty, so the
      // lookup is for an unnamed entry above the first header.
      EXPECT_EQ(Document::derive(doc, *after, same).value_of(c.change.section, c.change.entry),
                parsed.scan_value(c.change.section, c.change.entry));
      EXPECT_TRUE(Document::derive(doc, *after) == parsed);
      EXPECT_TRUE(Document::derive(doc, *after, same) == parsed);
      // So is the one a change makes of the old document it read for itself, whose text it takes.
      const std::optional<Splice> splice = splice_of(doc, c.change);
      // splice_of() has to find something to change wherever apply() did. It is an ASSERT because
      // the splice is dereferenced below.
      ASSERT_TRUE(splice.has_value());
      // A second parse of the same bytes, because spliced() is handed its document by move while
      // `doc` is const. The splice was worked out on `doc`, and its begin and end hold for `own`
      // only because both come from c.before.
      Document own = Document::parse(c.before);
      // Brought to the same state as `doc`, so that splicing too is tried on a document with its
      // index and on one without.
      if (indexed) own.lines();
      const Document spliced =
          Document::spliced(std::move(own), splice->begin, splice->end, splice->insert);
      EXPECT_EQ(spliced.text(), *after);
      EXPECT_TRUE(spliced == parsed);
    }
  }
}

// Only encodable() is asked here and no change is made. The answer depends on the file as well as
// the change: the same value "\xE9" is refused by a file with a mark and accepted by one without.
TEST(Editor, ChangesToAUnicodeFileMustBeText) {
  // The first part is plain ASCII and would pass alone; the second holds E9 with no continuation
  // byte after it, which is not UTF-8. A check that stopped at the first part would let this batch
  // through.
  const Change kBad[] = {{Kind::kSetEntry, "S", "k", "1"}, {Kind::kSetEntry, "S", "k", "\xE9"}};
  // The bytes 00 D8 are the little-endian unit D800, a high surrogate, and the unit after it is a
  // newline and not a low one. The length 4 is spelled out because the literal starts with a NUL.
  const std::string lone = utf16("[S]\nk=") + std::string("\0\xD8\n\0", 4);
  struct Check {
    const char* why;
    std::string file;
    Change change;
    bool encodable;
  };
  // In the two rows about damaged UTF-16 files the changes are plain ASCII, and neither touches
  // the damaged place by name: one sets `j` beside the bad `k`, the other removes a section. It is
  // the file that rules them out.
  const Check checks[] = {
      {"UTF-8 goes into a UTF-16 file", utf16("[S]\n"), {Kind::kSetEntry, "S", "k", "\xC3\xA9"}, true},
      {"other bytes do not", utf16("[S]\n"), {Kind::kSetEntry, "S", "k", "\xE9"}, false},
      {"... in any name either", utf16("[S]\n"), {Kind::kRemoveEntry, "\xFF", "k", ""}, false},
      {"nor into a file with a UTF-8 mark", "\xEF\xBB\xBF[S]\n", {Kind::kSetEntry, "S", "k", "\xE9"},
       false},
      {"a file without a mark takes any bytes", "[S]\n", {Kind::kSetEntry, "S", "k", "\xE9"}, true},
      {"a UTF-16 file holding a lone surrogate takes no change", lone,
       {Kind::kSetEntry, "S", "j", "1"}, false},
      {"nor one with an odd last byte", utf16("[S]\n") + "x", {Kind::kRemoveSection, "S", "", ""},
       false},
      {"a batch only when every part is", utf16("[S]\n"), batch(kSeveral), true},
      {"... and not when one is not", "\xEF\xBB\xBF[S]\n", batch(kBad), false},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(encodable(Document::parse(c.file), c.change), c.encodable);
  }
}

// Three changes in a row, each made to a fresh parse of the text the last one left, so a byte
// disturbed at any step would still show in the one comparison at the end.
TEST(Editor, PreservesEveryUntouchedByteOfARealisticFile) {
  // The lines differ on purpose in indent, in the spacing around '=', in quotes and in a ';'
  // inside a value, so that any tidying of a line not concerned would be seen.
  const std::string before =
      "\xEF\xBB\xBF; Application settings\r\n"
      "\r\n"
      "[Display]\r\n"
      "  Width   = 1024\r\n"
      "\tHeight=768    ; not a comment, part of the value\r\n"
      "Title=\"My App\"\r\n"
      "\r\n"
      "; Network section below\r\n"
      "[Network]\r\n"
      "host = example.invalid\r\n"
      "port=8080\r\n";
  Document doc = Document::parse(before);
  // apply() is dereferenced unchecked, so each step has to be a real change. "PORT" finds the
  // entry in any case, and the line keeps the file's spelling `port`.
  std::string text = *apply(doc, {Kind::kSetEntry, "network", "PORT", "9090"});
  doc = Document::parse(text);
  // Depth goes below Title, the section's last entry, and above the blank line and comment that
  // follow. Its '=' is bare like that of Title just above, not spaced like that of Width.
  text = *apply(doc, {Kind::kSetEntry, "Display", "Depth", "32"});
  doc = Document::parse(text);
  // The whole Title line goes, line ending included, which leaves Depth directly below Height.
  text = *apply(doc, {Kind::kRemoveEntry, "Display", "title", ""});
  EXPECT_EQ(text,
            "\xEF\xBB\xBF; Application settings\r\n"
            "\r\n"
            "[Display]\r\n"
            "  Width   = 1024\r\n"
            "\tHeight=768    ; not a comment, part of the value\r\n"
            "Depth=32\r\n"
            "\r\n"
            "; Network section below\r\n"
            "[Network]\r\n"
            "host = example.invalid\r\n"
            "port=9090\r\n");
}

}  // namespace
}  // namespace korvane::store
