#pragma once

// The completion handler every spawned task of the network layer gets: a task
// whose failure would vanish silently is a bug, so it is logged.

#include <exception>
#include <string>
#include <string_view>

#include "server/log/log.hpp"

namespace hearth::net {

// A completion handler for co_spawn that logs `what` + ": " + the failure.
inline auto log_task_failure(std::string_view what) {
  return [what](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      log::error(std::string(what) + ": " + error.what());
    } catch (...) {
      log::error(std::string(what));
    }
  };
}

}  // namespace hearth::net
