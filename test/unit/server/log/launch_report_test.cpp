/*
 * Compares the launch-time output with exact strings, escape codes included. The hook line comes
 * back as a string and is checked directly, while blocks and the launch line go to standard output
 * and are caught by `printed`. That helper starts the log under a given setting, fixes the
 * colours, captures the output and runs the callback. Setting and colour switch are process-wide,
 * so a test must choose its own; the fixture puts back only the colours.
 */
#include "server/log/launch_report.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/log/log.hpp"

namespace {

namespace log = hearth::log;
using log::Colors;
using log::HookKinds;
using log::Setting;

class LaunchReport : public testing::Test {
 protected:
  void SetUp() override { colors_before_ = log::colors_on() ? Colors::on : Colors::off; }
  void TearDown() override { log::detail::force_colors_for_tests(colors_before_); }

  // What `print` writes under `setting` with the colour switch at `colors`.
  template <class Print>
  static std::string printed(Setting setting, Colors colors, Print&& print) {
    // `start` goes first because passing `Colors::off` to it clears the switch, whatever standard
    // output is. Forcing the colours before it would be undone, and the coloured cases would then
    // get bare text.
    log::start(setting, Colors::off);
    log::detail::force_colors_for_tests(colors);
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
  }

 private:
  Colors colors_before_ = Colors::on;
};

TEST_F(LaunchReport, HookLineListsKindsInTheirFixedOrder) {
  struct Case {
    HookKinds kinds;
    std::string_view expected;
  };
  const Case cases[] = {
      {{.liftoff = true, .response = true, .singleton = true},
       "Shield (liftoff, response, singleton)"},  // the security-header step's line
      // All five: each word once, in the fixed order.
      {{.ignite = true, .liftoff = true, .request = true, .response = true, .singleton = true},
       "Shield (ignite, liftoff, request, response, singleton)"},
      {{.request = true}, "Shield (request)"},  // a single kind: no separator
      {{}, "Shield ()"},                        // no kinds: nothing between the parentheses
  };
  log::detail::force_colors_for_tests(Colors::off);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(log::hook_line("Shield", c.kinds), c.expected);
  }
}

TEST_F(LaunchReport, HookLineColours) {
  log::detail::force_colors_for_tests(Colors::on);
  // The name and the list are two separate coloured pieces. The parentheses stay outside both, and
  // the ", " between the kinds lies inside the second.
  EXPECT_EQ(log::hook_line("Shield", {.liftoff = true, .response = true}),
            "\x1b[1;49;39mShield\x1b[0m (\x1b[1;34mliftoff, response\x1b[0m)");
}

TEST_F(LaunchReport, BlockIsAHeadingAndSubMessages) {
  const std::vector<std::string> items = {"(not_found) 404", "(default_error) default"};
  const auto print = [&items] { log::print_block("Catchers", items); };
  // Launch messages show under "critical" too.
  EXPECT_EQ(printed(Setting::critical, Colors::off, print),
            "Catchers:\n   >> (not_found) 404\n   >> (default_error) default\n");
  // The heading is magenta inside the blue of a launch message; ":" is blue again.
  EXPECT_EQ(printed(Setting::normal, Colors::on, [] { log::print_block("Routes", {"GET /"}); }),
            "\x1b[34m\x1b[35mRoutes\x1b[0m\x1b[34m:\x1b[0m\n"
            "   \x1b[1;49;39m>>\x1b[0m \x1b[34mGET /\x1b[0m\n");
  EXPECT_EQ(printed(Setting::off, Colors::off, print), "");
}

TEST_F(LaunchReport, EmptyBlockPrintsNothingAtAll) {
  // `debug` admits the most, so the silence here comes from the empty list and not from the
  // setting.
  EXPECT_EQ(printed(Setting::debug, Colors::off, [] { log::print_block("Fairings", {}); }), "");
}

TEST_F(LaunchReport, LaunchLineNamesTheBoundAddress) {
  struct Case {
    std::string_view address;
    std::uint16_t port;
    Setting setting;
    std::string_view expected;
  };
  const Case cases[] = {
      {"127.0.0.1", 8000, Setting::normal, "Hearth has launched from http://127.0.0.1:8000\n"},
      {"::1", 43817, Setting::normal,
       "Hearth has launched from http://::1:43817\n"},  // no brackets
      {"127.0.0.1", 8000, Setting::critical, "Hearth has launched from http://127.0.0.1:8000\n"},
      {"127.0.0.1", 8000, Setting::off, ""},  // "off" hides even the launch line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(printed(c.setting, Colors::off, [&c] { log::print_launch_line(c.address, c.port); }),
              c.expected);
  }
}

TEST_F(LaunchReport, LaunchLineColours) {
  // Blue (34) is the outer style and resumes after each inner reset, so the blank before the
  // address is blue. The address ends the text, which is why its reset is followed by an empty
  // blue piece and the closing reset.
  EXPECT_EQ(printed(Setting::normal, Colors::on, [] { log::print_launch_line("127.0.0.1", 8000); }),
            "\x1b[34m\x1b[1;49;39mHearth has launched from\x1b[0m\x1b[34m "
            "\x1b[1;4;49;39mhttp://127.0.0.1:8000\x1b[0m\x1b[34m\x1b[0m\n");
}

}  // namespace
