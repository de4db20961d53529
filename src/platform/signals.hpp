#pragma once

// The shutdown signals: Ctrl-C (SIGINT) and, where the system has it,
// SIGTERM, which service managers and container runtimes send.

#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace hearth::platform {

// Installs the handler, waits for the first shutdown signal and gives its
// name ("SIGINT" or "SIGTERM"). The handler is removed before this returns,
// so a second signal gets the system's default treatment and ends the
// process at once. When the handler cannot be installed, `error` is set and
// the result is empty.
boost::asio::awaitable<std::string_view> first_shutdown_signal(boost::asio::any_io_executor executor,
                                                               std::error_code& error);

}  // namespace hearth::platform
