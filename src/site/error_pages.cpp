/*
 * Answers a raised error status with an HTML page from disk, opened anew for each request through
 * the same path as other file responses, so the page's extension decides its media type.
 */
#include "site/error_pages.hpp"

#include "platform/path.hpp"
#include "site/file_response.hpp"

namespace hearth::site {
namespace asio = boost::asio;

ErrorPage::ErrorPage(const std::filesystem::path& page) : page_(platform::utf8_from_path(page)) {}

asio::awaitable<std::optional<dispatch::Response>> ErrorPage::handle(
    std::uint16_t status, const dispatch::Request& request) const {
  std::optional<dispatch::Response> response =
      respond_with(co_await open_file_response(page_, *request.blocking));
  // respond_with sets no status, so the raised one is put on here; a page that could not be opened
  // passes on as an empty result.
  if (response) response->status = status;
  co_return response;
}

std::vector<dispatch::Catcher> error_pages(const std::filesystem::path& directory) {
  return {
      {"not_found", 404, "/", std::make_shared<ErrorPage>(directory / "404.html")},
      {"default_error", std::nullopt, "/", std::make_shared<ErrorPage>(directory / "default.html")},
      {"error_500", 500, "/", std::make_shared<ErrorPage>(directory / "500.html")},
  };
}

}  // namespace hearth::site
