// Pane-open timing and the open-latency records (see host_loop_pane.h),
// and the loop's calls into them at Init, first output, every turn and the
// end.
#include "session_host/host_loop_pane.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/private_file.h"
#include "session_host/host_loop_state.h"

namespace kel::host_loop {
namespace {

// Stamps the milestones of a pane's opening into one PaneOpenState and writes them out as a single
// record. The record is due once a client has opened the pane and either the shell has produced
// output or kPaneOpenSilenceMs has passed without any; the emitted flag lets only the first of
// these write. Host's hooks take their times from the turn's clock reading, so initPaneOpen has to
// run before the others. Failures to append are logged and go no further, and the launch-file
// helpers ignore theirs.
constexpr auto pane_log = log::scoped("pane");
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kPaneLineMax = 640;
constexpr std::size_t kLatencyLineMax = 512;

// An absent value prints as "na", which keeps "unknown" apart from a measured 0.
template <class T>
std::string number(const std::optional<T>& v) {
  return v ? std::to_string(static_cast<std::uint64_t>(*v)) : std::string("na");
}

}  // namespace

std::string_view openLatencyPhaseName(OpenLatencyPhase p) {
  // Indexed by the enumerator's value, so the names must stay in enum order and a new phase needs
  // an entry here.
  static constexpr std::string_view kNames[] = {"backing_spawned", "first_attach", "first_output"};
  return kNames[static_cast<std::size_t>(p)];
}

PaneOpenState PaneOpenState::init(const std::optional<PaneOpenTiming>& timing, std::uint64_t now_ns) {
  PaneOpenState s;
  s.started_ns = now_ns;
  if (timing) s.timing = *timing;
  return s;
}

std::uint32_t PaneOpenState::elapsedMs(std::uint64_t now_ns) const {
  // Keeps the unsigned subtraction below from wrapping when the reading is not later than the
  // start.
  if (now_ns <= started_ns) return 0;
  // Rounds down and saturates: 2,999,999 ns is 2 ms, and anything past the 32-bit range stays at
  // its maximum.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((now_ns - started_ns) / 1000000, UINT32_MAX));
}

// The wait left before the silence limit, or none when no record is waiting on it. With the client
// opened at 1200 ms and 4200 ms elapsed, 3000 ms have been silent and 2000 remain; from 6200 ms on
// the answer is 0.
std::optional<std::uint32_t> PaneOpenState::pollTimeoutMs(std::uint64_t now_ns) const {
  if (emitted || first_pty_output_ms || !backing_idle_ms) return std::nullopt;
  const std::uint32_t elapsed = elapsedMs(now_ns);
  const std::uint32_t since = elapsed > *backing_idle_ms ? elapsed - *backing_idle_ms : 0;
  return since >= kPaneOpenSilenceMs ? 0 : kPaneOpenSilenceMs - since;
}

// backing_idle_ms must be set, as it is dereferenced without a test; emitPaneOpen checks it first.
std::optional<std::string> formatPaneOpenRecord(std::string_view backing, const PaneOpenState& s) {
  std::optional<std::uint32_t> after;
  if (s.first_pty_output_ms) {
    // Output that came before the client counts as no wait: output at 300 ms with the client at
    // 800 gives 0, output at 950 gives 150.
    after = *s.first_pty_output_ms > *s.backing_idle_ms ? *s.first_pty_output_ms - *s.backing_idle_ms : 0;
  }
  std::string r = fmt::format(
      "pane.open backing_id={} observer=backing source={} gui_request_ms={} rpc_tunnel_verify_ms={} "
      "rpc_verify_rounds={} mint_ms={} attach_client_open_ms=na backing_idle_ms={} first_pty_output_ms={} "
      "first_pty_output_after_client_open_ms={}",
      backing, s.timing.source, number(s.timing.gui_request_ms), number(s.timing.rpc_tunnel_verify_ms),
      number(s.timing.rpc_verify_rounds), number(s.timing.mint_ms), *s.backing_idle_ms, number(s.first_pty_output_ms),
      number(after));
  if (r.size() > kPaneOpenRecordMax) return std::nullopt;
  return r;
}

Result<void> appendDaemonLogLine(std::string_view home, std::string_view scope, std::string_view text,
                                 std::size_t line_max, std::int64_t wall_ms) {
  std::string path = std::string(home) + "/daemon-stderr.log";
  // The extra byte is for the terminating null of the C string passed to open.
  if (path.size() + 1 > kPathMax) return fail(Error::NoSpaceLeft);
  log_sink::TimestampBuffer tb{};
  std::string_view stamp = log_sink::formatUtcTimestamp(std::max<std::int64_t>(0, wall_ms), tb);
  std::string line = fmt::format("info ({}): {} {}\n", scope, stamp, text);
  // Checked before the file is opened, so an oversized line leaves no partial text behind.
  if (line.size() > line_max) return fail(Error::NoSpaceLeft);
  // Never created here: the home daemon owns the file.
  const int fd = KEL_TRY(private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND));
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail(errno_error::fromErrno(errno_error::Family::write, err));
  // Part of the line is already in the file at this point; the error reports it, and nothing is
  // written again.
  if (static_cast<std::size_t>(n) != line.size()) return fail(Error::ShortLogWrite);
  return {};
}

