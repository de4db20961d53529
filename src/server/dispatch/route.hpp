#pragma once

// Routes, error handler records and the tables that order them.
//
// Owns:     path patterns and their matching, the route and catcher display
//           forms, rank order, the choice of error handler, collisions.
// Not here: calling handlers (dispatcher.hpp).
// Threads:  built on the main thread before launch, read-only afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/dispatch/handler.hpp"
#include "server/dispatch/media_type.hpp"
#include "server/dispatch/method.hpp"

namespace hearth::dispatch {

struct PatternSegment {
  enum class Kind : std::uint8_t { literal, parameter, trailing };
  Kind kind = Kind::literal;
  std::string text;  // the literal, or the parameter's name
};

// "/<path..>" gives one trailing segment; "/" gives none. Query patterns are
// written without the "?", segments separated by "&".
std::vector<PatternSegment> parse_pattern(std::string_view path);

struct Route {
  Method method = Method::get;
  std::string base = "/";  // the mount point
  std::string path;        // the pattern as written, such as "/<path..>"
  std::vector<PatternSegment> pattern;
  std::optional<std::vector<PatternSegment>> query;
  int rank = 0;
  std::optional<MediaType> format;
  std::optional<std::string> name;
  std::shared_ptr<const Handler> handler;

  // The route's path below its base: the base followed by the pattern.
  std::string full_path() const;
};

// Builds a route with `pattern` parsed from `path`.
Route make_route(Method method, std::string_view path, int rank,
                 std::shared_ptr<const Handler> handler,
                 std::optional<std::string> name = std::nullopt);

// Whether `route` matches a request of `method` with the decoded path
// `segments`, the raw `query` and the request's media type.
bool matches(const Route& route, Method method, const std::vector<std::string>& segments,
             const std::optional<std::string>& query, const std::optional<MediaType>& media_type);

// Two routes of the same method and rank whose patterns can match one request.
bool collides(const Route& a, const Route& b);

// "(name) GET /<path..> [10]" with its colours.
std::string display(const Route& route);

// An error handler record: absent `code` means the default handler, which
// answers any status.
struct Catcher {
  std::string name;
  std::optional<std::uint16_t> code;
  std::string base = "/";
  std::shared_ptr<const ErrorHandler> handler;
};

// "(not_found) 404", or "(default_error) default".
std::string display(const Catcher& catcher);

// Base paths joined and normalised: "/" + "/a/" gives "/a"; the query is dropped.
std::string join_base(std::string_view base, std::string_view path);

// Number of segments of a path ("/" has none, "/<path..>" one).
std::size_t segment_count(std::string_view path);

// The stable order of the launch report: base segments, base length, full
// path segments, full path length.
void sort_for_report(std::vector<const Route*>& routes);
void sort_for_report(std::vector<const Catcher*>& catchers);

class RouteTable {
 public:
  // Sorts each method's routes by rank, stably; pairs that collide are kept
  // in `collisions` for the launch to refuse.
  RouteTable(std::vector<Route> routes, std::vector<Catcher> catchers);

  // The routes of `method` in rank order.
  const std::vector<const Route*>& routes_for(Method method) const noexcept;
  const std::vector<Route>& routes() const noexcept { return routes_; }
  const std::vector<Catcher>& catchers() const noexcept { return catchers_; }

  // The error handler for `status` on a request with decoded path `segments`;
  // nothing only when no default handler applies.
  const Catcher* catcher_for(std::uint16_t status, const std::vector<std::string>& segments) const;

  std::vector<std::pair<const Route*, const Route*>> route_collisions() const;
  std::vector<std::pair<const Catcher*, const Catcher*>> catcher_collisions() const;

 private:
  std::vector<Route> routes_;
  std::vector<Catcher> catchers_;
  std::vector<std::vector<const Route*>> by_method_;
};

}  // namespace hearth::dispatch
