// Shell births on the daemon side: the first birth decision of a new slot
// (asking the home agent route), the wait for a pending birth and the
// identity reply with its birth envelope that shell_create answers with, and
// the shell_birth relay that passes a claim to the home agent route and
// checks what comes back.
//
// The home agent route is <home>/a/r.sock: each message is a 4-byte
// big-endian length and that many bytes of JSON. It is served by the home
// broker in this daemon's SSH owner service; without its socket every dial
// fails, which yields a prepared, unavailable birth and a relay refused with
// the dial's error name. A pending birth is settled by that broker.
//
// Runs on the RPC worker threads; the wait for a pending birth holds the
// tracker's mutex only while it sleeps on its condition.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "agent_gate/home_agent_route.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "state/birth_registry.h"
#include "state/session_state_json.h"
#include "state/shell_identity.h"

namespace kel::rpc_server {

namespace {

using session_state::ShellSlot;
using session_state::json::Value;
using VKind = session_state::json::Value::Kind;
namespace proto = shell_birth_protocol;

constexpr std::int64_t kInitialBirthMs = 1000;
constexpr std::int64_t kRelayMs = 5000;
// How long a request waits for a pending birth: the tracker's timer and a
// margin. A birth still pending then is answered, never waited on for ever.
constexpr std::int64_t kBirthWaitMs = 5000 + 1000;

constexpr std::string_view kStateNames[] = {"reserved", "degraded_reserved", "unavailable", "materializing", "adopted"};
constexpr std::string_view kHomeAgentNames[] = {"ready", "unavailable", "not_applicable"};

// ---- strict shapes ------------------------------------------------------------------

// An object holding exactly the members named, each once, in any order.
bool exactMembers(const Value& v, std::initializer_list<std::string_view> names) {
  if (!v.isObject() || v.members.size() != names.size()) return false;
  for (auto name : names) {
    if (!v.find(name)) return false;
  }
  return true;
}

bool isBytes16(const Value& v) { return shell_birth::fromValue(v).has_value(); }

bool isIdentity(const Value& v) {
  return exactMembers(v, {"backing", "creation_epoch"}) && v.find("backing")->isString() &&
         v.find("creation_epoch")->isString();
}

// The identity of a well-shaped claim command, or none.
const Value* commandIdentity(const Value& command) {
  if (!command.isObject() || command.members.size() != 1) return nullptr;
  const auto& [tag, body] = command.members[0];
  if (tag == "claim") {
    // The token is left out when there is none (older clients wrote null).
    if (!exactMembers(body, {"identity", "release_token", "agent_opt_out"}) &&
        !exactMembers(body, {"identity", "agent_opt_out"}))
      return nullptr;
    const Value* token = body.find("release_token");
    if (token && !token->isString() && !token->isNull()) return nullptr;
    if (!body.find("agent_opt_out")->isBool()) return nullptr;
    return isIdentity(*body.find("identity")) ? body.find("identity") : nullptr;
  }
  if (tag == "no_effect") {
    // The refusal is left out when there is none (older clients wrote null).
    if (!exactMembers(body, {"identity", "claim", "refusal"}) && !exactMembers(body, {"identity", "claim"}))
      return nullptr;
    const Value* refusal = body.find("refusal");
    if (refusal && !refusal->isString() && !refusal->isNull()) return nullptr;
    if (!isBytes16(*body.find("claim"))) return nullptr;
    return isIdentity(*body.find("identity")) ? body.find("identity") : nullptr;
  }
  if (tag == "observe" || tag == "refusal") return isIdentity(body) ? &body : nullptr;
  return nullptr;
}

template <class E, std::size_t N>
std::optional<E> enumNamed(const Value* v, const std::string_view (&names)[N]) {
  if (!v || !v->isString()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (v->text == names[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

bool isU32(const Value* v) { return v && v->isInteger() && v->integer >= 0 && v->integer <= UINT32_MAX; }

// An observed envelope read and checked: its policy, its version, then the
// agreement of state, home agent, reason and mode.
Result<proto::Envelope> readObservedEnvelope(const Value& v) {
  if (!exactMembers(v, {"version", "state", "policy", "home_agent", "reason"})) return fail(Error::InvalidDocument);
  const Value* policy = v.find("policy");
  if (!exactMembers(*policy, {"version", "mode"}) || !isU32(policy->find("version")) || !isU32(v.find("version")))
    return fail(Error::InvalidDocument);
  auto mode = enumNamed<proto::Mode>(policy->find("mode"), proto::kModeNames);
  auto state = enumNamed<proto::State>(v.find("state"), kStateNames);
  auto agent = enumNamed<proto::HomeAgent>(v.find("home_agent"), kHomeAgentNames);
  const Value* reason_v = v.find("reason");
  std::optional<proto::Reason> reason;
  if (!reason_v->isNull()) {
    reason = enumNamed<proto::Reason>(reason_v, proto::kReasonNames);
    if (!reason) return fail(Error::InvalidDocument);
  }
  if (!mode || !state || !agent) return fail(Error::InvalidDocument);
  proto::Envelope env;
  env.version = static_cast<std::uint32_t>(v.find("version")->integer);
  env.policy = {static_cast<std::uint32_t>(policy->find("version")->integer), *mode};
  env.state = *state;
  env.home_agent = *agent;
  env.reason = reason;
  if (env.policy.version != 1) return fail(Error::UnsupportedBirthPolicy);
  if (env.version != 1) return fail(Error::UnsupportedBirthResult);
  using proto::HomeAgent;
  using proto::Mode;
  using proto::State;
  const bool ready = env.home_agent == HomeAgent::ready;
  const bool require = env.policy.mode == Mode::require_ready;
  bool agrees = env.reason.has_value() == (env.home_agent == HomeAgent::unavailable);
  if (env.home_agent == HomeAgent::not_applicable && require) agrees = false;
  switch (env.state) {
    case State::reserved: agrees = agrees && ready; break;
    case State::degraded_reserved: agrees = agrees && !ready && !require; break;
    case State::unavailable: agrees = agrees && env.home_agent == HomeAgent::unavailable && require; break;
    case State::materializing:
    case State::adopted: agrees = agrees && !(require && !ready); break;
  }
  if (!agrees) return fail(Error::InvalidBirthResult);
  return env;
}

void appendEnvelope(std::string& out, const proto::Envelope& env) {
  out += "{\"version\":" + std::to_string(env.version) + ",\"state\":\"";
  out += kStateNames[static_cast<std::size_t>(env.state)];
  out += "\",\"policy\":{\"version\":" + std::to_string(env.policy.version) + ",\"mode\":\"";
  out += proto::kModeNames[static_cast<std::size_t>(env.policy.mode)];
  out += "\"},\"home_agent\":\"";
  out += kHomeAgentNames[static_cast<std::size_t>(env.home_agent)];
  out += "\",\"reason\":";
  if (env.reason) {
    out += '"';
    out += proto::kReasonNames[static_cast<std::size_t>(*env.reason)];
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
}

void appendBytes16(std::string& out, const shell_birth::Bytes16& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// The route reply read strictly and written anew.
Result<std::string> reencodeClaimReply(std::string_view body) {
  if (!strict_json::bounded(body, 8) || !strict_json::validUtf8(body)) return fail(Error::InvalidDocument);
  auto doc = session_state::json::parse(body);
  if (!doc || !exactMembers(*doc, {"version", "outcome"}) || !isU32(doc->find("version")))
    return fail(Error::InvalidDocument);
  const Value& outcome = *doc->find("outcome");
  if (!outcome.isObject() || outcome.members.size() != 1) return fail(Error::InvalidDocument);
  if (doc->find("version")->integer != 1) return fail(Error::UnsupportedShellBirth);
  const auto& [tag, v] = outcome.members[0];
  std::string inner;
  if (tag == "claimed") {
    auto claim = shell_birth::fromValue(v);
    if (!claim) return fail(Error::InvalidDocument);
    appendBytes16(inner, *claim);
  } else if (tag == "observed") {
    appendEnvelope(inner, KEL_TRY(readObservedEnvelope(v)));
  } else if (tag == "failed" || tag == "refused") {
    if (!v.isString()) return fail(Error::InvalidDocument);
    appendJsonStringValue(inner, v.text);
  } else {
    return fail(Error::InvalidDocument);
  }
  std::string out = "{\"version\":1,\"outcome\":{";
  appendJsonStringValue(out, tag);
  out += ':';
  out += inner;
  out += "}}";
  return out;
}

std::string named(Error e) { return jsonError(errorName(e)); }

}  // namespace

Result<shell_birth::Record> initialBirth(std::string_view home, const proto::Policy& policy) {
  shell_birth::Record record;
  record.version = 1;
  record.policy = policy;
  record.agent_opt_out = false;
  record.handoff = shell_birth::Handoff::not_required;
  record.phase = shell_birth::Prepared{shell_birth::Unavailable{proto::Reason::unsupported}};

  const std::int64_t deadline = posix_compat::monotonicMs() + kInitialBirthMs;
  auto status = home_agent_route::inspectService(home, deadline);
  if (!status) return record;
  if (status->outcome == home_agent_route::Outcome::not_applicable) {
    if (policy.mode == proto::Mode::require_ready) {
      record.phase = shell_birth::Prepared{shell_birth::Unavailable{proto::Reason::disabled}};
    } else {
      record.phase = shell_birth::Prepared{shell_birth::NotApplicable{}};
    }
  } else if (status->reason == home_agent_route::Reason::opted_out) {
    record.phase = shell_birth::Prepared{shell_birth::Unavailable{proto::Reason::opted_out}};
  } else if (status->reason == home_agent_route::Reason::denied) {
    record.phase = shell_birth::Prepared{shell_birth::Unavailable{proto::Reason::denied}};
  } else {
    // The home agent may still serve this birth: the answer waits for it.
    record.phase = shell_birth::Pending{};
  }
  return record;
}

Result<std::string> birthIdentityJson(const ShellSlot& slot, std::optional<std::string_view> override_dir) {
  proto::Envelope env;
  if (!slot.birth) {
    if (!slot.materialized) return fail(Error::InvalidBirthRecord);
    env.state = proto::State::adopted;
    env.home_agent = proto::HomeAgent::unavailable;
    env.reason = proto::Reason::unsupported;
  } else {
    env = KEL_TRY(slot.birth->envelope());
  }
  std::optional<std::string_view> dir;
  if (!slot.materialized && slot.resurrected_from) {
    dir = override_dir;
  } else if (slot.cwd) {
    dir = *slot.cwd;
  }
  auto pair = [](std::string& out, std::string_view snake, std::string_view camel, std::string_view value) {
    out += ",\"";
    out += snake;
    out += "\":";
    appendJsonStringValue(out, value);
    out += ",\"";
    out += camel;
    out += "\":";
    appendJsonStringValue(out, value);
  };
  std::string out = "{\"handle\":";
  appendJsonStringValue(out, slot.handle);
  out += ",\"backing_id\":";
  appendJsonStringValue(out, slot.backing_id);
  out += ",\"backingId\":";
  appendJsonStringValue(out, slot.backing_id);
  out += ",\"durable_id\":";
  appendJsonStringValue(out, slot.backing_id);
  const bool reservation = env.state == proto::State::reserved || env.state == proto::State::degraded_reserved ||
                           env.state == proto::State::unavailable;
  if (reservation) {
    if (!slot.release_token) return fail(Error::InvalidShellSlot);
    pair(out, "release_token", "releaseToken", *slot.release_token);
    if (slot.creation_epoch) pair(out, "creation_epoch", "creationEpoch", *slot.creation_epoch);
    if (slot.resurrected_from && override_dir) {
      out += ",\"cwd\":";
      appendJsonStringValue(out, *override_dir);
    }
  } else {
    if (slot.creation_epoch) pair(out, "creation_epoch", "creationEpoch", *slot.creation_epoch);
    if (slot.resurrected_from) pair(out, "resurrected_from", "resurrectedFrom", *slot.resurrected_from);
    if (dir) {
      out += ",\"cwd\":";
      appendJsonStringValue(out, *dir);
    }
    out += env.state == proto::State::adopted ? ",\"adopted\":true" : ",\"adopted\":false";
  }
  out += ",\"birth\":";
  appendEnvelope(out, env);
  out += '}';
  return out;
}

name_refusal::Refused<std::string> RpcServer::finishBirth(std::string_view backing_id,
                                                          std::optional<std::string_view> override_dir) {
  for (int round = 0;; ++round) {
    auto txn = KEL_TRY(daemon_state::begin(kel_home_));
    session_state::SessionState state = txn.read();
    auto it = std::find_if(state.shell_slots.begin(), state.shell_slots.end(),
                           [&](const ShellSlot& s) { return s.backing_id == backing_id; });
    if (it == state.shell_slots.end()) return named(Error::ShellCreateRequestRetired);
    ShellSlot& slot = *it;
    if (!slot.birth) {
      if (!slot.materialized && slot.resurrected_from) return named(Error::ResurrectHandoffIncomplete);
      if (!slot.materialized) {
        // A reservation written before births were recorded.
        shell_birth::Record record;
        record.phase = shell_birth::Prepared{shell_birth::Unavailable{proto::Reason::unsupported}};
        slot.birth = record;
      }
    } else if (std::holds_alternative<shell_birth::Pending>(slot.birth->phase)) {
      if (round > 0) return named(Error::BirthPending);
      if (!slot.creation_epoch) return fail(Error::InvalidBirthIdentity);
      auto key = KEL_TRY(shell_birth::Key::init(slot.backing_id, *slot.creation_epoch));
      daemon_state::Store* store = txn.store();
      txn.deinit();
      shell_birth::Tracker& tracker = store->births();
      const std::int64_t until = posix_compat::monotonicMs() + kBirthWaitMs;
      tracker.mutex.lock();
      Error ended = Error::Unexpected;
      for (;;) {
        if (shutting_down_.load()) {
          ended = Error::ServerStopping;
          break;
        }
        auto standing = store->birthStanding(key);
        if (standing == daemon_state::Store::BirthStanding::no_slot) {
          ended = Error::ShellCreateRequestRetired;
          break;
        }
        if (standing == daemon_state::Store::BirthStanding::no_record) {
          ended = Error::InvalidBirthRecord;
          break;
        }
        if (standing == daemon_state::Store::BirthStanding::decided) break;
        std::int64_t left = until - posix_compat::monotonicMs();
        if (left <= 0) break;
        (void)tracker.changed.timedWait(tracker.mutex, static_cast<std::uint64_t>(left) * 1000000u);
      }
      tracker.mutex.unlock();
      if (ended != Error::Unexpected) return fail(ended);
      continue;  // read the slot again in a new transaction
    }
    // The answer is written from the slot as committed; the state itself
    // goes to the commit.
    const ShellSlot answered = slot;
    KEL_TRY_VOID(daemon_state::commitTookEffect(txn.commit(std::move(state)), "shell birth answer"));
    auto json = birthIdentityJson(answered, override_dir);
    if (!json) return named(json.error());
    return *json;
  }
}

Result<std::string> RpcServer::handleShellBirth(std::string_view payload) {
  if (!strict_json::bounded(payload, 8) || !strict_json::validUtf8(payload)) return named(Error::InvalidDocument);
  auto doc = session_state::json::parse(payload);
  if (!doc || !exactMembers(*doc, {"version", "command"}) || !doc->find("version")->isInteger())
    return named(Error::InvalidDocument);
  const Value& command = *doc->find("command");
  const Value* identity = commandIdentity(command);
  if (!identity) return named(Error::InvalidDocument);
  if (doc->find("version")->integer != 1) return named(Error::UnsupportedShellBirth);
  std::string_view backing = identity->find("backing")->text;
  std::string_view epoch = identity->find("creation_epoch")->text;
  if (!shell_identity::parseSplitBackingId(backing) || backing.size() > 128 || epoch.empty() || epoch.size() > 128)
    return named(Error::InvalidDocument);

  std::string request = "{\"version\":1,\"command\":{\"birth\":";
  session_state::json::writeCompact(request, command);
  request += "}}";
  if (request.size() > home_agent_route::kRequestMax) return named(Error::MessageTooLarge);

  const std::int64_t deadline = posix_compat::monotonicMs() + kRelayMs;
  auto route = home_agent_route::connect(kel_home_, deadline);
  if (!route) return named(route.error());
  auto body = home_agent_route::exchangeJson(route->fd(), request, deadline);
  if (!body) return named(body.error());
  // A broker whose eight route places were all being answered refused the
  // connection before it read the claim, with a status saying so.
  if (auto refused = home_agent_route::parseStatus(*body);
      refused && refused->reason == home_agent_route::Reason::capacity)
    return named(Error::LocalAdmissionCapacity);
  auto reply = reencodeClaimReply(*body);
  if (!reply) return named(reply.error());
  return *reply;
}

}  // namespace kel::rpc_server
