#include "site/segments.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using hearth::site::relative_path_for;

struct Case {
  std::string_view request_path;
  std::optional<std::string_view> expected;  // generic form; nothing: refused
};

void expect_mapping(const Case& c, std::size_t skip_segments = 0) {
  SCOPED_TRACE(c.request_path);
  const auto path = relative_path_for(c.request_path, skip_segments);
  ASSERT_EQ(path.has_value(), c.expected.has_value()) << (path ? path->generic_string() : "");
  if (path) {
    EXPECT_EQ(path->generic_string(), *c.expected);
    EXPECT_FALSE(path->is_absolute());
    for (const auto& part : *path) EXPECT_NE(part, "..");
  }
}

TEST(SegmentRules, MapRequestPathsToFilesBelowRoot) {
  const Case cases[] = {
      {"/", ""},                            // no segments: the root itself
      {"", ""},                             // an empty path too
      {"/css/site.css", "css/site.css"},    // plain segments become components
      {"/x/..", ""},                        // ".." removes what came before
      {"/../../secret.txt", "secret.txt"},  // ".." never climbs above the root
      {"/a/../b.txt", "b.txt"},             // ".." is obeyed though it begins with "."
      {"/a/%2e%2e/b.txt", "b.txt"},         // decoding comes before the rules
      {"/a/b/../../../c", "c"},             // more ".." than components
      {"//style.css", "style.css"},         // empty pieces are dropped
      {"/style.css/", "style.css"},         //   at either end
      {"/a%20b+c.txt", "a b+c.txt"},        // decoded, "+" kept
      {"/x.txt~", "x.txt~"},                // only the listed characters are refused
      {"/a*b/c>d/e<f", "a*b/c>d/e<f"},      // "*" only at the start, ">" "<" only at the end
      {"/a.", "a."},                        // a trailing "." is not a leading one
      {"/%FF.txt", "\xEF\xBF\xBD.txt"},     // invalid UTF-8 replaced, then kept
  };
  for (const Case& c : cases) expect_mapping(c);
}

TEST(SegmentRules, RefuseTheWholePathForABadSegment) {
  const Case cases[] = {
      {"/.env", std::nullopt},           // hidden name
      {"/dir/.hidden/x", std::nullopt},  // hidden directory in the middle
      {"/./a.txt", std::nullopt},        // "." itself begins with "."
      {"/%2e/a.txt", std::nullopt},      //   also when encoded
      {"/a/.../b", std::nullopt},        // "..." is not ".."
      {"/a/%2E%2E%2E", std::nullopt},
      {"/a%2Fb.txt", std::nullopt},  // a decoded "/" inside one segment
      {"/a%2fb.txt", std::nullopt},
      {"/a%5Cb.txt", std::nullopt},        // a decoded "\" inside one segment
      {"/C:x.txt", std::nullopt},          // ":" names a drive
      {"/file.txt:stream", std::nullopt},  //   or a stream
      {"/name:", std::nullopt},
      {"/%3A", std::nullopt},  //   also when encoded
      {"/*x", std::nullopt},   // leading "*"
      {"/ok/%2Ax", std::nullopt},
      {"/name%3E", std::nullopt},    // ends with ">" once decoded
      {"/name%3C", std::nullopt},    // ends with "<" once decoded
      {"/a/../.env", std::nullopt},  // a refusal after ".." still refuses
      {"/.env/..", std::nullopt},    // a refused segment is not undone by a later ".."
  };
  for (const Case& c : cases) expect_mapping(c);
}

TEST(SegmentRules, SkipTheSegmentsOfTheBase) {
  expect_mapping({"/static/css/site.css", "css/site.css"}, 1);
  expect_mapping({"/.base/a.txt", "a.txt"}, 1);  // skipped segments are not checked
  expect_mapping({"/static", ""}, 1);
  expect_mapping({"/a", ""}, 3);  // more to skip than there are
}

}  // namespace
