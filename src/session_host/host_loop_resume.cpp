// The loop's program resume start-up: this start's decision (the divider
// clause, the launch file the seen cue names), the shell terminal's device
// and the resume host the embedder builds over the shell's token and state
// directory.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>

#include "base/log.h"
#include "base/posix_compat.h"
#include "session_host/host_loop_state.h"
#include "session_host/spawn_hooks.h"

namespace kel::host_loop {

namespace {

// The decision is the launch module's; its line keeps that module's scope
// though the host, which owns the session's log, is the one that writes it.
constexpr auto launch_log = log::scoped("program_resume_launch");

}  // namespace

std::optional<std::uint64_t> Host::ptySlaveDevice() const {
  if (pty_fd < 0) return std::nullopt;
  std::array<char, 128> name{};
  if (::ptsname_r(pty_fd, name.data(), name.size()) != 0) return std::nullopt;
  struct stat st {};
  if (::stat(name.data(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(major(st.st_rdev) & 0x7FFFFFFFu) << 32 | static_cast<std::uint64_t>(minor(st.st_rdev));
}

Result<void> Host::startResume(std::string_view child_env) {
  if (!services.makeResume) return {};
  ResumeStart start;
  start.child_env = child_env;
  // A frozen state directory takes no writes for the host's life.
  if (state_dir && !state_dir_frozen) start.state_dir = *state_dir;
  start.pty_device = ptySlaveDevice();
  start.uid = posix_compat::geteuid();
  resume = KEL_TRY(services.makeResume(start));
  if (resume) stream->resume_reports = resume->capture();
  return {};
}

void Host::adoptResumeDecision() {
  if (!ctx.pre_spawn) return;
  auto record = spawn_hooks::unpackStartup(ctx.pre_spawn->payload);
  if (!record) return;
  auto decision = spawn_hooks::unpackResume(record->resume);
  if (!decision) {
    log::default_log.warn("program resume decision unreadable session={}", d.session_name);
    return;
  }
  if (decision->kind == spawn_hooks::ResumeStartup::Kind::none) return;
  if (decision->kind == spawn_hooks::ResumeStartup::Kind::skipped) {
    launch_log.info("program resume skipped: non-canonical wrapper session={}", d.session_name);
    return;
  }
  resume_clause = std::move(decision->clause);
  if (decision->kind == spawn_hooks::ResumeStartup::Kind::launch) pane.resume_launch = std::move(decision->launch);
}

}  // namespace kel::host_loop
