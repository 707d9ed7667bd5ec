// The target process of the home agent's control protocol,
// `keld _home-agent-target-v1 <home>`, which a source runs over SSH: it
// reads one control request on standard input up to end of input, passes it
// to its own home's owner service (home_agent_control::call) and writes the
// reply on standard output, the whole exchange bounded by one 5,000 ms
// deadline. Exit 0 once a reply was written (whatever its outcome), 65 with
// "home agent target: <error name>" on standard error otherwise; the
// command line answers a wrong argument count with 64 and nothing printed.
//
// Also the bounded write both ends use: writeWithin blocks SIGPIPE in the
// calling thread only, so a reader gone away is BrokenPipe, and consumes a
// SIGPIPE it raised before restoring the thread's mask.
//
// The source's end over SSH: callSsh runs the target process through a
// target's ControlMaster (<H>'s launcher, _home-agent-target-v1 and '<H>', each
// word quoted for the remote shell), writes the request on its standard
// input and reads the reply from its standard output, within 5,000 ms.
//
// Main thread of the target process, or any thread for writeWithin and
// callSsh (a runtime work thread).
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/home_agent_control.h"
#include "base/error.h"
#include "ssh/ssh_home_transport.h"

namespace kel::home_agent_management {

inline constexpr std::int64_t kExchangeMs = 5000;
inline constexpr std::size_t kRequestBuffer = 16385;

// Blocks SIGPIPE in the calling thread around one write.
class ThreadPipeSignals {
 public:
  // SignalMaskFailed when the mask cannot be read or changed.
  static Result<ThreadPipeSignals> begin();
  ThreadPipeSignals(ThreadPipeSignals&& o) noexcept;
  ThreadPipeSignals(const ThreadPipeSignals&) = delete;
  ThreadPipeSignals& operator=(const ThreadPipeSignals&) = delete;
  ThreadPipeSignals& operator=(ThreadPipeSignals&&) = delete;
  ~ThreadPipeSignals();

 private:
  ThreadPipeSignals() = default;
  sigset_t set_{};
  sigset_t previous_{};
  bool drain_ = false;
  bool armed_ = false;
};

// Writes every byte before the monotonic deadline. Timeout, BrokenPipe,
// ConnectionResetByPeer, InputOutput, NoSpaceLeft, FileTooBig,
// NotOpenForWriting, SignalMaskFailed, Unexpected.
Result<void> writeWithin(int fd, std::string_view bytes, std::int64_t deadline_ms);

// Reads `fd` (non-blocking) to end of input before the deadline, at most
// kRequestBuffer - 1 bytes: Timeout, MessageTooLarge, InputOutput,
// NotOpenForReading, Unexpected.
Result<std::string> readRequest(int fd, std::int64_t deadline_ms);

// The body of the target process for `home`; returns the exit status.
int serve(std::string_view home);

// The remote command that runs the target process of `home`: BufferTooSmall
// when an escaped word would not fit.
Result<std::string> targetCommand(std::string_view home);

// One control exchange through the receipt's master before the monotonic
// deadline. The request is checked against the receipt's record first (an
// enroll must name its target, enroll and transfer its source): no ssh runs
// otherwise. Timeout, TargetIdentityConflict, SourceIdentityConflict,
// BufferTooSmall, HomeAgentTargetUnavailable (the target process did not
// exit 0), OwnerReplyMismatch, the parsers', the receipt's and the
// runner's errors (ExecTimeout).
Result<home_agent_control::Reply> callSsh(const ssh::HomeReceipt& receipt, const home_agent_control::Request& request,
                                          std::int64_t deadline_ms);

}  // namespace kel::home_agent_management
