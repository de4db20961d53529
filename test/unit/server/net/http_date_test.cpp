#include "server/net/http_date.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

using hearth::net::format_http_date;
using hearth::net::http_date;

TEST(HttpDate, FormatsSecondsSince1970AsImfFixdate) {
  struct Case {
    std::int64_t seconds;
    std::string_view expected;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},             // the epoch
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},     // HTTP's own example
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},     // 2000 is a leap year (divisible by 400)
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},    // the last second of a leap day
      {1709251200, "Fri, 01 Mar 2024 00:00:00 GMT"},    // and the next one
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},    // the turn of a year
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},    // 2100 is no leap year: no 29 February
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},    // past 2038: no 32-bit time_t
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},  // the last date with four digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_http_date(c.seconds), c.expected);
  }
}

TEST(HttpDate, CurrentDateIsTheClocksSecond) {
  const auto seconds = [] {
    return std::chrono::floor<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = seconds();
  const std::string date(http_date());
  const std::int64_t after = seconds();
  EXPECT_TRUE(date == format_http_date(before) || date == format_http_date(after)) << date;
  EXPECT_EQ(std::string(http_date()).size(), 29u);
}
