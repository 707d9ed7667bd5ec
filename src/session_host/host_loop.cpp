// The loop's start-up, its turn and its end: signals through a self-pipe,
// the shell's exit seen without reaping it, the pseudo-terminal drain, the
// termination of the shell's workload and the goodbye epilogue.
#include "session_host/host_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/posix_compat.h"
#include "datastruct/allocator.h"
#include "session_host/dod_dir.h"
#include "session_host/host_loop_state.h"
#include "session_host/posix.h"
#include "session_host/startup_pipe.h"

namespace kel::host_loop {
namespace {

std::atomic<bool> g_sigterm_received{false};
std::atomic<int> g_wake_fd{-1};

void sigtermHandler(int) {
  int saved = errno;
  g_sigterm_received.store(true);
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    [[maybe_unused]] auto w = ::write(fd, "", 1);
  }
  errno = saved;
}

void sigchldHandler(int) {
  int saved = errno;
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    [[maybe_unused]] auto w = ::write(fd, "", 1);
  }
  errno = saved;
}

struct sigaction installHandler(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction old {};
  int rc = ::sigaction(sig, &sa, &old);
  KEL_ASSERT(rc == 0);
  return old;
}

void drainWakePipe(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

std::string parentDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view causeName(ipc::GoodbyeCause c) {
  switch (c) {
    case ipc::GoodbyeCause::detached_all: return "detached_all";
    case ipc::GoodbyeCause::shell_ended: return "shell_ended";
    case ipc::GoodbyeCause::killed: return "killed";
    case ipc::GoodbyeCause::shutdown: return "shutdown";
    case ipc::GoodbyeCause::output_overflow: return "output_overflow";
    case ipc::GoodbyeCause::crowded: return "crowded";
  }
  return "shutdown";
}

}  // namespace

std::string_view roleName(ClientRole r) {
  switch (r) {
    case ClientRole::unknown: return "unknown";
    case ClientRole::interactive: return "interactive";
    case ClientRole::probe: return "probe";
    case ClientRole::reader: return "reader";
  }
  return "unknown";
}

std::string_view standingName(Standing s) {
  switch (s) {
    case Standing::accepted: return "accepted";
    case Standing::answering: return "answering";
    case Standing::unattached: return "unattached";
    case Standing::attached: return "attached";
    case Standing::closing: return "closing";
  }
  return "accepted";
}

std::string_view closeReasonName(CloseReason r) {
  static constexpr std::string_view kNames[] = {
      "read_error", "read_eof",    "write_error",     "hup",           "detach",       "detach_all",
      "output_overflow", "native_control_overflow", "native_protocol_error", "goodbye", "goodbye_timeout",
      "history_stall", "unattached_limit", "frame_deadline", "silent"};
  return kNames[static_cast<std::size_t>(r)];
}

std::uint32_t operatorIdleMs(std::optional<std::string_view> value) {
  constexpr std::uint32_t kDefault = 60000;
  if (!value || value->empty()) return kDefault;
  std::uint64_t v = 0;
  bool digit_before = false;
  for (std::size_t i = 0; i < value->size(); ++i) {
    char c = (*value)[i];
    if (c == '_') {
      // Only between two digits.
      if (!digit_before || i + 1 >= value->size() || (*value)[i + 1] < '0' || (*value)[i + 1] > '9') return kDefault;
      continue;
    }
    if (c < '0' || c > '9') return kDefault;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 3600000) return kDefault;
    digit_before = true;
  }
  if (v < 5000) return kDefault;
  return static_cast<std::uint32_t>(v);
}

void EpilogueLog::note(std::string_view event) {
  ++seq;
  log::default_log.info("daemon_epilogue seq={} event={} session={}", seq, event, session);
}

void EpilogueLog::goodbyeQueued(std::string_view cause, std::size_t clients) {
  ++seq;
  log::default_log.info("daemon_epilogue seq={} event=goodbye_queued session={} cause={} clients={}", seq, session,
                        cause, clients);
}

std::size_t PtyReadCost::bytesWithin(std::uint64_t elapsed) const {
  if (elapsed > 1999999) return 0;
  if (ns == 0) return 4096;
  std::uint64_t est = bytes * (2000000 - elapsed) / ns;
  return static_cast<std::size_t>(std::min<std::uint64_t>(est, 4096));
}

AcceptEdge::~AcceptEdge() {
  if (fd >= 0) ::close(fd);
}

namespace {

// The workload without the embedder's census: the shell's process group is
// hung up, killed after 500 ms, and the leader must be waitable within a
// second. Processes that left the group are not followed and no receipt is
// kept.
class GroupWorkload final : public Workload {
 public:
  GroupWorkload(host_record::Record& d, const io_ctx::Clock& clock) : d_(d), clock_(clock) {}

  TerminationResult terminateWithReceipt(std::int32_t, const WorkloadEnvironment& host, std::string_view,
                                         std::string_view) override {
    started_ = true;
    host.allowSocketUnlink(false);
    if (auto g = host.validatePtyGroup(); !g) return {TerminationOutcome::refused, g.error()};
    host.noteEvent("epilogue_hangup");
    if (auto s = d_.signalPtyGroup(SIGHUP); !s) return {TerminationOutcome::refused, s.error()};
    // The wait for the group spans sleeps, so each look reads the clock.
    const std::int64_t start = clock_.monotonicMs();
    bool killed = false;
    for (;;) {
      host.discardPtyOutput();
      const std::int64_t elapsed = clock_.monotonicMs() - start;
      auto exited = host.leaderExited();
      if (exited && (killed || elapsed >= 500)) break;
      if (!exited && exited.error() != Error::PtyLeaderStillRunning) {
        return {TerminationOutcome::refused, exited.error()};
      }
      if (!killed && (exited || elapsed >= 500)) {
        // Whatever else is left in the shell's group goes with it.
        if (auto s = d_.signalPtyGroup(SIGKILL); !s) return {TerminationOutcome::refused, s.error()};
        killed = true;
        continue;
      }
      if (elapsed >= 1000) return {TerminationOutcome::refused, Error::PtyLeaderStillRunning};
      clock_.sleepMs(10);
    }
    host.noteEvent("leader_waitable");
    host.allowSocketUnlink(true);
    return {};
  }

  Result<bool> refreshFailureReceiptIfEmpty(std::string_view, std::string_view, bool) override { return false; }
  bool terminationStarted() const override { return started_; }

