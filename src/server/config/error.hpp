#pragma once

// The configuration error: what was refused, what would have been accepted,
// and, once the caller knows them, the key and the source of the value.
//
// Owns:     ConfigError and ConfigResult.
// Not here: the text of the report (report.hpp).
// Threads:  plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <boost/throw_exception.hpp>
#include <stdexcept>

#include "server/config/value.hpp"

namespace hearth::config {

struct ConfigError {  // every member has a default
  // Every kind the report can render. Hearth itself produces `message`,
  // `invalid_type`, `invalid_value` and `missing_field`.
  enum class Kind : std::uint8_t {
    message,                // `found` is the message itself
    invalid_type,           // `found` describes the value, `expected` names the type
    invalid_value,          // `found` describes the value
    invalid_length,         // `found` is the length
    unknown_variant,        // `found` is the variant, `listed` the known ones
    unknown_field,          // `found` is the field, `listed` the known ones
    missing_field,          // `found` is the field's name
    duplicate_field,        // `found` is the field's name
    signed_out_of_range,    // `found` is the number
    unsigned_out_of_range,  // `found` is the number
    unsupported_type,       // `found` names the type
    unsupported_key_type,   // `found` names the type, `expected` the key type
  };
  Kind kind{};
  std::string found{}, expected{};    // the refused value and what would be accepted
  std::vector<std::string> listed{};  // the names known, for the two "not listed" kinds
  std::optional<std::string> key{};   // "PORT" or "debug.port", once known
  std::optional<Source> source{};     // where the value came from, once known
};

// Called by ConfigResult::value() on an error. Taking the record never throws;
// callers test the result first, so this is only a safety net.
[[noreturn]] inline void throw_exception_from_error(const ConfigError& error,
                                                    const boost::source_location& where) {
  boost::throw_exception(std::runtime_error("configuration error: " + error.found), where);
}

template <class T>
using ConfigResult = boost::system::result<T, ConfigError>;  // std::expected under C++23

// A list of names as an expected text says it: "none" when empty, "`a`",
// "`a` or `b`", and from three on "one of `a`, `b`, `c`".
std::string name_list(const std::vector<std::string>& names);

}  // namespace hearth::config
