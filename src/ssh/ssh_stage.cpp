// Release transfer staging (ssh.h).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/env_vars.h"
#include "base/log.h"
#include "base/name_refusal.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");
constexpr std::size_t kStageOutputMax = 4096;

std::string_view trimDetail(std::string_view s) {
  constexpr std::string_view kSet = " \t\r\n";
  auto b = s.find_first_not_of(kSet);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSet) - b + 1);
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void refuse(std::string_view subject, std::string_view detail) {
  // What the remote side said is outside text: controls never reach the log.
  log.warn("release transfer staging refused subject={} detail={}", text_sanitize::escapeControlsForLog(subject),
           text_sanitize::escapeControlsForLog(trimDetail(detail)));
}

}  // namespace

name_refusal::Refused<release_authority::Reference> runReleaseTransferStage(
    std::span<const std::string> argv, const release_authority::ReleaseAuthority& authority,
    std::uint32_t timeout_ms, std::string_view subject, StageRefusalSource refusal_source,
    const io_ctx::EnvMap* environment, const ssh_command::CallerEnv& caller_env, std::string_view reached) {
  process_compat::Child child(std::vector<std::string>(argv.begin(), argv.end()));
  child.stdin_behavior = child.stdout_behavior = child.stderr_behavior = process_compat::StdIo::Pipe;
  child.pgid = 0;
  child.env_declared = environment;
  auto prepared = caller_env.prepareChild();
  prepared.apply(child);

  Fd refusal_read, refusal_write;
  io_ctx::EnvMap overlay;
  if (refusal_source == StageRefusalSource::ride_verb) {
    auto p = posix_compat::pipe2(O_CLOEXEC | O_NONBLOCK);
    if (!p) {
      auto e = p.error();
      return fail(e == Error::ProcessFdQuotaExceeded || e == Error::SystemFdQuotaExceeded ? e : Error::Unexpected);
    }
    refusal_read.fd = p->read;
    refusal_write.fd = p->write;
    overlay[std::string(env_vars::name(env_vars::Var::KEL_RIDE_REFUSAL_FD))] = std::to_string(p->write);
    child.env_map = &overlay;
    child.inherited_fds.push_back(p->write);
  }
  // A declared base environment takes the variable itself: the spawner lays
  // no overlay over one.
  io_ctx::EnvMap declared_with_fd;
  if (environment && refusal_source == StageRefusalSource::ride_verb) {
    declared_with_fd = *environment;
    declared_with_fd.insert(overlay.begin(), overlay.end());
    child.env_declared = &declared_with_fd;
    child.env_map = nullptr;
  }

  KEL_TRY_VOID(child.spawn());
  refusal_write.reset();

  // The token is at most 512 bytes: it fits the pipe before the child reads.
  Result<void> written{};
  // A child that closed its stdin must not end this process with SIGPIPE:
  // the signal is blocked for the write and a pending one is taken back.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  for (std::string_view rest = authority.token(); !rest.empty();) {
    auto n = posix_compat::write(*child.stdin_fd, rest);
    if (!n) {
      if (n.error() == Error::Interrupted || n.error() == Error::WouldBlock) continue;
      written = fail(n.error());
      break;
    }
    rest.remove_prefix(*n);
  }
  if (!written) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  child.closeStdin();

  auto run = KEL_TRY(runSpawnedChildWithInput(child, ChildBound::afterSetupMs(timeout_ms), kStageOutputMax,
                                              std::nullopt));
  if (!written) return fail(written.error());

  if (refusal_read.fd >= 0) {
    char buf[4096];
    auto n = posix_compat::read(refusal_read.fd, buf);
    if (!n && n.error() != Error::WouldBlock) return fail(n.error());
    if (n && *n > 0) {
      refuse(subject, std::string_view(buf, *n));
      return fail(Error::ReleaseTransferStageRefused);
    }
  }
  if (!(run.term.kind == Term::Kind::exited && run.term.value == 0)) {
    refuse(subject, std::string_view(run.stderr_bytes).substr(0, 200));
    // The verb's last line, closed by the fields of what lay at a name of
    // that home's transfer store when that stopped it.
    const std::string_view said = trimDetail(run.stderr_bytes);
    if (auto named = name_refusal::closingFields(said.substr(said.rfind('\n') + 1))) {
      named->error = Error::ReleaseTransferStageRefused;
      if (reached.empty()) return fail(std::move(*named));
      const auto through = ssh_command::sshWordsFor(env_vars::get(env_vars::Var::KEL_SSH_CONFIG), reached);
      return fail(name_refusal::toldThrough(std::move(*named), through.value_or("")));
    }
    return fail(Error::ReleaseTransferStageRefused);
  }
  std::string_view out = run.stdout_bytes;
  while (!out.empty() && out.front() == '\n') out.remove_prefix(1);
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  auto ref = release_authority::Reference::parse(out);
  if (!ref) return fail(Error::ReleaseTransferStageRefused);
  return *ref;
}

}  // namespace kel::ssh