  Result<void> reapOrphans(std::int32_t leader) override {
    for (std::int32_t pid : KEL_TRY(children())) {
      if (pid == leader) continue;  // the shell's own status is left for the teardown
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
      }
    }
    return {};
  }

  bool custodyEmpty(std::int32_t leader) override {
    if (!reapOrphans(leader)) return false;
    auto left = children();
    return left && std::ranges::all_of(*left, [&](std::int32_t pid) { return pid == leader; });
  }

 private:
  // The host's children. It runs one thread, so they are listed in one
  // file, read whole before any of them is reaped.
  static Result<std::vector<std::int32_t>> children() {
    const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    std::string list;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        list.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
    std::vector<std::int32_t> out;
    std::int32_t pid = 0;
    for (char ch : list + " ") {
      if (ch >= '0' && ch <= '9') {
        pid = pid * 10 + (ch - '0');
        continue;
      }
      if (pid > 0) out.push_back(pid);
      pid = 0;
    }
    return out;
  }

  host_record::Record& d_;
  const io_ctx::Clock& clock_;
  bool started_ = false;
};

}  // namespace

Host::Host(embedder::DaemonLoopContext& c, RestartCause rc, const Services& s)
    : ctx(c), d(*c.daemon), cause(rc), services(s), clock(s.clock ? *s.clock : io_ctx::systemClock()) {
  epilogue.session = d.session_name;
  if (services.makeWorkload) workload = services.makeWorkload(clock);
  if (!workload) workload = std::make_unique<GroupWorkload>(d, clock);
}

Host::~Host() {
  // Every end of the loop, an aborted start included, takes the launch file
  // and its seen cue with it.
  if (pane.resume_launch) cleanupLaunchFiles(d.cfg->socket_dir, *pane.resume_launch);
  for (auto& e : edges) e.reset();
  if (chld_installed) ::sigaction(SIGCHLD, &old_chld, nullptr);
  g_wake_fd.store(-1);
  if (wake_rd >= 0) ::close(wake_rd);
  if (wake_wr >= 0) ::close(wake_wr);
  if (term_installed) ::sigaction(SIGTERM, &old_term, nullptr);
  stream.reset();
  term.reset();
  d.snapshot_owner = nullptr;
}

Result<void> Host::startUp() {
  // What start-up stamps, it stamps with the reading the first turn's
  // passes see until its poll returns.
  turn_at = clock.reading();
  KEL_TRY_VOID(dod_dir::checkSessionName(d.session_name));
  listen_fd = ctx.server_socket_fd;
  pty_fd = ctx.pty_fd;
  d.pty_fd = pty_fd;
  kel_home = parentDir(d.cfg->socket_dir);
  // The shell's child-environment entry may carry its resume token: the
  // framework's copy is wiped at once, the loop's own when start-up is over.
  std::array<char, 128> child_env{};
  std::size_t child_env_len = 0;
  struct Wipe {
    std::array<char, 128>& bytes;
    ~Wipe() { ::explicit_bzero(bytes.data(), bytes.size()); }
  } wipe_child_env{child_env};
  if (ctx.child_env) {
    auto* env = const_cast<embedder::ChildEnv*>(ctx.child_env);
    child_env_len = std::min<std::size_t>(env->len, child_env.size());
    std::memcpy(child_env.data(), env->entry.data(), child_env_len);
    ::explicit_bzero(env->entry.data(), env->entry.size());
    env->len = 0;
  }
  log::default_log.info("kel daemon started session={} pty_fd={}", d.session_name, pty_fd);
  initPaneOpen();
  adoptResumeDecision();
  if (services.applyIdentity) services.applyIdentity(d.session_name, kel_home);

  old_term = installHandler(SIGTERM, sigtermHandler);
  term_installed = true;
  auto p = posix::pipe2(O_CLOEXEC | O_NONBLOCK);
  if (!p) {
    Error e = p.error();
    if (e != Error::ProcessFdQuotaExceeded && e != Error::SystemFdQuotaExceeded) e = Error::Unexpected;
    return fail(e);
  }
  wake_rd = p->first;
  wake_wr = p->second;
  g_wake_fd.store(wake_wr);
  old_chld = installHandler(SIGCHLD, sigchldHandler);
  chld_installed = true;
  // A shell that exited before the handler was in place is still seen.
  [[maybe_unused]] auto primed = ::write(wake_wr, "", 1);
  poll_fds.reserve(8);
  // Connections that have not attached keep room for the attached ones and
  // the host's own files below the descriptor limit.
  unattached_max = posix_compat::peerBound(8, kUnattachedMax);

  persist_interval_ms = resolvePersistIntervalMs(env_vars::get(env_vars::Var::KEL_PERSIST_INTERVAL_MS));
  if (auto dir = dod_dir::shellStateDirUnderSocketDir(d.cfg->socket_dir, d.session_name)) {
    state_dir = *dir;
  } else {
    log::default_log.warn("persist state dir resolve failed session={} err={}", d.session_name,
                          errorName(dir.error()));
  }

  // Birth geometry: the creator's window and pixel size, when it is known,
  // cut to the largest grid the terminal builds (the shell is told the cut).
  const ipc::Resize init_size = ipc::getTerminalSize(pty_fd);
  const Geometry birth = KEL_TRY(proposeGeometry(init_size, CellSize{8, 16}));
  if (birth.winsize.rows != init_size.rows) {
    winsize ws{birth.winsize.rows, birth.winsize.cols, birth.winsize.xpixel, birth.winsize.ypixel};
    if (::ioctl(pty_fd, TIOCSWINSZ, &ws) != 0)
      log::default_log.warn("birth window cut failed rows={} cols={}", birth.winsize.rows, birth.winsize.cols);
  }
  KEL_TRY_VOID(createTerminal(birth.winsize));
  KEL_TRY_VOID(term->resize(terminal::Terminal::Resize{
      terminal::Terminal::CellSize{birth.cell.width_px, birth.cell.height_px}, birth.winsize.cols, birth.winsize.rows}));
  if (d.birth_notice) {
    seedBirthNotice(*term, *d.birth_notice);
    term_restored_from_disk = true;
  }
  terminal::stream::Options so;
  so.allocator = &datastruct::heapAllocator();
  stream = std::make_unique<program_stream::NotifyingStream>(so, *term);
  d.pty_write_buf.reserve(embedder::kPtyInputMax);
  if (services.makeProgram) {
    program = services.makeProgram(d.session_name, d.cfg->socket_dir, d.pty_write_buf);
    stream->program = program.get();
    stream->notification = [p = program.get()](std::string_view title, std::string_view body) { p->notify(title, body); };
  }
  settleStateDir();
  KEL_TRY_VOID(startResume(std::string_view(child_env.data(), child_env_len)));
  startNative();
  startSnapshotEndpoint();
  startMetadataServer();

  if (ctx.startup) ctx.startup->signalReady();
  return {};
}

