// `kel which <pid>`: the daemon's shell_pids in one parse of this home's
// listing, and the process's ancestry up to the first listed shell.
//
// Client process, main thread.
#include "cli/which_verb.h"

#include <cstdint>
#include <string>
#include <vector>

#include "cli/shell_inventory.h"
#include "cli/verb_readers.h"
#include "cli/verbs.h"
#include "daemon/shell_rpc.h"
#include "state/process_ancestry.h"
#include "state/session_state_json.h"

namespace kel::which_verb {

using command::terminalSafe;
using shell_inventory::LocalInventoryFailure;

namespace {

using std::string_view;

// Single quotes keep a shell from reading anything inside them, but cannot hold a single quote
// themselves. Each one in the path therefore closes the quoting, adds a double-quoted quote and
// opens it again: it's becomes 'it'"'"'s'.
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

}  // namespace

// A daemon of another build gets a command to copy; any other error is worded from what the
// listing recorded in `failure`, a refusal first, then the phase that failed.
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
    // A quote grows to five bytes, so a path of 4096 quotes gives 5 * 4096 + 2 = 20482 bytes. Past
    // either bound the sentence drops both the pid and the home.
    if (quoted.size() > 20482 || sentence.size() > 20992)
      return "cannot name this pid's shell: this home's daemon is another build; replace only the daemon with kel "
             "daemon --ensure";
    return sentence;
  }
  if (!failure.refusal.empty()) return head + shell_inventory::unreachedReasonSentence(failure.refusal);
  std::string inner = std::string("local daemon ") +
                      (failure.phase == LocalInventoryFailure::Phase::rpc ? "rpc" : "transport") + " failed (" +
                      std::string(errorName(error)) + ")";
  if (inner.size() > 512) inner = "local daemon failed";
  return head + inner;
}

void runWhich(string_view home, const command::WhichArgs& args) {
  if (!args.pid) command::fatal("missing pid. Usage: kel which <pid>");
  auto pid = verb_readers::parseWhichPid(*args.pid);
  if (!pid) command::fatal("not a pid: '" + terminalSafe(*args.pid) + "'. Usage: kel which <pid>");
  LocalInventoryFailure failure;
  // One parse of the listing answers both the refusal check and the pids:
  // a listing of many shells is large, and parsing it is most of the
  // verb's own work.
  auto pids = [&]() -> Result<verb_readers::ShellPids> {
    // `failure` is filled as a side effect of the fetch and of the refusal check, so it must
    // outlive this lambda: the fatal sentence below reads it.
    auto listing = KEL_TRY(shell_inventory::fetchLocalShellList(home, shell_inventory::kListingMs, &failure));
    const auto doc = session_state::json::parse(listing);
    // Checked before the pids, so a refusal ends the lambda with its own error. A listing that did
    // not parse skips this and goes to readShellPids as an empty `doc`.
    if (doc) KEL_TRY_VOID(shell_inventory::noteShellListRefusal(shell_rpc::readShellListRefusal(*doc), &failure));
    return verb_readers::readShellPids(doc);
  }();
  if (!pids) command::fatal(whichRefusalSentence(home, *pid, pids.error(), failure));
  // The result is an index into `pids`, used on `names` below, so the two lists must stay in step.
  auto found = process_ancestry::enclosing(*pid, pids->pids);
  if (!found) command::fatal("no shell in this home is running pid " + std::to_string(*pid));
  verbs::writeStdoutLine(pids->names[*found]);
}

}  // namespace kel::which_verb
