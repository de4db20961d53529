#pragma once

// The HTTP date of the `date` header ("Sun, 06 Nov 1994 08:49:37 GMT"),
// computed from the clock by hand: no C library time conversion, which
// differs between systems (gmtime_r is not on Windows) and between locales.
//
// Owns:     the date's text and its per-thread cache.
// Not here: where the header goes (http1.cpp, http2.cpp).
// Threads:  any; each thread keeps its own cached text.

#include <cstdint>
#include <string>
#include <string_view>

namespace hearth::net {

// `unix_seconds` (seconds since 1970-01-01 00:00:00 UTC, leap seconds not
// counted) in the IMF-fixdate form of HTTP, always 29 bytes for the years
// 1970 to 9999.
std::string format_http_date(std::int64_t unix_seconds);

// The current time in the HTTP date format, as for the `date` header. The
// text is formatted once per second and thread; the view lasts until this
// thread's next call.
std::string_view http_date();

}  // namespace hearth::net
