// The `which` and `label` arms: `kel which <pid>` names the shell of this
// home that a process runs in (the daemon's shell_pids and the process's
// ancestry); `kel label <backing-id> [k=v ...]` reads or sets one backing's
// labels through this home's daemon. Also the least of the inventory
// services they call: this home's shell listing and the sentence for a
// daemon that did not answer.
//
// A label of a shell on another host goes to that host's own `label`
// (cli/remote_verb.h). The listing here never starts a daemon: `ls`, which
// starts an absent one, lists this home through the inventory walk's
// orchestrator (cli_verbs_inventory.cpp).
//
// Client process, main thread.
#include <cstdint>
#include <string>
#include <vector>

#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "cli/cli_verbs.h"
#include "cli/remote_verb.h"
#include "cli/verb_readers.h"
#include "cli/verbs.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"
#include "daemon/shell_labels.h"
#include "daemon/shell_rpc.h"
#include "state/process_ancestry.h"
#include "state/shell_identity.h"

namespace kel::cli_verbs {

namespace {

using std::string_view;
using Kind = strict_json::Value::Kind;

// Milliseconds. The dial, the client's reads and its shell calls each get this budget separately,
// so one verb can wait longer than a single kDaemonMs in all.
constexpr std::uint32_t kDaemonMs = 10000;

// Quotes the home as one POSIX shell word, so the command in the refusal sentence can be pasted as
// it stands. A single quote can't be escaped inside single quotes, so each one closes the word,
// adds a double-quoted quote and reopens: it's becomes 'it'"'"'s'. A quote thus grows from one
// byte to five, which is why whichRefusalSentence checks sizes.
std::string quotedHome(string_view home) {
  std::string out = "'";
  for (char c : home) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Dials the home's socket and never starts a daemon: with none listening, the dial's error goes
// back to the caller.
Result<rpc_client::RpcClient> openDaemon(string_view home) {
  const std::string path = std::string(home) + "/kel.sock";
  auto stream = KEL_TRY(net_compat::dialUnixSocketTo(path, posix_compat::monotonicMs() + kDaemonMs));
  auto client = KEL_TRY(rpc_client::RpcClient::fromTcpStream(stream.release(), rpc_client::ReadBudget::millis(kDaemonMs)));
  // The client is built from an already open stream, so the path for a later redial has to be set
  // by hand.
  client.redial = rpc_client::Endpoint::unixPath(path);
  client.shell_rpc_ms = kDaemonMs;
  return client;
}

// The pids of the listing's "shell_pids", in member order, with their names.
struct ShellPids {
  // Parallel arrays: names[i] is the shell whose pid is pids[i]. Both grow together, because
  // runWhich uses an index found in pids to pick from names.
  std::vector<std::string> names;
  std::vector<std::int32_t> pids;
};

// The two errors lead to different advice. A well-formed object without "shell_pids" means an
// older daemon, which whichRefusalSentence answers with the replace command; unparsable text, a
// non-object or a wrong type is MalformedShellPids. An empty map is valid and gives empty arrays.
Result<ShellPids> readShellPids(const Result<session_state::json::Value>& doc) {
  if (!doc || !doc->isObject()) return fail(Error::MalformedShellPids);
  const auto* map = doc->find("shell_pids");
  if (!map) return fail(Error::DaemonPredatesShellPids);
  if (!map->isObject()) return fail(Error::MalformedShellPids);
  ShellPids out;
  for (const auto& m : map->members) {
    // The upper bound is the largest int32, so the cast below loses nothing: 2147483647 passes,
    // 2147483648 and 0 do not. One bad pid rejects the whole listing instead of leaving that shell
    // out.
    if (!m.value.isInteger() || m.value.integer < 1 || m.value.integer > 0x7fffffff)
      return fail(Error::MalformedShellPids);
    out.names.push_back(m.name);
    out.pids.push_back(static_cast<std::int32_t>(m.value.integer));
  }
  return out;
}

// This home daemon's shell_list reply as it came, refusal or not.
Result<std::string> fetchLocalShellList(string_view home, std::uint32_t deadline_ms, LocalInventoryFailure* failure) {
  auto client = openDaemon(home);
  if (!client) {
    if (failure) failure->phase = LocalInventoryFailure::Phase::transport;
    return fail(client.error());
  }
  // Replaces the kDaemonMs budget set by openDaemon. The caller's deadline starts here, after the
  // dial, so connecting is not counted in it.
  client->read_budget = rpc_client::ReadBudget::millis(deadline_ms);
  // The whole exchange ends at the deadline, however the reply is paced.
  client->exchange_deadline_ms = io_ctx::MonotonicMs::now().value() + deadline_ms;
  auto reply = client->sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_list), "{}");
  if (!reply) {
    // An error after the daemon answered the handshake counts as rpc; before that, the daemon was
    // never really reached and it counts as transport.
    if (failure) failure->phase = client->handshake_answered ? LocalInventoryFailure::Phase::rpc
                                                             : LocalInventoryFailure::Phase::transport;
    return fail(reply.error());
  }
  return std::move(*reply);
}

// Success when there is no refusal. Otherwise the daemon's words are copied into failure, if the
// caller passed one, so that they outlive the token, and the result is RpcError.
Result<void> noteRefusal(const std::optional<shell_rpc::RefusalToken>& refusal, LocalInventoryFailure* failure) {
  if (!refusal) return {};
  if (failure) {
    failure->phase = LocalInventoryFailure::Phase::rpc;
    failure->refusal = std::string(refusal->slice());
  }
  return fail(Error::RpcError);
}

}  // namespace

