#pragma once

// What a handler gives back: a response, a failure status, or the body handed
// back unread so that the next route may try.

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "server/dispatch/body.hpp"
#include "server/dispatch/response.hpp"

namespace hearth::dispatch {

class Outcome {
 public:
  enum class Kind : std::uint8_t { success, failure, forward };

  static Outcome success(Response response) { return Outcome(std::move(response)); }
  static Outcome failure(std::uint16_t status) { return Outcome(status); }
  static Outcome forward(Body body) { return Outcome(std::move(body)); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  Response& response() { return std::get<Response>(value_); }
  std::uint16_t status() const { return std::get<std::uint16_t>(value_); }
  Body& body() { return std::get<Body>(value_); }

 private:
  explicit Outcome(Response response) : value_(std::move(response)) {}
  explicit Outcome(std::uint16_t status) : value_(status) {}
  explicit Outcome(Body body) : value_(std::move(body)) {}
  std::variant<Response, std::uint16_t, Body> value_;
};

// "Success" in green, "Failure" in red, "Forward" in yellow.
std::string display(Outcome::Kind kind);

}  // namespace hearth::dispatch
