/*
 * Installs the process-wide signal dispositions and supplies the handler that wakes a poll loop.
 * The handler reads sig_pipe at delivery, so a signal arriving while it is still -1 writes
 * nothing.
 */
#include "session_host/signal.h"

#include <unistd.h>

#include <cerrno>

namespace kel::signal {

std::atomic<int> sig_pipe{-1};

void ignoreSigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void wakeSignalPipe(int, siginfo_t*, void*) {
  // write may change errno, and the interrupted code may be about to read its own value, so it is
  // restored on the way out.
  int saved = errno;
  int fd = sig_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t w = ::write(fd, "x", 1);
  }
  errno = saved;
}

void installWakeHandler(int sig) {
  struct sigaction sa{};
  sa.sa_sigaction = wakeSignalPipe;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace kel::signal
