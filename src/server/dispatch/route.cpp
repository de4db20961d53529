/*
 * Parses route patterns, decides whether a route matches a request and which catcher answers a
 * status, and finds pairs that compete with each other. Paths and bases are cut into pieces by
 * `split_path`, and matching then works segment by segment. `RouteTable` sorts its routes by
 * method and rank once, in its constructor, so lookups only read.
 */
#include "server/dispatch/route.hpp"

#include <algorithm>
#include <tuple>

#include "server/log/log.hpp"

namespace hearth::dispatch {
namespace {

// The pieces are views into `path`, which must outlive them. Empty pieces are dropped: "/a//b/"
// gives "a" and "b", and "/" gives none.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // `start` may equal the size after a final slash; `find` then reports nothing and the loop ends.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) pieces.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

std::vector<PatternSegment> parse_pieces(const std::vector<std::string_view>& pieces) {
  std::vector<PatternSegment> segments;
  segments.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    // "<id>" becomes a parameter named "id" and "<rest..>" a trailing segment named "rest". A
    // piece with only one of the brackets stays a literal, and "<..>" is a parameter named "..",
    // because a trailing segment needs a name.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') {
      std::string_view inner = piece.substr(1, piece.size() - 2);
      if (inner.size() > 2 && inner.ends_with("..")) {
        segments.push_back(
            {PatternSegment::Kind::trailing, std::string(inner.substr(0, inner.size() - 2))});
      } else {
        segments.push_back({PatternSegment::Kind::parameter, std::string(inner)});
      }
    } else {
      segments.push_back({PatternSegment::Kind::literal, std::string(piece)});
    }
  }
  return segments;
}

// Only the last segment is looked at; `fits` treats a trailing segment anywhere else as a plain
// one-segment parameter.
bool has_trailing(const std::vector<PatternSegment>& pattern) {
  return !pattern.empty() && pattern.back().kind == PatternSegment::Kind::trailing;
}

bool fits(const std::vector<PatternSegment>& pattern, const std::vector<std::string>& segments) {
  const bool trailing = has_trailing(pattern);
  const std::size_t fixed = trailing ? pattern.size() - 1 : pattern.size();
  // A trailing segment may stand for no segments at all: "/files/<p..>" has one fixed segment, so
  // it fits "/files" and "/files/a/b" but not "/".
  if (trailing ? segments.size() < fixed : segments.size() != fixed) return false;
  for (std::size_t i = 0; i < fixed; ++i) {
    if (pattern[i].kind == PatternSegment::Kind::literal && pattern[i].text != segments[i])
      return false;
  }
  return true;
}

// Only literals can reject a query. Each must equal a whole undecoded field, in any order: "a=1"
// is found in "b=2&a=1" but not in "a=10".
bool query_fits(const std::vector<PatternSegment>& pattern,
                const std::optional<std::string>& query) {
  bool any_literal = false;
  for (const PatternSegment& segment : pattern)
    any_literal |= segment.kind == PatternSegment::Kind::literal;
  if (!any_literal) return true;
  if (!query) return false;
  std::vector<std::string_view> fields;
  std::string_view rest = *query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    // Without another "&", `amp` is npos and `substr` takes all that is left, so the last field is
    // stored before the loop ends.
    fields.push_back(rest.substr(0, amp));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  for (const PatternSegment& segment : pattern) {
    if (segment.kind != PatternSegment::Kind::literal) continue;
    if (std::find(fields.begin(), fields.end(), segment.text) == fields.end()) return false;
  }
  return true;
}

bool patterns_overlap(const std::vector<PatternSegment>& a, const std::vector<PatternSegment>& b) {
  const bool a_trailing = has_trailing(a);
  const bool b_trailing = has_trailing(b);
  const std::size_t a_fixed = a_trailing ? a.size() - 1 : a.size();
  const std::size_t b_fixed = b_trailing ? b.size() - 1 : b.size();
  // Some segment count must suit both.
  if (!a_trailing && !b_trailing && a_fixed != b_fixed) return false;
  // A trailing pattern accepts its fixed count or more, so the other's exact count must reach it:
  // "/a/b/<r..>" needs two segments and cannot meet "/a". Two trailing patterns always share some
  // count.
  if (a_trailing && !b_trailing && b_fixed < a_fixed) return false;
  if (b_trailing && !a_trailing && a_fixed < b_fixed) return false;
  // Past the shorter fixed part a trailing segment accepts whatever stands there, so only the
  // common positions can tell the patterns apart.
  const std::size_t common = std::min(a_fixed, b_fixed);
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i].kind == PatternSegment::Kind::literal && b[i].kind == PatternSegment::Kind::literal &&
        a[i].text != b[i].text) {
      return false;
    }
  }
  return true;
}

