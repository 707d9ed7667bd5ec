// `kel label [<host>/]<backing-id> [k=v ...]`: reads or sets one backing's
// labels through this home's daemon; a label of a shell on another host goes
// to that host's own `label` (cli/remote_runner.h).
//
// Client process, main thread.
#include "cli/label_verb.h"

#include <memory>
#include <new>
#include <string>

#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "cli/cli_verbs.h"
#include "cli/owning_daemon.h"
#include "cli/remote_runner.h"
#include "cli/shell_inventory.h"
#include "cli/verbs.h"
#include "daemon/shell_labels.h"
#include "daemon/shell_rpc.h"
#include "state/shell_identity.h"

namespace kel::label_verb {

using cli_verbs::HandleTarget;
using cli_verbs::VerbTarget;
using command::terminalSafe;
using std::string_view;

std::string_view labelErrorText(Error error) {
  switch (error) {
    case Error::ValueTooLong: return "the value is too long";
    case Error::TooManyLabels: return "too many labels";
    case Error::MalformedAssignment: return "expected k=v";
    case Error::EmptyKey: return "the key is empty";
    case Error::KeyTooLong: return "the key is too long";
    case Error::InvalidKey: return "the key may contain only letters, digits, '.', '_' and '-'";
    case Error::InvalidValue: return "the value may not contain ',', whitespace or control bytes";
    case Error::MalformedWire: return "the stored labels are corrupt";
    default: return errorName(error);
  }
}

Result<std::optional<std::string>> labelsThroughOwningDaemon(string_view home,
                                                             const shell_rpc::ShellLabelRequest& request,
                                                             shell_rpc::RefusalToken* refusal) {
  auto client = KEL_TRY(shell_inventory::openHomeDaemon(home));
  auto answer = shell_rpc::shellLabel(client, request, refusal);
  client.close();
  return answer;
}

namespace {

// The errors of a request no answer came back to (the daemon was not heard
// within its bound, or its connection ended first).
bool noAnswer(Error e) {
  switch (e) {
    case Error::Timeout:
    case Error::DaemonRpcTimeout:
    case Error::BrokenPipe:
    case Error::EndOfStream:
    case Error::ConnectionResetByPeer:
    case Error::ConnectionRefused:
    case Error::RpcTransportLost: return true;
    default: return false;
  }
}

}  // namespace

void runLabel(string_view home, const command::LabelArgs& args, VerbTarget& verb_target) {
  if (!args.backing) command::fatal("missing backing id. Usage: kel label <backing-id> [k=v ...]");
  shell_rpc::ShellLabelRequest request;
  for (string_view text : args.assignments) {
    auto pair = shell_labels::parseAssignment(text);
    if (!pair)
      command::fatal("invalid label '" + terminalSafe(text) + "': " + std::string(labelErrorText(pair.error())));
    request.assignments.emplace_back(std::string(pair->key), std::string(pair->value));
  }
  const string_view argument = *args.backing;
  const HandleTarget& target = verb_target.routed(home);
  const string_view name = target.local;
  if (!shell_identity::parseSplitBackingId(name)) {
    command::fatal(handleNotBackingSentence(argument));
  }
  if (target.remote) {
    remote_runner::runRemoteLabel(home, remote_runner::RemoteHandle{*target.remote, target.local, remote_runner::typedTarget(target, args.expect_backing)},
                                args.expect_backing.backingId(), args.assignments);
  }
  request.backing_id = std::string(name);
  if (auto expected = args.expect_backing.backingId()) request.expect_backing = std::string(*expected);
  // The refusal is kept whole: one naming what lay at the shell's state
  // directory is longer than the inline token's first bytes.
  std::unique_ptr<char[]> refusal_storage(new (std::nothrow) char[shell_rpc::RefusalToken::kFull]);
  if (!refusal_storage) command::fatal("out of memory");
  shell_rpc::RefusalToken refusal;
  refusal.full_storage = refusal_storage.get();
  const std::int64_t asked_ms = io_ctx::systemClock().monotonicMs();
  auto answer = labelsThroughOwningDaemon(home, request, &refusal);
  if (!answer) {
    owning_daemon::tellIfUnanswered(home, "label", answer.error(), asked_ms, cli_verbs::relayedHere(args.local_only));
    if (answer.error() == Error::UnknownLabelBacking) cli_verbs::fatalNoShellOnThisHost(name);
    if (refusal.named) cli_verbs::fatalIfNamed("label failed: ", *refusal.named, cli_verbs::relayedHere(args.local_only));
    // A daemon that never answered did not refuse: the line says which.
    if (noAnswer(answer.error())) {
      command::fatal("label got no answer from the daemon for backing '" + terminalSafe(name) + "': " +
                     std::string(errorName(answer.error())));
    }
    command::fatal("label daemon refused backing '" + terminalSafe(name) + "': " +
                   std::string(errorName(answer.error())) + " " + terminalSafe(refusal.slice()));
  }
  if (!*answer) {
    verbs::writeStderrLine("no labels on this backing");
    return;
  }
  auto pairs = shell_labels::decodeWire(**answer);
  if (!pairs) command::fatalFailed("printing labels", pairs.error());
  std::string out;
  for (const auto& p : *pairs) {
    out += p.key;
    out += '=';
    out += p.value;
    out += '\n';
  }
  if (!out.empty()) out.pop_back();
  verbs::writeStdoutLine(out);
}

std::string handleNotBackingSentence(std::string_view argument) {
  return "label needs a backing id, not a handle: '" + terminalSafe(argument) +
         "'. Use the id `kel ls` prints, e.g. kel label " + terminalSafe(argument) + ".g1 lane=...";
}

}  // namespace kel::label_verb