bool Host::checkSigterm() { return g_sigterm_received.exchange(false); }

void Host::beginSigtermShutdown(std::string_view label) {
  log::default_log.info("SIGTERM received, shutting down session={}", d.session_name);
  log::default_log.info("daemon_loop_exit_signal_breakdown exit_signal={} session_name={}", label, d.session_name);
  d.embedder_hooks.unlink_socket_on_teardown = false;
}

void Host::discardTerminalOutput() {
  char buf[4096];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::read(pty_fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n == 0) return;
    int e = errno;
    if (e == EAGAIN || e == EIO || e == EINTR) return;
    log::default_log.warn("failed to discard pty output err={}",
                          errorName(errno_error::fromErrno(errno_error::Family::read, e)));
    return;
  }
}

bool Host::terminateShellWorkload(natural_exit_retry::Origin origin) {
  WorkloadEnvironment h;
  h.validatePtyGroup = [this] { return d.proveGroup(); };
  h.discardPtyOutput = [this] { discardTerminalOutput(); };
  h.leaderExited = [this]() -> Result<bool> {
    auto st = KEL_TRY(posix::childExitStatus(d.pid));
    if (!st) return fail(Error::PtyLeaderStillRunning);
    return true;
  };
  h.allowSocketUnlink = [this](bool allow) { d.embedder_hooks.unlink_socket_on_teardown = allow; };
  h.noteEvent = [this](std::string_view ev) { epilogue.note(ev); };
  auto r = workload->terminateWithReceipt(d.pid, h, d.cfg->socket_dir, d.session_name);
  natural_exit_retry::Attempt attempt;
  switch (r.outcome) {
    case TerminationOutcome::completed:
      attempt.kind = natural_exit_retry::Attempt::Kind::completed;
      if (d.pty_child.tag == host_record::PtyChild::Tag::active) d.pty_child.tag = host_record::PtyChild::Tag::finished;
      break;
    case TerminationOutcome::refused:
      attempt.kind = natural_exit_retry::Attempt::Kind::refused;
      attempt.refusal = r.error.value_or(Error::Unexpected);
      break;
    case TerminationOutcome::receipt_failed:
      attempt.kind = natural_exit_retry::Attempt::Kind::receipt_failed;
      break;
  }
  // The termination waits for the shell's group, so the retry is timed
  // from a reading taken after it.
  const std::int64_t now = clock.wallMs();
  natural_exit.afterAttempt(origin, attempt, now);
  if (natural_exit.pending) {
    log::default_log.info("natural_exit_retry_scheduled session={} delay_ms={}", d.session_name,
                          std::max<std::int64_t>(0, natural_exit.pending->next_ms - now));
  }
  const bool completed = attempt.kind == natural_exit_retry::Attempt::Kind::completed;
  noteUnfinishedExit(origin, completed, now);
  return completed;
}

// ---- the shell side -------------------------------------------------------

PtyDrainResult Host::drainPtyOutput(bool exited_phase, bool input_waiting) {
  // The drain measures what its reads cost, so it reads the monotonic clock
  // around each read; what it records is stamped with the turn's wall time.
  const std::uint64_t start = static_cast<std::uint64_t>(clock.monotonicNs());
  std::size_t drained = 0;
  char buf[4096];
  for (;;) {
    std::size_t limit;
    std::uint64_t elapsed = static_cast<std::uint64_t>(clock.monotonicNs()) - start;
    if (exited_phase) {
      if (drained >= 1048576 || elapsed > 999999999) return PtyDrainResult::yielded;
      limit = std::min<std::size_t>(1048576 - drained, sizeof buf);
    } else {
      if (drained >= 65536 || (input_waiting && drained > 0)) return PtyDrainResult::yielded;
      std::size_t size = read_cost.bytesWithin(elapsed);
      if (drained == 0) size = std::max<std::size_t>(size, 256);
      if (size == 0) return PtyDrainResult::yielded;
      limit = std::min(size, 65536 - drained);
    }
    const std::uint64_t read_start = static_cast<std::uint64_t>(clock.monotonicNs());
    // The foreground around the read: reports of this slice are stamped
    // with a program's group only when it held the terminal throughout.
    std::optional<std::pair<std::uint64_t, std::optional<std::int32_t>>> before;
    if (program) before.emplace(program->updateOrder(), foregroundGroup());
    ssize_t n = ::read(pty_fd, buf, limit);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return PtyDrainResult::drained;
      return PtyDrainResult::eof;
    }
    if (n == 0) return PtyDrainResult::eof;
    // Only output counts for the working-directory gate: a read that found
    // nothing must neither mark a sample pending nor spend a due one.
    const bool sample_now = observed.cwd_gate.onOutput(turn_at.wall_ms);
    drained += static_cast<std::size_t>(n);
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (native) native->beginOutput(chunk);
    std::optional<std::int32_t> after;
    if (program) {
      program->sawOutput(turn_at.wall_ms);
      program->stampWith(std::nullopt);
      after = foregroundGroup();
      program->observeForeground(before->first, before->second, d.pid);
      program->observeForeground(program->updateOrder(), after, d.pid);
      if (before->second && after && *before->second == *after && *after != d.pid) program->stampWith(after);
    }
    stream->nextSlice(chunk);
    if (resume) resume->settleAndPublish();
    if (program) program->publishNotifications();
    if (snapshot) snapshot->screenChanged();
    persist.markDirty();
    if (sample_now) {
      // The gate's deadline had passed: sample now, and once more an
      // interval later.
      auto gate = observed.cwd_gate;
      sampleObserved(turn_at.wall_ms, program ? after : foregroundGroup());
      observed.cwd_gate = gate;
    }
    observeTitle();
    if (!d.has_pty_output) {
      d.has_pty_output = true;
      onFirstPtyOutput();
    }
    pty_output_this_turn = true;
    if (d.clients.empty() && d.pty_write_buf.size() <= embedder::kPtyInputMax - 1) {
      std::string replies = deviceAttributeReplies(chunk);
      if (!replies.empty() &&
          embedder::tryQueuePtyInput(d.pty_write_buf, replies) != embedder::PtyInputQueueResult::queued) {
        log::default_log.warn("DA1 reply dropped err={}", errorName(Error::InputQueueFull));
      }
    }
    fanOut(chunk);
    if (native) native->endOutput();
    if (!term_restored_from_disk) offerEdgeOutput(chunk);
    boundQueuedOutput();
    if (!exited_phase) read_cost = PtyReadCost{static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(clock.monotonicNs()) - read_start};
  }
}

