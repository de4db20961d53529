/*
 * Words a list of names by its count, with each name in backticks; order and duplicates stay as
 * given, so a caller wanting them sorted or unique arranges that first.
 */
#include "server/config/error.hpp"

namespace hearth::config {

std::string name_list(const std::vector<std::string>& names) {
  const auto quoted = [](const std::string& name) { return "`" + name + "`"; };
  switch (names.size()) {
    case 0:
      return "none";
    case 1:
      return quoted(names[0]);
    case 2:
      return quoted(names[0]) + " or " + quoted(names[1]);
    default: {
      std::string list = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) list += ", ";
        list += quoted(names[i]);
      }
      return list;
    }
  }
}

}  // namespace hearth::config
