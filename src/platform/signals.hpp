#pragma once

// The shutdown signals: Ctrl-C (SIGINT) and, where the system has it,
// SIGTERM, which service managers and container runtimes send.
//
// Owns:     catching them, waiting for the first, and giving them back their
//           default treatment afterwards.
// Threads:  created on any thread; `first` runs on the executor given.

#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace hearth::platform {

class ShutdownSignals {
 public:
  // Catches the shutdown signals from this moment on, so that none is missed
  // between here and the wait. When a handler cannot be installed, `error`
  // is set and nothing is caught: the signals keep their default treatment.
  ShutdownSignals(boost::asio::any_io_executor executor, std::error_code& error);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Waits for the first shutdown signal and gives its name ("SIGINT" or
  // "SIGTERM"). The handlers are removed before it returns, so a second
  // signal gets the system's default treatment and ends the process at once.
  // Gives "" when nothing was caught or the wait was cancelled.
  boost::asio::awaitable<std::string_view> first();

 private:
  struct Caught;
  std::unique_ptr<Caught> caught_;
};

}  // namespace hearth::platform
