// `kel attention`: agent hooks report what they are doing. The options and a
// few environment variables become one attention document submitted to the
// attention home's daemon (method 13); `--doctor` prints the diagnosis of
// that path instead, and `dismiss` is its own form (attention_verb_dismiss.cpp).
// The verb never starts a daemon. Client process, main thread.
#include <unistd.h>

#include <string>

#include "attention/attention.h"
#include "attention/attention_doctor.h"
#include "attention/attention_submit.h"
#include "base/strict_json.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "cli/cli_verbs.h"
#include "cli/attention_verb.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "cli/verb_readers.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"

namespace kel::attention_verb {

using cli_verbs::VerbTarget;


namespace {

using std::optional;
using std::string;
using std::string_view;

// Applied twice in submit: as the budget for connecting and as the read timeout for the reply.
constexpr std::uint32_t kSubmitMs = 1000;
constexpr std::size_t kToolIdMax = 128;

// Used for errors found while building the document, before any connection is opened, so exit 2
// means that nothing was sent.
[[noreturn]] void rejected(Error e) {
  command::fatalWithExitCode(2, string("attention submit rejected: ") + string(errorName(e)));
}

// Covers each failure from resolving the home onward with exit 1. Once the request may have left,
// a missing reply cannot show whether the daemon applied it.
[[noreturn]] void notAcknowledged(Error e) {
  command::fatalWithExitCode(1, string("attention submit not acknowledged, it may have applied: ") +
                                    string(errorName(e)));
}

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens. The explicit ranges keep the
// test independent of the locale: "tool_1-a" passes, "a b" does not.
bool validToolId(string_view id) {
  if (id.empty() || id.size() > kToolIdMax) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The "tool" member's object, or none when no tool applies.
optional<string> toolJson(attention::State state) {
  // The tool describes activity in progress, so done, idle and error states are sent without one.
  if (state != attention::State::blocked && state != attention::State::working) return std::nullopt;
  const auto event = env_vars::get(env_vars::Var::KEL_ATTENTION_TOOL_EVENT);
  if (!event || (*event != "start" && *event != "end")) return std::nullopt;
  optional<string_view> id;
  // An invalid id is treated as absent: the event is still sent, without an id, unless an operator
  // wait was asked for.
  if (auto v = env_vars::get(env_vars::Var::KEL_ATTENTION_TOOL_ID); v && validToolId(*v)) id = *v;
  const auto wait = env_vars::get(env_vars::Var::KEL_ATTENTION_TOOL_OPERATOR_WAIT);
  const bool operator_wait = wait && *wait == "1";
  // A wait is only for a blocked start with an id; asked anywhere else, the
  // whole tool is left out rather than sent without it.
  if (operator_wait && (state != attention::State::blocked || *event != "start" || !id)) return std::nullopt;
  string out = "{\"event\":";
  attention::appendJsonString(out, *event);
  if (id) {
    out += ",\"id\":";
    attention::appendJsonString(out, *id);
  }
  if (operator_wait) out += ",\"operator_wait\":true";
  out += '}';
  return out;
}

// The one-line submission document; the usage errors of its options.
Result<string> buildSubmission(const command::AttentionArgs& args) {
  const string key = KEL_TRY(attention::resolveSurfaceKeyFromEnvChecked());
  optional<attention::State> state;
  // The state is parsed before the key is tested for emptiness, so a bad --state is the error
  // reported when both are wrong.
  if (args.state) state = KEL_TRY(attention::parseState(*args.state));
  optional<string> reason;
  // An overlong reason is cut to fit, whereas an overlong native session id is refused below.
  if (args.reason) reason = attention::truncateReason(*args.reason);
  optional<std::int32_t> agent_pid;
  if (auto v = env_vars::get(env_vars::Var::KEL_ATTENTION_AGENT_PID); v && !v->empty()) {
    // An unparsable pid, or one of 1 or less, is dropped silently and the rest of the submission
    // still goes out.
    if (auto pid = verb_readers::parseAgentPid(*v); pid && *pid > 1) agent_pid = *pid;
  }
  optional<string> tool;
  // With --clear the tool variables are not consulted, even when a state is given too.
  if (!args.clear && state) tool = toolJson(*state);

  if (key.empty()) return fail(Error::MissingSurfaceKey);
  if (key.size() > attention::kSurfaceKeyMax) return fail(Error::SurfaceKeyTooLong);
  // A reason or a native session alone is not an update; it needs a state, progress or a clear
  // beside it.
  if (!state && !args.progress && !args.clear) return fail(Error::EmptyAttentionUpdate);
  if (args.progress) {
    // The tree serves for checking alone, since the original text is what gets sent. Running out
    // of memory keeps its own error because it says nothing about whether the JSON is valid.
    auto tree = attention::parseDocument(*args.progress);
    if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedJson);
    if (tree->root().kind != strict_json::Value::Kind::Object) return fail(Error::ProgressMustBeObject);
  }
  if (args.native_session && args.native_session->size() > attention::kNativeSessionMax)
    return fail(Error::NativeSessionTooLong);

  string out;
  out.reserve(129);
  out += "{\"surface_key\":";
  attention::appendJsonString(out, key);
  if (args.clear) out += ",\"clear\":true";
  if (state) {
    out += ",\"state\":";
    attention::appendJsonString(out, attention::stateName(*state));
  }
  if (reason) {
    out += ",\"reason\":";
    attention::appendJsonString(out, *reason);
  }
  // An empty native session passes the length check and is then left out, as if the option had not
  // been given.
  if (args.native_session && !args.native_session->empty()) {
    out += ",\"native_session\":";
    attention::appendJsonString(out, *args.native_session);
  }
  if (args.progress) {
    out += ",\"progress\":";
    // The caller's text goes in unescaped as a JSON value. The parse and object checks above are
    // what keep the whole document well formed.
    out += *args.progress;
  }
  if (agent_pid) {
    out += ",\"agent\":{\"pid\":";
    attention::appendI64(out, *agent_pid);
    out += '}';
  }
  if (tool) out += ",\"tool\":" + *tool;
  out += ",\"ts\":";
  // Wall-clock time in whole seconds, not milliseconds.
  attention::appendI64(out, io_ctx::systemClock().wallSeconds());
  out += ",\"origin\":\"submit\"}";
  return out;
}

// Builds the document first so that usage errors surface without touching the daemon, then sends
// one request and waits for its reply. Success prints nothing.
void submit(const command::AttentionArgs& args) {
  auto document = buildSubmission(args);
  if (!document) rejected(document.error());
  auto home = kel_home::resolveAttentionHome();
  if (!home) notAcknowledged(home.error());
  auto client = rpc_client::RpcClient::connectUnix(*home + "/kel.sock", rpc_client::ReadBudget::millis(kSubmitMs));
  if (!client) notAcknowledged(client.error());
  if (auto t = client->setReadTimeout(kSubmitMs); !t) notAcknowledged(t.error());
  auto reply = client->sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::attention_submit), *document);
  // Closed before the reply is judged, because the failure branches below do not return.
  client->close();
  if (!reply) notAcknowledged(reply.error());
  // A refusal that carries a name is tried first, as the general test after it can report no more
  // than RpcError. The name comes from the daemon, so it passes through terminalSafe before it is
  // printed.
  if (const auto named = rpc_client::namedRefusal(*reply)) {
    command::fatalWithExitCode(1, "attention submit not acknowledged, it may have applied: " + cli_verbs::terminalSafe(*named));
  }
  if (rpc_client::responseHasError(*reply)) notAcknowledged(Error::RpcError);
}

