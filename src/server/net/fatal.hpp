#pragma once

// The fatal error: the one way start-up and launch failures end the process.

#include <cstdint>
#include <source_location>  // declares std::source_location only where the compiler supports it
#include <string_view>

namespace hearth::net {

// Where a fatal error was raised. GCC takes it from std::source_location;
// clang cannot compile std::source_location against libstdc++ (the fuzz
// drivers are built with clang) and takes it from `__builtin_FILE()`,
// `__builtin_LINE()` and `__builtin_COLUMN()`, which GCC 12 lacks. Either way
// a default argument gives the caller's place.
struct RaisedAt {
  std::string_view file;
  std::uint_least32_t line = 0;
  std::uint_least32_t column = 0;

#ifdef __cpp_lib_source_location
  static constexpr RaisedAt here(
      std::source_location where = std::source_location::current()) noexcept {
    return RaisedAt{where.file_name(), where.line(), where.column()};
  }
#else
  static constexpr RaisedAt here(const char* file = __builtin_FILE(),
                                 std::uint_least32_t line = __builtin_LINE(),
                                 std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    return RaisedAt{file, line, column};
  }
#endif
};

// Writes the fatal-error notice to standard error (the thread's name, the
// abort `reason` and where it was raised; the first fatal error of the
// process adds a hint on getting a call trace, and prints the trace when
// HEARTH_BACKTRACE is set to anything but "0"), then ends the process with
// exit status 101. Never goes through the console log.
[[noreturn]] void fatal(std::string_view reason, RaisedAt where = RaisedAt::here());

}  // namespace hearth::net