void Host::fanOut(std::string_view chunk) {
  for (std::size_t i = 0; i < d.clients.size(); ++i) {
    ClientLoopMeta& m = meta[i];
    host_record::Client& c = *d.clients[i];
    // Live output is for attached connections only: one that has not
    // completed an attach gets its screen with its Init, so queueing for it
    // meanwhile would only let a peer that never reads hold the output.
    if (standingOf(i) != Standing::attached) continue;
    if (term_restored_from_disk && m.role != ClientRole::interactive) continue;
    if (nativeFanOut(i, chunk)) continue;
    if (m.replay) {
      // Held until the paged replay is through, so it lands after it.
      if (!m.replay->deferOutput(chunk)) {
        m.output_overflowed = true;
        log::default_log.warn("attach.legacy_replay_live_overflow session={} fd={}", d.session_name, c.socket_fd);
      }
      continue;
    }
    if (!queueClientOutput(c, chunk)) {
      overflowClient(i);
      log::default_log.warn("attach.client_output_overflow session={} fd={} queue_max_bytes={} role={}",
                            d.session_name, c.socket_fd, kClientQueueMax, roleName(m.role));
    }
  }
}

void Host::overflowClient(std::size_t i) {
  ClientLoopMeta& m = meta[i];
  host_record::Client& c = *d.clients[i];
  m.output_overflowed = true;
  if (c.is_terminal && nativeWantsPlain(i) && !m.native.failure) {
    // The rest of a frame the terminal is reading stays, so the goodbye
    // after it is read as one.
    c.write_buf.dropUnsentFrames();
    std::array<char, ipc::kGoodbyeMax> buf{};
    auto payload = ipc::encodeGoodbye(ipc::Goodbye{ipc::GoodbyeCause::output_overflow, std::nullopt}, buf);
    if (c.write_buf.appendMessage(ipc::Tag::Goodbye, payload)) {
      m.overflow_notice = true;
      c.has_pending_output = true;
      return;
    }
  }
  c.write_buf.release();
  c.has_pending_output = false;
}

void Host::boundQueuedOutput() {
  // Only attached terminals (and native channels, which take output before
  // their Init) queue live output; readers and connections that have not
  // attached count toward no total. A client already failing is closed in
  // its next visit and fed nothing.
  const auto counted = [&](std::size_t i) { return standingOf(i) == Standing::attached; };
  const auto queued = [&](std::size_t i) {
    return d.clients[i]->write_buf.size() + (native ? native->queuedOutput(i) : 0);
  };
  std::size_t total = 0;
  for (std::size_t i = 0; i < d.clients.size(); ++i)
    if (counted(i)) total += queued(i);
  while (total > kClientQueuesTotalMax) {
    // The one that has gone longest without reading (one that never read
    // first), the larger queue of two alike: a terminal that keeps reading
    // never pays for the queues of the others.
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < d.clients.size(); ++i) {
      if (!counted(i) || queued(i) == 0) continue;
      if (!victim) {
        victim = i;
        continue;
      }
      const ClientLoopMeta& a = meta[i];
      const ClientLoopMeta& b = meta[*victim];
      if (a.ever_read != b.ever_read) {
        if (!a.ever_read) victim = i;
        continue;
      }
      if (a.last_read_ns < b.last_read_ns || (a.last_read_ns == b.last_read_ns && queued(i) > queued(*victim)))
        victim = i;
    }
    if (!victim) break;
    ClientLoopMeta& m = meta[*victim];
    host_record::Client& c = *d.clients[*victim];
    total -= queued(*victim);
    overflowClient(*victim);
    // A native channel that never attached is one of a stream a peer can
    // repeat: its line is folded per second.
    if (m.role == ClientRole::unknown) {
      d.client_lines.note(fmt::format("attach.client_output_overflow session={} queue_total_max_bytes={} role=unknown",
                                      d.session_name, kClientQueuesTotalMax),
                          turn_at.monotonicMs());
    } else {
      log::default_log.warn("attach.client_output_overflow session={} fd={} queue_total_max_bytes={} role={}",
                            d.session_name, c.socket_fd, kClientQueuesTotalMax, roleName(m.role));
    }
  }
}

bool Host::flushPtyInput() {
  bool moved = false;
  while (!d.pty_write_buf.empty()) {
    ssize_t n = ::write(pty_fd, d.pty_write_buf.data(), d.pty_write_buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return moved;
      log::default_log.warn("pty write failed session={} err={}", d.session_name,
                            errorName(errno_error::fromErrno(errno_error::Family::write, errno)));
      d.pty_write_buf.clear();
      focus.discard();
      return moved;
    }
    if (n == 0) return moved;
    focus.catchUp(d.pty_write_buf, term->modes.get(terminal::modes::Mode::bracketed_paste));
    focus.consume(static_cast<std::size_t>(n));
    if (native) {
      native->inputWritten(std::string_view(d.pty_write_buf.data(), static_cast<std::size_t>(n)),
                           term->modes.get(terminal::modes::Mode::bracketed_paste));
    }
    d.pty_write_buf.erase(0, static_cast<std::size_t>(n));
    moved = true;
  }
  return moved;
}

