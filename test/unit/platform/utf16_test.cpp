#include "platform/utf16.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <string>

using hearth::platform::utf16_from_utf8;
using hearth::platform::utf8_from_utf16;

TEST(Utf16, ConvertsToUtf8AndReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"HEARTH_PORT", "HEARTH_PORT"},
      {u"caf\u00e9", "caf\xc3\xa9"},                         // two bytes: not the ANSI "cafÃ©"
      {u"\u20ac", "\xe2\x82\xac"},                           // three bytes
      {u"\U0001F600", "\xf0\x9f\x98\x80"},                   // a surrogate pair is one character
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},  // NUL is a character like any other
      {u"x\xD800y", "x\xef\xbf\xbdy"},                       // a high surrogate alone
      {u"x\xDC00", "x\xef\xbf\xbd"},                         // a low surrogate alone, at the end
      {u"\xDC00\xD800", "\xef\xbf\xbd\xef\xbf\xbd"},  // a pair in the wrong order is two faults
      {u"\xD800", "\xef\xbf\xbd"},                    // a high surrogate cut off by the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8);
  }
}

TEST(Utf16, ConvertsFromUtf8AndReplacesEachInvalidPiece) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", u"caf\u00e9"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},                // four bytes become a surrogate pair
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},                // the last code point
      {"a\x80z", u"a\uFFFDz"},                            // a continuation byte alone
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // an overlong "/" must never become "/"
      {"\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},            // also in three bytes
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xe2\x82", u"\uFFFD"},                            // cut short by the end: one replacement
      {"\xe2\x82z", u"\uFFFDz"},  // cut short by an ASCII byte, which survives
      {"\xff", u"\uFFFD"},        // a byte no sequence begins with
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
  }
}

TEST(Utf16, ValidTextSurvivesTheRoundTrip) {
  const std::string text = "www/static/caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x98\x80.html";
  EXPECT_EQ(utf8_from_utf16(utf16_from_utf8(text)), text);
}
