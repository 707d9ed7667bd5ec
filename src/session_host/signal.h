// Signal handling of the session host framework: SIGPIPE ignored so a closed
// peer is an error number rather than a death, and the wake pipe a signal
// handler writes one byte to so a poll loop notices the signal. Any thread;
// the only state is the wake pipe's write descriptor.
#pragma once

#include <signal.h>

#include <atomic>

namespace kel::signal {

// The write end of the wake pipe, or -1.
extern std::atomic<int> sig_pipe;

void ignoreSigpipe();
void installWakeHandler(int sig);
void wakeSignalPipe(int sig, siginfo_t* info, void* ctx);

}  // namespace kel::signal