void Host::syncFocus(std::uint64_t now) {
  const bool focus_event = term->modes.get(terminal::modes::Mode::focus_event);
  const bool bracketed = term->modes.get(terminal::modes::Mode::bracketed_paste);
  bool any_focused = false, any_unfocused = false, paste_writer = false;
  for (auto& m : meta) {
    if (m.role != ClientRole::interactive) continue;
    if (m.focus_scanner.in_paste) paste_writer = true;
    if (!focus_event) {
      m.presence.state = Presence::State::unreported;
      continue;
    }
    if (m.presence.state == Presence::State::focused && now >= m.presence.expires_ns && !m.operator_presence) {
      m.presence.state = Presence::State::expired;
    }
    if (m.operator_presence && m.presence.state == Presence::State::expired) {
      any_focused = true;
      continue;
    }
    switch (m.presence.state) {
      case Presence::State::focused: any_focused = true; break;
      case Presence::State::unfocused:
      case Presence::State::expired: any_unfocused = true; break;
      case Presence::State::unreported: break;
    }
  }
  focus.catchUp(d.pty_write_buf, bracketed);
  if (focus.scanner.in_paste) {
    if (paste_writer) return;
    focus.scanner.in_paste = false;
  }
  if (!focus_event) {
    focus.told = focus_merge::Told::nothing;
    return;
  }
  auto want = focus_merge::target(focus.told, any_focused, any_unfocused);
  if (!want || *want == focus.told) return;
  std::string_view report = *want == focus_merge::Told::focused ? "\x1b[I" : "\x1b[O";
  if (embedder::tryQueuePtyInput(d.pty_write_buf, report) == embedder::PtyInputQueueResult::queued) {
    focus.told = *want;
    focus.scanned = d.pty_write_buf.size();
    focus.scanner.partial_len = 0;
  }
}

// ---- the turn -------------------------------------------------------------

std::optional<int> Host::composeTimeout(const io_ctx::ClockReading& plan) {
  const std::int64_t now_ms = plan.monotonicMs();
  const std::uint64_t now_ns = plan.monotonic_ns;
  const std::int64_t wall_ms = plan.wall_ms;
  std::optional<int> best;
  auto take = [&](std::optional<std::int64_t> v) {
    if (!v) return;
    std::int64_t c = std::clamp<std::int64_t>(*v, 0, 2147483647);
    if (!best || c < *best) best = static_cast<int>(c);
  };
  if (natural_exit.pending) {
    take(natural_exit.pending->next_ms - wall_ms);
  }
  for (std::size_t i = 0; i < meta.size(); ++i) {
    const auto& m = meta[i];
    if (m.presence.state == Presence::State::focused && !m.operator_presence) {
      take(m.presence.expires_ns <= now_ns
               ? 0
               : static_cast<std::int64_t>((m.presence.expires_ns - now_ns + 999999) / 1000000));
    }
    // A whole frame already buffered is ready work, unless the client may
    // not send now (parked native input, a reader outside its turn): then
    // the loop waits for what frees it.
    if (m.input_ready && d.clients[i]->read_buf.peek()) take(0);
  }
  take(lapsePollTimeoutMs(now_ms));
  take(persist_schedule.pollTimeoutMs(wall_ms));
  if (persist.freezing()) take(0);
  if (state_dir) take(observed.cwd_gate.pollTimeoutMs(wall_ms));
  int stall = d.historyStallTimeoutMs(now_ns);
  if (stall >= 0) take(stall);
  if (reader_plan.serve) take(edgesTimeoutMs(now_ms));
  if (native) take(native->pollTimeoutMs());
  if (snapshot) {
    const int t = snapshot->pollTimeoutMs();
    if (t >= 0) take(t);
    if (reader_plan.serve && snapshot->hasReady()) take(0);
  }
  if (agent) take(agent->pollTimeoutMs());
  if (metadata_server) take(metadata_server->pollTimeoutMs());
  take(reader_plan.pollTimeoutMs(now_ns));
  if (exit_stall) take(exit_stall->next_ms - wall_ms);
  take(historyRestartPollTimeoutMs(wall_ms));
  take(historyDrainPollTimeoutMs(now_ns));
  if (auto t = pane.pollTimeoutMs(now_ns)) take(*t);
  if (term) take(cold_pages.pollTimeoutMs(now_ms));
  if (resume) take(resume->pollTimeoutMs());
  return best;
}

