#include "platform/system.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace hearth::platform {

std::size_t processor_count() noexcept {
  // hardware_concurrency may report 0 when it cannot tell: one worker then.
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::string system_error_text(int code) { return std::system_category().message(code); }

}  // namespace hearth::platform
