#include "server/dispatch/method.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using hearth::dispatch::Method;
using hearth::dispatch::method_named;
using hearth::dispatch::method_on_wire;
using hearth::dispatch::name_of;

TEST(MethodNames, TheWireTakesOnlyTheUpperCaseNamesTheOverrideIgnoresCase) {
  struct Case {
    std::string_view text;
    std::optional<Method> on_wire;   // a request line or :method
    std::optional<Method> override;  // the value of a form's _method field
  };
  const Case cases[] = {
      {"GET", Method::get, Method::get},
      {"HEAD", Method::head, Method::head},
      {"DELETE", Method::delete_, Method::delete_},
      {"get", std::nullopt, Method::get},    // case-sensitive on the wire
      {"Head", std::nullopt, Method::head},  // one letter off is another method
      {"heaD", std::nullopt, Method::head},
      {"PROPFIND", std::nullopt, std::nullopt},  // an extension method either way
      {"GET ", std::nullopt, std::nullopt},      // no trimming
      {"GE", std::nullopt, std::nullopt},        // no prefix match
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(method_on_wire(c.text), c.on_wire);
    EXPECT_EQ(method_named(c.text), c.override);
  }
}

TEST(MethodNames, EveryMethodIsKnownOnTheWireByItsOwnName) {
  for (const Method method :
       {Method::get, Method::put, Method::post, Method::delete_, Method::options, Method::head,
        Method::trace, Method::connect, Method::patch}) {
    SCOPED_TRACE(name_of(method));
    EXPECT_EQ(method_on_wire(name_of(method)), method);
  }
}

}  // namespace
