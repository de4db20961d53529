// The short text that an idle connection keeps its client's address in.

#include "server/net/compact_text.hpp"  // first: proves the header stands alone

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace hearth::net {
namespace {

TEST(CompactText, GivesBackEveryTextWhetherItFitsInlineOrNot) {
  const std::string cases[] = {
      "",
      "127.0.0.1",
      "0.0.0.0",
      "255.255.255.255",  // the longest packed: 15 characters
      "1234567890.1234",
      "1234567890.12345",  // 16: on the heap
      "::1",               // not a digit or a dot: on the heap
      "2001:db8:85a3:1234:5678:8a2e:370:7334",
      std::string(300, 'c'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    CompactText kept(text);
    EXPECT_EQ(kept.text(), text);
    // Moved, as the wait's handler is: the new one has the text, and both
    // end without freeing it twice (the sanitizer builds would say so).
    CompactText moved(std::move(kept));
    EXPECT_EQ(moved.text(), text);
    const CompactText again(std::move(moved));
    EXPECT_EQ(again.text(), text);
  }
}

}  // namespace
}  // namespace hearth::net
