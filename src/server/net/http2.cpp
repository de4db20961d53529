// HTTP/2 by prior knowledge.
//
// TODO(hearth): serve HTTP/2 sessions with nghttp2; until then a connection
// that opens with the client preface is closed without an answer.

#include "server/net/protocols.hpp"

namespace hearth::net {

boost::asio::awaitable<void> serve_http2(std::shared_ptr<GuardedSocket> socket, std::string, std::string) {
  socket->close();
  co_return;
}

}  // namespace hearth::net
