// The loop's agent binding (taken over from the spawn hooks at start-up,
// served every turn), and the host whose shell has exited but whose
// workload termination keeps failing with no retry left: it keeps what is
// left of the workload while any of it runs, and ends after a bounded wait
// only when nothing of it is left in its custody.

#include <sys/wait.h>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "session_host/host_loop_state.h"
#include "session_host/posix.h"
#include "session_host/spawn_hooks.h"

namespace kel::host_loop {

namespace {

std::string parentDir(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  auto slash = dir.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(slash == 0 ? std::string_view("/") : dir.substr(0, slash));
}

}  // namespace

Result<void> Host::adoptAgent() {
  if (!ctx.pre_spawn || ctx.pre_spawn->listener_fd < 0 || !services.adoptAgentBinding) return {};
  const std::string home = parentDir(d.cfg->socket_dir);
  auto record = spawn_hooks::unpackStartup(ctx.pre_spawn->payload);
  if (!record) {
    log::default_log.err("agent binding failed session={} home={} err={}", d.session_name, text_sanitize::escapeControlsForLog(home),
                         errorName(record.error()));
    return fail(record.error());
  }
  auto b = services.adoptAgentBinding(ctx.pre_spawn->listener_fd, record->agent, home, d.session_name);
  if (!b) {
    log::default_log.err("agent binding failed session={} home={} err={}", d.session_name, text_sanitize::escapeControlsForLog(home),
                         errorName(b.error()));
    return fail(b.error());
  }
  agent = std::move(*b);
  // The binding owns the listener now; the socket path is still removed
  // with the pre-spawn result when the loop ends.
  ctx.pre_spawn->listener_fd = -1;
  return {};
}

void Host::appendAgentPollFds() {
  agent_poll_index = poll_fds.size();
  if (agent) agent->appendPollFds(poll_fds);
  agent_poll_count = poll_fds.size() - agent_poll_index;
}

void Host::serviceAgent() {
  if (!agent || agent_poll_count == 0) return;
  agent->service(std::span<const pollfd>(poll_fds.data() + agent_poll_index, agent_poll_count));
  // Declarations of clients that have left are dropped.
  std::vector<int> live;
  live.reserve(d.clients.size());
  for (const auto& c : d.clients) live.push_back(c->socket_fd);
  agent->retainClients(live);
}

void Host::noteUnfinishedExit(natural_exit_retry::Origin origin, bool completed, std::int64_t now_ms) {
  if (completed || origin.is_explicit) {
    exit_stall.reset();
    return;
  }
  if (natural_exit.pending) return;  // the retry window still runs
  if (exit_stall) {
    exit_stall->next_ms = now_ms + kExitStallRetryMs;
    return;
  }
  exit_stall = ExitStall{now_ms, now_ms + kExitStallRetryMs, origin.cause};
}

bool Host::serviceExitStall(std::int64_t now_ms) {
  if (!exit_stall || natural_exit.pending || now_ms < exit_stall->next_ms) return false;
  // Only a leader that has exited leaves the loop waiting on nothing: a
  // running one wakes the loop again when it exits.
  auto st = posix::childExitStatus(d.pid);
  if (!st || !*st) {
    exit_stall.reset();
    return false;
  }
  const auto stall = *exit_stall;
  const natural_exit_retry::Origin origin{false, stall.cause};
  const bool done = terminateShellWorkload(origin);
  if (!done && now_ms - stall.first_ms < kExitStallMs) return false;
  if (!done && exit_stall && !workload->custodyEmpty(d.pid)) {
    // Processes of the shell's work still run below this host: ending it
    // would hand them to init, where no kel verb can see or end them. The
    // host keeps them, tries again now and then (a workload that shrank
    // under the census's limit is ended then), and ends once the last of
    // them has exited.
    if (!stall.held) {
      log::default_log.warn("natural_exit_unfinished session={} waited_ms={}; keeping custody of its workload",
                            d.session_name, now_ms - stall.first_ms);
    }
    exit_stall->held = true;
    exit_stall->next_ms = now_ms + kExitStallHeldRetryMs;
    return false;
  }
  if (!done) {
    log::default_log.warn("natural_exit_unfinished session={} waited_ms={}; ending the host", d.session_name,
                          now_ms - stall.first_ms);
  }
  exit_stall.reset();
  loop_end = stall.cause == natural_exit_retry::Cause::leader_exit ? LoopEnd::shell_exited : LoopEnd::pty_eof;
  delete_snapshot = true;
  return true;
}

}  // namespace kel::host_loop
