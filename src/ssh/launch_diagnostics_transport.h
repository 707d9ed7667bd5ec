// The client's half of launch diagnostics: before an attach is launched on
// a host, probe the host's executable, start the observer there
// (`_launch-diagnostics-v1`) over a connection of its own, exchange the
// opening frames, hand back the assignment the launch must carry
// ("KEL_LAUNCH_DIAGNOSTIC_V1=<slot>:<reference> "), and watch for the
// outcome on a reader thread until `finish`. At most 8 observers are armed
// per process. Client process, any thread; one Control per attempt.
//
// Armed by the remote verbs that run in a terminal (`watch` and an
// interactive attach, remote_runner_pty.cpp), which also supply how one
// command is run on the host (`argv_for`: a session of its own over the
// host's master, without a terminal).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_start.h"
#include "session_host/process_compat.h"
#include "ssh/launch_diagnostics_wire.h"

namespace kel::launch_diagnostics_transport {

inline constexpr std::uint32_t kMaxArmed = 8;

struct Configuration {
  std::string remote_home;  // "~/…" or absolute
  // The argument words that run one command on the host, on a connection
  // of its own.
  std::function<Result<std::vector<std::string>>(std::string_view remote_command)> argv_for;
  // Probe, arming and re-probe together.
  std::int64_t setup_ms = 2000;
  // How long an armed observer waits for the launch's outcome.
  std::int64_t watch_ms = 30000;
};

struct Assignment {
  std::uint8_t slot = 0;
  launch_diagnostics_wire::Reference reference;
  std::string render() const;
};

struct Prepared;

class Control {
 public:
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  // Shortens the watch to 200 ms from now, joins the reader and gives the
  // outcome when the observer closed with one.
  std::optional<launch_diagnostics_wire::Outcome> finish();
  void cancel();

 private:
  friend Result<std::optional<Prepared>> prepare(const Configuration& config,
                                                        launch_diagnostics_wire::Verb verb,
                                                        launch_diagnostics_wire::Reference reference);
  Control() = default;
  void read();
  void stopChild(std::int64_t deadline_ms);
  void wake();

  std::unique_ptr<process_compat::Child> child;
  std::atomic<std::int64_t> deadline{0};
  std::int64_t setup_deadline = 0;
  launch_diagnostics_wire::Decoder decoder;
  thread_start::Thread thread;
  int wake_read = -1, wake_write = -1;
  int input = -1;
  std::atomic<bool> cancelled{false};
  launch_diagnostics_wire::Observation observation;
  std::atomic<bool> counted{false};
};

struct Prepared {
  std::unique_ptr<Control> owner;
  Assignment assignment;
};

// Armed and ready, or none when the host's executable does not speak the
// protocol or changed while arming. AttemptsExhausted, UnknownPeer,
// InvalidDiscovery, SocketPairFailed, Timeout, Closed, InvalidObservation,
// the spawn's errors.
Result<std::optional<Prepared>> prepare(const Configuration& config, launch_diagnostics_wire::Verb verb,
                                        launch_diagnostics_wire::Reference reference);

// How many observers are armed now. Defined in test builds only.
std::uint32_t armed();

}  // namespace kel::launch_diagnostics_transport
