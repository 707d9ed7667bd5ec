// Remote PTY diagnostics: a remote verb that runs in a terminal (watch, an
// interactive attach) arms an observer on the host before it starts, hands
// the observer's assignment to the remote command line, and after ssh ends
// asks the observer whether the host's launcher accepted the invocation. A
// launcher that refused it gets its sentence and the refresh advice.
//
// The observer rides the host's master on a session of its own, without a
// terminal. Client process, main thread; the transport's reader thread
// belongs to its control.
#include <unistd.h>

#include "cli/remote_runner.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "ssh/exec_command.h"
#include "ssh/ssh_pool.h"

namespace kel::remote_runner {
namespace {

namespace wire = launch_diagnostics_wire;
namespace transport = launch_diagnostics_transport;

constexpr std::size_t kHostShownMax = 1024;
constexpr std::size_t kQuotedHostMax = 4096;
constexpr std::size_t kJoinMax = 65536;

bool plainHostChars(std::string_view host) {
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The words that run one command on the host over its master, without a
// terminal.
Result<std::vector<std::string>> masterArgv(orchestrator::SessionOrchestrator& orch, std::string_view command) {
  ssh::Pool& pool = *orch.ssh_pool;
  auto* socket = KEL_TRY(pool.controlSocketFor(orch.host));
  auto riding = KEL_TRY(pool.buildMasterExecCommand(orch.host, *socket, command, ssh::ExecPty::refuse));
  KEL_TRY_VOID(ssh_command::verifyCreator(*socket, std::nullopt));
  return ssh_command::renderStart(riding.words, riding.control_at, orch.host, *socket, riding.riding.role);
}

}  // namespace

std::string remotePtyRejection(std::string_view host, wire::Verb verb, bool read_only_check) {
  std::string shown = command::terminalSafe(host);
  if (shown.size() > kHostShownMax) shown = "<configured-host>";
  std::string out = "kel: " + shown + "'s launcher rejected '" + std::string(wire::verbName(verb)) + " --local-only' " +
                    (read_only_check ? "during a read-only check; the requested command was not started."
                                     : "before the command started.") +
                    "\n";
  const bool usable = !host.empty() && host[0] != '-' && command::terminalSafe(host) == host;
  std::optional<std::string> word;
  if (usable && plainHostChars(host)) {
    word = std::string(host);
  } else if (usable) {
    std::string quoted = "'";
    for (char c : host) {
      if (c == '\'') quoted += "'\"'\"'";
      else quoted += c;
    }
    quoted += "'";
    if (quoted.size() <= kQuotedHostMax) word = std::move(quoted);
  }
  if (word) {
    out += "Refresh it with `kel up " + *word + "`, or open a session to it from the updated Kel.app.\n";
  } else {
    out += "On a computer where this host is configured, run `kel up <configured-host>`, or open a session to it "
           "from the updated Kel.app.\n";
  }
  return out;
}

void RemotePtyDiagnostics::init(orchestrator::SessionOrchestrator& orch, std::string_view host, wire::Verb verb,
                                bool enabled) {
  host_ = std::string(host);
  verb_ = verb;
  if (!enabled) {
    reference_.bytes.fill('0');
    phase_ = Phase::disabled;
    return;
  }
  reference_ = wire::Reference::fresh();
  phase_ = Phase::prepared;
  if (orch.is_local) return;
  if (!orch.selectAgent()) return;
  transport::Configuration config;
  config.remote_home = orch.remote_home;
  config.argv_for = [&orch](std::string_view command) { return masterArgv(orch, command); };
  auto armed = transport::prepare(config, verb, reference_);
  if (armed && *armed) prepared_ = std::move(**armed);
}

std::optional<std::string> RemotePtyDiagnostics::assignment() const {
  if (phase_ != Phase::prepared || !prepared_) return std::nullopt;
  return prepared_->assignment.render();
}

void RemotePtyDiagnostics::bindArgv(std::span<const std::string> argv) {
  if (phase_ != Phase::prepared) return;
  std::vector<std::string_view> words(argv.begin(), argv.end());
  auto joined = words.empty() ? Result<std::string>(fail(Error::ExecEmptyArgv)) : exec_command::joinArgv(words);
  if (!joined || joined->size() > kJoinMax) {
    if (prepared_ && prepared_->owner) prepared_->owner->cancel();
    prepared_.reset();
    phase_ = Phase::disabled;
    return;
  }
  command_ = std::move(*joined);
  phase_ = Phase::bound;
}

void RemotePtyDiagnostics::cancel() {
  if (prepared_ && prepared_->owner) prepared_->owner->cancel();
  prepared_.reset();
  phase_ = Phase::finished;
}

void RemotePtyDiagnostics::complete(std::optional<std::uint8_t> exit_status) {
  if (phase_ != Phase::bound) {
    cancel();
    return;
  }
  phase_ = Phase::finished;
  if (!prepared_ || !prepared_->owner) return;
  const auto outcome = prepared_->owner->finish();
  prepared_.reset();
  // A run that never started says nothing about the launcher.
  if (!exit_status || !outcome) return;
  if (*outcome == wire::Outcome::parser_refused || *outcome == wire::Outcome::parser_error) {
    io_bridge::writeAll(STDERR_FILENO, remotePtyRejection(host_, verb_, false));
  }
}

}  // namespace kel::remote_runner
