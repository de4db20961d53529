#include "site/static_files.hpp"

#include "site/file_response.hpp"
#include "site/segments.hpp"

namespace hearth::site {
namespace asio = boost::asio;

StaticFiles::StaticFiles(std::filesystem::path root, std::uint8_t options)
    : root_(std::move(root)), options_(options) {}

dispatch::Route StaticFiles::route() const {
  return dispatch::make_route(
      dispatch::Method::get, "/<path..>", default_rank, shared_from_this(),
      std::string(static_handler_name) + ": " + root_.generic_string() + "/");
}

asio::awaitable<dispatch::Outcome> StaticFiles::handle(dispatch::Request& request,
                                                       dispatch::Body body) const {
  const std::size_t skip =
      request.route != nullptr ? dispatch::segment_count(request.route->base) : 0;
  const std::optional<std::filesystem::path> relative = relative_path_for(request.path, skip);
  if (!relative) co_return dispatch::Outcome::forward(std::move(body));

  std::filesystem::path path = relative->empty() ? root_ : root_ / *relative;
  // Opening tells a directory from a file: no separate test is needed.
  platform::Opened target = co_await open_path(path, *request.blocking);
  const bool directory = target.directory;
  if (directory && (options_ & StaticOption::index) == 0) co_return dispatch::Outcome::forward(std::move(body));
  if (directory) {
    path /= "index.html";
    target = co_await open_path(path, *request.blocking);
  }
  std::optional<platform::File> file = std::move(target.file);

  std::optional<FileResponse> opened;
  if (file) opened = FileResponse{std::move(path), std::move(*file)};
  if (auto response = respond_with(std::move(opened)))
    co_return dispatch::Outcome::success(std::move(*response));
  co_return dispatch::Outcome::forward(std::move(body));
}

}  // namespace hearth::site