Result<bool> Host::turn() {
  if (!d.running) return false;
  // The reading that plans this turn's poll. The poll blocks, so the passes
  // after it read the clocks once more as it returns (turn_at).
  const io_ctx::ClockReading plan = clock.reading();
  const std::uint64_t plan_ns = plan.monotonic_ns;
  if (checkSigterm()) {
    if (auto r = workload->refreshFailureReceiptIfEmpty(d.cfg->socket_dir, d.session_name, false); !r) {
      log::default_log.warn("termination receipt census refresh failed session={} err={}", d.session_name,
                            errorName(r.error()));
    }
    beginSigtermShutdown("sigterm");
    loop_end = LoopEnd::shutdown;
    return false;
  }
  if (natural_exit.pending) {
    const std::int64_t now_ms = plan.wall_ms;
    auto pending = *natural_exit.pending;
    if (now_ms >= pending.expires_ms) {
      natural_exit.pending.reset();
      log::default_log.info("natural_exit_retry_expired session={}", d.session_name);
      noteUnfinishedExit({false, pending.cause}, false, now_ms);
    } else if (now_ms >= pending.next_ms) {
      natural_exit_retry::Origin origin{false, pending.cause};
      if (terminateShellWorkload(origin)) {
        log::default_log.info("natural_exit_retry_completed session={}", d.session_name);
        loop_end = pending.cause == natural_exit_retry::Cause::leader_exit ? LoopEnd::shell_exited
                                                                           : LoopEnd::pty_eof;
        delete_snapshot = true;
        return false;
      }
      return true;
    }
  }
  if (serviceExitStall(plan.wall_ms)) return false;
  // The lifecycle watch hears how many interactive clients there are.
  std::size_t interactive = 0;
  for (const auto& m : meta) interactive += m.role == ClientRole::interactive;
  if (interactive != last_published_clients) {
    if (services.publishClientsChanged) {
      services.publishClientsChanged(d.cfg->socket_dir, d.session_name, static_cast<std::uint32_t>(interactive));
    }
    last_published_clients = interactive;
  }
  syncFocus(plan_ns);
  if (native) native->reconcile();
  paneOpenTurn(plan_ns);

  // The poll set: listener, pseudo-terminal, wake pipe, clients, edges.
  const std::int64_t now_ms = plan.monotonicMs();
  // Parked native input is retried first, so what it queues for the shell
  // makes this turn's poll wait for the terminal to take it.
  planReaderTurn(plan_ns);
  // New connections, like readers, wait for a reader turn.
  const bool accepting = reader_plan.serve && edgesAccepting(now_ms);
  // A client whose queue overflowed takes nothing more from its peer: it
  // waits for its goodbye to leave or for the hang-up.
  for (std::size_t i = 0; i < d.clients.size(); ++i) {
    meta[i].input_ready = !meta[i].output_overflowed && clientInputReady(i);
  }
  poll_fds.clear();
  poll_fds.push_back({listen_fd, static_cast<short>(accepting ? POLLIN : 0), 0});
  short pty_events = POLLIN;
  if (!d.pty_write_buf.empty()) pty_events |= POLLOUT;
  poll_fds.push_back({pty_eof ? -1 : pty_fd, pty_events, 0});
  poll_fds.push_back({wake_rd, POLLIN, 0});
  for (std::size_t i = 0; i < d.clients.size(); ++i) {
    const host_record::Client& c = *d.clients[i];
    ClientLoopMeta& m = meta[i];
    m.turn_reached = false;
    short ev = m.input_ready ? POLLIN : 0;
    if (c.has_pending_output || !c.write_buf.empty()) ev |= POLLOUT;
    // Nothing asked of a client that may not send now (a reader outside its
    // turn, parked native input): its hang-up waits too, so it cannot wake
    // the loop in a busy cycle.
    const bool idle = (m.role == ClientRole::reader || !m.input_ready) && ev == 0;
    poll_fds.push_back({idle ? -1 : c.socket_fd, ev, 0});
  }
  edge_poll_index.assign(edges.size(), std::nullopt);
  for (std::size_t s = 0; s < edges.size(); ++s) {
    if (!edges[s]) continue;
    pollfd p{};
    edgePollFd(*edges[s], p);
    if (!reader_plan.serve) p.fd = -1;
    edge_poll_index[s] = poll_fds.size();
    poll_fds.push_back(p);
  }
  completion_poll_index.reset();
  if (persist.completionFd() >= 0) {
    completion_poll_index = poll_fds.size();
    poll_fds.push_back({persist.completionFd(), POLLIN, 0});
  }
  appendAgentPollFds();
  appendSnapshotPollFds();
  metadata_poll_index.reset();
  if (metadata_server) {
    metadata_poll_index = poll_fds.size();
    metadata_server->appendPollFds(poll_fds);
  }
  if (resume) resume->appendPollFds(poll_fds);
  auto timeout = composeTimeout(plan);
  last_poll_timeout_ms = timeout.value_or(-1);
  int n;
  for (;;) {
    n = ::poll(poll_fds.data(), poll_fds.size(), timeout.value_or(-1));
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EINVAL) {
      // More descriptors than the process may poll: shed one and go on.
      shed_this_turn = true;
      if (agent && agent->refuseOne()) return true;
      for (std::size_t s = 0; s < edges.size(); ++s) {
        if (edges[s]) {
          closeEdge(s, "poll_limit");
          return true;
        }
      }
      if (!d.clients.empty()) {
        std::size_t last = d.clients.size() - 1;
        log::default_log.warn("poll descriptor limit: closing client fd={}", d.clients[last]->socket_fd);
        closeClientAttributed(last, CloseReason::read_error);
        return true;
      }
      if (metadata_server && metadata_server->refuseOne()) return true;
      if (snapshot) {
        auto shed = snapshot->shedOne();
        if (!shed) return fail(shed.error());
        if (*shed) return true;
      }
      return fail(Error::InvalidArgument);
    }
    return fail(errno_error::fromErrno(errno, {{ENOMEM, Error::SystemResources}}, Error::Unexpected));
  }
  input_delivered = false;
  turn_at = clock.reading();
  d.client_lines.flush(turn_at.monotonicMs());
  d.client_refusals.flush(turn_at.monotonicMs());
  if (resume) resume->service(poll_fds);
  reader_gate = reader_turns::TurnGate{reader_plan.serve, reader_plan.overdue};
  pty_output_this_turn = false;
  if (n > 0) cold_pages.noteActivity(turn_at.monotonicMs());
  for (std::size_t i = 0; i < meta.size(); ++i) meta[i].polled_revents = poll_fds[3 + i].revents;
  serviceAgent();

  // The shell's exit, seen without reaping it.
  if (poll_fds[2].revents & POLLIN) {
    drainWakePipe(wake_rd);
    if (auto r = workload->reapOrphans(d.pid); !r) {
      log::default_log.warn("orphan reap deferred session={} err={}", d.session_name, errorName(r.error()));
    }
    const bool started = workload->terminationStarted();
    if (started) {
      if (auto r = workload->refreshFailureReceiptIfEmpty(d.cfg->socket_dir, d.session_name, false); !r) {
        log::default_log.warn("termination receipt census refresh failed session={} err={}", d.session_name,
                              errorName(r.error()));
      }
    }
    // A termination that did not complete leaves the host keeping what is
    // left of the workload, and a later exit of the shell does not start
    // another. Once the shell has exited and nothing of its workload is
    // left, the host ends with it as it would have at its exit.
    const auto shellEnded = [&] {
      auto st = posix::childExitStatus(d.pid);
      return st && st->has_value();
    };
    if (!started || (shellEnded() && workload->custodyEmpty(d.pid))) {
      siginfo_t info{};
      int rc = ::waitid(P_PID, static_cast<id_t>(d.pid), &info, WEXITED | WNOHANG | WNOWAIT);
      bool exited = false;
      if (rc != 0) {
        if (errno == ECHILD) log::default_log.warn("shell waitid reported ECHILD session_pid={}", d.pid);
        else if (errno != EINTR) log::default_log.warn("shell waitid failed pid={} errno={}", d.pid,
                                                     errorName(errno_error::fromErrno(errno_error::Family::process, errno)));
      } else {
        exited = info.si_pid == d.pid;
      }
      if (exited) {
        std::optional<int> code;
        if (info.si_code == CLD_EXITED && info.si_status < 256) code = info.si_status;
        PtyDrainResult drain = drainPtyOutput(true);
        pollfd p{pty_fd, POLLIN, 0};
        bool leaked = false;
        for (;;) {
          int k = ::poll(&p, 1, 0);
          if (k < 0 && errno == EINTR) continue;
          leaked = k > 0 && (p.revents & POLLIN);
          break;
        }
        log::default_log.info(
            "shell_exited_via_sigchld session_name={} shell_pid={} exit_code={} leaked_pty_holders={} exit_drain={}",
            d.session_name, d.pid, code ? std::to_string(*code) : std::string("null"), leaked,
            drain == PtyDrainResult::drained ? "drained" : drain == PtyDrainResult::yielded ? "yielded" : "eof");
        if (checkSigterm()) {
          beginSigtermShutdown("sigterm_with_child_exit");
          loop_end = LoopEnd::shutdown;
          return false;
        }
        if (terminateShellWorkload({false, natural_exit_retry::Cause::leader_exit})) {
          log::default_log.info("daemon_loop_exit_signal_breakdown exit_signal=sigchld session_name={}",
                                d.session_name);
          loop_end = LoopEnd::shell_exited;
          delete_snapshot = true;
          return false;
        }
        return true;
      }
    }
  }

  // Shell output.
  const short pty_revents = poll_fds[1].revents;
  if (pty_revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
    bool input_waiting = false;
    for (std::size_t i = 0; i < meta.size(); ++i)
      input_waiting = input_waiting || (meta[i].role != ClientRole::reader && (meta[i].polled_revents & POLLIN));
    PtyDrainResult r = drainPtyOutput(false, input_waiting);
    if (r == PtyDrainResult::eof) {
      if (workload->terminationStarted()) {
        pty_eof = true;
        return true;
      }
      log::default_log.info("shell exited pty_fd={}", pty_fd);
      if (checkSigterm()) {
        beginSigtermShutdown("sigterm_with_pty_eof");
        loop_end = LoopEnd::shutdown;
        return false;
      }
      if (terminateShellWorkload({false, natural_exit_retry::Cause::pty_eof})) {
        log::default_log.info("daemon_loop_exit_signal_breakdown exit_signal=pty_eof session_name={}",
                              d.session_name);
        loop_end = LoopEnd::pty_eof;
        delete_snapshot = true;
        return false;
      }
      pty_eof = true;
      return true;
    }
  }
  if (pty_revents & POLLOUT) input_delivered = flushPtyInput();

  clientPass();
  if (end_loop) return false;
  closeLapsedClients(turn_at.monotonicMs());
  if (input_delivered) last_input_delivered_ns = turn_at.monotonic_ns;
  historyPass(turn_at.monotonic_ns);
  serviceSnapshotEndpoint();

  const short completion_revents = completion_poll_index ? poll_fds[*completion_poll_index].revents : 0;
  // The accept edges share the readers' gate.
  const bool edges_open = reader_gate.narrow(input_delivered);
  if (edges_open) {
    stepEdges(poll_fds[0].revents, accepting);
    if (end_loop) return false;
  }
  noteEdgesPending(edges_open, accepting);
  closeStalledHistoryClients(turn_at.monotonic_ns);
  persistAfterPoll(completion_revents);
  reader_schedule.finish(input_delivered, (pty_revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0, turn_at.monotonic_ns,
                         reader_plan);
  if (term) (void)cold_pages.service(*term, turn_at.monotonicMs());
  return true;
}

