// The daemon's answer to a kill, read apart from the kill verb: it is input
// from another process, and reading it needs none of the verb's roads.
#include <string>
#include <string_view>
#include <utility>

#include "base/strict_json.h"
#include "cli/kill_verb.h"

namespace kel::kill_verb {

using std::string;
using std::string_view;
using strict_json::Value;

Result<void> parseKillReply(string_view reply, string& refusal_text) {
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Value::Kind::Object) return fail(Error::RpcError);
  const auto& root = tree->root();
  if (const auto* err = root.find("error"); err && err->kind == Value::Kind::String) {
    refusal_text = string(err->text);
    // The daemon names most verdicts by their error names, a few by phrases.
    static constexpr Error kNamed[] = {
        Error::KillNoGoneProof,          Error::KillAssertedGoneButReachable,
        Error::KillAssertedGoneButDaemonAlive, Error::KillAssertedGoneDaemonUnverified,
        Error::KillAssertedGoneButWorkloadRuns,
        Error::KillUnmaterializedReservation,  Error::KillNotConfirmed,
        Error::KillNotDelivered,         Error::DestructiveOperationOriginConflict,
        Error::KillNotRecorded,
    };
    static constexpr std::pair<string_view, Error> kPhrases[] = {
        {"stale shell handle", Error::StaleShellHandle},
        {"shell expectation mismatch", Error::ShellExpectationMismatch},
        {"generation ended; handle reoccupied", Error::LineageRetiredSlotReoccupied},
    };
    for (Error e : kNamed)
      if (err->text == errorName(e)) return fail(e);
    for (const auto& [phrase, e] : kPhrases)
      if (err->text == phrase) return fail(e);
    return fail(Error::RpcError);
  }
  if (const auto* ok = root.find("ok"); ok && ok->kind == Value::Kind::Bool && ok->boolean) return {};
  return fail(Error::RpcError);
}

}  // namespace kel::kill_verb
