/*
 * Formats the notice in full before writing it, then ends the process on the spot; threads that
 * fail together share one atomic flag, which picks who prints the hint.
 */
#include "server/net/fatal.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/backtrace.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/thread.hpp"

namespace hearth::net {
namespace {
std::atomic<bool> first_fatal{true};

// Source paths as the build passed them are absolute; show them from src/.
std::string_view from_src(std::string_view file) {
  // The last "/src/" counts: "/home/src/app/src/server/a.cpp" gives "src/server/a.cpp", the + 1
  // dropping the slash. A path without one is shown whole.
  const std::size_t src = file.rfind("/src/");
  return src == std::string_view::npos ? file : file.substr(src + 1);
}
}  // namespace

void fatal(std::string_view reason, RaisedAt where) {
  const std::string& name = platform::this_thread_name();
  std::string notice = fmt::format("thread '{}' stopped by a fatal error: {}, at {}:{}:{}\n",
                                   name.empty() ? "<unnamed>" : name, reason, from_src(where.file),
                                   where.line, where.column);
  const std::optional<std::string> trace = platform::environment_variable("HEARTH_BACKTRACE");
  // Any value but exactly "0" asks for the trace, even "no" or "00".
  const bool wants_trace = trace.has_value() && *trace != "0";
  // The exchange stands first so that the flag is used up even when a trace is wanted; of several
  // threads, one reads true.
  if (first_fatal.exchange(false) && !wants_trace) {
    notice += "note: run with `HEARTH_BACKTRACE=1` environment variable to display a call trace\n";
  }
  platform::write_stderr(notice);
  if (wants_trace) platform::write_backtrace_to_stderr();
  // Runs no destructors or atexit handlers, so threads still running never see static objects
  // destroyed under them.
  std::_Exit(101);
}

}  // namespace hearth::net
