/*
 * Formats the launch report's blocks, hook lines and launch line, and prints the blocks and the
 * launch line through launch. hook_line only returns its text, so that a caller can collect such
 * lines as the items of a block.
 */
#include "server/log/launch_report.hpp"

#include "server/log/log.hpp"

namespace hearth::log {

void print_block(std::string_view heading, const std::vector<std::string>& items) {
  // With Launch::yes the level passed here has no effect; the test fails only while no levels are
  // shown.
  if (items.empty() || !shows(Level::warning, Launch::yes)) return;
  launch(colored(heading, Color::magenta) + ":");
  for (const std::string& item : items) launch(item, Indent::sub);
}

std::string hook_line(std::string_view name, HookKinds kinds) {
  std::string listed;
  const auto add = [&listed](bool has, std::string_view kind) {
    if (!has) return;
    if (!listed.empty()) listed += ", ";
    listed += kind;
  };
  add(kinds.ignite, "ignite");
  add(kinds.liftoff, "liftoff");
  add(kinds.request, "request");
  add(kinds.response, "response");
  add(kinds.singleton, "singleton");

  std::string line = bold_default(name);
  line += " (";
  // Painting an empty string would still write a start and a reset sequence between the
  // parentheses when colours are on.
  if (!listed.empty()) line += colored(listed, Color::blue, Attribute::bold);
  line += ")";
  return line;
}

void print_launch_line(std::string_view address, std::uint16_t port) {
  if (!shows(Level::warning, Launch::yes)) return;
  std::string url = "http://";
  url += address;
  url += ':';
  url += std::to_string(port);
  const Style address_style{.fg = Color::default_,
                            .bg = Color::default_,
                            .attributes = Attribute::bold | Attribute::underline};
  launch(bold_default(std::string(server_name) + " has launched from") + " " +
         paint(url, address_style));
}

}  // namespace hearth::log
