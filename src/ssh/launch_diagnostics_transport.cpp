/*
 * Arms an observer on the host ahead of a launch and later collects the outcome it relays.
 * `prepare` does the probe, the spawn and the opening frames on the caller's thread, then starts a
 * reader thread running `read`. From then on the decoder and the observation belong to that thread
 * until `finish` or the destructor has joined it; other threads steer it through the atomics
 * `deadline` and `cancelled` plus a wake pipe. A process-wide counter bounds the armed attempts,
 * and each unit of it passes from a local guard to the Control's `counted` flag.
 */
#include "ssh/launch_diagnostics_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "base/test_seams.h"
#include "rpc/shell_escape.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"

namespace kel::launch_diagnostics_transport {
namespace {

namespace wire = launch_diagnostics_wire;

constexpr std::int64_t kFinishMs = 200;

// How long `finish` gives the observer to relay an outcome; a test build may
// lengthen it, for a machine loaded past what a user's would be.
std::int64_t finishMs() {
#if defined(KEL_TEST_SEAMS)
  if (auto v = env_vars::getTestSeamNumber(env_vars::TestSeam::launch_finish_ms, kFinishMs + 1, 60000)) return *v;
#endif
  return kFinishMs;
}
constexpr std::size_t kProbeMax = 4096;

// Units held by attempts being set up or watched. `prepare` takes one, and whichever of
// `CounterUnit`, `read` or the destructor holds it last gives it back.
std::atomic<std::uint32_t> attempts{0};

// Clamped at 0 because poll takes a negative timeout as "wait forever": a deadline 20 ms in the
// past must give 0, not -20.
int leftMs(std::int64_t deadline) { return static_cast<int>(std::clamp<std::int64_t>(deadline - io_ctx::systemClock().monotonicMs(), 0, INT32_MAX)); }

void setNonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Gives the attempt's unit back unless ownership moved on.
struct CounterUnit {
  bool held = true;
  ~CounterUnit() {
    if (held) attempts.fetch_sub(1);
  }
};

// Prints 64 hex digits and a newline, 65 bytes, whichever tool is present: `${h%% *}` cuts the
// tool's line at its first space, dropping the file name. The `exit 65` also keeps commands
// appended after this text from running when the file is absent or cannot be hashed.
std::string digestCommand(std::string_view home) {
  return "p=" + keld_launcher::of(home) +
         "; test -f \"$p\" || exit 65; if command -v sha256sum >/dev/null 2>&1; then h=$(sha256sum \"$p\") || exit 65; else "
         "h=$(shasum -a 256 \"$p\") || exit 65; fi; h=${h%% *}; printf '%s\\n' \"$h\"";
}

Result<ssh::RunResult> readOnlyExec(const Configuration& config, std::string_view command, std::int64_t deadline) {
  if (io_ctx::systemClock().monotonicMs() >= deadline) return fail(Error::Timeout);
  auto argv = KEL_TRY(config.argv_for(command));
  return ssh::runBoundedInScope(argv, ssh_command::CallerEnv{}, static_cast<std::uint32_t>(leftMs(deadline)),
                                kProbeMax, ssh::ChildScope::child);
}

bool exitedZero(const process_compat::Term& t) { return t == process_compat::Term{process_compat::Term::Kind::exited, 0}; }

// Looks at the first 65 bytes only, since the probe's output goes on with the version text.
bool lowerHexDigest(std::string_view text) {
  return text.size() >= 65 && text[64] == '\n' && hex::isLowerHex(text.substr(0, 64));
}

}  // namespace

#if defined(KEL_TEST_SEAMS)
std::uint32_t armed() { return attempts.load(); }
#endif

std::string Assignment::render() const {
  return "KEL_LAUNCH_DIAGNOSTIC_V1=" + std::to_string(slot) + ":" + std::string(reference.view()) + " ";
}

// Makes the reader's poll return so that it looks at `cancelled` and `deadline` again. EAGAIN
// means the pipe is already full, so a wake is pending and nothing is lost.
void Control::wake() {
  const char byte = 1;
  if (::write(wake_write, &byte, 1) < 0 && errno != EAGAIN) std::abort();
}

void Control::cancel() {
  if (!cancelled.exchange(true)) wake();
}

// Ends the observer in steps: shutting the socket down tells it that its standard input is gone,
// the drain gives it up to 50 ms to clean up and close its output, and the kill follows. The byte
// limit keeps a child that goes on writing from prolonging the drain.
void Control::stopChild(std::int64_t deadline_ms) {
  if (input >= 0) ::shutdown(input, SHUT_RDWR);
  if (child && child->stdout_fd) {
    const std::int64_t until = std::min(deadline_ms, io_ctx::systemClock().monotonicMs() + 50);
    std::size_t drained = 0;
    char buf[wire::kFrameMax + 1];
    while (drained < 1033) {
      pollfd p{*child->stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, leftMs(until)) <= 0) break;
      const ssize_t n = ::read(*child->stdout_fd, buf, sizeof buf);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }
  if (child && child->spawned()) (void)child->kill();
}

// Body of the reader thread. Only end of output after an accepted outcome counts as clean; a
// timeout, a cancel, a bad frame or an early end leaves the state Invalid, even if an outcome had
// already arrived.
void Control::read() {
  bool clean = false;
  const int out = *child->stdout_fd;
  while (!cancelled.load()) {
    // Loaded anew on each pass, because `finish` may have lowered it meanwhile.
    const int left = leftMs(deadline.load());
    if (left == 0) break;
    pollfd p[2] = {{wake_read, POLLIN, 0}, {out, POLLIN, 0}};
    const int rc = ::poll(p, 2, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (p[0].revents != 0) {
      char drain[16];
      (void)::read(wake_read, drain, sizeof drain);
      continue;
    }
    if (p[1].revents == 0) continue;
    char buf[wire::kFrameMax + 1];
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    if (n == 0) {
      if (std::holds_alternative<wire::Observation::Outcomed>(observation.state)) {
        observation.state = wire::Observation::Closed{std::get<wire::Observation::Outcomed>(observation.state).kind};
        clean = true;
      }
      break;
    }
    std::string_view rest(buf, static_cast<std::size_t>(n));
    bool bad = false;
    // One read can carry several frames or a part of one. `feed` takes at most one frame per call
    // and reports what it used, so the remainder is offered again.
    while (!rest.empty()) {
      std::size_t used = 0;
      auto message = decoder.feed(rest, used);
      if (!message) {
        bad = true;
        break;
      }
      if (*message) observation.accept(**message);
      if (std::holds_alternative<wire::Observation::Invalid>(observation.state)) {
        bad = true;
        break;
      }
      rest.remove_prefix(used);
    }
    if (bad) break;
  }
  if (!clean) observation.state = wire::Observation::Invalid{};
  stopChild(deadline.load() + 50);
  // Given back only after the child is stopped, so a stopping observer still counts against the
  // limit. The exchange keeps the destructor from giving the same unit back again.
  if (counted.exchange(false, std::memory_order_release)) attempts.fetch_sub(1);
}

std::optional<wire::Outcome> Control::finish() {
  const std::int64_t shortened = io_ctx::systemClock().monotonicMs() + finishMs();
  std::int64_t current = deadline.load();
  // Only ever lowers the deadline: at 5000 ms with 200 ms allowed, 30000 becomes 5200, while 5100
  // stays. A failed exchange reloads `current`, so the comparison is repeated with the new value.
  while (current > shortened && !deadline.compare_exchange_weak(current, shortened)) {
  }
  wake();
  if (thread.joinable()) thread.join();
  // Read after the join, when the reader can no longer be changing the state.
  if (const auto* closed = std::get_if<wire::Observation::Closed>(&observation.state)) return closed->kind;
  return std::nullopt;
}

Control::~Control() {
  cancel();
  if (thread.joinable()) thread.join();
  if (counted.exchange(false)) {
    stopChild(setup_deadline);
    attempts.fetch_sub(1);
  }
  for (int fd : {wake_read, wake_write, input}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::optional<Prepared>> prepare(const Configuration& config, wire::Verb verb, wire::Reference reference) {
  // Adding first and checking the previous value keeps two racing callers from both taking the
  // last place: with 8 armed, the ninth sees 8 and takes its unit back.
  if (attempts.fetch_add(1) >= kMaxArmed) {
    attempts.fetch_sub(1);
    return fail(Error::AttemptsExhausted);
  }
  CounterUnit unit;
  const std::int64_t setup_deadline = io_ctx::systemClock().monotonicMs() + config.setup_ms;
  std::string home_buf(config.remote_home.size() * 5 + 8, '\0');
  const std::string home(KEL_TRY(shell_escape::remoteHomeWord(config.remote_home, home_buf)));

  // Probe: the executable's digest and whether it speaks the protocol.
  const std::string digest_cmd = digestCommand(home);
  // One command yields both answers, digest first so that it sits at a fixed position. It must end
  // 50 ms before the setup deadline, leaving a little time for the steps after it.
  auto probe = KEL_TRY(readOnlyExec(config,
                                    digest_cmd + "; KEL_HOME=" + home + " \"$p\" version --verbose",
                                    setup_deadline - 50));
  if (!exitedZero(probe.term) || !probe.stderr_bytes.empty()) return fail(Error::UnknownPeer);
  if (probe.stdout_bytes.size() < 65 || probe.stdout_bytes.size() > kProbeMax || !lowerHexDigest(probe.stdout_bytes)) {
    return fail(Error::InvalidDiscovery);
  }
  const std::string digest = probe.stdout_bytes.substr(0, 65);
  // The added newlines make this match a whole line, also when it is the last one without a
  // newline. A host lacking it gives none rather than an error.
  if (("\n" + probe.stdout_bytes + "\n").find("\nlauncher-diagnostics: 1\n") == std::string::npos) {
    return std::optional<Prepared>();
  }

  std::unique_ptr<Control> control(new Control());
  control->setup_deadline = setup_deadline;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::SystemResources);
  control->wake_read = wake[0];
  control->wake_write = wake[1];
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(Error::SocketPairFailed);
  control->input = pair[0];
  setNonblocking(pair[0]);
  auto argv = config.argv_for("KEL_HOME=" + home + " " + keld_launcher::of(home) + " _launch-diagnostics-v1");
  if (!argv) {
    ::close(pair[1]);
    return fail(argv.error());
  }
  control->child = std::make_unique<process_compat::Child>(std::move(*argv));
  // The parent drops its copy of this end after the spawn, so that it is not itself keeping the
  // connection open once the child has exited.
  control->child->stdin_file = pair[1];
  control->child->stdout_behavior = process_compat::StdIo::Pipe;
  control->child->stderr_behavior = process_compat::StdIo::Ignore;
  auto spawned = control->child->spawn();
  ::close(pair[1]);
  if (!spawned) return fail(spawned.error());
  setNonblocking(*control->child->stdout_fd);
  // The watch has its own clock, started at the spawn; the opening frames below are still held to
  // `setup_deadline`.
  control->deadline = io_ctx::systemClock().monotonicMs() + config.watch_ms;
  control->observation = wire::Observation{reference, verb, {}};

  auto fails = [&](Error e) -> Result<std::optional<Prepared>> {
    control->stopChild(setup_deadline);
    return fail(e);
  };
  std::array<char, wire::kFrameMax> storage{};
  auto frame = wire::encode(wire::Message{reference, wire::Begin{verb}}, storage);
  if (!frame) return fails(frame.error());
  std::string_view pending(frame->data(), frame->size());
  while (!pending.empty()) {
    pollfd p{control->input, POLLOUT, 0};
    const int left = leftMs(setup_deadline);
    if (left == 0) return fails(Error::Timeout);
    if (::poll(&p, 1, left) <= 0) continue;
    // MSG_NOSIGNAL turns a child that has already exited into an error here instead of a SIGPIPE
    // that could end the client.
    const ssize_t n = ::send(control->input, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return fails(Error::Closed);
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
  const int out = *control->child->stdout_fd;
  while (std::holds_alternative<wire::Observation::Waiting>(control->observation.state)) {
    const int left = leftMs(setup_deadline);
    if (left == 0) return fails(Error::Timeout);
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char byte = 0;
    // Single bytes, so nothing past the ready frame is taken: an outcome following directly stays
    // in the pipe for the reader thread.
    const ssize_t n = ::read(out, &byte, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return fails(Error::Closed);
    std::size_t used = 0;
    auto message = control->decoder.feed(std::string_view(&byte, 1), used);
    if (!message) return fails(message.error());
    if (*message) control->observation.accept(**message);
  }
  // The loop above also ends on Invalid, for instance after a wrong attempt. The slot is copied
  // out now, before the reader thread may replace the state `ready` points into.
  const auto* ready = std::get_if<wire::Observation::ReadyState>(&control->observation.state);
  if (ready == nullptr) return fails(Error::InvalidObservation);
  const Assignment assignment{ready->slot, reference};

  // The executable must not have changed while the observer was armed.
  auto again = readOnlyExec(config, digest_cmd, setup_deadline);
  // Compares all 65 bytes, so extra output counts as a change too. A failed or late second check
  // is treated like a changed file: the observer is stopped and the caller gets none.
  if (!again || !exitedZero(again->term) || again->stdout_bytes != digest) {
    control->stopChild(setup_deadline);
    return std::optional<Prepared>();
  }

  // The unit changes hands before the thread starts, because `read` may finish at once and must
  // find `counted` set to give it back. If the start fails, the guard takes it over again.
  unit.held = false;
  control->counted = true;
  Control* raw = control.get();
  auto reader = thread_start::Thread::start([raw] { raw->read(); });
  if (!reader) {
    control->counted = false;
    unit.held = true;
    return fails(reader.error());
  }
  control->thread = std::move(*reader);
  return std::optional<Prepared>(Prepared{std::move(control), assignment});
}

}  // namespace kel::launch_diagnostics_transport
