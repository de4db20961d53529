#pragma once

// File responses: an opened file answered with the media type of its
// extension; shared by the Static handler and the error pages.
//
// Owns:     opening without waiting on the disk, the Content-Type rule, the
//           "Response was `None`." rule for a file that could not be opened.
// Threads:  called from request tasks; the open runs on the blocking pool.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/file.hpp"
#include "server/dispatch/blocking.hpp"
#include "server/dispatch/response.hpp"

namespace hearth::site {

struct FileResponse {
  std::string path;  // UTF-8, as joined, never made absolute
  platform::File file;
};

// Opens `path` (UTF-8) anew on the worker when the kernel can do it from its
// caches; `would_block` otherwise, and `open_path` must finish the job.
platform::Opened try_open_path(const std::string& path);

// Opens `path` on the blocking pool, so the worker never waits for the disk.
boost::asio::awaitable<platform::Opened> open_path(const std::string& path,
                                                   const dispatch::Blocking& blocking);

// The file response for `path`; nothing when it is not a regular file or
// cannot be opened, for whatever reason (the reason is not reported).
boost::asio::awaitable<std::optional<FileResponse>> open_file_response(
    std::string path, const dispatch::Blocking& blocking);

// The response for an opened file: no status, the file as its body, and
// `Content-Type` only when the extension is in the media table. For an absent
// file response, logs the warning "Response was `None`." and gives nothing.
std::optional<dispatch::Response> respond_with(std::optional<FileResponse> file);

}  // namespace hearth::site
