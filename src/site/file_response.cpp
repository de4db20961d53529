/*
 * Turns a path into a response whose body is the opened file. The open is tried first on the
 * calling thread without waiting, and moves to the blocking pool only when that try would block.
 */
#include "site/file_response.hpp"

#include "server/log/log.hpp"
#include "site/media_types.hpp"

namespace hearth::site {
namespace asio = boost::asio;

platform::Opened try_open_path(const std::string& path) {
  return platform::File::open_utf8(path, platform::Wait::never);
}

asio::awaitable<platform::Opened> open_path(const std::string& path,
                                            const dispatch::Blocking& blocking) {
  platform::Opened opened;
  // The lambda writes to this coroutine's frame and reads the caller's `path` by reference, so
  // both must stay alive until the pool's work is done.
  co_await blocking.run([&] { opened = platform::File::open_utf8(path, platform::Wait::allowed); });
  co_return opened;
}

asio::awaitable<std::optional<FileResponse>> open_file_response(
    std::string path, const dispatch::Blocking& blocking) {
  platform::Opened opened = try_open_path(path);
  if (opened.would_block) opened = co_await open_path(path, blocking);
  if (!opened.file) co_return std::nullopt;
  co_return FileResponse{std::move(path), std::move(*opened.file)};
}

std::optional<dispatch::Response> respond_with(std::optional<FileResponse> file) {
  if (!file) {
    log::warning("Response was `None`.", log::Indent::sub);
    return std::nullopt;
  }
  dispatch::Response response;
  // Room for what usually follows: the type, the identity, the security headers.
  response.headers.reserve(6);
  // The extension is a view into file->path, which stays untouched: only file->file is moved out
  // below.
  if (const auto extension = extension_in(file->path)) {
    if (const auto type = media_type_for(*extension))
      response.headers.set("Content-Type", std::string(*type));
  }
  response.body = dispatch::ResponseBody::file(std::move(file->file));
  return response;
}

}  // namespace hearth::site
