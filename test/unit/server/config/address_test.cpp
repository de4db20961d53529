#include "server/config/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using hearth::config::normalized_ip_address;

TEST(IpAddress, AcceptsAddressesInTheirUsualFormAndRefusesNames) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> shown;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},                        // zero groups compressed
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs, lower case
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::0001", "fe80::1"},                         // leading zeros of a group dropped
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},          // IPv4-mapped keeps the dotted tail
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},      // other IPv4 tails shown in hex
      {"localhost", std::nullopt},                       // host names are not addresses
      {"256.0.0.1", std::nullopt},                       // part out of range
      {"1.2.3", std::nullopt},                           // too few parts
      {"01.2.3.4", std::nullopt},                        // leading zero
      {"1.2.3.4 ", std::nullopt},                        // trailing blank
      {"", std::nullopt},
      {"1::2::3", std::nullopt},            // two gaps
      {"1:2:3:4:5:6:7:8:9", std::nullopt},  // nine groups
      {"1:2:3:4:5:6:7::8", std::nullopt},   // "::" must stand for a group
      {"12345::", std::nullopt},            // five hex digits
      {"fe80::1%eth0", std::nullopt},       // zones are not taken
      {"::1.2.3.4:5", std::nullopt},        // IPv4 only as the last groups
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto shown = normalized_ip_address(c.text);
    ASSERT_EQ(shown.has_value(), c.shown.has_value());
    if (shown) {
      EXPECT_EQ(*shown, *c.shown);
    }
  }
}

}  // namespace
