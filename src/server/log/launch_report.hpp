#pragma once

// The launch report's printing: the listing blocks (routes, error handlers,
// hooks), the line of one hook, and the launch line with the bound address.
//
// Owns:     the form of a block, of a hook's line and of the launch line.
// Not here: the display forms of routes and error handlers (their modules),
//           the configuration block (server/config), the order of the launch.
// Threads:  called on the launching thread; every line goes through log.hpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hearth::log {

// Prints `heading` in magenta followed by ":" (not a sub-message), then each
// of `items` as a sub-message, all as launch messages. Prints nothing at all
// when `items` is empty.
void print_block(std::string_view heading, const std::vector<std::string>& items);

// The kinds an attached hook has; the launch report lists them in this order.
struct HookKinds {
  bool ignite = false;
  bool liftoff = false;
  bool request = false;
  bool response = false;
  bool singleton = false;
};

// A hook's line in the "Fairings" block: `name` in bold default colours, " (",
// the kinds it has in bold blue joined by ", ", ")". With no kinds the
// parentheses are empty.
std::string hook_line(std::string_view name, HookKinds kinds);

// Prints the launch line: the server name and " has launched from" in bold
// default colours, a blank, and "http://" `address` ":" `port` in bold
// underlined default colours. `address` is written as given: dotted decimal
// for IPv4, the compressed form for IPv6, which gets no brackets.
void print_launch_line(std::string_view address, std::uint16_t port);

}  // namespace hearth::log
