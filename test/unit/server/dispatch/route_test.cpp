#include "server/dispatch/route.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include "server/log/log.hpp"

namespace {
using hearth::dispatch::Catcher;
using hearth::dispatch::make_route;
using hearth::dispatch::matches;
using hearth::dispatch::Method;
using hearth::dispatch::Route;
using hearth::dispatch::RouteTable;

Route route(Method method, std::string_view path, int rank) {
  return make_route(method, path, rank, nullptr);
}

TEST(RoutePatterns, MatchSegmentsByLiteralsParametersAndTheTrailingRest) {
  struct Case {
    std::string_view pattern;
    std::vector<std::string> segments;
    bool expected;
  };
  const Case cases[] = {
      {"/<path..>", {}, true},               // the trailing parameter may match nothing
      {"/<path..>", {"a", "b", "c"}, true},  // ... or everything
      {"/a/<rest..>", {"a"}, true},          // one segment fewer than the pattern
      {"/a/<rest..>", {}, false},            // but not two
      {"/a/<x>", {"a", "b"}, true},          // a parameter takes any one segment
      {"/a/<x>", {"a", "b", "c"}, false},    // without a trailing one, counts must agree
      {"/a/b", {"a", "B"}, false},           // literals are case-sensitive
      {"/", {}, true},
      {"/", {"a"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(matches(route(Method::get, c.pattern, 1), Method::get, c.segments, std::nullopt,
                      std::nullopt),
              c.expected);
  }
  EXPECT_FALSE(
      matches(route(Method::get, "/<path..>", 1), Method::head, {}, std::nullopt, std::nullopt));
}

TEST(RouteCollisions, SameMethodAndRankWithOverlappingPatternsCollide) {
  struct Case {
    Route a, b;
    bool expected;
  };
  const Case cases[] = {
      {route(Method::get, "/<path..>", 10), route(Method::get, "/a", 10),
       true},  // the rest covers /a
      {route(Method::get, "/<path..>", 10), route(Method::get, "/a", 9),
       false},  // ranks tell them apart
      {route(Method::get, "/<path..>", 10), route(Method::post, "/a", 10), false},  // so do methods
      {route(Method::get, "/a/<x>", 1), route(Method::get, "/a/b", 1),
       true},  // a parameter covers a literal
      {route(Method::get, "/a/b", 1), route(Method::get, "/a/c", 1),
       false},  // different literals never meet
      {route(Method::get, "/a/b", 1), route(Method::get, "/a", 1),
       false},  // different counts never meet
      {route(Method::get, "/a/<r..>", 1), route(Method::get, "/b/<r..>", 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.path + " / " + c.b.path);
    EXPECT_EQ(hearth::dispatch::collides(c.a, c.b), c.expected);
    EXPECT_EQ(hearth::dispatch::collides(c.b, c.a), c.expected);  // the rule is symmetric
  }
}

TEST(RouteCollisions, TheTableReportsCollidingRoutesAndCatchers) {
  std::vector<Route> routes{route(Method::get, "/<path..>", 10), route(Method::get, "/x", 10),
                            route(Method::get, "/y", 3)};
  std::vector<Catcher> catchers{{"first", 404, "/", nullptr},
                                {"second", 404, "/", nullptr},
                                {"other", 500, "/", nullptr},
                                {"deeper", 404, "/a", nullptr}};
  const RouteTable table(std::move(routes), std::move(catchers));
  const auto route_pairs = table.route_collisions();
  ASSERT_EQ(route_pairs.size(), 1u);
  EXPECT_EQ(route_pairs[0].second->path, "/x");
  const auto catcher_pairs = table.catcher_collisions();
  ASSERT_EQ(catcher_pairs.size(), 1u);  // same code and base only
  EXPECT_EQ(catcher_pairs[0].first->name, "first");
  EXPECT_EQ(catcher_pairs[0].second->name, "second");
}

TEST(RouteReport, DisplayFormsAndTheReportOrder) {
  hearth::log::detail::force_colors_for_tests(hearth::log::Colors::off);
  Route named = make_route(Method::get, "/<path..>", 10, nullptr, "Static: www/static/");
  EXPECT_EQ(display(named), "(Static: www/static/) GET /<path..> [10]");
  EXPECT_EQ(display(route(Method::post, "/a", 1)), "POST /a");  // rank 1 is not shown
  EXPECT_EQ(display(Catcher{"default_error", std::nullopt, "/", nullptr}),
            "(default_error) default");

  Route mounted = route(Method::get, "/b", 1);
  mounted.base = "/docs";
  const Route root = route(Method::get, "/<path..>", 10);
  const Route deep = route(Method::get, "/a/b/c", 1);
  std::vector<const Route*> order{&mounted, &deep, &root};
  hearth::dispatch::sort_for_report(order);
  // Base segments first (/ before /docs), then full-path segments.
  EXPECT_EQ(order[0], &root);
  EXPECT_EQ(order[1], &deep);
  EXPECT_EQ(order[2], &mounted);
  EXPECT_EQ(hearth::dispatch::join_base("/", "/a/"), "/a");
  EXPECT_EQ(hearth::dispatch::join_base("/", "/"), "/");
  EXPECT_EQ(hearth::dispatch::join_base("/x", "/y?q=1"), "/x/y");
  hearth::log::detail::force_colors_for_tests(hearth::log::Colors::on);  // as a process starts
}

}  // namespace
