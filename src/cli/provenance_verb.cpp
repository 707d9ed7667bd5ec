// `kel provenance match`, run by an agent tool's prompt hook with the hook's
// event JSON on standard input (provenance_verb.h): checks the
// relay markers in the prompt against this home's relay store and prints
// what it found, as the hook's output object or as a JSON report.
#include <unistd.h>

#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "cli/cli_verbs.h"
#include "cli/provenance_verb.h"
#include "cli/shell_inventory.h"
#include "cli/command.h"
#include "cli/verb_readers.h"
#include "relay/relay_match.h"
#include "relay/relay_sender.h"
#include "state/process_ancestry.h"
#include "state/epoch.h"

namespace kel::provenance_verb {

namespace {

using command::terminalSafe;
using shell_inventory::AncestryVerdict;
using shell_inventory::localShellListSnapshot;
using shell_inventory::walkAncestry;

using relay_match::Outcome;
using relay_match::Status;

constexpr std::string_view kUsage = "Usage: kel provenance match --pid PID --hook-output|--json";
constexpr std::int64_t kBindingBudgetMs = 750;

[[noreturn]] void usage(const std::string& why) { command::fatalWithExitCode(2, why + std::string(kUsage)); }

// The backing of the shell of `home` that `pid` runs below, asked of the
// home daemon within the budget left.
relay_provenance::Binding bindingOf(std::string_view home, std::int32_t pid, std::int64_t deadline_ms) {
  const std::int64_t left = deadline_ms - io_ctx::systemClock().monotonicMs();
  if (left <= 0) return {};
  auto reply = localShellListSnapshot(home, static_cast<std::uint32_t>(left));
  if (!reply) return {};
  auto shells = relay_sender::Shells::parse(*reply);
  if (!shells) return {};
  auto verdict = walkAncestry(pid, shells->pids);
  if (verdict.kind != AncestryVerdict::Kind::shell) return {};
  return relay_provenance::Binding{shells->backings[verdict.index]};
}

std::string render(const Outcome& o, command::ProvenanceArgs::Output mode) {
  std::string out;
  if (mode == command::ProvenanceArgs::Output::hook) {
    if (o.status != Status::silent) relay_provenance::writeHookOutput(out, o.context);
    return out;
  }
  out += R"({"schema":"kel.relay.match.v1","status":")";
  out += relay_match::statusName(o.status);
  out += R"(","results":[)";
  for (std::size_t i = 0; i < o.results.size(); ++i) {
    const auto& r = o.results[i];
    if (i) out += ',';
    out += R"({"delivery_id":")";
    out += relay_provenance::hex(relay_provenance::deliveryId(r.nonce));
    out += R"(","verdict":")";
    out += relay_provenance::verdictName(r.verdict.kind);
    out += R"(","reason":)";
    if (r.verdict.kind == relay_provenance::Verdict::Kind::unknown) {
      out += '"';
      out += relay_provenance::unknownReasonName(r.verdict.reason);
      out += '"';
    } else {
      out += "null";
    }
    out += '}';
  }
  out += R"(],"additional_context":)";
  if (o.context.empty()) out += "null";
  else relay_provenance::writeJsonString(out, o.context);
  out += "}\n";
  return out;
}

Outcome outcomeFor(std::string_view envelope, std::int32_t pid, std::int64_t deadline_ms) {
  using relay_provenance::UnknownReason;
  auto home = kel_home::resolveAttentionHome();
  auto boot_text = epoch::readBootId();
  std::optional<relay_store::BootId> boot;
  if (boot_text) boot = relay_store::BootId::init(*boot_text);
  if (!home || !boot) return relay_match::unknown(Status::store_failure, UnknownReason::store_unavailable);
  auto store = relay_store::Store::open(relay_store::Access::existing, *home, *boot);
  if (!store) {
    return relay_match::unknown(Status::store_failure, store.error() == Error::StoreInvalid
                                                           ? UnknownReason::store_invalid
                                                           : UnknownReason::store_unavailable);
  }
  relay_match::Request req;
  req.envelope = envelope;
  req.store = *store ? &**store : nullptr;
  const std::string h = *home;
  req.binding = [&] { return bindingOf(h, pid, deadline_ms); };
  req.now_ms = io_ctx::systemClock().wallMs();
  req.lock_wait_ms = relay_store::kLockWaitMs;
  auto out = relay_match::match(req);
  if (!out) command::fatal("out of memory");
  return std::move(*out);
}

}  // namespace

void runProvenance(const command::ProvenanceArgs& args) {
  if (args.show_help) return;  // the dispatcher printed the help text
  if (!args.pid) usage("missing --pid. ");
  auto pid = verb_readers::parseMatchPid(*args.pid);
  if (!pid) usage("not a pid: '" + terminalSafe(*args.pid) + "'. ");
  if (!args.output) usage("missing --hook-output or --json. ");
  const std::int64_t deadline_ms = io_ctx::systemClock().monotonicMs() + kBindingBudgetMs;

  // An unreadable or oversized input is matched as an empty envelope.
  std::string envelope;
  if (auto in = fs_compat::readStdinToEndAlloc(relay_match::kEnvelopeMax + 1)) envelope = std::move(*in);

  const Outcome outcome = outcomeFor(envelope, *pid, deadline_ms);
  const std::string text = render(outcome, *args.output);
  fs_compat::File out(STDOUT_FILENO);
  const bool written = text.empty() || out.writeAll(text).has_value();
  out.release();
  if (!written) command::fatal("provenance output failed");
  if (outcome.status == Status::store_failure) ::_exit(1);
}

}  // namespace kel::provenance_verb
