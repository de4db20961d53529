/*
 * Turns an outcome's kind into a coloured word; forward leaves the switch for the final return,
 * which also covers a value outside the enum.
 */
#include "server/dispatch/outcome.hpp"

#include "server/log/log.hpp"

namespace hearth::dispatch {

std::string display(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::success:
      return log::colored("Success", log::Color::green);
    case Outcome::Kind::failure:
      return log::colored("Failure", log::Color::red);
    case Outcome::Kind::forward:
      break;
  }
  return log::colored("Forward", log::Color::yellow);
}

}  // namespace hearth::dispatch
