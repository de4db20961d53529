// Windows' side of sockets: what Windows' error codes name, and the
// listener's options (no other socket may take the port Hearth listens on).

#include "platform/socket.hpp"  // first: proves the header stands alone

#include <winsock2.h>
#include <ws2tcpip.h>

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

// What the options are, read back from a listener prepared as Hearth's is:
// Wine keeps them as Windows would, but does not enforce them as Windows does
// (see the next test).
TEST(WindowsListener, IsExclusiveNeverReusesAddressesAndTakesIpv4OnIpv6) {
  const auto option = [](tcp::acceptor& acceptor, int level, int name) {
    // Zero first: Wine writes one byte of IPV6_V6ONLY, Windows a DWORD.
    DWORD value = 0;
    int size = sizeof value;
    const int got =
        ::getsockopt(acceptor.native_handle(), level, name, reinterpret_cast<char*>(&value), &size);
    EXPECT_EQ(got, 0) << ::WSAGetLastError();
    EXPECT_GT(size, 0);
    return value;
  };
  asio::io_context loop;
  for (const tcp protocol : {tcp::v4(), tcp::v6()}) {
    SCOPED_TRACE(protocol == tcp::v4() ? "IPv4" : "IPv6");
    tcp::acceptor acceptor(loop);
    acceptor.open(protocol);
    const bool v6 = protocol == tcp::v6();
    ASSERT_FALSE(hearth::platform::prepare_listener(
        acceptor.native_handle(),
        v6 ? hearth::platform::Family::ipv6 : hearth::platform::Family::ipv4));
    EXPECT_EQ(option(acceptor, SOL_SOCKET, SO_EXCLUSIVEADDRUSE), 1u);
    EXPECT_EQ(option(acceptor, SOL_SOCKET, SO_REUSEADDR), 0u);
    if (v6) {
      EXPECT_EQ(option(acceptor, IPPROTO_IPV6, IPV6_V6ONLY), 0u);
    }
  }
}

// Without SO_EXCLUSIVEADDRUSE on Hearth's listener, Windows lets a socket that
// asks for SO_REUSEADDR bind the same address and port, and take a share of
// its connections. The intruder is refused with or without the option. (Wine
// refuses such an intruder even without SO_EXCLUSIVEADDRUSE: there the test
// above is the one that fails when the option is missing.)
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