// The doctor's question to the daemon: can it be reached, and does its
// attention hold this surface.
attention_doctor::BrokerProbe probeBroker(string_view socket_path, optional<string_view> key) {
  auto client = rpc_client::RpcClient::connectUnix(socket_path, rpc_client::ReadBudget::millis(attention_doctor::kProbeMs));
  if (!client) return {};
  // From here the daemon counts as reachable. key_cached stays empty, which is different from
  // false, when there is no key, the timeout cannot be set or the shell list fails.
  attention_doctor::BrokerProbe probe{true, std::nullopt};
  if (client->setReadTimeout(attention_doctor::kProbeMs) && key) {
    if (auto reply = client->shellList(std::nullopt)) probe.key_cached = attention_doctor::keyPresentInJson(*reply, *key);
  }
  client->close();
  return probe;
}

void doctor(bool json) {
  // The probe is handed over as a callback, so collect decides when the daemon is contacted and
  // with which socket path and key.
  auto report = attention_doctor::collect(&probeBroker);
  if (!report) {
    if (report.error() == Error::KelHomeNotAbsolute) {
      // The buffer backs the message that names the offending value, so the sentence is assembled
      // while it is still in scope.
      kel_home::NotAbsoluteBuffer buf{};
      command::fatal(string("attention doctor failed: ") + string(kel_home::notAbsoluteMessageWithValue(buf)));
    }
    command::fatal(string("attention doctor failed: ") + string(errorName(report.error())));
  }
  // The JSON form gets its newline here; the plain form is written exactly as it was formatted.
  const string out = json ? attention_doctor::formatJson(*report) + "\n" : attention_doctor::formatPlain(*report);
  io_bridge::writeAll(STDOUT_FILENO, out);
}

}  // namespace

// When several forms are set, dismiss wins over the doctor, and the doctor over a submit. The
// target is used by the dismiss alone, as a submit takes its surface key from the environment.
void runAttention(string_view, const command::AttentionArgs& args, VerbTarget& target) {
  if (args.dismiss) {
    runProgramDismiss(*args.dismiss, target);
    return;
  }
  if (args.doctor) {
    doctor(args.json);
    return;
  }
  submit(args);
}

}  // namespace kel::attention_verb
