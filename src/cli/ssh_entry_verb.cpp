// The hidden verbs an SSH road runs on this host. `_ssh-launch-v1` hands
// its chunks to the ssh layer. `_release-transfer-stage-v1` takes a release
// token on standard input and leaves it in this home's transfer store for
// the attach that follows, printing only the transfer's reference.
// `_ssh-ride-v1` runs an ssh invocation over an existing master after
// checking the master's creator, and reports a refusal on the descriptor
// KEL_RIDE_REFUSAL_FD names. `_release-transfer-ssh-v1` consumes a release
// reference from this home's own transfer store, stages the token on the
// remote host through the stage command, and execs the attach command with
// the staged reference.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "cli/ssh_entry_verb.h"

#include "cli/cli_verbs.h"
#include "ssh/ssh_command.h"
#include "daemon/release_token.h"
#include "session_host/release_authority.h"
#include "ssh/ssh_owner_wire.h"
#include "ssh/ssh_pool.h"

namespace kel::ssh_entry_verb {

using std::string;
using std::string_view;
using command::terminalSafe;
using cli_verbs::resolveKelHome;

// ---- _ssh-launch-v1 -------------------------------------------------------------------

// The body is the ssh layer's; it returns only when nothing ran.
void runSshLaunch(const command::SshLaunchArgs& args) {
  auto view = args.view ? std::optional<std::string_view>(args.view->text()) : std::nullopt;
  auto failed = ssh_launch::runVerb(args.chunks, view);
  // A file of the host's home the release stage met is told as the
  // sentence that names it, in place of the error's name.
  const std::string named = failed.error.sentence();
  command::fatal(std::string(failed.stage == ssh_launch::VerbFailure::Stage::refused ? "ssh launch refused: "
                                                                                      : "ssh launch ran nothing: ") +
                 (named.empty() ? std::string(errorName(failed.error)) : terminalSafe(named)));
}


// ---- _ssh-ride-v1 --------------------------------------------------------------------

void runSshRide(const command::SshRideArgs& args) {
  const std::optional<int> refusal_fd =
      posix_compat::inheritedPipeWriter(env_vars::get(env_vars::Var::KEL_RIDE_REFUSAL_FD));
  const ssh_command::RefusalChannel channel{refusal_fd};
  auto socket = ssh::ControlSocket::fromRideArguments(args.socket, args.digest_hex);
  if (!socket) command::fatalWithError("ssh ride refused", socket.error());
  if (args.creator_json) {
    auto tree = strict_json::parseTree(*args.creator_json);
    if (!tree) command::fatalWithError("ssh ride creator refused", tree.error());
    auto binding = ssh_owner_wire::bindingFrom(tree->root());
    if (!binding) command::fatalWithError("ssh ride creator refused", binding.error());
    socket->creator = std::move(*binding);
  }
  // The words: the pinned ssh, its options, "--" where the control words
  // go, then the destination and the remote command.
  std::vector<string> words(args.ssh_words.begin(), args.ssh_words.end());
  const string expected = socket->creator ? socket->creator->image.path : string("ssh");
  std::size_t dash = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--") {
      dash = i;
      break;
    }
  }
  if (words.size() < 3 || words[0] != expected || dash == 0) command::fatalFailed("ssh ride", Error::InvalidRideCommand);
  const string destination = dash + 1 < words.size() ? words[dash + 1] : string();
  if (auto v = ssh_command::verifyCreator(*socket, std::nullopt); !v) {
    if (v.error() == Error::ControlMasterAbsent || v.error() == Error::ControlSocketUnverified) {
      channel.report(v.error(), *socket, destination);
      command::fatalWithExitCode(254, "ssh ride ran nothing: " + string(errorName(v.error())) + " sock=" +
                                          terminalSafe(socket->path));
    }
    command::fatalFailed("ssh ride", v.error());
  }
  auto argv = ssh_command::renderStart(words, dash, destination, *socket, args.role);
  if (!argv) {
    channel.report(argv.error(), *socket, destination);
    command::fatalWithExitCode(254, "ssh ride ran nothing: " + string(errorName(argv.error())) + " sock=" +
                                        terminalSafe(socket->path));
  }
  std::vector<char*> ptrs;
  for (auto& w : *argv) ptrs.push_back(w.data());
  ptrs.push_back(nullptr);
  ::execvp(ptrs[0], ptrs.data());
  const Error e = errno_error::fromErrno(errno_error::Family::exec, errno);
  channel.report(Error::ControlMasterAbsent, *socket, destination);
  command::fatalWithExitCode(254, "ssh ride ran nothing: " + string(errorName(e)) + " sock=" +
                                      terminalSafe(socket->path));
}

