/*
 * Answers a GET from the files below a root directory. The segment rules turn the decoded path
 * into relative text, which is joined to the root's text and opened; a directory is retried once
 * with its index name. A refused path, or no response at the end, forwards the request with its
 * body.
 */
#include "site/static_files.hpp"

#include "platform/path.hpp"
#include "site/file_response.hpp"
#include "site/segments.hpp"

namespace hearth::site {
namespace asio = boost::asio;
namespace {
constexpr std::string_view index_name = "index.html";
}  // namespace

// The text is read from root_, as root is already moved from; this relies on root_ being declared
// before root_text_.
StaticFiles::StaticFiles(std::filesystem::path root, std::uint8_t options)
    : root_(std::move(root)), root_text_(platform::utf8_from_path(root_)), options_(options) {}

dispatch::Route StaticFiles::route() const {
  // shared_from_this() throws std::bad_weak_ptr unless a std::shared_ptr already owns this object.
  return dispatch::make_route(dispatch::Method::get, "/<path..>", default_rank, shared_from_this(),
                              std::string(static_handler_name) + ": " + root_text_ + "/");
}

asio::awaitable<dispatch::Outcome> StaticFiles::handle(dispatch::Request& request,
                                                       dispatch::Body body) const {
  const std::size_t skip =
      request.route != nullptr ? dispatch::segment_count(request.route->base) : 0;
  const std::optional<std::string> relative = relative_text_for(request.segments(), skip);
  if (!relative) co_return dispatch::Outcome::forward(std::move(body));

  std::string path;
  // Room for both joins: root "www/static" and "docs" reserve 10 + 1 + 4 + 10 + 1 = 26 bytes,
  // exactly "www/static/docs/index.html".
  path.reserve(root_text_.size() + 1 + relative->size() + index_name.size() + 1);
  path = root_text_;
  // Empty means the root itself; a "/" here would double the one added before the index name.
  if (!relative->empty()) {
    path += '/';
    path += *relative;
  }
  // Opening tells a directory from a file: no separate test is needed. The
  // open happens on the worker unless the kernel would have to read the disk.
  platform::Opened target = try_open_path(path);
  if (target.would_block) target = co_await open_path(path, *request.blocking);
  const bool directory = target.directory;
  if (directory && (options_ & StaticOption::index) == 0)
    co_return dispatch::Outcome::forward(std::move(body));
  if (directory) {
    path += '/';
    path += index_name;
    target = try_open_path(path);
    if (target.would_block) target = co_await open_path(path, *request.blocking);
  }

  std::optional<FileResponse> opened;
  if (target.file) opened = FileResponse{std::move(path), std::move(*target.file)};
  if (auto response = respond_with(std::move(opened)))
    co_return dispatch::Outcome::success(std::move(*response));
  co_return dispatch::Outcome::forward(std::move(body));
}

}  // namespace hearth::site
