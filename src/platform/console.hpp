#pragma once

// The console as the operating system shows it: whether standard output is a
// terminal, switching the terminal to escape sequences, and raw writes to the
// standard output and error streams.
//
// Owns:     the terminal test, the escape-sequence switch, whole writes.
// Not here: colours, levels and line forms (server/log/log.hpp).
// Threads:  every function may be called from any thread. A write is not
//           buffered here: the bytes go to the stream before the call returns.

#include <string_view>

namespace hearth::platform {

// Whether standard output is a terminal (and so may be given colours).
bool stdout_is_terminal();

// Switches the terminal to processing escape sequences; false when that
// failed. Terminals outside Windows always process them.
bool enable_escape_sequences();

// Writes all of `bytes` to standard output or standard error, resuming after
// interrupted and partial writes. The bytes go out as they are: on Windows
// too, "\n" is never turned into "\r\n". A stream that cannot be written
// (closed pipe, full disk, closed descriptor) drops the rest of `bytes`
// silently; in particular a closed pipe never raises SIGPIPE, so the process
// lives on. On Linux, standard output in append mode to a regular file is
// written through a descriptor of the calling thread's own, opened at its
// first write and closed when it ends; the lines land at the file's end
// either way.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

}  // namespace hearth::platform
