#pragma once

// What the platform layer's tests share: bytes that show a shifted range,
// and a connected loopback pair of sockets.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace hearth::platform::testing {

// Bytes that differ from offset to offset (xorshift from `seed`), so that a
// range read or sent from the wrong offset shows.
inline std::string patterned(std::size_t size, std::uint32_t seed = 2463534242u) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// A connected pair on 127.0.0.1: `client` as a peer would hold it, `server`
// as Hearth's connection does, still in blocking mode, as a socket that Asio
// has not yet switched would be.
struct LoopbackPair {
  boost::asio::io_context loop;
  boost::asio::ip::tcp::socket client{loop};
  boost::asio::ip::tcp::socket server{loop};

  LoopbackPair() {
    boost::asio::ip::tcp::acceptor acceptor(
        loop, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

}  // namespace hearth::platform::testing
