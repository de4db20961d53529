#pragma once

// SIGPIPE blocked in one thread, for the writes that may meet a reader that
// went away: the console's writes and the file sends. The process keeps its
// signal dispositions (nothing sets SIGPIPE to ignored for everyone), and a
// write costs no signal-mask calls of its own. Only files of
// src/platform/posix/ include it.

#include <pthread.h>
#include <signal.h>

namespace hearth::platform::posix {

// Blocks SIGPIPE in the calling thread when made; held as a thread_local, so
// that each thread blocks it once, at its first write.
struct PipeGuard {
  PipeGuard() {
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    // If the thread had blocked the signal itself, a pending SIGPIPE is not
    // ours to take: only pipes broken from here on are taken back.
    blocked_before = sigismember(&previous, SIGPIPE) == 1;
  }
  sigset_t pipe_only{};
  bool blocked_before = false;
};

}  // namespace hearth::platform::posix
