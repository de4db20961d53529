#pragma once

// SIGPIPE blocked in one thread, for the writes that may meet a reader that
// went away: the console's writes and the file sends. The process keeps its
// signal dispositions (nothing sets SIGPIPE to ignored for everyone), and a
// write costs no signal-mask calls of its own. Only files of
// src/platform/posix/ include it.

#include <pthread.h>
#include <signal.h>

namespace hearth::platform::posix {

// Blocks SIGPIPE in the calling thread when made; each thread has one
// (thread_pipe_guard), made at its first write.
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

// The calling thread's guard, one for every writer in it (the console's
// writes, the file sends, the page pipes): so `blocked_before` says whether
// the thread had blocked SIGPIPE before Hearth did, not whether another of
// Hearth's writers came first. Were there a guard for each writer, a worker
// whose first write was a file's would find the signal blocked at its first
// console line, and look for a pending SIGPIPE before every line after it.
inline const PipeGuard& thread_pipe_guard() {
  thread_local const PipeGuard guard;
  return guard;
}

}  // namespace hearth::platform::posix
