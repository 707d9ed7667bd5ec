#include "agent/agent_state.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "agent/host_signing_policy.h"
#include "base/strict_json.h"
#include "session_host/ipc.h"

namespace kel::agent_state {

namespace {

using strict_json::Value;
using Kind = Value::Kind;

// ---- value readers: nothing on a wrong type ----

template <class T>
std::optional<T> integer(const Value* v) {
  if (!v || v->kind != Kind::Number || v->text.empty()) return std::nullopt;
  for (char c : v->text) {
    if (c < '0' || c > '9') return std::nullopt;  // no sign, fraction or exponent
  }
  T n{};
  auto [p, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  if (ec != std::errc() || p != v->text.data() + v->text.size()) return std::nullopt;
  return n;
}

bool isNull(const Value* v) { return v && v->kind == Kind::Null; }
bool isString(const Value* v) { return v && v->kind == Kind::String; }
bool isObject(const Value* v) { return v && v->kind == Kind::Object; }

template <class E, std::size_t N>
std::optional<E> named(const Value* v, const std::array<std::string_view, N>& names) {
  if (!isString(v)) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (v->text == names[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 6> kSources{"declared_client", "creator_grant", "grant_blocked",
                                                   "home_daemon",     "host_policy",   "none"};
constexpr std::array<std::string_view, 4> kPolicyStates{"absent", "disabled", "invalid", "enabled"};
constexpr std::array<std::string_view, 12> kPolicyFailures{
    "account_unavailable", "unreadable",         "not_regular",     "wrong_owner",
    "wrong_mode",          "oversized",          "invalid_document", "unsupported_version",
    "account_mismatch",    "invalid_home",       "invalid_socket",  "recursive_socket"};
constexpr std::array<std::string_view, 4> kGrantStates{"active", "displaced", "pending", "revoked"};
constexpr std::array<std::string_view, 3> kOrigins{"direct", "flattened_client", "flattened_grant"};
constexpr std::array<std::string_view, 4> kRevocations{"gone", "replaced", "wrong_owner", "loop"};
constexpr std::array<std::string_view, 2> kAnchors{"sshd", "vouched"};
constexpr std::array<std::string_view, 2> kKeyRecords{"published", "stale"};
constexpr std::array<std::string_view, 4> kOutcomes{"not_applicable", "unavailable", "ready", "admitted"};
constexpr std::array<std::string_view, 8> kReasons{"disabled",        "opted_out",      "unsupported", "unknown_backing",
                                                   "transport_lost", "capacity",       "stale",       "denied"};
constexpr std::array<std::string_view, 2> kPurposes{"wake", "data"};

// An optional member: absent or null is an empty value; present with
// another type is a refusal (false).
template <class T, class Read>
bool optionalMember(const Value& obj, std::string_view key, std::optional<T>& out, Read read) {
  const Value* v = obj.find(key);
  if (!v || isNull(v)) return true;
  auto r = read(v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

std::optional<std::string> str(const Value* v) {
  if (!isString(v)) return std::nullopt;
  return std::string(v->text);
}

// A 16-byte field as the home agent writes it: a string of exactly 16
// bytes when they are valid UTF-8, else an array of 16 integers 0 to 255.
std::optional<home_route_status::Bytes16> bytes16(const Value* v) {
  home_route_status::Bytes16 out{};
  if (isString(v)) {
    if (v->text.size() != out.size()) return std::nullopt;
    std::copy(v->text.begin(), v->text.end(), out.begin());
    return out;
  }
  if (!v || v->kind != Kind::Array || v->count != out.size()) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto b = integer<std::uint8_t>(&v->items[i]);
    if (!b) return std::nullopt;
    out[i] = *b;
  }
  return out;
}

std::optional<home_route_status::Counters> counters(const Value* v) {
  if (!isObject(v)) return std::nullopt;
  auto e = integer<std::uint64_t>(v->find("source_epoch"));
  auto g = integer<std::uint64_t>(v->find("master_generation"));
  if (!e || !g) return std::nullopt;
  return home_route_status::Counters{*e, *g};
}

std::optional<home_route_status::Conflict> conflict(const Value* v) {
  if (!isObject(v)) return std::nullopt;
  home_route_status::Conflict c;
  auto src = bytes16(v->find("claimed_source"));
  auto purpose = named<home_route_status::Purpose>(v->find("purpose"), kPurposes);
  auto claimed = counters(v->find("claimed"));
  auto er = integer<std::uint64_t>(v->find("enrollment_revision"));
  auto cr = integer<std::uint64_t>(v->find("claimed_revision"));
  if (!src || !purpose || !claimed || !er || !cr) return std::nullopt;
  c.claimed_source = *src;
  c.purpose = *purpose;
  c.claimed = *claimed;
  c.enrollment_revision = *er;
  c.claimed_revision = *cr;
  if (!optionalMember(*v, "accepted", c.accepted, counters)) return std::nullopt;
  return c;
}

std::optional<home_route_status::Status> routeStatus(const Value* v) {
  if (!isObject(v)) return std::nullopt;
  home_route_status::Status s;
  auto version = integer<std::uint32_t>(v->find("version"));
  auto outcome = named<home_route_status::Outcome>(v->find("outcome"), kOutcomes);
  auto er = integer<std::uint64_t>(v->find("enrollment_revision"));
  auto be = integer<std::uint64_t>(v->find("broker_epoch"));
  auto rr = integer<std::uint64_t>(v->find("route_revision"));
  if (!version || !outcome || !er || !be || !rr) return std::nullopt;
  s.version = *version;
  s.outcome = *outcome;
  s.enrollment_revision = *er;
  s.broker_epoch = *be;
  s.route_revision = *rr;
  auto u64 = [](const Value* x) { return integer<std::uint64_t>(x); };
  if (!optionalMember(*v, "reason", s.reason, [](const Value* x) {
        return named<home_route_status::Reason>(x, kReasons);
      }) ||
      !optionalMember(*v, "source", s.source, bytes16) || !optionalMember(*v, "source_epoch", s.source_epoch, u64) ||
      !optionalMember(*v, "master_generation", s.master_generation, u64) ||
      !optionalMember(*v, "conflict", s.conflict, conflict)) {
    return std::nullopt;
  }
  return s;
}

std::optional<Home> home(const Value* v) {
  if (!isObject(v) || v->count != 1) return std::nullopt;
  const auto& m = v->members[0];
  if (m.name == "unsupported" && m.value.kind == Kind::Object) return Home{HomeUnsupported{}};
  if (m.name == "unavailable" && m.value.kind == Kind::Object) return Home{HomeUnavailable{}};
  if (m.name == "inspected") {
    auto s = routeStatus(&m.value);
    if (!s) return std::nullopt;
    return Home{*s};
  }
  return std::nullopt;
}

std::optional<GrantDiagnostic> grant(const Value* v) {
  if (!isObject(v)) return std::nullopt;
  GrantDiagnostic g;
  auto state = named<GrantState>(v->find("state"), kGrantStates);
  auto path = str(v->find("path"));
  auto origin = named<agent_grant::Origin>(v->find("origin"), kOrigins);
  const Value* lifetime = v->find("lifetime");
  const Value* scope = v->find("revocation_scope");
  if (!state || !path || !origin || !isString(lifetime) || lifetime->text != "selected_upstream" ||
      !isString(scope) || scope->text != "new_admissions") {
    return std::nullopt;
  }
  g.state = *state;
  g.path = std::move(*path);
  g.origin = *origin;
  if (!optionalMember(*v, "reason", g.reason, [](const Value* x) {
        return named<agent_grant::Revocation>(x, kRevocations);
      }) ||
      !optionalMember(*v, "anchor", g.anchor, [](const Value* x) { return named<agent_grant::Anchor>(x, kAnchors); }) ||
      !optionalMember(*v, "restored_from", g.restored_from, str)) {
    return std::nullopt;
  }
  return g;
}

// Home checks of the admission-source table.
bool homeCheckA(const Home& h) {
  if (std::holds_alternative<HomeUnsupported>(h)) return true;
  if (std::holds_alternative<HomeUnavailable>(h)) return false;
  return std::get<home_route_status::Status>(h).outcome == home_route_status::Outcome::not_applicable;
}
bool homeCheckB(const Home& h) {
  if (std::holds_alternative<HomeUnsupported>(h)) return false;
  if (std::holds_alternative<HomeUnavailable>(h)) return true;
  return std::get<home_route_status::Status>(h).outcome != home_route_status::Outcome::not_applicable;
}

std::optional<DaemonAnswer> read(const Value& root) {
  if (root.kind != Kind::Object) return std::nullopt;
  auto opt = [&](std::string_view k) { return root.find(k); };
  DaemonAnswer a;
  Capability& c = a.capability;

  // Shape of every listed key that is present; path, upstream, declarers and
  // clients must be.
  auto path = str(opt("path"));
  const Value* upstream = opt("upstream");
  auto declarers = integer<std::uint32_t>(opt("declarers"));
  auto clients = integer<std::uint32_t>(opt("clients"));
  if (!path || !upstream || !(isNull(upstream) || isString(upstream)) || !declarers || !clients) return std::nullopt;
  a.path = std::move(*path);
  if (isString(upstream)) a.upstream = std::string(upstream->text);
  a.declarers = c.declarers = *declarers;
  a.clients = c.clients = *clients;

  std::optional<std::uint32_t> version;
  if (const Value* v = opt("version")) {
    version = integer<std::uint32_t>(v);
    if (!version) return std::nullopt;
  }
  bool authority = false;
  if (const Value* v = opt("authority")) {
    if (!isNull(v) && !(isString(v) && v->text == "home-and-grant-v1")) return std::nullopt;
    authority = isString(v);
  }
  if (const Value* v = opt("handle"); v && !isString(v)) return std::nullopt;
  struct Counted {
    std::string_view key;
    std::uint32_t* out;
  } counted[] = {{"pending_declarations", &c.pending_declarations},
                 {"retained_host_relays", &c.retained_host_relays},
                 {"retained_grant_relays", &c.retained_grant_relays},
                 {"retained_home_relays", &c.retained_home_relays},
                 {"retained_declared_relays", &c.retained_declared_relays}};
  for (const auto& k : counted) {
    if (const Value* v = opt(k.key)) {
      auto n = integer<std::uint32_t>(v);
      if (!n) return std::nullopt;
      *k.out = *n;
    }
  }
  std::uint32_t relays = 0;
  if (const Value* v = opt("relays")) {
    auto n = integer<std::uint32_t>(v);
    if (!n) return std::nullopt;
    relays = *n;
  }
  std::optional<Source> source;
  if (const Value* v = opt("admission")) {
    if (!isObject(v)) return std::nullopt;
    source = named<Source>(v->find("source"), kSources);
    const Value* p = v->find("path");
    if (!source || !p || !(isNull(p) || isString(p))) return std::nullopt;
    c.source = *source;
    if (isString(p)) a.admission_path = std::string(p->text);
  }
  if (const Value* v = opt("creator_grant"); v && !isNull(v)) {
    c.creator_grant = grant(v);
    if (!c.creator_grant) return std::nullopt;
  }
  bool have_policy = false;
  if (const Value* v = opt("host_policy")) {
    if (!isObject(v)) return std::nullopt;
    auto state = named<PolicyState>(v->find("state"), kPolicyStates);
    const Value* err = v->find("error");
    auto home_text = str(v->find("home"));
    const Value* sock = v->find("socket");
    const Value* consent = v->find("consent");
    if (!state || !err || !home_text || !sock || !consent) return std::nullopt;
    if (!(isNull(sock) || isString(sock)) || !(isNull(consent) || isString(consent))) return std::nullopt;
    if (!isNull(err)) {
      c.policy_error = named<PolicyFailure>(err, kPolicyFailures);
      if (!c.policy_error) return std::nullopt;
    }
    c.policy = *state;
    c.home = std::move(*home_text);
    if (isString(sock)) c.socket = std::string(sock->text);
    if (isString(consent)) c.consent = std::string(consent->text);
    have_policy = true;
  }
  if (const Value* v = opt("home_agent")) {
    c.home_agent = home(v);
    if (!c.home_agent) return std::nullopt;
  }
  bool have_opted_out = false;
  if (const Value* v = opt("opted_out")) {
    if (!v || v->kind != Kind::Bool) return std::nullopt;
    c.opted_out = v->boolean;
    have_opted_out = true;
  }
  if (const Value* v = opt("start_refused")) {
    if (v->kind != Kind::Bool) return std::nullopt;
    c.start_refused = v->boolean;
  }
  if (const Value* v = opt("provider"); v && !isNull(v)) {
    if (!isString(v) || v->text != "1password") return std::nullopt;
    c.provider = Provider::onepassword;
  }
  if (!optionalMember(root, "provider_path", c.provider_path, str)) return std::nullopt;
  if (const Value* v = opt("refused"); v && !isNull(v)) {
    if (!isObject(v) || !isString(v->find("reason")) || !isString(v->find("upstream"))) return std::nullopt;
  }
  if (!optionalMember(root, "key_record", c.key_record, [](const Value* x) {
        return named<KeyRecord>(x, kKeyRecords);
      })) {
    return std::nullopt;
  }

  // Generation: version 3 with its authority, then every key present.
  if (version != 3u || !authority) return std::nullopt;
  for (std::string_view k : {"handle", "pending_declarations", "relays", "retained_host_relays",
                             "retained_grant_relays", "retained_home_relays", "retained_declared_relays",
                             "admission", "creator_grant", "host_policy", "home_agent", "opted_out", "provider",
                             "provider_path"}) {
    if (!opt(k)) return std::nullopt;
  }
  if (!source || !have_policy || !c.home_agent || !have_opted_out) return std::nullopt;
  if (c.provider_path && !c.provider) return std::nullopt;

  // Counts.
  if (c.declarers > c.clients || c.pending_declarations > c.declarers || relays > 64) return std::nullopt;
  const std::uint64_t retained = std::uint64_t{c.retained_home_relays} + c.retained_declared_relays +
                                 c.retained_host_relays + c.retained_grant_relays;
  if (c.retained_home_relays > relays || c.retained_declared_relays > relays || c.retained_host_relays > relays ||
      c.retained_grant_relays > relays || retained > relays) {
    return std::nullopt;
  }
  if (c.retained_host_relays > 0 && c.policy != PolicyState::enabled) return std::nullopt;
  if (c.retained_grant_relays > 0 && !c.creator_grant) return std::nullopt;

  // Home route, grant and policy.
  if (const auto* s = std::get_if<home_route_status::Status>(&*c.home_agent)) {
    if (!home_agent_route::validateStatus(*s)) return std::nullopt;
  }
  const auto& g = c.creator_grant;
  if (g && (!host_signing_policy::validPath(g->path) || g->reason.has_value() != (g->state == GrantState::revoked))) {
    return std::nullopt;
  }
  if (!(c.home == "/" || host_signing_policy::validPath(c.home))) return std::nullopt;
  if (c.policy_error.has_value() != (c.policy == PolicyState::invalid)) return std::nullopt;
  const bool enabled = c.policy == PolicyState::enabled;
  if (c.socket.has_value() != enabled || c.consent.has_value() != enabled) return std::nullopt;
  if (c.socket && (!host_signing_policy::validPath(*c.socket) || *c.consent != "persistent-host-signing-v1")) {
    return std::nullopt;
  }

  // Admission source.
  const auto& path_a = a.admission_path;
  const bool grant_gone = !g || g->state == GrantState::displaced || g->state == GrantState::revoked;
  const Home& h = *c.home_agent;
  bool ok = false;
  switch (c.source) {
    case Source::declared_client:
      ok = a.upstream && path_a && *a.upstream == *path_a && c.declarers > 0 && grant_gone;
      break;
    case Source::creator_grant:
      ok = g && g->state == GrantState::active && path_a && *path_a == g->path && c.declarers == 0 && !a.upstream &&
           homeCheckA(h);
      break;
    case Source::grant_blocked:
      ok = g && (g->state == GrantState::pending || g->state == GrantState::revoked) &&
           c.pending_declarations == c.declarers && !path_a && !a.upstream && homeCheckA(h);
      break;
    case Source::home_daemon:
      ok = !path_a && !a.upstream && !c.opted_out && grant_gone && homeCheckB(h);
      break;
    case Source::host_policy:
      ok = path_a && c.socket && *path_a == *c.socket && enabled && c.declarers == 0 && !a.upstream && !g &&
           homeCheckA(h);
      break;
    case Source::none:
      ok = !path_a && !a.upstream && (!g || c.opted_out) && c.pending_declarations == c.declarers &&
           !(enabled && c.declarers == 0 && !c.opted_out) && (c.opted_out || homeCheckA(h));
      break;
  }
  if (!ok) return std::nullopt;
  if (c.opted_out && (!(c.source == Source::none || c.source == Source::declared_client) || g ||
                      c.retained_home_relays != 0 || c.retained_host_relays != 0 || c.retained_grant_relays != 0)) {
    return std::nullopt;
  }
  a.version = 3;
  return a;
}

}  // namespace

Result<std::optional<DaemonAnswer>> parseDaemonAnswer(std::uint8_t tag, std::string_view payload) {
  if (tag != kTag || payload.empty() || payload.size() > kAnswerMax) return std::optional<DaemonAnswer>{};
  if (!strict_json::bounded(payload, kAnswerDepthMax) || !strict_json::validUtf8(payload)) {
    return std::optional<DaemonAnswer>{};
  }
  auto tree = strict_json::parseTree(payload);
  if (!tree) {
    if (tree.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return std::optional<DaemonAnswer>{};
  }
  return read(tree->root());
}

Result<std::optional<DaemonAnswer>> queryDaemon(std::string_view socket_path, std::uint32_t timeout_ms) {
  const auto d = ipc::Deadline::after(std::uint64_t{timeout_ms} * 1'000'000);
  std::string frame;
  if (!ipc::appendMessage(frame, ipc::Tag::AgentState, kQuery)) return std::optional<DaemonAnswer>{};
  // Only the first frame counts, and it must fit the buffer whole; a host
  // of another uid is never asked.
  std::array<char, kAnswerMax> buf{};
  auto answer = ipc::askAfterInfo(socket_path, frame, buf, d);
  if (!answer) {
    // A crowded host said why it refused, and a slow one let the question's
    // time run out: the caller words either, not "no answer".
    if (answer.error() == Error::HostCrowded || answer.error() == Error::Timeout) return fail(answer.error());
    return std::optional<DaemonAnswer>{};
  }
  return parseDaemonAnswer(answer->tag, answer->payload);
}

}  // namespace kel::agent_state
