#pragma once

// The site's error pages: www/error/404.html, 500.html and default.html,
// served by the three error handlers Hearth registers at "/".
//
// Owns:     the page handler (a file response with the raised status) and the
//           site's three error handler records, in their order.
// Not here: choosing a handler and the fallback chain (dispatch).
// Threads:  shared read-only; every attempt opens its page anew.

#include <filesystem>
#include <string>
#include <vector>

#include "server/dispatch/handler.hpp"
#include "server/dispatch/route.hpp"

namespace hearth::site {

class ErrorPage final : public dispatch::ErrorHandler {
 public:
  explicit ErrorPage(const std::filesystem::path& page);
  boost::asio::awaitable<std::optional<dispatch::Response>> handle(
      std::uint16_t status, const dispatch::Request& request) const override;

 private:
  std::string page_;  // UTF-8, relative to the working directory, opened for every request
};

// not_found (404), default_error (any status), error_500 (500), at base "/".
std::vector<dispatch::Catcher> error_pages(const std::filesystem::path& directory);

}  // namespace hearth::site
