// Windows' side of sockets: what Windows' error codes name, and the
// listener's options (no other socket may take the port Hearth listens on).

#include "platform/socket.hpp"  // first: proves the header stands alone

#include <winsock2.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/windows/socket_errors.hpp"
#include "server/net/listener_set.hpp"
#include "server/net/worker_pool.hpp"

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

TEST(WindowsReceive, NamesWhatWindowsErrorCodesMean) {
  using hearth::platform::Peek;
  struct Case {
    int code;
    Peek expected;
  };
  const Case cases[] = {
      {WSAEWOULDBLOCK, Peek::none_yet},  // else an idle connection would never park
      {WSAECONNRESET, Peek::reset},      // else a client's reset would go unseen
      {WSAECONNABORTED, Peek::reset},    // the same, when the local side aborted it
      {WSAENOTSOCK, Peek::failed},       // a real failure is not "nothing yet"
      // The C library's numbers are not Windows': compared with them (or with
      // std::errc), a reset and "nothing yet" would be misnamed.
      {ECONNRESET, Peek::failed},
      {EWOULDBLOCK, Peek::failed},
      {static_cast<int>(std::errc::connection_reset), Peek::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(hearth::platform::windows::peek_after_error(c.code), c.expected);
  }
}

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
