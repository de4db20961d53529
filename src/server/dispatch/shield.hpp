#pragma once

// The Shield: the hook that adds Hearth's three security headers to every
// dispatched response and lists them at liftoff.
//
// Owns:     the security header list, its rendering at liftoff, the refusal
//           to overwrite a header a handler set.
// Threads:  rendered once at liftoff, before the first connection; only read
//           afterwards, so `on_response` takes no lock.

#include <vector>

#include "server/dispatch/hook.hpp"

namespace hearth::dispatch {

class Shield final : public Hook {
 public:
  Shield();
  std::string_view name() const noexcept override { return "Shield"; }
  std::uint8_t kinds() const noexcept override {
    return HookKind::liftoff | HookKind::response | HookKind::singleton;
  }
  // Renders the list (once) and prints the "Shield:" block at info level.
  void on_liftoff() override;
  void on_response(const Request& request, Response& response) const override;

  const std::vector<Header>& rendered() const noexcept { return rendered_; }

 private:
  std::vector<Header> policies_;  // keyed by name, compared ignoring case
  std::vector<Header> rendered_;  // empty until liftoff, then fixed
};

}  // namespace hearth::dispatch
