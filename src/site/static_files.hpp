#pragma once

// The Static handler: maps a request path to a file below the site root and
// answers with it, or forwards when there is no file to give.
//
// Owns:     the handler's route, the index.html rule, the handler options.
// Not here: the segment rules (segments.hpp), media types (media_types.hpp),
//           Content-Length and chunking (dispatch writes the body).
// Threads:  one instance, shared read-only by all workers after creation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/dispatch/handler.hpp"
#include "server/dispatch/route.hpp"

namespace hearth::site {

inline constexpr std::string_view static_handler_name = "Static";

// Handler options, one bit each. Hearth's site uses the index option alone,
// and only it is built; the values 2 (accept hidden segments) and 4 (redirect
// a directory without its final "/") are reserved for those options.
enum StaticOption : std::uint8_t {
  index = 1,  // a directory is answered with its index.html
};

class StaticFiles final : public dispatch::Handler,
                          public std::enable_shared_from_this<StaticFiles> {
 public:
  static constexpr int default_rank = 10;

  explicit StaticFiles(std::filesystem::path root, std::uint8_t options = StaticOption::index);

  // The handler's one route: GET "/<path..>", rank 10, named
  // "Static: " + root + "/".
  dispatch::Route route() const;

  boost::asio::awaitable<dispatch::Outcome> handle(dispatch::Request& request,
                                                   dispatch::Body body) const override;

 private:
  std::filesystem::path root_;  // kept relative: resolved per request, never cached
  std::string root_text_;       // the same as UTF-8 text, joined to for every request
  std::uint8_t options_;
};

}  // namespace hearth::site
