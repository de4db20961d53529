/*
 * Turns a Unix time into HTTP date text and keeps the current second's text for each thread. The
 * formatter splits the time into a calendar day and a time of day, then appends fixed-width fields
 * with English names from its own tables, so no locale takes part. The clock reader calls it only
 * when the second has changed.
 */
#include "server/net/http_date.hpp"

#include <array>
#include <chrono>

namespace hearth::net {
namespace {

constexpr std::array<std::string_view, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fills from the right, so short values get leading zeros: 6 at width 2 writes '6', then '0',
// giving "06". Digits beyond `width` are dropped, and `width` must not exceed the buffer's 8.
void append_digits(std::string& out, unsigned value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  namespace chrono = std::chrono;
  // The calendar of <chrono> is arithmetic only: no time zone database, no
  // system call.
  const chrono::sys_seconds time{chrono::seconds(unix_seconds)};
  // Floor rather than truncation keeps the time of day non-negative before 1970: -1 gives 31
  // December 1969, 23:59:59.
  const chrono::sys_days day = chrono::floor<chrono::days>(time);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss clock{time - day};

  std::string out;
  out.reserve(29);
  // c_encoding() counts from Sunday as 0, the table's order; months count from 1, hence the
  // subtraction below.
  out += weekday_names[chrono::weekday(day).c_encoding()];
  out += ", ";
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += ' ';
  out += month_names[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  append_digits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out += ' ';
  append_digits(out, static_cast<unsigned>(clock.hours().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out += " GMT";
  return out;
}

std::string_view http_date() {
  // One formatting per second and thread.
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached;
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now != cached_second) {
    // Text first, then its second: if formatting throws, the old second stays and the next call
    // formats again.
    cached = format_http_date(now);
    cached_second = now;
  }
  return cached;
}

}  // namespace hearth::net
