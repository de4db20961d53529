#include "server/net/idle_connections.hpp"

#include <cassert>

namespace hearth::net {
namespace asio = boost::asio;

asio::execution_context::id IdleConnections::id;

IdleConnections::IdleConnections(asio::execution_context& context)
    : asio::execution_context::service(context) {}

IdleConnections::~IdleConnections() { entries_.clear(); }

IdleConnections& IdleConnections::of(asio::io_context& loop) {
  return asio::use_service<IdleConnections>(loop);
}

void IdleConnections::park(Entry& entry, const Entry::Actions& actions) noexcept {
  assert((actions_ == nullptr || actions_ == &actions) && "one kind of entry per list");
  actions_ = &actions;
  entry.unlink();
  entries_.push_back(entry);
}

void IdleConnections::unpark(Entry& entry) noexcept { entry.unlink(); }

std::size_t IdleConnections::close_oldest(std::size_t count) noexcept {
  std::size_t closed = 0;
  for (auto at = entries_.begin(); at != entries_.end() && closed < count;) {
    Entry& entry = *at++;
    if (!actions_->nothing_arrived(entry)) continue;
    entry.unlink();
    actions_->close(entry);  // ends the wait; the wake-up runs later, from the loop's queue
    ++closed;
  }
  return closed;
}

// The loop is going away: the waits that hold the listed connections are
// destroyed after every service's shutdown, and each leaves the list then;
// letting go of them all now leaves nothing to unlink from a list in ruins.
void IdleConnections::shutdown() { entries_.clear(); }

}  // namespace hearth::net
