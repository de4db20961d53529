// The abort reason that each kind of launch error gives the fatal-error notice.

#include "server/net/launch_error.hpp"  // first: proves the header stands alone

#include <string>

#include <gtest/gtest.h>

namespace hearth::net {
namespace {

TEST(LaunchError, EachKindGivesTheNoticeItsAbortReason) {
  struct Case {
    LaunchError error;
    LaunchError::Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      {LaunchError::configuration({}), LaunchError::Kind::configuration,
       "aborting due to invalid configuration"},
      // An address that does not resolve: the reason alone.
      {LaunchError::io("Invalid argument (os error 22)"), LaunchError::Kind::io,
       "aborting due to i/o error"},
      // What the system refused at launch: named, with its text.
      {LaunchError::io("Too many open files (os error 24)", "the shutdown signals"),
       LaunchError::Kind::io,
       "aborting due to i/o error: the shutdown signals: Too many open files (os error 24)"},
      {LaunchError::bind("Address already in use (os error 98)"), LaunchError::Kind::bind,
       "aborting due to socket bind error"},
      {LaunchError::collisions({{"a", "b"}}, {}), LaunchError::Kind::collisions,
       "routing collisions detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.abort_reason(), c.reason);
  }
}

}  // namespace
}  // namespace hearth::net
