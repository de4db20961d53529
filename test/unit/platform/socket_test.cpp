// The receive that never waits, over a real loopback pair, and the listener's
// options as Hearth's listener gets them: on both systems alike.

#include "platform/socket.hpp"  // first: proves the header stands alone

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "server/net/listener_set.hpp"
#include "server/net/worker_pool.hpp"
#include "support.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {
namespace asio = boost::asio;
namespace platform = hearth::platform;
using asio::ip::tcp;
using namespace std::chrono_literals;
using hearth::platform::testing::LoopbackPair;

// Wine, where the Windows build is tested, reports a reset by the peer as the
// end of the stream: its receive gives 0 where Windows gives WSAECONNRESET
// (both for a peer under Wine and for one on Linux). What Windows' codes
// name is tested without a socket in windows/socket_test.cpp.
bool resets_look_closed() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

platform::Received look(tcp::socket& socket, std::span<char> into, platform::Receive mode) {
  return platform::receive_now(socket.native_handle(), into, mode);
}

// The first look that finds something other than Peek::none_yet, within a
// bound: what the peer did takes a moment to arrive, and receive_now never
// waits for it (Wine's loopback is slow).
platform::Received look_until_something(tcp::socket& socket, std::span<char> into,
                                        platform::Receive mode) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  platform::Received seen = look(socket, into, mode);
  while (seen.what == platform::Peek::none_yet && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    seen = look(socket, into, mode);
  }
  return seen;
}

TEST(ReceiveNow, NamesWhatThePeerDidWithoutWaiting) {
  struct Case {
    std::string_view name;
    std::function<void(tcp::socket& client)> peer;
    platform::Peek expected;
    std::size_t count;
  };
  const Case cases[] = {
      // Bytes that arrived: a pipelined request must be seen, not parked.
      {"bytes", [](tcp::socket& client) { asio::write(client, asio::buffer("hello", 5)); },
       platform::Peek::bytes, 5},
      // The peer ended its side: an idle connection whose client left.
      {"closed", [](tcp::socket& client) { client.shutdown(tcp::socket::shutdown_send); },
       platform::Peek::closed, 0},
      // The peer reset (linger 0, then close): Windows says WSAECONNRESET or
      // WSAECONNABORTED, which no std::errc compares equal to.
      {"reset",
       [](tcp::socket& client) {
         client.set_option(asio::socket_base::linger(true, 0));
         client.close();
       },
       platform::Peek::reset, 0},
  };
  for (const platform::Receive mode : {platform::Receive::peek, platform::Receive::take}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == platform::Receive::peek ? " peek" : " take"));
      LoopbackPair pair;
      std::array<char, 16> buffer{};
      // Nothing sent yet: none, at once (a receive that waited would hang here).
      EXPECT_EQ(look(pair.server, buffer, mode).what, platform::Peek::none_yet);
      c.peer(pair.client);
      const platform::Received seen = look_until_something(pair.server, buffer, mode);
      const platform::Peek expected = c.expected == platform::Peek::reset && resets_look_closed()
                                          ? platform::Peek::closed
                                          : c.expected;
      EXPECT_EQ(seen.what, expected) << seen.failure.message();
      EXPECT_EQ(seen.count, c.count);
      if (seen.what == platform::Peek::bytes) {
        EXPECT_EQ(std::string_view(buffer.data(), seen.count), "hello");
      }
    }
  }
}

TEST(ReceiveNow, PeekLeavesTheBytesAndTakeConsumesThem) {
  LoopbackPair pair;
  asio::write(pair.client, asio::buffer("abc", 3));
  std::array<char, 1> one{};
  ASSERT_EQ(look_until_something(pair.server, one, platform::Receive::peek).what,
            platform::Peek::bytes);
  // A look takes nothing: the same first byte again, and then all three.
  EXPECT_EQ(look(pair.server, one, platform::Receive::peek).count, 1u);
  std::array<char, 8> all{};
  const platform::Received taken = look(pair.server, all, platform::Receive::take);
  ASSERT_EQ(taken.what, platform::Peek::bytes);
  EXPECT_EQ(std::string_view(all.data(), taken.count), "abc");
  // Taken: nothing is left, and the socket still does not wait.
  EXPECT_EQ(look(pair.server, all, platform::Receive::take).what, platform::Peek::none_yet);
  // An empty buffer copies nothing, even with bytes waiting.
  asio::write(pair.client, asio::buffer("d", 1));
  ASSERT_EQ(look_until_something(pair.server, one, platform::Receive::peek).what,
            platform::Peek::bytes);
  EXPECT_EQ(look(pair.server, std::span<char>(), platform::Receive::take).what,
            platform::Peek::none_yet);
}

TEST(ReceiveNow, LeavesABlockingSocketBlocking) {
  LoopbackPair pair;
  std::array<char, 4> buffer{};
  ASSERT_EQ(look(pair.server, buffer, platform::Receive::take).what, platform::Peek::none_yet);
  // The system's own receive, not Asio's (which would wait for readiness
  // itself and hide the mode): on a socket switched to non-blocking behind
  // Asio's back it would fail at once with "would block", long before the
  // byte that the client sends a moment later.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    asio::write(pair.client, asio::buffer("x", 1));
  });
  const auto got = ::recv(pair.server.native_handle(), buffer.data(), 1, 0);
  later.join();
  EXPECT_EQ(got, 1);
}

// Hearth's listener on "::" takes IPv4 connections as well, on both systems
// (Linux's default; Windows' default is IPv6 only, which Hearth turns off).
TEST(ListenerOptions, AnIpv6WildcardListenerAcceptsIpv4Clients) {
  hearth::net::WorkerPool pool(1);
  auto bound = hearth::net::ListenerSet::bind(pool, "::", 0);
  ASSERT_TRUE(bound.has_value());
  const std::unique_ptr<hearth::net::ListenerSet> listeners = std::move(*bound);
  const auto endpoint = listeners->local_endpoint();
  ASSERT_TRUE(endpoint.has_value());
  asio::io_context loop;
  tcp::socket client(loop);
  boost::system::error_code error;
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), endpoint->port()), error);
  EXPECT_FALSE(error) << error.message();
}

}  // namespace
