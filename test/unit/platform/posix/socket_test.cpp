// The send that never waits (POSIX only: Windows has none, and its writes all
// go through the loop), over a real loopback pair.

#include "platform/socket.hpp"  // first: proves the header stands alone

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "../support.hpp"

namespace hearth::platform {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using testing::LoopbackPair;

static_assert(send_now_support == SendNow::supported, "POSIX sends without waiting");

TEST(SendNow, SendsThePiecesInOrderAsOneStream) {
  LoopbackPair pair;
  const std::array<std::span<const char>, 4> pieces{
      std::span<const char>("HTTP/1.1 ", 9),
      std::span<const char>(),  // an empty piece sends nothing
      std::span<const char>("200 OK", 6), std::span<const char>("\r\n", 2)};
  const SentNow sent = send_now(pair.server.native_handle(), pieces);
  EXPECT_FALSE(sent.failure) << sent.failure.message();
  // Only what was sent is read back: a read of more would wait for ever.
  ASSERT_EQ(sent.count, 17u);
  std::string received(17, '\0');
  asio::read(pair.client, asio::buffer(received));
  EXPECT_EQ(received, "HTTP/1.1 200 OK\r\n");
}

TEST(SendNow, TakesWhatFitsAndNeverWaitsForAPeerThatReadsNothing) {
  LoopbackPair pair;
  // More than any loopback socket buffers: a send that waited would hang
  // here on the blocking socket, as the client reads nothing.
  const std::string block(1 << 20, 'x');
  const std::array<std::span<const char>, 1> pieces{std::span<const char>(block)};
  std::size_t total = 0;
  SentNow sent;
  for (int i = 0; i < 64; ++i) {
    sent = send_now(pair.server.native_handle(), pieces);
    ASSERT_FALSE(sent.failure) << sent.failure.message();
    total += sent.count;
    if (sent.count < block.size()) break;
  }
  EXPECT_LT(sent.count, block.size()) << "the socket never filled";
  // Full: nothing more is taken, and that is no failure.
  const SentNow full = send_now(pair.server.native_handle(), pieces);
  EXPECT_FALSE(full.failure) << full.failure.message();
  EXPECT_EQ(full.count, 0u);
  EXPECT_GT(total, 0u);
}

TEST(SendNow, ASendThatCannotGoOutIsAFailureNeverASignal) {
  const std::array<std::span<const char>, 1> pieces{std::span<const char>("late", 4)};
  {
    // The sending side already shut, as the shutdown states do: a broken
    // pipe, whose signal would end the process by default.
    LoopbackPair pair;
    pair.server.shutdown(tcp::socket::shutdown_send);
    const SentNow sent = send_now(pair.server.native_handle(), pieces);
    EXPECT_EQ(sent.failure.value(), EPIPE) << sent.failure.message();
    EXPECT_EQ(sent.count, 0u);
  }
  {
    // The peer reset: the reset takes a moment to arrive, so the first
    // sends may still be taken.
    LoopbackPair pair;
    pair.client.set_option(asio::socket_base::linger(true, 0));
    pair.client.close();
    SentNow sent;
    for (int i = 0; i < 100 && !sent.failure; ++i) {
      sent = send_now(pair.server.native_handle(), pieces);
      if (!sent.failure) ::usleep(10'000);
    }
    EXPECT_TRUE(sent.failure.value() == ECONNRESET || sent.failure.value() == EPIPE)
        << sent.failure.message();
    EXPECT_EQ(sent.count, 0u);
  }
}

}  // namespace
}  // namespace hearth::platform
