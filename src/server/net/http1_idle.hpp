#pragma once

// The wait of an idle HTTP/1.1 connection between two requests: no task, no
// parser and no buffer, only the guarded socket, the client's address and
// one readiness wait (about 420 bytes per connection with Asio's own state for
// the socket). Internal to net/.
//
// Owns:     the wait and the start of the next serving when the client sends.
// Not here: serving requests (http1.cpp), the list of idle connections that
//           the accept loop may close to make room (idle_connections.hpp).
// Threads:  the connection's own loop.

#include <string>

#include "server/net/guarded_socket.hpp"

namespace hearth::net {

// Waits, with no task, until the idle connection's socket is readable, then
// serves again. On a worker's loop (one thread) nothing can arrive unseen
// between run's last read, which found nothing, and this wait: the poll that
// reports the next bytes runs only after the wait is registered. A shutdown
// closes the socket (the on_trip set by run), which ends the wait and with it
// the connection; a wait ended for another reason (the socket cancelled while
// open) serves again, and that serving meets the shutdown states.
//
// While it waits the connection is listed as idle, and the accept loop may
// close it to make room (see idle_connections.hpp); it leaves the list first
// thing when woken, before anything can close it mid-request.
//
// `socket` is the connection's one claim: the pending wait holds it, so the
// connection ends when the wait completes on a closed socket (or is
// destroyed unrun, with its loop).
void wait_idle(GuardedSocket::Serving socket, std::string remote);

}  // namespace hearth::net
