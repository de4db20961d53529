#include "server/dispatch/uri.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using hearth::dispatch::is_origin_form;
using hearth::dispatch::path_segments;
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

}  // namespace