// ---- the end --------------------------------------------------------------

bool Host::statusAvailable(std::uint32_t& raw) {
  auto st = posix::childExitStatus(d.pid);
  // A failing look at the shell means its status is not known, never an
  // invented one.
  if (!st || !*st) return false;
  raw = **st;
  return true;
}

std::optional<ipc::Goodbye> Host::observeLoopEnd(std::int64_t end_start) {
  using C = ipc::GoodbyeCause;
  if (loop_end == LoopEnd::shutdown) return ipc::Goodbye{C::shutdown, std::nullopt};
  if (d.pty_child.tag == host_record::PtyChild::Tag::reaped) {
    return goodbyeWithStatus(loop_end == LoopEnd::kill ? C::killed : C::shell_ended, d.pty_child.raw_status);
  }
  if (auto g = d.proveGroup(); !g) {
    log::default_log.warn("epilogue child unavailable session={} err={}", d.session_name, errorName(g.error()));
    return std::nullopt;
  }
  std::uint32_t raw = 0;
  if (loop_end == LoopEnd::shell_exited && statusAvailable(raw)) return goodbyeWithStatus(C::shell_ended, raw);
  if (loop_end == LoopEnd::pty_eof) {
    for (;;) {
      if (statusAvailable(raw)) return goodbyeWithStatus(C::shell_ended, raw);
      std::int64_t left = 100 - (clock.monotonicMs() - end_start);
      if (left <= 0) break;
      pollfd p{wake_rd, POLLIN, 0};
      int k = ::poll(&p, 1, static_cast<int>(left));
      if (k < 0 && errno != EINTR) break;
      drainWakePipe(wake_rd);
    }
  }
  if (statusAvailable(raw)) return goodbyeWithStatus(C::killed, raw);
  epilogue.note("epilogue_hangup");
  if (auto s = d.signalPtyGroup(SIGHUP); !s) {
    log::default_log.warn("epilogue hangup refused session={} err={}", d.session_name, errorName(s.error()));
    return std::nullopt;
  }
  for (;;) {
    discardTerminalOutput();
    if (statusAvailable(raw)) {
      epilogue.note("leader_waitable");
      return goodbyeWithStatus(C::killed, raw);
    }
    std::int64_t left = 300 - (clock.monotonicMs() - end_start);
    if (left <= 0) {
      epilogue.note("leader_not_waitable");
      return std::nullopt;
    }
    host_record::Record::awaitTerminalOutput(pty_fd, static_cast<int>(std::min<std::int64_t>(10, left)), clock);
  }
}

void Host::drainClientQueues(std::int64_t end_start) {
  std::vector<bool> failed(d.clients.size(), false);
  std::vector<bool> edge_failed(edges.size(), false);
  std::vector<pollfd> fds;
  std::vector<std::ptrdiff_t> owners;  // client index, or -1 - edge slot
  for (;;) {
    fds.clear();
    owners.clear();
    for (std::size_t i = 0; i < d.clients.size(); ++i) {
      if (failed[i] || d.clients[i]->write_buf.empty()) continue;
      fds.push_back({d.clients[i]->socket_fd, POLLOUT, 0});
      owners.push_back(static_cast<std::ptrdiff_t>(i));
    }
    for (std::size_t s = 0; s < edges.size(); ++s) {
      auto& e = edges[s];
      if (!e || edge_failed[s] || e->phase == AcceptEdge::Phase::first_frame || e->write_buf.empty()) continue;
      fds.push_back({e->fd, POLLOUT, 0});
      owners.push_back(-1 - static_cast<std::ptrdiff_t>(s));
    }
    if (fds.empty()) return;
    std::int64_t left = 500 - (clock.monotonicMs() - end_start);
    if (left <= 0) return;
    int k = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(50, left)));
    if (k < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t j = 0; j < fds.size(); ++j) {
      if (!fds[j].revents) continue;
      std::ptrdiff_t o = owners[j];
      bool writable = fds[j].revents & POLLOUT;
      if (o >= 0) {
        auto& c = *d.clients[static_cast<std::size_t>(o)];
        std::size_t before = c.write_buf.size();
        auto r = writable ? flushClientOutput(c) : Result<bool>(fail(Error::BrokenPipe));
        if (!r || c.write_buf.size() == before) failed[static_cast<std::size_t>(o)] = true;
      } else {
        std::size_t s = static_cast<std::size_t>(-1 - o);
        auto& e = *edges[s];
        std::size_t before = e.write_buf.size();
        if (writable) (void)e.write_buf.flush(e.fd);
        if (e.write_buf.size() == before) edge_failed[s] = true;
      }
    }
  }
}

