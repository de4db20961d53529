#pragma once

// Dispatch: everything between a parsed request head and the response that
// goes back on the same connection or stream.
//
// Owns:     conversion, the method override, the request line and routing
//           lines, rank-ordered routing with forwards, the HEAD fallback,
//           aborted handlers, the error-status chain, the identity header,
//           hooks, HEAD stripping, measuring and writing the body.
//           Whether body bytes go on the wire follows the method the client
//           sent, never the method the request has become: an answer to
//           HEAD (a bad request's included) has no body bytes, and a POST
//           that a form overrides to HEAD gets its body as a GET would.
// Not here: protocol framing (net/), what handlers do (site/).
// Threads:  one Dispatcher, shared read-only by every worker after launch;
//           each call of `serve` is one request's task.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/dispatch/blocking.hpp"
#include "server/dispatch/body.hpp"
#include "server/dispatch/hook.hpp"
#include "server/dispatch/request.hpp"
#include "server/dispatch/route.hpp"

namespace hearth::dispatch {

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const RouteTable> table, std::vector<std::shared_ptr<Hook>> hooks,
             std::optional<std::string> ident, const Blocking& blocking);

  // Serves one request from `head` with its `body` and writes the answer to
  // `sink`. Never throws for anything a client sent.
  boost::asio::awaitable<void> serve(const RequestHead& head, BodySource* body,
                                     ResponseSink& sink) const;

  // The error-status chain for `status`: the chosen handler, then 500's, then
  // the built-in document. Always gives a response.
  boost::asio::awaitable<Response> handle_error(std::uint16_t status, const Request& request) const;

 private:
  // What the wire's framing allows after the head: `head_only` exactly when
  // the client sent HEAD.
  enum class Framing : bool { full, head_only };

  boost::asio::awaitable<Outcome> route(Request& request, Body body) const;
  boost::asio::awaitable<Response> route_and_process(Request& request, Body body) const;
  boost::asio::awaitable<std::optional<Response>> try_catcher(const Catcher& catcher,
                                                              std::uint16_t status,
                                                              const Request& request) const;
  // Writes `response`; with Framing::head_only it keeps its size and loses
  // its bytes.
  boost::asio::awaitable<void> write(Response& response, Framing framing, ResponseSink& sink) const;

  std::shared_ptr<const RouteTable> table_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::optional<std::string> ident_;
  const Blocking& blocking_;
};

}  // namespace hearth::dispatch
