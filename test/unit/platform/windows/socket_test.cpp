// Windows' side of the listener's options: no other socket may take the port
// that Hearth listens on.

#include "platform/socket.hpp"  // first: proves the header stands alone

#include <winsock2.h>

#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/net/listener_set.hpp"
#include "server/net/worker_pool.hpp"

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

// Without SO_EXCLUSIVEADDRUSE on Hearth's listener, Windows lets a socket that
// asks for SO_REUSEADDR bind the same address and port, and take a share of
// its connections. The intruder is refused with or without the option.
TEST(WindowsListener, NoOtherSocketCanBindThePortWhileHearthListens) {
  hearth::net::WorkerPool pool(2);
  auto bound = hearth::net::ListenerSet::bind(pool, "127.0.0.1", 0);
  ASSERT_TRUE(bound.has_value());
  const std::unique_ptr<hearth::net::ListenerSet> listeners = std::move(*bound);
  const auto endpoint = listeners->local_endpoint();
  ASSERT_TRUE(endpoint.has_value());
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "intruder with SO_REUSEADDR" : "plain intruder");
    asio::io_context loop;
    tcp::acceptor intruder(loop);
    intruder.open(tcp::v4());
    intruder.set_option(tcp::acceptor::reuse_address(reuse));
    boost::system::error_code error;
    intruder.bind(*endpoint, error);
    ASSERT_TRUE(error) << "the port was bound twice";
    // Windows says "in use" or "access denied" (for an exclusive port), by code.
    EXPECT_TRUE(error.value() == WSAEADDRINUSE || error.value() == WSAEACCES) << error.value();
  }
}

}  // namespace
