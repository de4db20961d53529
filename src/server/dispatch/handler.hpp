#pragma once

// The two kinds of handler a site provides: route handlers and error handlers.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/dispatch/outcome.hpp"
#include "server/dispatch/request.hpp"

namespace hearth::dispatch {

class Handler {
 public:
  virtual ~Handler() = default;
  // Success with a response, failure with a status, or forward with `body`
  // handed back unread. An exception is caught by dispatch and becomes 500.
  virtual boost::asio::awaitable<Outcome> handle(Request& request, Body body) const = 0;
};

class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  // A response for `status`, or nothing when this handler failed. An
  // exception counts as a failure.
  virtual boost::asio::awaitable<std::optional<Response>> handle(std::uint16_t status,
                                                                 const Request& request) const = 0;
};

}  // namespace hearth::dispatch
