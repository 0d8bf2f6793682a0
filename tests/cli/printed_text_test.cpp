// How the command shows a name or value on a terminal and in JSON, byte class by byte class.
#include <gtest/gtest.h>

#include <string>

#include "printed_text.h"

namespace korvane::command {
namespace {

struct Shown {
  std::string text;
  std::string terminal;  // for_terminal
  std::string json;      // append_json_string, "" where it fails
};

const Shown kCases[] = {
    // Plain text, UTF-8 of every length, and the quotes and backslash that need nothing alone.
    {"plain text", "plain text", "\"plain text\""},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    {"it's a\\b", "it's a\\b", "\"it's a\\\\b\""},
    {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
    // C0 controls, named and not; once escaped, '\\' and '\'' are too.
    {"\x1b]0;t\a", "$'\\e]0;t\\a'", "\"\\u001b]0;t\\u0007\""},
    {"a\tb\nc\rd", "$'a\\tb\\nc\\rd'", "\"a\\tb\\nc\\u000dd\""},
    {"\x01\x1f", "$'\\x01\\x1F'", "\"\\u0001\\u001f\""},
    {"it's\x1b\\", "$'it\\'s\\e\\\\'", "\"it's\\u001b\\\\\""},
    // DEL, and C1 controls: encoded in UTF-8 (U+009B, the one-byte CSI's code) and as a lone byte.
    {"\x7f", "$'\\x7F'", "\"\\u007f\""},
    {"\xC2\x9B" "2J", "$'\\xC2\\x9B2J'", "\"\\u009b2J\""},
    {"\x9B" "2J", "$'\\x9B2J'", ""},
    // Bytes that are not UTF-8: cut short, overlong, an encoded surrogate, past U+10FFFF.
    {"\xE2\x82", "$'\\xE2\\x82'", ""},
    {"\xC0\xAF", "$'\\xC0\\xAF'", ""},
    {"\xE0\x80\xAF", "$'\\xE0\\x80\\xAF'", ""},
    {"\xF0\x80\x80\xAF", "$'\\xF0\\x80\\x80\\xAF'", ""},
    {"\xED\xA0\x80", "$'\\xED\\xA0\\x80'", ""},
    {"\xED\xBF\xBF", "$'\\xED\\xBF\\xBF'", ""},
    {"\xF4\x90\x80\x80", "$'\\xF4\\x90\\x80\\x80'", ""},
    // Characters that show nothing but change what is shown: bidi controls, zero-width and other
    // format characters, the separators, a tag (past U+FFFF: a surrogate pair in JSON).
    {"\xE2\x80\xAE" "cod.exe", "$'\\u202Ecod.exe'", "\"\\u202ecod.exe\""},
    {"\xE2\x81\xA6" "x\xE2\x81\xA9", "$'\\u2066x\\u2069'", "\"\\u2066x\\u2069\""},
    {"a\xE2\x80\x8B" "b\xEF\xBB\xBF", "$'a\\u200Bb\\uFEFF'", "\"a\\u200bb\\ufeff\""},
    {"\xE2\x80\xA8\xE2\x80\xA9", "$'\\u2028\\u2029'", "\"\\u2028\\u2029\""},
    {"\xC2\xAD\xD8\x9C", "$'\\u00AD\\u061C'", "\"\\u00ad\\u061c\""},
    {"\xF3\xA0\x81\x81", "$'\\U000E0041'", "\"\\udb40\\udc41\""},
    // Characters beside those ranges print as they are.
    {"\xE2\x80\xAF\xE2\x81\xB0", "\xE2\x80\xAF\xE2\x81\xB0", "\"\xE2\x80\xAF\xE2\x81\xB0\""},
    // A text that starts as the escaped form does is escaped, so that the two never look alike.
    {"$'x'", "$'$\\'x\\''", "\"$'x'\""},
    {"a$'x'", "a$'x'", "\"a$'x'\""},
};

TEST(PrintedText, ShowsEachClassOfByteAsATerminalCannotActOnIt) {
  for (const Shown& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(for_terminal(c.text), c.terminal);
    std::string json = "[";
    const bool ok = append_json_string(json, c.text);
    EXPECT_EQ(ok ? json.substr(1) : std::string(), c.json);
    // Never a line of its own: no line feed, CR or other control byte survives.
    for (const char b : for_terminal(c.text)) {
      const auto byte = static_cast<unsigned char>(b);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << int{byte};
    }
  }
}

}  // namespace
}  // namespace korvane::command