using ReportKey = std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>;

// Tuples compare from left to right, so the base's depth decides first, then its length, then the
// same two measures of the full path.
ReportKey report_key(std::string_view base, std::string_view full) {
  return {segment_count(base), base.size(), segment_count(full), full.size()};
}

// Compares whole segments, so "/api" applies to "/api/x" but not to "/apix". The base "/" has no
// pieces and applies to every path.
bool base_applies(std::string_view base, const std::vector<std::string>& segments) {
  const std::vector<std::string_view> pieces = split_path(base);
  if (pieces.size() > segments.size()) return false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] != segments[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<PatternSegment> parse_pattern(std::string_view path) {
  return parse_pieces(split_path(path));
}

std::string Route::full_path() const { return join_base(base, path); }

// The pattern comes from `path` alone, and `base`, `query` and `format` keep their defaults.
// `fits` checks a pattern against all the segments it is given, so a pattern meant for full
// request paths must include the base.
Route make_route(Method method, std::string_view path, int rank,
                 std::shared_ptr<const Handler> handler, std::optional<std::string> name) {
  Route route;
  route.method = method;
  route.path = std::string(path);
  route.pattern = parse_pattern(path);
  route.rank = rank;
  route.name = std::move(name);
  route.handler = std::move(handler);
  return route;
}

bool matches(const Route& route, Method method, const std::vector<std::string>& segments,
             const std::optional<std::string>& query, const std::optional<MediaType>& media_type) {
  if (route.method != method) return false;
  if (!fits(route.pattern, segments)) return false;
  if (route.query && !query_fits(*route.query, query)) return false;
  if (route.format) {
    if (is_payload_method(method)) {
      if (!media_type || media_type->top == "*" || media_type->sub == "*") return false;
      if (!agrees(*route.format, *media_type)) return false;
    } else {
      const MediaType any{"*", "*", {}};
      if (!agrees(*route.format, media_type ? *media_type : any)) return false;
    }
  }
  return true;
}

// Queries are not compared, so routes that differ only there still collide. A route without a
// format overlaps with every format, while a different rank rules a collision out because it
// settles the order.
bool collides(const Route& a, const Route& b) {
  if (a.method != b.method || a.rank != b.rank) return false;
  if (!patterns_overlap(a.pattern, b.pattern)) return false;
  if (a.format && b.format && !agrees(*a.format, *b.format)) return false;
  return true;
}

std::string display(const Route& route) {
  std::string text;
  if (route.name) {
    text += log::colored("(", log::Color::cyan);
    text += log::colored(*route.name, log::Color::white);
    text += log::colored(")", log::Color::cyan);
    text += ' ';
  }
  text += log::colored(name_of(route.method), log::Color::green);
  text += ' ';
  if (route.base != "/")
    text += log::colored(route.base, log::Color::blue, log::Attribute::underline);
  text += log::colored(route.path, log::Color::blue);
  // Ranks of 1 and below are not shown.
  if (route.rank > 1) text += ' ' + log::bold("[" + std::to_string(route.rank) + "]");
  if (route.format) {
    text += ' ';
    text += log::colored(route.format->top + "/" + route.format->sub, log::Color::yellow);
  }
  return text;
}

std::string display(const Catcher& catcher) {
  std::string text = log::colored("(", log::Color::cyan);
  text += log::colored(catcher.name, log::Color::white);
  text += log::colored(")", log::Color::cyan);
  text += ' ';
  text += log::colored(catcher.code ? std::to_string(*catcher.code) : "default", log::Color::blue);
  return text;
}

std::string join_base(std::string_view base, std::string_view path) {
  std::string joined(base);
  joined += '/';
  joined += path;
  // The cut must come before the split, or slashes inside the query would become path segments.
  // Joining "/api/" and "//x?y=/z" gives "/api/x".
  if (const std::size_t query = joined.find('?'); query != std::string::npos) joined.resize(query);
  std::string normal;
  for (std::string_view piece : split_path(joined)) {
    normal += '/';
    normal += piece;
  }
  return normal.empty() ? "/" : normal;
}

std::size_t segment_count(std::string_view path) { return split_path(path).size(); }

// Shallow bases come first, so routes under "/" (no segments) precede those under "/api" (one).
// Equal keys keep their incoming order.
void sort_for_report(std::vector<const Route*>& routes) {
  std::stable_sort(routes.begin(), routes.end(), [](const Route* a, const Route* b) {
    return report_key(a->base, a->full_path()) < report_key(b->base, b->full_path());
  });
}

void sort_for_report(std::vector<const Catcher*>& catchers) {
  std::stable_sort(catchers.begin(), catchers.end(), [](const Catcher* a, const Catcher* b) {
    return report_key(a->base, a->base) < report_key(b->base, b->base);
  });
}

// `by_method_` needs one slot per `Method` enumerator, because the enum's value is the index; a
// tenth method would need a tenth slot.
RouteTable::RouteTable(std::vector<Route> routes, std::vector<Catcher> catchers)
    : routes_(std::move(routes)), catchers_(std::move(catchers)), by_method_(9) {
  // The lists point into the member `routes_`, not the moved-from parameter, so that vector must
  // not grow or be reordered afterwards.
  for (const Route& route : routes_)
    by_method_[static_cast<std::size_t>(route.method)].push_back(&route);
  for (auto& list : by_method_) {
    // Lower ranks are tried first, and the stable sort keeps routes of equal rank in the order
    // they were given.
    std::stable_sort(list.begin(), list.end(),
                     [](const Route* a, const Route* b) { return a->rank < b->rank; });
  }
}

const std::vector<const Route*>& RouteTable::routes_for(Method method) const noexcept {
  return by_method_[static_cast<std::size_t>(method)];
}

// Keeps the deepest applicable catcher with this code and the deepest default, then chooses
// between them. Returns nullptr when neither exists.
const Catcher* RouteTable::catcher_for(std::uint16_t status,
                                       const std::vector<std::string>& segments) const {
  const Catcher* exact = nullptr;
  const Catcher* fallback = nullptr;
  // The most specific applicable base wins within each group.
  for (const Catcher& catcher : catchers_) {
    if (!base_applies(catcher.base, segments)) continue;
    const Catcher*& slot = catcher.code ? exact : fallback;
    if (catcher.code && *catcher.code != status) continue;
    // The strict comparison lets the earlier catcher win when two bases are equally deep.
    if (slot == nullptr || segment_count(catcher.base) > segment_count(slot->base)) slot = &catcher;
  }
  if (exact == nullptr) return fallback;
  // Depth outranks an exact code: for a 404 under "/api/x", a default at "/api" (one segment)
  // beats a 404 catcher at "/" (none). At equal depth the exact code wins.
  if (fallback != nullptr && segment_count(fallback->base) > segment_count(exact->base))
    return fallback;
  return exact;
}

std::vector<std::pair<const Route*, const Route*>> RouteTable::route_collisions() const {
  std::vector<std::pair<const Route*, const Route*>> pairs;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    // Starting at `i + 1` reports each pair once, earlier route first, and never pairs a route
    // with itself.
    for (std::size_t j = i + 1; j < routes_.size(); ++j) {
      if (collides(routes_[i], routes_[j])) pairs.emplace_back(&routes_[i], &routes_[j]);
    }
  }
  return pairs;
}

std::vector<std::pair<const Catcher*, const Catcher*>> RouteTable::catcher_collisions() const {
  std::vector<std::pair<const Catcher*, const Catcher*>> pairs;
  for (std::size_t i = 0; i < catchers_.size(); ++i) {
    for (std::size_t j = i + 1; j < catchers_.size(); ++j) {
      const Catcher& a = catchers_[i];
      const Catcher& b = catchers_[j];
      // Two defaults have equal empty codes and so can collide. Normalising makes "/api/" and
      // "/api" the same base; nested bases are no collision, since `catcher_for` separates them by
      // depth.
      if (a.code == b.code && join_base(a.base, "") == join_base(b.base, ""))
        pairs.emplace_back(&a, &b);
    }
  }
  return pairs;
}

}  // namespace hearth::dispatch