void logOpenLatency(std::string_view home, std::string_view backing, OpenLatencyPhase phase, std::int64_t wall_ms) {
  const std::string text =
      fmt::format("phase={} backing_id={} time_ms={}", openLatencyPhaseName(phase), backing, wall_ms);
  if (auto r = appendDaemonLogLine(home, "open_latency", text, kLatencyLineMax, wall_ms); !r) {
    log::default_log.warn("open_latency append failed phase={} backing_id={} err={}", openLatencyPhaseName(phase),
                          backing, errorName(r.error()));
  }
}

void createSeenCue(std::string_view socket_dir, std::string_view launch) {
  const std::string dir = std::string(socket_dir) + "/resume-launch";
  if (dir.size() + 1 > kPathMax) return;
  // The name is then created relative to this descriptor, so a path changed in between cannot
  // redirect it; a symlink in the last component is refused.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  const std::string name = std::string(launch) + ".seen";
  // O_EXCL makes a repeat harmless: an existing cue is left as it is and the failed open is
  // ignored.
  int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::close(dfd);
}

// Each name is unlinked on its own, so a missing launch file does not keep its cue from being
// removed.
void cleanupLaunchFiles(std::string_view socket_dir, std::string_view launch) {
  const std::string dir = std::string(socket_dir) + "/resume-launch";
  if (dir.size() + 1 > kPathMax) return;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  const std::string name(launch);
  ::unlinkat(dfd, name.c_str(), 0);
  ::unlinkat(dfd, (name + ".seen").c_str(), 0);
  ::close(dfd);
}

void Host::initPaneOpen() {
  std::optional<PaneOpenTiming> timing;
  const std::string text(env_vars::get(env_vars::Var::KEL_PANE_OPEN_TIMING).value_or(""));
  if (services.decodePaneOpenTiming) timing = services.decodePaneOpenTiming(text);
  // Replaces the whole state, so a resume_launch stored in pane earlier would be lost.
  pane = PaneOpenState::init(timing, turn_at.monotonic_ns);
}

void Host::emitPaneOpen() {
  if (pane.emitted || !pane.backing_idle_ms) return;
  // Set before formatting and appending, so a failure in either is not retried on a later turn.
  pane.emitted = true;
  auto record = formatPaneOpenRecord(d.session_name, pane);
  if (!record) {
    log::default_log.warn("pane.open format failed backing_id={}", d.session_name);
    return;
  }
  pane_log.info("{}", *record);
  if (kel_home.empty()) return;
  if (auto r = appendDaemonLogLine(kel_home, "pane", *record, kPaneLineMax, turn_at.wall_ms); !r) {
    log::default_log.warn("pane.open append failed backing_id={} err={}", d.session_name, errorName(r.error()));
  }
}

void Host::onInitSized() {
  if (pane.resume_seen_emitted || !pane.resume_launch) return;
  pane.resume_seen_emitted = true;
  createSeenCue(d.cfg->socket_dir, *pane.resume_launch);
}

void Host::onFirstClient() {
  if (kel_home.empty()) return;
  logOpenLatency(kel_home, d.session_name, OpenLatencyPhase::first_attach, turn_at.wall_ms);
  // onFirstPtyOutput skips this line while no client has ever attached, so earlier output is
  // logged here, stamped with the attach time rather than its own.
  if (d.has_pty_output) logOpenLatency(kel_home, d.session_name, OpenLatencyPhase::first_output, turn_at.wall_ms);
}

void Host::onFirstClientOpened() {
  // Only the first opening is stamped; later clients leave the measured wait alone.
  if (!pane.backing_idle_ms) pane.backing_idle_ms = pane.elapsedMs(turn_at.monotonic_ns);
  if (pane.first_pty_output_ms) emitPaneOpen();
}

void Host::onFirstPtyOutput() {
  if (d.has_had_client && !kel_home.empty())
    logOpenLatency(kel_home, d.session_name, OpenLatencyPhase::first_output, turn_at.wall_ms);
  if (!pane.first_pty_output_ms) pane.first_pty_output_ms = pane.elapsedMs(turn_at.monotonic_ns);
  // Has no effect until a client has opened the pane; onFirstClientOpened then emits the record
  // itself.
  if (pane.first_pty_output_ms) emitPaneOpen();
}

void Host::paneOpenTurn(std::uint64_t now_ns) {
  // Covers the silent shell: the record goes out with its output fields as "na".
  if (auto t = pane.pollTimeoutMs(now_ns); t && *t == 0) emitPaneOpen();
}

}  // namespace kel::host_loop
