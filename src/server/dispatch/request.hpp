#pragma once

// A request in Hearth's own form, after conversion from what the connection
// layer read; and the raw head the connection layer hands over.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/dispatch/headers.hpp"
#include "server/dispatch/media_type.hpp"
#include "server/dispatch/method.hpp"

namespace hearth::dispatch {

class Blocking;
struct Route;

// One header field exactly as received (the value may hold any bytes).
struct RawHeader {
  std::string_view name;
  std::string_view value;
};

// What the connection layer read: views into its buffers, valid during `serve`.
struct RequestHead {
  std::string_view method;
  std::string_view target;  // origin form; the absolute form already cut to path and query
  std::span<const RawHeader> headers;
  std::string_view remote;  // the client's address
};

struct Request {
  Method method = Method::get;
  std::string path;                  // as received, never decoded
  std::optional<std::string> query;  // after "?", as received
  Headers headers;                   // only values that are valid UTF-8
  std::string remote;
  const Route* route = nullptr;        // the route being tried
  const Blocking* blocking = nullptr;  // for file work off the worker threads

  // The media type of a payload method's `Content-Type`, or the preferred
  // type of the first `Accept` for any other method; nothing when absent or
  // unparsable.
  std::optional<MediaType> media_type() const;
  // The preferred type of the first `Accept` header, whatever the method.
  std::optional<MediaType> preferred_type() const;
  // The decoded segments of `path` (`path_segments`), found on the first call
  // and kept: routing, the catchers and the Static handler all need them.
  // `path` does not change once they have been asked for.
  const std::vector<std::string>& segments() const;

 private:
  mutable std::optional<std::vector<std::string>> segments_;
};

// "GET /a?x=1 text/html": method (green), URI (blue), the media type to show
// (yellow, nothing for */*).
std::string display(const Request& request);

}  // namespace hearth::dispatch
