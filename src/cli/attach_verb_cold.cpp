// Cold activation: a shell whose slot the daemon keeps but whose session host
// is gone is revived under a successor generation of the same handle
// (shell_resurrect), and the successor becomes the attach's target.;
// client process, main thread, blocking on the daemon exchange within the client's read budget.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/strict_json.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "cli/owning_daemon.h"
#include "cli/attach_verb.h"
#include "rpc/rpc_client.h"
#include "daemon/shell_rpc.h"
#include "session_host/util.h"
#include "state/session_state_json.h"
#include "state/shell_identity.h"

namespace kel::attach_verb {

using owning_daemon::connectOwningDaemon;
using owning_daemon::isThisBuild;
using owning_daemon::terminalSafe;

namespace {

using std::string_view;

constexpr std::uint8_t kShellResurrect = 17;

constexpr Error kKnownRefusals[] = {
    Error::ShellBirthPolicyConflict,      Error::ResurrectUnmaterializedReservation, Error::ResurrectLineageRetired,
    Error::ResurrectUnknownBacking,       Error::ResurrectBackingLive,               Error::ResurrectNoGoneProof,
    Error::ResurrectAlreadyMaterialized,  Error::ResurrectHandoffIncomplete,         Error::ResurrectCreationEpochMissing,
    Error::NonMonotonicBackingGeneration,
};
// Any other refusal counts as this one.
constexpr string_view kResurrectRefused = "ShellResurrectRefused";

std::string quoted(string_view text) {
  std::string out = "\"";
  rpc_client::appendJsonEscaped(out, text);
  out += '"';
  return out;
}

std::string resurrectRequest(string_view dead_backing, const std::optional<std::string>& fallback_cwd) {
  std::string body = "{\"dead_backing_id\":" + quoted(dead_backing);
  if (fallback_cwd) body += ",\"fallback_cwd\":" + quoted(*fallback_cwd);
  body += ",\"cmd\":[\"bash\",\"-c\"," + quoted(kLoginCommand) + "]}";
  return body;
}

// The refusal text when there is one, else the failure's name.
[[noreturn]] void fatalColdActivation(string_view name, string_view failure, const shell_rpc::RefusalToken& refusal) {
  const string_view reason = refusal.slice();
  command::fatal("cold shell '" + terminalSafe(name) + "' could not be restarted: " +
                 (reason.empty() ? std::string(failure) : terminalSafe(reason)));
}
[[noreturn]] void fatalColdActivation(string_view name, Error e, const shell_rpc::RefusalToken& refusal) {
  fatalColdActivation(name, errorName(e), refusal);
}

// The named refusal behind a daemon's "error" text.
string_view refusalName(string_view text) {
  for (Error known : kKnownRefusals) {
    if (text == errorName(known)) return errorName(known);
  }
  return kResurrectRefused;
}

// A connection to the home's daemon for activation; the daemon must be this
// very build.
rpc_client::RpcClient connectActivationClient(string_view home, string_view name, const command::AttachRequest& r,
                                              shell_rpc::RefusalToken& refusal) {
  auto client = connectOwningDaemon(home, refusal);
  if (!client) fatalColdActivation(name, client.error(), refusal);
  if (!isThisBuild(client->peerGitSha())) {
    refusal.setForFailure(client->peerGitSha());
    client->close();
    // A daemon of another build names no file of the home.
    fatalAttachResolution(home, name, r, Error::DaemonBuildSkew, refusal, {});
  }
  return std::move(*client);
}

// The directory the daemon records for a cold row: "shell_meta" holds an
// object for the backing, its "observed_cwd" or else its "cwd".
std::optional<std::string> coldRowDirectoryFromSnapshot(string_view snapshot, string_view dead_backing) {
  auto doc = session_state::json::parse(snapshot);
  if (!doc || !doc->isObject()) return std::nullopt;
  const auto* meta = doc->find("shell_meta");
  if (!meta || !meta->isObject()) return std::nullopt;
  const auto* row = meta->find(dead_backing);
  if (!row || !row->isObject()) return std::nullopt;
  const auto* dir = row->find("observed_cwd");
  if (!dir) dir = row->find("cwd");
  if (!dir || !dir->isString()) return std::nullopt;
  return dir->text;
}

[[noreturn]] void fatalRestartInPlaceFailed(string_view snapshot, string_view dead_backing, string_view handle,
                                            string_view cause, const shell_rpc::RefusalToken& refusal,
                                            std::optional<string_view> host) {
  if (refusal.slice() != errorName(Error::ShellCwdUnavailable)) fatalColdActivation(dead_backing, cause, refusal);
  auto dir = coldRowDirectoryFromSnapshot(snapshot, dead_backing);
  if (!dir) fatalColdActivation(dead_backing, cause, refusal);
  command::fatal(cwdUnavailableSentence(dead_backing, *dir, handle, host));
}

}  // namespace

std::optional<std::string> committedSuccessorFromSnapshot(string_view snapshot, string_view dead_backing,
                                                          string_view handle) {
  auto names = shell_rpc::parseShellListNames(snapshot, "");
  auto provenance = shell_rpc::parseShellResurrectProvenance(snapshot);
  if (!names || !provenance) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& p : *provenance) {
    if (p.predecessor != dead_backing) continue;
    if (std::find(names->begin(), names->end(), p.successor) == names->end()) continue;
    auto split = shell_identity::parseSplitBackingId(p.successor);
    if (!split || split->handle != handle) return std::nullopt;
    if (found && *found != p.successor) return std::nullopt;
    found = p.successor;
  }
  return found;
}

