// The remote half of `kel kill`: the request that kills the shell on the host,
// its hints rewritten to name the host, handed to the runner.
#include <memory>

#include "cli/agent_refusal.h"
#include "cli/kill_verb.h"
#include "cli/remote_runner.h"

namespace kel::kill_verb {

using std::string;
using std::string_view;
using remote_runner::RemoteHandle;
using remote_runner::RemoteVerb;
using remote_runner::runRemoteVerb;

RemoteVerb remoteKillRequest(string_view alias, string_view name, const command::KillArgs& args, string_view there) {
  RemoteVerb v;
  v.words = {"kill"};
  if (auto id = args.expect_backing.backingId()) {
    v.words.emplace_back("--expect-backing");
    v.words.emplace_back(*id);
  }
  if (args.prove_gone) v.words.emplace_back("--prove-gone");
  v.words.emplace_back(name);
  v.bound_ms = 60000;
  v.timeout_sentence = "kill timed out; the remote did not answer, so the shell may still be running";
  // The remote's hints name the host; a kill the host answered releases the
  // forwarding hold this client kept for the shell.
  auto rewriter = std::make_shared<remote_runner::RemoteKillStderrRewriter>(string(alias), string(there));
  v.prepare_stderr = [rewriter](remote_runner::RemoteStderr& capture, remote_runner::RemoteStderrRelay& relay) {
    relay.prepare(&capture, true);
    relay.kill_rewriter = rewriter.get();
  };
  v.stdout_lines = std::make_shared<remote_runner::RemoteKillStderrRewriter>(
      remote_runner::RemoteKillStderrRewriter::forStdout(string(alias), string(there)));
  v.after = [shell = string(name)](const Result<std::uint8_t>& status,
                                             orchestrator::SessionOrchestrator& o) {
    if (status && *status == 0) o.releaseForwardingShell(shell);
  };
  // A kill must reach its shell even after the ssh on PATH was replaced
  // under the host's masters.
  v.retire_replaced_ssh = true;
  return v;
}

void runRemoteKill(string_view home, const RemoteHandle& remote, const command::KillArgs& args) {
  RemoteVerb v = remoteKillRequest(remote.target.name, remote.name, args, remote_runner::sshWordsTo(remote.target));
  // A killed shell's refusal of the agent goes with it.
  v.after = [release = std::move(v.after), home = string(home),
             shell = string(remote.name)](const Result<std::uint8_t>& status, orchestrator::SessionOrchestrator& o) {
    release(status, o);
    if (status && *status == 0) agent_refusal::forget(home, o, shell);
  };
  runRemoteVerb(home, remote, std::move(v));
}

}  // namespace kel::kill_verb
