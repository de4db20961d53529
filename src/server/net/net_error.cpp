/*
 * Gives the connection layer's NetError values a standard error category, so that they travel as
 * std::error_code beside system errors and still print their own texts.
 */
#include "server/net/net_error.hpp"

#include <string>

namespace hearth::net {
namespace {

class NetCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hearth.net"; }
  std::string message(int value) const override {
    switch (static_cast<NetError>(value)) {
      case NetError::io_driver_terminated:
        return "IO driver has terminated";
      case NetError::grace_timed_out:
        return "Shutdown grace timed out";
      case NetError::client_gone:
        return "Broken pipe";
      case NetError::stream_reset:
      case NetError::connection_ended:
        return "Connection reset by peer";
      case NetError::protocol_error:
        return "Protocol error";
      case NetError::ping_unanswered:
        return "Connection timed out";
    }
    // Reached for a number that is no NetError, such as 0, since the enum starts at 1.
    return "unknown connection error";
  }
};

}  // namespace

const std::error_category& net_category() noexcept {
  // One instance for all callers: error codes compare equal only when their categories share an
  // address.
  static const NetCategory category;
  return category;
}

std::error_code make_error_code(NetError error) noexcept {
  return {static_cast<int>(error), net_category()};
}

}  // namespace hearth::net
