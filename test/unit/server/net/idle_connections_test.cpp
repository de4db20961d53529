// Which idle connections are closed to make room, and in what order.

#include "server/net/idle_connections.hpp"  // first: proves the header stands alone

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace hearth::net {
namespace {

// A parked connection that records its closing.
class FakeIdle final : public IdleConnections::Entry {
 public:
  FakeIdle(std::string name, std::vector<std::string>& closed)
      : name_(std::move(name)), closed_(closed) {}
  ~FakeIdle() = default;
  bool arrived = false;  // bytes of a request are waiting to be read
  static const Actions actions;

 private:
  std::string name_;
  std::vector<std::string>& closed_;
};

const IdleConnections::Entry::Actions FakeIdle::actions{
    .nothing_arrived = [](Entry& entry) noexcept { return !static_cast<FakeIdle&>(entry).arrived; },
    .close =
        [](Entry& entry) noexcept {
          auto& self = static_cast<FakeIdle&>(entry);
          self.closed_.push_back(self.name_);
        },
};

TEST(IdleConnections, TheOldestAreClosedFirstAndThoseWithBytesWaitingAreLeftAlone) {
  boost::asio::io_context loop;
  IdleConnections& idle = IdleConnections::of(loop);
  EXPECT_EQ(&idle, &IdleConnections::of(loop));  // one list per loop
  std::vector<std::string> closed;
  FakeIdle a("a", closed), b("b", closed), c("c", closed), d("d", closed), e("e", closed);
  for (FakeIdle* entry : {&a, &b, &c, &d, &e}) idle.park(*entry, FakeIdle::actions);
  b.arrived = true;                 // woken by its next request, its wake-up still queued
  idle.park(a, FakeIdle::actions);  // parked again after another request: now the newest

  EXPECT_EQ(idle.close_oldest(2), 2u);
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(idle.size(), 3u);  // b, e, a

  IdleConnections::unpark(e);  // woken and served
  EXPECT_EQ(idle.close_oldest(8), 1u);
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "d", "a"}));
  EXPECT_EQ(idle.size(), 1u);  // only b, which is being served
  EXPECT_EQ(idle.close_oldest(8), 0u);
}

TEST(IdleConnections, AConnectionThatGoesAwayLeavesTheList) {
  boost::asio::io_context loop;
  IdleConnections& idle = IdleConnections::of(loop);
  std::vector<std::string> closed;
  FakeIdle kept("kept", closed);
  {
    FakeIdle gone("gone", closed);
    idle.park(gone, FakeIdle::actions);
    idle.park(kept, FakeIdle::actions);
    EXPECT_EQ(idle.size(), 2u);
  }
  EXPECT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle.close_oldest(8), 1u);
  EXPECT_EQ(closed, (std::vector<std::string>{"kept"}));
}

// The loop may go away with connections still listed (their waits are
// destroyed after the list has let go of them).
TEST(IdleConnections, ALoopThatGoesAwayWithListedConnectionsLeavesThemUnlisted) {
  std::vector<std::string> closed;
  auto entry = std::make_unique<FakeIdle>("late", closed);
  {
    boost::asio::io_context loop;
    IdleConnections::of(loop).park(*entry, FakeIdle::actions);
  }
  EXPECT_FALSE(entry->is_linked());
  entry.reset();  // would touch the gone list if still linked
  EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace hearth::net
