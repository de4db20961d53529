#pragma once

// Attached hooks: named extensions of the server with steps at liftoff, on
// each request before routing and on each response before it is written.
//
// Owns:     the hook interface and its kinds.
// Threads:  attached before launch; `on_request` and `on_response` run
//           concurrently on every worker and must not change the hook.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/dispatch/request.hpp"
#include "server/dispatch/response.hpp"

namespace hearth::dispatch {

enum HookKind : std::uint8_t {
  ignite = 1,
  liftoff = 2,
  request = 4,
  response = 8,
  singleton = 16,
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual std::uint8_t kinds() const noexcept = 0;  // HookKind bits

  // Runs once, after the listener is bound and before the launch line.
  virtual void on_liftoff() {}
  virtual void on_request(Request&) const {}
  virtual void on_response(const Request&, Response&) const {}
};

}  // namespace hearth::dispatch
