#include "server/dispatch/shield.hpp"

#include <algorithm>
#include <random>

#include "server/log/log.hpp"

namespace hearth::dispatch {

Shield::Shield()
    : policies_{
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "SAMEORIGIN"},
          {"Permissions-Policy", "interest-cohort=()"},
      } {}

void Shield::on_liftoff() {
  if (rendered_.empty()) {
    // The headers are kept as a table keyed by name, whose iteration order is
    // not part of any contract: render it once, in one order for the run.
    rendered_ = policies_;
    std::shuffle(rendered_.begin(), rendered_.end(), std::mt19937(std::random_device{}()));
  }
  if (rendered_.empty() || !log::shows(log::Level::info)) return;
  log::info(log::colored("Shield", log::Color::magenta) + ":");
  for (const Header& header : rendered_) {
    log::info(header.name + ": " +
                  log::paint(header.value,
                             log::Style{.fg = log::Color::default_, .bg = log::Color::default_}),
              log::Indent::sub);
  }
}

void Shield::on_response(const Request&, Response& response) const {
  for (const Header& header : rendered_) {
    if (response.headers.contains(header.name)) {
      log::warning("Shield: response contains a '" + header.name + "' header.");
      log::warning("Refusing to overwrite existing header.", log::Indent::sub);
      continue;
    }
    response.headers.add(header.name, header.value);
  }
}

}  // namespace hearth::dispatch