// ---- _release-transfer-stage-v1 ---------------------------------------------------

// "release transfer refused: " and the sentence naming what lies at a name
// of the home's transfer store, or the error's name.
[[noreturn]] void fatalTransferRefused(const name_refusal::Refusal& refusal) {
  if (const string said = refusal.sentence(); !said.empty()) {
    command::fatal("release transfer refused: " + terminalSafe(said));
  }
  command::fatalWithError("release transfer refused", name_refusal::dropPath(refusal));
}

void runReleaseTransferStage(const command::ReleaseTransferStageArgs& args) {
  auto home = resolveKelHome();
  if (!home.path) command::fatal(home.refusal);
  auto refused = [](Error e) { command::fatal("release transfer refused: " + string(errorName(e))); };
  auto token = release_token::readStream();
  if (!token) refused(token.error());
  auto wipe = [&] {
    std::fill(token->begin(), token->end(), '\0');
    token->clear();
  };
  if (auto checked = release_authority::checkToken(*token); !checked) {
    wipe();
    refused(checked.error());
  }
  auto authority = release_authority::ReleaseAuthority::create(*token);
  wipe();
  if (!authority) refused(authority.error());
  release_authority::Binding binding{*home.path, string(args.target), std::nullopt};
  if (args.expect_backing) binding.expect_backing = string(*args.expect_backing);
  auto prepared = release_authority::prepare(**authority, binding, io_ctx::systemClock().wallMs());
  if (!prepared) {
    (*authority)->drop();
    // A foreign entry at a name of the store is told as the sentence that
    // names it, closed by its fields, which the caller words for its user.
    if (const std::string said = prepared.error().sentence(); !said.empty()) {
      command::fatal(terminalSafe(name_refusal::withFields(said, prepared.error())));
    }
    refused(prepared.error().error);
  }
  const auto digits = prepared->reference().print();
  // Appended rather than built with operator+: g++ 12 at -O2 warns of a
  // copy past the temporary's end there (-Warray-bounds, a false positive).
  string line(digits.data(), digits.size());
  line += '\n';
  const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    const Error e = n < 0 ? errno_error::fromErrno(errno, {}, Error::Unexpected) : Error::ReferenceWriteIncomplete;
    prepared->drop();
    (*authority)->drop();
    refused(e);
  }
  // The records stay for the attach on this host that consumes them.
  (void)prepared->exportReference();
  (*authority)->drop();
}

// ---- _release-transfer-ssh-v1 -----------------------------------------------------

void runReleaseTransferSsh(const command::ReleaseTransferSshArgs& args) {
  auto home = resolveKelHome();
  if (!home.path) command::fatal(home.refusal);
  release_authority::Binding binding{*home.path, string(args.target), std::nullopt};
  auto authority = release_authority::consume(binding, args.reference, io_ctx::systemClock().wallMs());
  if (!authority) fatalTransferRefused(authority.error());
  const std::vector<string> stage = {"/bin/sh", "-c", string(args.stage_command)};
  auto staged = ssh::runReleaseTransferStage(stage, **authority, 60000, args.target, ssh::StageRefusalSource::ride_verb,
                                             nullptr, ssh_command::CallerEnv{});
  (*authority)->drop();
  if (!staged) fatalTransferRefused(staged.error());
  const auto digits = staged->print();
  string line;
  if (!out_of_memory::attempt([&] {
        line = "exec " + string(args.command_before_reference) + string(digits.data(), digits.size()) +
               string(args.command_after_reference);
      })) {
    command::fatal("out of memory building the attach command");
  }
  ::execl("/bin/sh", "/bin/sh", "-c", line.c_str(), static_cast<char*>(nullptr));
  command::fatal("exec failed: /bin/sh");
}

}  // namespace kel::ssh_entry_verb