// Gives back the reply text unparsed, but only once it is known not to be a refusal.
Result<std::string> localShellListSnapshot(string_view home, std::uint32_t deadline_ms,
                                           LocalInventoryFailure* failure) {
  auto reply = KEL_TRY(fetchLocalShellList(home, deadline_ms, failure));
  KEL_TRY_VOID(noteRefusal(shell_rpc::readShellListRefusal(reply), failure));
  return reply;
}

std::string unreachedReasonSentence(string_view refusal) {
  // The daemon's own words, cut so one line stays one line.
  std::string out = "the daemon refused: ";
  // Each line break byte becomes one space, so "a\r\nb" prints with two spaces between the
  // letters. At most 400 bytes of the refusal are kept.
  for (char c : refusal.substr(0, 400)) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// The cases go from most to least specific: a daemon of another build, then the daemon's own
// refusal, then a plain phase and error name. The first wins even if a refusal was recorded, since
// it carries a command the user can run.
std::string whichRefusalSentence(string_view home, std::int32_t pid, Error error,
                                 const LocalInventoryFailure& failure) {
  const std::string head = "cannot name pid " + std::to_string(pid) + "'s shell: ";
  if (error == Error::DaemonPredatesShellPids || error == Error::VersionMismatch) {
    const std::string reason = error == Error::DaemonPredatesShellPids
                                   ? "this home's daemon predates shell_pids"
                                   : "this home's daemon is another version than this CLI";
    const std::string quoted = quotedHome(home);
    std::string sentence =
        head + reason + ". Replace only the daemon (shells keep running): kel daemon --ensure --home " + quoted;
    // An overlong home would swamp the message, so this fallback leaves out both the home and the
    // pid.
    if (quoted.size() > 20482 || sentence.size() > 20992)
      return "cannot name this pid's shell: this home's daemon is another build; replace only the daemon with kel "
             "daemon --ensure";
    return sentence;
  }
  if (!failure.refusal.empty()) return head + unreachedReasonSentence(failure.refusal);
  std::string inner = std::string("local daemon ") +
                      (failure.phase == LocalInventoryFailure::Phase::rpc ? "rpc" : "transport") + " failed (" +
                      std::string(errorName(error)) + ")";
  if (inner.size() > 512) inner = "local daemon failed";
  return head + inner;
}

// Errors without a sentence of their own fall back to the bare error name.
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

// An empty optional is a successful answer meaning the backing has no labels, apart from an error.
// If the dial fails, refusal is left untouched.
Result<std::optional<std::string>> labelsThroughOwningDaemon(string_view home,
                                                             const shell_rpc::ShellLabelRequest& request,
                                                             shell_rpc::RefusalToken* refusal) {
  auto client = KEL_TRY(openDaemon(home));
  auto answer = shell_rpc::shellLabel(client, request, refusal);
  client.close();
  return answer;
}

// The optionals are dereferenced right after their checks, so this relies on command::fatal not
// returning.
void runWhich(string_view home, const command::WhichArgs& args) {
  if (!args.pid) command::fatal("missing pid. Usage: kel which <pid>");
  auto pid = verb_readers::parseWhichPid(*args.pid);
  if (!pid) command::fatal("not a pid: '" + terminalSafe(*args.pid) + "'. Usage: kel which <pid>");
  LocalInventoryFailure failure;
  // One parse of the listing answers both the refusal check and the pids:
  // a listing of many shells is large, and parsing it is most of the
  // verb's own work.
  auto pids = [&]() -> Result<ShellPids> {
    auto listing = KEL_TRY(fetchLocalShellList(home, kDaemonMs, &failure));
    const auto doc = session_state::json::parse(listing);
    // The refusal is checked first, because a refusal without "shell_pids" would otherwise be
    // taken for an old daemon. A failed parse skips this check and becomes MalformedShellPids in
    // readShellPids.
    if (doc) KEL_TRY_VOID(noteRefusal(shell_rpc::readShellListRefusal(*doc), &failure));
    return readShellPids(doc);
  }();
  if (!pids) command::fatal(whichRefusalSentence(home, *pid, pids.error(), failure));
  // The result is an index into pids, valid for names as well.
  auto found = process_ancestry::enclosing(*pid, pids->pids);
  if (!found) command::fatal("no shell in this home is running pid " + std::to_string(*pid));
  verbs::writeStdoutLine(pids->names[*found]);
}

void runLabel(string_view home, const command::LabelArgs& args, VerbTarget& verb_target) {
  if (!args.backing) command::fatal("missing backing id. Usage: kel label <backing-id> [k=v ...]");
  shell_rpc::ShellLabelRequest request;
  // Every assignment is parsed before the target is routed, so one bad pair ends the verb with
  // nothing set. With no assignments the request only reads.
  for (string_view text : args.assignments) {
    auto pair = shell_labels::parseAssignment(text);
    if (!pair)
      command::fatal("invalid label '" + terminalSafe(text) + "': " + std::string(labelErrorText(pair.error())));
    request.assignments.emplace_back(std::string(pair->key), std::string(pair->value));
  }
  const string_view argument = *args.backing;
  const HandleTarget& target = verb_target.routed(home);
  const string_view name = target.local;
  // The check is on the routed local name, while the message shows what the user typed: for web it
  // suggests web.g1.
  if (!shell_identity::parseSplitBackingId(name)) {
    command::fatal("label needs a backing id, not a handle: '" + terminalSafe(argument) +
                   "'. Use the id `kel ls` prints, e.g. kel label " + terminalSafe(argument) + ".g1 lane=...");
  }
  // Nothing below tests target.remote again, so this arm must not return; otherwise the request
  // would also go to this home's daemon.
  if (target.remote) {
    remote_verb::runRemoteLabel(home, remote_verb::RemoteHandle{*target.remote, target.local},
                                args.expect_backing.backingId(), args.assignments);
  }
  request.backing_id = std::string(name);
  if (auto expected = args.expect_backing.backingId()) request.expect_backing = std::string(*expected);
  shell_rpc::RefusalToken refusal;
  auto answer = labelsThroughOwningDaemon(home, request, &refusal);
  if (!answer) {
    if (answer.error() == Error::UnknownLabelBacking) fatalNoShellOnThisHost(name);
    command::fatal("label daemon refused backing '" + terminalSafe(name) + "': " +
                   std::string(errorName(answer.error())) + " " + terminalSafe(refusal.slice()));
  }
  // Two layers: answer itself holds success or error, and the optional inside holds the label text
  // or nothing. Having no labels is reported on stderr and is not a failure, so stdout stays
  // empty.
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
  // Drops the newline after the last pair, so two labels give "a=1\nb=2". The guard matters
  // because pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  verbs::writeStdoutLine(out);
}

// Unlike the overload with a failure argument, this one records no phase and does not look for a
// refusal in the reply itself. An error from shellList is returned after the client is closed.
Result<std::string> localShellListSnapshot(string_view home, std::uint32_t budget_ms) {
  auto client = KEL_TRY(
      rpc_client::RpcClient::connectUnix(std::string(home) + "/kel.sock", rpc_client::ReadBudget::millis(budget_ms)));
  auto reply = client.shellList(std::nullopt);
  client.close();
  return reply;
}

}  // namespace kel::cli_verbs
