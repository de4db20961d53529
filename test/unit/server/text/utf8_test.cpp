// Both UTF-8 repairs side by side, and the strict check they agree with.

#include "server/text/utf8.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using hearth::text::is_valid_utf8;
using hearth::text::replace_invalid_bytes;
using hearth::text::replace_invalid_utf8;
using hearth::text::sequence_length;

constexpr std::string_view fffd = "\xEF\xBF\xBD";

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

// Where the two rules part: a sequence that breaks off. Segments and file
// names count it once; the environment counts each of its bytes.
TEST(Utf8, EachRepairCountsABrokenSequenceItsOwnWay) {
  const std::string r(fffd);
  struct Case {
    std::string_view bytes;
    std::size_t first_length;  // sequence_length of the bytes
    std::string maximal;       // replace_invalid_utf8
    std::string per_byte;      // replace_invalid_bytes
  };
  const Case cases[] = {
      {"", 0, "", ""},                             // nothing in, nothing out
      {"a\xC3\xA9", 1, "a\xC3\xA9", "a\xC3\xA9"},  // valid text is kept by both
      {"\xC3\xA9", 2, "\xC3\xA9", "\xC3\xA9"},     // a whole sequence is one length
      {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four bytes
      {"\xE2\x82", 0, r, r + r},                                        // cut short at the end
      {"\xE2\x82(", 0, r + "(", r + r + "("},                           // cut short before ASCII
      {"\xF0\x9F\x98", 0, r, r + r + r},                                // three of four bytes
      {"\xED\xA0\x80", 0, r + r + r, r + r + r},  // a surrogate: three either way
      {"\xC0\xAF", 0, r + r, r + r},              // C0 never starts a sequence
      {"x\xC0", 1, "x" + r, "x" + r},             // a lone byte at the end
      {"\xE2\x82\xE2\x82\xAC", 0, r + "\xE2\x82\xAC", r + r + "\xE2\x82\xAC"},  // then a whole one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(sequence_length(c.bytes), c.first_length);
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.maximal);
    EXPECT_EQ(replace_invalid_bytes(c.bytes), c.per_byte);
    EXPECT_TRUE(is_valid_utf8(c.per_byte));
  }
}

// Code points come out in the shortest form of their length.
TEST(Utf8, EncodesEachCodePointInTheShortestForm) {
  struct Case {
    char32_t code;
    std::string expected;
  };
  const Case cases[] = {
      {U'a', "a"},
      {0x7F, "\x7F"},      // the largest one-byte form
      {0x80, "\xC2\x80"},  // the smallest two-byte form
      {0xE9, "\xC3\xA9"},
      {0x800, "\xE0\xA0\x80"},  // the smallest three-byte form
      {0x20AC, "\xE2\x82\xAC"},
      {0x10000, "\xF0\x90\x80\x80"},   // the smallest four-byte form
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},  // the largest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out = "<";
    hearth::text::append_utf8(out, c.code);
    EXPECT_EQ(out, "<" + c.expected);  // appended, nothing before it touched
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

}  // namespace