void Host::endSequence() {
  // Clients leaving from here on must not withdraw the agent key a
  // successor host may still revive.
  if (agent) agent->freezeKey();
  stopSnapshotEndpoint();
  metadata_server.reset();
  // The end waits on polls under deadlines from this start, each of which
  // reads the loop's clock again when its poll returns.
  turn_at = clock.reading();
  const std::int64_t end_start = turn_at.monotonicMs();
  emitPaneOpen();
  auto goodbye = observeLoopEnd(end_start);
  if (goodbye) {
    std::size_t queued = 0;
    for (std::size_t i = 0; i < d.clients.size(); ++i) {
      if (queueGoodbye(*d.clients[i], i < meta.size() ? &meta[i] : nullptr, *goodbye)) ++queued;
    }
    epilogue.goodbyeQueued(causeName(goodbye->cause), queued);
  }
  // Idle new edges become watchers in place so they still get the last output.
  for (auto& e : edges) {
    if (e && e->phase == AcceptEdge::Phase::first_frame && e->hold == AcceptEdge::Hold::holding && !e->received) {
      std::swap(e->held, e->write_buf);
      e->held.clear();
      e->hold = AcceptEdge::Hold::released;
      e->phase = AcceptEdge::Phase::watching;
    }
  }
  nativeDrainAtEnd(end_start);
  drainClientQueues(end_start);
  bool residual = false;
  for (auto& c : d.clients) residual = residual || !c->write_buf.empty();
  epilogue.note(residual ? "goodbye_timeout" : "goodbye_flushed");
  while (!d.clients.empty()) {
    std::size_t last = d.clients.size() - 1;
    ::shutdown(d.clients[last]->socket_fd, SHUT_WR);
    closeClientAttributed(last, d.clients[last]->write_buf.empty() ? CloseReason::goodbye : CloseReason::goodbye_timeout);
  }
  for (std::size_t s = 0; s < edges.size(); ++s) {
    if (!edges[s]) continue;
    ::shutdown(edges[s]->fd, SHUT_WR);
    closeEdge(s, "goodbye");
  }
  epilogue.note("client_shut_wr");
  pollfd p{listen_fd, POLLIN, 0};
  for (;;) {
    int k = ::poll(&p, 1, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k > 0 && (p.revents & POLLIN)) epilogue.note("listen_backlog_unaccepted");
    break;
  }
  // The shell's resume records are kept for its next host only when the
  // shell lives on.
  if (resume) delete_snapshot ? resume->stopAndDiscard() : resume->stopAndFlush();
  persistAtEnd();
}

void Host::publishShellDetached() {
  if (services.publishDetached) services.publishDetached(d.cfg->socket_dir, d.session_name, turn_at.wallSeconds());
}

Result<void> Host::run() {
  KEL_TRY_VOID(startUp());
  for (;;) {
    maintainSnapshotEndpoint();
    shed_this_turn = false;
    auto more = turn();
    // Every end of a turn, early or not, serves the metadata endpoint (a
    // turn that shed a descriptor leaves it for the next) and runs the
    // snapshot endpoint's expiry.
    if (!shed_this_turn) serviceMetadataServer();
    maintainSnapshotEndpoint();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  endSequence();
  return {};
}

Result<void> kelHostLoop(embedder::DaemonLoopContext& ctx, RestartCause cause, const Services& services) {
  KEL_ASSERT(ctx.daemon != nullptr);
  // The loop does not serve an agent socket yet: the pre-spawn listener is
  // not adopted, so it goes the way a refused start-up sends it.
  struct PreSpawnRelease {
    embedder::DaemonLoopContext& c;
    ~PreSpawnRelease() {
      if (c.pre_spawn) c.pre_spawn->abort();
    }
  } release{ctx};
  Host host(ctx, cause, services);
  KEL_TRY_VOID(host.adoptAgent());
  return host.run();
}

void installHooks(host_record::Record& d, Services services, RestartCause cause, std::uint32_t startup_timeout_ms) {
  auto& h = d.embedder_hooks;
  h.daemon_loop = [s = std::make_shared<const Services>(std::move(services)),
                   cause](embedder::DaemonLoopContext& c) { return kelHostLoop(c, cause, *s); };
  h.pre_spawn = [startup_timeout_ms](const embedder::PreSpawnContext& c) -> name_refusal::Refused<embedder::PreSpawnResult> {
    KEL_TRY_VOID(dod_dir::checkSessionName(c.session_name));
    embedder::PreSpawnResult r;
    r.startup_timeout_ms = startup_timeout_ms;
    return r;
  };
  h.post_fork_log = [](const embedder::PostForkLogContext& c) -> Result<void> {
    KEL_TRY_VOID(dod_dir::checkSessionName(c.session_name));
    std::string path = std::string(c.log_dir) + "/" + std::string(c.session_name) + ".log";
    // A pipe, a link or a hard link found at the name is moved aside for a
    // new log of the host's own, never waited on or written through.
    const int fd = KEL_TRY(log_sink::openOwnLog(path));
    ::fchmod(fd, 0600);
    // The session log is the host's only diagnostic record: its start line,
    // persist ticks and epilogue are info and debug records, whatever level
    // the attaching client ran at.
    auto redirected = log_sink::redirectStderr(fd, log_sink::Level::debug);
    ::close(fd);
    // The session log has the same bound as the daemon's: at its size it
    // becomes <name>.log.1 and the host goes on in a fresh file.
    if (redirected) log_sink::bindStderrLog(path, log_sink::kLogRotateBytes);
    return redirected;
  };
  h.retain_orphan_children = true;
  h.unlink_socket_on_teardown = true;
}

}  // namespace kel::host_loop
