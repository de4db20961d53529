#include "server/dispatch/uri.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using hearth::dispatch::is_origin_form;
using hearth::dispatch::is_valid_utf8;
using hearth::dispatch::path_segments;
using hearth::dispatch::replace_invalid_utf8;
using Segments = std::vector<std::string>;

constexpr std::string_view fffd = "\xEF\xBF\xBD";

TEST(OriginForm, AcceptsEveryPathCharacterInThePath) {
  EXPECT_TRUE(is_origin_form("/"));
  EXPECT_TRUE(is_origin_form("/azAZ09!$%&'()*+,-./:;=@_~"));  // all 19 specials
  EXPECT_TRUE(is_origin_form("/a%zz"));                       // escapes are not checked here
}

TEST(OriginForm, AcceptsTheQueryOnlyCharactersAfterTheQuestionMark) {
  // Each query-only character: allowed after "?", refused in the path.
  for (const char c : std::string_view("?[\\]^`{|}")) {
    SCOPED_TRACE(std::string(1, c));
    const std::string in_query = std::string("/a?x=") + c;
    EXPECT_TRUE(is_origin_form(in_query));
    if (c != '?') {  // a "?" in the path starts the query
      EXPECT_FALSE(is_origin_form(std::string("/a") + c + "b"));
    }
  }
  // Path characters are query characters too.
  EXPECT_TRUE(is_origin_form("/a?azAZ09!$%&'()*+,-./:;=@_~"));
  EXPECT_TRUE(is_origin_form("/a?"));    // an empty query
  EXPECT_TRUE(is_origin_form("/a??b"));  // "?" again inside the query
}

TEST(OriginForm, RefusesEverythingElse) {
  const std::string_view cases[] = {
      "",                            // no path at all
      "*",                           // the asterisk form
      "a/b",                         // no leading "/"
      "http://host/a",               // the absolute form
      "example.com:443",             // the authority form
      "/a b",                        // a blank
      "/a#frag",                     // a fragment: "#" is in neither set
      "/a?b#frag",                   // not in the query either
      "/a\"b",                       // '"' is in neither set
      "/a<b",                        // "<" is in neither set
      "/a>b",                        // nor is ">"
      "/a?<",                        //   not even in the query
      std::string_view("/a\0b", 4),  // a NUL byte
      "/\xC3\xA9",                   // raw non-ASCII must be percent-encoded
  };
  for (const std::string_view target : cases) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(is_origin_form(target));
  }
}

TEST(PathSegments, SplitsThenDecodesEachPiece) {
  struct Case {
    std::string_view path;
    Segments expected;
  };
  const Case cases[] = {
      {"", {}},                    // no path
      {"/", {}},                   // the root: no segments
      {"//a///b/", {"a", "b"}},    // empty pieces dropped
      {"/a%2Fb/c", {"a/b", "c"}},  // split before decoding: "%2F" stays in its piece
      {"/%2F", {"/"}},             // a piece that decodes to "/" alone is kept
      {"/a%2fb", {"a/b"}},         // lower-case hex
      {"/a+b%20c", {"a+b c"}},     // "+" is no blank in a path
      {"/%41%5a", {"AZ"}},         // each escape decoded
      {"/%zz/%4/%/a%", {"%zz", "%4", "%", "a%"}},  // malformed escapes stay literal
      {"/%%41", {"%A"}},                           // a literal "%" before an escape
      {"/%2e%2e", {".."}},                         // decoding may produce ".."
      {"/%C3%A9t%C3%A9", {"\xC3\xA9t\xC3\xA9"}},   // valid UTF-8 stays as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_segments(c.path), c.expected);
  }
}

TEST(PathSegments, AnEscapeCutShortByTheEndStaysLiteral) {
  // The view ends in the middle of "%41": the byte beyond it must not be read.
  const std::string_view path = std::string_view("/a%41").substr(0, 4);
  EXPECT_EQ(path_segments(path), (Segments{"a%4"}));
}

TEST(PathSegments, ReplacesInvalidUtf8InEachDecodedPiece) {
  const std::string bad = "a" + std::string(fffd) + "b";
  EXPECT_EQ(path_segments("/a%FFb/ok"), (Segments{bad, "ok"}));
  EXPECT_EQ(path_segments("/a%C3/%A9b"),
            (Segments{std::string("a") + std::string(fffd),
                      std::string(fffd) + "b"}));  // never joined across "/"
}

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\xC2\x80", true},           // U+0080, the smallest two-byte form
      {"\xDF\xBF", true},           // U+07FF
      {"\xE0\xA0\x80", true},       // U+0800, the smallest three-byte form
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},       // U+E000, just above them
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the largest
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // U+D800, a surrogate
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000, above the maximum
      {"\xF5\x80\x80\x80", false},  // never a lead byte
      {"\x80", false},              // a lone continuation byte
      {"\xC3", false},              // cut short at the end
      {"\xE2\x82", false},          // cut short at the end
      {"\xE2\x82(", false},         // cut short before ASCII
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // Repair leaves valid text alone and always produces valid text.
    const std::string repaired = replace_invalid_utf8(c.bytes);
    EXPECT_TRUE(is_valid_utf8(repaired));
    if (c.valid) {
      EXPECT_EQ(repaired, c.bytes);
    }
  }
}

TEST(Utf8, ReplacesEachMaximalInvalidSequenceOnce) {
  const std::string r(fffd);
  struct Case {
    std::string_view bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"\xE2\x82", r},                      // a cut-short prefix is one sequence
      {"\xE2\x82(", r + "("},               //   and the byte after it is kept
      {"\xF0\x9F\x98", r},                  // three bytes of a four-byte form: one
      {"\x80\x80", r + r},                  // each stray continuation byte: one each
      {"\xC0\xAF", r + r},                  // C0 never starts a sequence, so the 0xAF is one more
      {"\xED\xA0\x80", r + r + r},          // a surrogate breaks at its second byte
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF breaks at the second byte
      {"a\xFF"
       "b\xC3\xA9",
       "a" + r + "b\xC3\xA9"},  // valid text around it untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.expected);
  }
}

}  // namespace