ResolvedAttachTarget reviveColdShell(std::string_view home, std::string_view cold_backing,
                                     const command::AttachRequest& request, const attach_refusal::Report&,
                                     release_authority::ReleaseAuthority*& token, std::string_view host_qualifier) {
  std::optional<std::string> fallback;
  if (request.fallback_cwd) {
    auto expanded = spawn_cwd::expandFallback(*request.fallback_cwd, io_bridge::env(env_vars::Var::HOME).value_or(""));
    if (!expanded) {
      command::fatal("invalid --fallback-cwd '" + terminalSafe(*request.fallback_cwd) +
                     "': only an absolute path, ~ or ~/... is accepted");
    }
    fallback = std::move(*expanded);
  }
  auto cold = shell_identity::parseSplitBackingId(cold_backing);
  if (!cold) command::fatal("cold shell '" + terminalSafe(cold_backing) + "' has no handle to restart under");
  const std::string handle(cold->handle);

  shell_rpc::RefusalToken refusal;
  auto client = connectActivationClient(home, cold_backing, request, refusal);
  auto reply = client.sendRequest(kShellResurrect, resurrectRequest(cold_backing, fallback));
  client.close();
  if (!reply) fatalColdActivation(cold_backing, reply.error(), refusal);

  // The daemon may have committed a successor before the failure reached
  // this client: its shell list shows it, and the attach goes on with it.
  auto recover = [&](string_view cause) -> ResolvedAttachTarget {
    auto listing = connectActivationClient(home, cold_backing, request, refusal);
    auto snapshot = shell_rpc::shellListSnapshot(listing);
    listing.close();
    if (!snapshot) fatalColdActivation(cold_backing, cause, refusal);
    auto successor = committedSuccessorFromSnapshot(*snapshot, cold_backing, handle);
    // A client on another host runs this attach: its user types the
    // remedies there, naming this host.
    const auto host = request.local_only ? std::optional<string_view>(host_qualifier) : std::nullopt;
    if (!successor) fatalRestartInPlaceFailed(*snapshot, cold_backing, handle, cause, refusal, host);
    ResolvedAttachTarget target;
    target.backing_id = std::move(*successor);
    log::default_log.info("cold activation backing={} successor={}: no start directory ranked, starting in this "
                          "attach's directory",
                          cold_backing, target.backing_id);
    return target;
  };

  auto tree = shell_rpc::readReply(*reply);
  using Kind = strict_json::Value::Kind;
  if (!tree || tree->root().kind != Kind::Object) {
    fatalColdActivation(cold_backing, Error::ShellCreateResponseMustBeObject, refusal);
  }
  if (const auto* err = tree->root().find("error")) {
    if (err->kind != Kind::String) return recover(errorName(Error::RpcError));
    refusal.take(tree->root(), *err);
    const string_view name = refusalName(err->text);
    if (name == kResurrectRefused) return recover(name);
    fatalColdActivation(cold_backing, name, refusal);
  }
  auto minted = shell_rpc::parseShellCreateIdentity(*reply);
  if (!minted) fatalColdActivation(cold_backing, minted.error(), refusal);
  auto successor = shell_identity::parseSplitBackingId(minted->backing_id);
  if (!successor || successor->handle != minted->handle) {
    fatalColdActivation(cold_backing, Error::InvalidShellIdentity, refusal);
  }
  if (minted->handle != handle) fatalColdActivation(cold_backing, "ResurrectHandleMismatch", refusal);
  if (!minted->cwd) {
    log::default_log.info("cold activation backing={} successor={}: no start directory ranked, starting in this "
                          "attach's directory",
                          cold_backing, minted->backing_id);
  }
  if (token) token->drop();
  token = minted->retainRelease();
  ResolvedAttachTarget target;
  target.backing_id = minted->backing_id;
  target.spawn_cwd = minted->cwd;
  return target;
}

std::string cwdUnavailableSentence(std::string_view backing, std::string_view directory, std::string_view handle,
                                   std::optional<std::string_view> host) {
  const std::string there = host ? terminalSafe(*host) : std::string();
  const std::string qualified = host ? there + "/" : std::string();
  const std::string on = host ? " on " + there : std::string();
  return "cold shell '" + qualified + terminalSafe(backing) +
         "' could not be restarted: ShellCwdUnavailable: recorded directory " + terminalSafe(directory) + on +
         " is unavailable; make that directory again" + on + " and run 'kel attach " + qualified +
         terminalSafe(handle) +
         "' to restart the shell in it, or, once its processes are gone, remove this row with 'kel kill --prove-gone " +
         qualified + terminalSafe(backing) + "'";
}

}  // namespace kel::attach_verb
