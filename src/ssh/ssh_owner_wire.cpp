#include "ssh/ssh_owner_wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/io_ctx.h"
#include "base/observability.h"

#include "rpc/shell_escape.h"

namespace kel::ssh_owner_wire {

FailureText FailureText::connectionError(std::string_view home, Error err) {
  FailureText f;
  f.ssh_error = ssh_failure::Failure::local(err);
  if (err == Error::OwnerUnsupported) {
    f.text = "OwnerUnsupported: the local daemon lacks SSH owner support. Upgrade it with kel daemon --ensure";
    std::array<char, 8192> buf;
    if (auto word = shell_escape::shellWord(home, buf)) f.text += " --home " + std::string(*word);
  } else {
    f.text = std::string(errorName(err));
  }
  if (f.text.size() > ssh::kFailureTextMax) f.text.resize(ssh::kFailureTextMax);
  return f;
}

namespace {

using strict_json::Value;

void appendOptString(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    log::writeJsonString(out, *v);
  } else {
    out += "null";
  }
}

template <class T>
Result<T> integerFrom(const Value* v) {
  T out{};
  if (!v || v->kind != Value::Kind::Number) return fail(Error::InvalidDocument);
  auto [p, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), out);
  if (ec != std::errc{} || p != v->text.data() + v->text.size()) return fail(Error::InvalidDocument);
  return out;
}

Result<__int128> int128From(const Value* v) {
  if (!v || v->kind != Value::Kind::Number || v->text.empty() || v->text.size() > 40) {
    return fail(Error::InvalidDocument);
  }
  std::string_view t = v->text;
  bool neg = t[0] == '-';
  if (neg) t.remove_prefix(1);
  if (t.empty()) return fail(Error::InvalidDocument);
  __int128 out = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fail(Error::InvalidDocument);
    if (out > (std::numeric_limits<__int128>::max() - (c - '0')) / 10) return fail(Error::InvalidDocument);
    out = out * 10 + (c - '0');
  }
  return neg ? -out : out;
}

Result<void> exactly(const Value& v, std::initializer_list<std::string_view> names) {
  if (v.kind != Value::Kind::Object) return fail(Error::InvalidDocument);
  for (std::size_t i = 0; i < v.count; ++i) {
    if (std::find(names.begin(), names.end(), v.members[i].name) == names.end()) return fail(Error::UnknownField);
  }
  for (auto n : names) {
    if (!v.find(n)) return fail(Error::MissingField);
  }
  return {};
}

}  // namespace

std::string_view reuseName(Reuse r) {
  switch (r) {
    case Reuse::ready: return "ready";
    case Reuse::saturated: return "saturated";
    case Reuse::rebuilt: return "rebuilt";
  }
  return "ready";
}

void appendDigest(std::string& out, const ssh::Digest& d) {
  ssh_executable::appendJsonBytes(out, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

void appendLease(std::string& out, const Lease& l) {
  out += fmt::format("{{\"epoch\":{},\"generation\":{},\"id\":{},\"barrier\":{}}}", l.epoch, l.generation, l.id,
                     l.barrier);
}

void appendContext(std::string& out, const Context& c) {
  out += "{\"identity_schema\":";
  appendOptString(out, c.identity_schema);
  out += ",\"creator\":";
  if (c.creator) {
    ssh_executable::appendBindingJson(out, *c.creator);
  } else {
    out += "null";
  }
  out += ",\"host\":";
  log::writeJsonString(out, c.host);
  out += ",\"destination\":";
  appendDigest(out, c.destination);
  out += ",\"ssh_config\":";
  appendOptString(out, c.ssh_config);
  out += ",\"agent_socket\":";
  appendOptString(out, c.agent_socket);
  out += c.agent_without_socket_inherit ? ",\"agent_without_socket\":\"inherit\"" : ",\"agent_without_socket\":\"remove\"";
  out += fmt::format(",\"agent_disabled\":{},\"forward_agent\":{},\"budgets\":", c.agent_disabled, c.forward_agent);
  out += ssh_budgets::toJson(c.budgets);
  out += fmt::format(",\"inventory\":{},\"deadline_ms\":{},\"record_host\":", c.inventory, c.deadline_ms);
  appendOptString(out, c.record_host);
  out += ",\"caller_path\":";
  appendOptString(out, c.caller_path);
  out += "}";
}

Result<ssh::Digest> digestFrom(const Value& v) {
  ssh::Digest d{};
  if (v.kind == Value::Kind::String) {
    if (v.text.size() != d.size()) return fail(Error::LengthMismatch);
    std::copy(v.text.begin(), v.text.end(), d.begin());
    return d;
  }
  if (v.kind != Value::Kind::Array || v.count != d.size()) return fail(Error::InvalidDocument);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = KEL_TRY(integerFrom<std::uint8_t>(&v.items[i]));
  return d;
}

Result<Lease> leaseFrom(const Value& v) {
  KEL_TRY_VOID(exactly(v, {"epoch", "generation", "id", "barrier"}));
  Lease l;
  l.epoch = KEL_TRY(integerFrom<std::uint64_t>(v.find("epoch")));
  l.generation = KEL_TRY(integerFrom<std::uint64_t>(v.find("generation")));
  l.id = KEL_TRY(integerFrom<std::uint64_t>(v.find("id")));
  l.barrier = KEL_TRY(integerFrom<std::uint64_t>(v.find("barrier")));
  return l;
}

Result<ssh_executable::Binding> bindingFrom(const Value& v) {
  KEL_TRY_VOID(exactly(v, {"token", "image"}));
  const Value& t = *v.find("token");
  const Value& i = *v.find("image");
  KEL_TRY_VOID(exactly(t, {"epoch", "generation", "intent"}));
  ssh_executable::Binding b;
  b.token.epoch = KEL_TRY(integerFrom<std::uint64_t>(t.find("epoch")));
  b.token.generation = KEL_TRY(integerFrom<std::uint64_t>(t.find("generation")));
  b.token.intent = KEL_TRY(digestFrom(*t.find("intent")));
  b.image = KEL_TRY(imageFrom(i));
  return b;
}

Result<ssh_executable::Image> imageFrom(const Value& i) {
  KEL_TRY_VOID(exactly(i, {"path", "device", "inode", "ctime_ns"}));
  ssh_executable::Binding b;
  // The path is written as a string when it is valid UTF-8, else as its
  // byte values; either form reads back.
  const Value* path = i.find("path");
  if (path->kind == Value::Kind::String) {
    b.image.path = std::string(path->text);
  } else if (path->kind == Value::Kind::Array) {
    for (std::size_t k = 0; k < path->count; ++k) {
      b.image.path.push_back(static_cast<char>(KEL_TRY(integerFrom<std::uint8_t>(&path->items[k]))));
    }
  } else {
    return fail(Error::InvalidDocument);
  }
  if (b.image.path.empty() || b.image.path.size() > ssh_executable::kPathMax) return fail(Error::InvalidDocument);
  b.image.device = KEL_TRY(integerFrom<std::uint64_t>(i.find("device")));
  b.image.inode = KEL_TRY(integerFrom<std::uint64_t>(i.find("inode")));
  b.image.ctime_ns = KEL_TRY(int128From(i.find("ctime_ns")));
  return b.image;
}

Result<std::uint64_t> u64From(const Value* v) { return integerFrom<std::uint64_t>(v); }
Result<__int128> i128From(const Value* v) { return int128From(v); }
Result<void> exactMembers(const Value& v, std::initializer_list<std::string_view> names) { return exactly(v, names); }

Result<Acquired> acquiredFrom(const Value& v) {
  KEL_TRY_VOID(exactly(v, {"lease", "instance", "reuse"}));
  Acquired a;
  a.lease = KEL_TRY(leaseFrom(*v.find("lease")));
  a.instance = KEL_TRY(digestFrom(*v.find("instance")));
  const Value* r = v.find("reuse");
  if (r->kind != Value::Kind::String) return fail(Error::InvalidDocument);
  if (r->text == "ready") {
    a.reuse = Reuse::ready;
  } else if (r->text == "saturated") {
    a.reuse = Reuse::saturated;
  } else if (r->text == "rebuilt") {
    a.reuse = Reuse::rebuilt;
  } else {
    return fail(Error::InvalidDocument);
  }
  return a;
}

bool callerPathAdmissible(std::string_view path) {
  return path.size() <= kCallerPathMax && path.find('\0') == std::string_view::npos;
}

Result<void> validate(const Context& c) {
  if (c.ssh_config && c.ssh_config->find('\0') != std::string::npos) return fail(Error::InvalidOwnerRequest);
  if (c.caller_path && !callerPathAdmissible(*c.caller_path)) return fail(Error::InvalidOwnerRequest);
  return {};
}

ssh_command::AgentEnv agentEnv(const Context& c) {
  if (c.agent_socket) return ssh_command::AgentEnv::setTo(*c.agent_socket);
  return c.agent_without_socket_inherit ? ssh_command::AgentEnv::inherited() : ssh_command::AgentEnv::removed();
}

std::string_view phaseName(Phase p) {
  switch (p) {
    case Phase::absent: return "absent";
    case Phase::establishing: return "establishing";
    case Phase::ready: return "ready";
    case Phase::retiring: return "retiring";
  }
  return "absent";
}

namespace {

std::string_view outcomeName(Outcome o) {
  switch (o) {
    case Outcome::changed: return "changed";
    case Outcome::unchanged: return "unchanged";
    case Outcome::refused: return "refused";
    case Outcome::failed: return "failed";
  }
  return "failed";
}

template <class T>
void appendOpt(std::string& out, const std::optional<T>& v) {
  if (v) {
    out += fmt::format("{}", *v);
  } else {
    out += "null";
  }
}

void appendOptLease(std::string& out, const std::optional<Lease>& l) {
  if (l) {
    appendLease(out, *l);
  } else {
    out += "null";
  }
}

// Members of a table: every name must be one of `names`; those in
// `required` must be present.
Result<void> members(const Value& v, std::initializer_list<std::string_view> names,
                     std::initializer_list<std::string_view> required) {
  if (v.kind != Value::Kind::Object) return fail(Error::InvalidDocument);
  for (std::size_t i = 0; i < v.count; ++i) {
    if (std::find(names.begin(), names.end(), v.members[i].name) == names.end()) return fail(Error::UnknownField);
  }
  for (auto n : required) {
    if (!v.find(n)) return fail(Error::MissingField);
  }
  return {};
}

bool isNull(const Value* v) { return !v || v->kind == Value::Kind::Null; }

Result<bool> boolFrom(const Value* v) {
  if (!v || v->kind != Value::Kind::Bool) return fail(Error::InvalidDocument);
  return v->boolean;
}

Result<std::optional<std::string>> optString(const Value* v) {
  if (isNull(v)) return std::optional<std::string>{};
  if (v->kind != Value::Kind::String) return fail(Error::InvalidDocument);
  return std::optional<std::string>(std::string(v->text));
}

// A byte string written as a string, or (not valid UTF-8) as its byte
// values.
Result<std::optional<std::string>> optBytes(const Value* v) {
  if (v && v->kind == Value::Kind::Array) {
    std::string out;
    for (std::size_t k = 0; k < v->count; ++k) out.push_back(static_cast<char>(KEL_TRY(integerFrom<std::uint8_t>(&v->items[k]))));
    return std::optional<std::string>(std::move(out));
  }
  return optString(v);
}

Result<std::optional<Lease>> optLease(const Value* v) {
  if (isNull(v)) return std::optional<Lease>{};
  return std::optional<Lease>(KEL_TRY(leaseFrom(*v)));
}

// The budgets object again as JSON (numbers keep their source text), for
// the budgets' own strict reader, which gives absent members their
// built-in defaults.
Result<ssh_budgets::SshBudgets> budgetsFrom(const Value& v) {
  if (v.kind != Value::Kind::Object) return fail(Error::InvalidDocument);
  std::string text = "{";
  for (std::size_t i = 0; i < v.count; ++i) {
    if (v.members[i].value.kind != Value::Kind::Number) return fail(Error::InvalidDocument);
    if (i) text += ',';
    log::writeJsonString(text, v.members[i].name);
    text += ':';
    text += v.members[i].value.text;
  }
  text += '}';
  auto b = ssh_budgets::fromJson(text);
  if (!b) return fail(b.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidDocument);
  return *b;
}

}  // namespace

void appendInspection(std::string& out, const Inspection& i) {
  out += "{\"destination\":";
  appendDigest(out, i.destination);
  out += fmt::format(",\"epoch\":{},\"barrier\":{},\"generation\":{},\"phase\":\"{}\",\"active_uses\":{},"
                     "\"idle_deadline_ms\":",
                     i.epoch, i.barrier, i.generation, phaseName(i.phase), i.active_uses);
  appendOpt(out, i.idle_deadline_ms);
  out += '}';
}

void appendAcquired(std::string& out, const Acquired& a) {
  out += "{\"lease\":";
  appendLease(out, a.lease);
  out += ",\"instance\":";
  appendDigest(out, a.instance);
  out += ",\"reuse\":\"";
  out += reuseName(a.reuse);
  out += "\"}";
}

std::string jsonStringify(const Request& r) {
  std::string out = fmt::format("{{\"request_id\":{}", r.request_id);
  if (r.retire_intent) {
    out += ",\"retire_intent\":{\"intent\":";
    appendDigest(out, r.retire_intent->intent);
    out += fmt::format(",\"deadline_ms\":{}}}", r.retire_intent->deadline_ms);
  }
  if (r.binding_request) {
    out += ",\"binding_request\":{\"intent\":";
    appendDigest(out, r.binding_request->intent);
    out += ",\"proposed_path\":";
    if (r.binding_request->proposed_path) {
      ssh_executable::appendJsonBytes(out, *r.binding_request->proposed_path);
    } else {
      out += "null";
    }
    out += fmt::format(",\"deadline_ms\":{},\"verify\":", r.binding_request->deadline_ms);
    if (r.binding_request->verify) {
      ssh_executable::appendBindingJson(out, *r.binding_request->verify);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ",\"context\":";
  if (r.context) {
    appendContext(out, *r.context);
  } else {
    out += "null";
  }
  out += ",\"lease\":";
  appendOptLease(out, r.lease);
  out += ",\"expected\":";
  if (r.expected) {
    appendInspection(out, *r.expected);
  } else {
    out += "null";
  }
  out += fmt::format(",\"hint_only\":{},\"recover\":", r.hint_only);
  appendOptLease(out, r.recover);
  out += '}';
  return out;
}

std::string jsonStringify(const Reply& r) {
  std::string out = fmt::format("{{\"request_id\":{},\"outcome\":\"{}\",\"error_name\":", r.request_id,
                                outcomeName(r.outcome));
  appendOptString(out, r.error_name);
  out += ",\"reason\":";
  appendOptString(out, r.reason);
  out += fmt::format(",\"failure_kind\":\"{}\",\"capability\":", ssh::failureKindName(r.failure_kind));
  appendOpt(out, r.capability);
  out += ",\"owner_epoch\":";
  appendOpt(out, r.owner_epoch);
  out += ",\"acquired\":";
  if (r.acquired) {
    appendAcquired(out, *r.acquired);
  } else {
    out += "null";
  }
  out += ",\"inspection\":";
  if (r.inspection) {
    appendInspection(out, *r.inspection);
  } else {
    out += "null";
  }
  if (r.binding) {
    out += ",\"binding\":";
    ssh_executable::appendBindingJson(out, *r.binding);
  }
  out += '}';
  return out;
}

Result<Inspection> inspectionFrom(const Value& v) {
  KEL_TRY_VOID(members(v, {"destination", "epoch", "barrier", "generation", "phase", "active_uses", "idle_deadline_ms"},
                       {"destination", "epoch", "barrier", "generation", "phase", "active_uses", "idle_deadline_ms"}));
  Inspection i;
  i.destination = KEL_TRY(digestFrom(*v.find("destination")));
  i.epoch = KEL_TRY(integerFrom<std::uint64_t>(v.find("epoch")));
  i.barrier = KEL_TRY(integerFrom<std::uint64_t>(v.find("barrier")));
  i.generation = KEL_TRY(integerFrom<std::uint64_t>(v.find("generation")));
  const Value* phase = v.find("phase");
  if (phase->kind != Value::Kind::String) return fail(Error::InvalidDocument);
  bool known = false;
  for (auto p : {Phase::absent, Phase::establishing, Phase::ready, Phase::retiring}) {
    if (phaseName(p) == phase->text) {
      i.phase = p;
      known = true;
    }
  }
  if (!known) return fail(Error::InvalidDocument);
  i.active_uses = KEL_TRY(integerFrom<std::uint32_t>(v.find("active_uses")));
  if (!isNull(v.find("idle_deadline_ms"))) i.idle_deadline_ms = KEL_TRY(integerFrom<std::int64_t>(v.find("idle_deadline_ms")));
  return i;
}

Result<Context> contextFrom(const Value& v) {
  KEL_TRY_VOID(members(v,
                       {"identity_schema", "creator", "host", "destination", "ssh_config", "agent_socket",
                        "agent_without_socket", "agent_disabled", "forward_agent", "budgets", "inventory",
                        "deadline_ms", "record_host", "caller_path"},
                       {"host", "destination", "ssh_config", "agent_socket", "agent_disabled", "forward_agent",
                        "budgets", "inventory", "deadline_ms"}));
  Context c;
  c.identity_schema = KEL_TRY(optString(v.find("identity_schema")));
  if (!isNull(v.find("creator"))) c.creator = KEL_TRY(bindingFrom(*v.find("creator")));
  const Value* host = v.find("host");
  if (host->kind != Value::Kind::String) return fail(Error::InvalidDocument);
  c.host = std::string(host->text);
  c.destination = KEL_TRY(digestFrom(*v.find("destination")));
  c.ssh_config = KEL_TRY(optString(v.find("ssh_config")));
  c.agent_socket = KEL_TRY(optString(v.find("agent_socket")));
  if (const Value* w = v.find("agent_without_socket")) {
    if (w->kind != Value::Kind::String || (w->text != "inherit" && w->text != "remove")) {
      return fail(Error::InvalidDocument);
    }
    c.agent_without_socket_inherit = w->text == "inherit";
  }
  c.agent_disabled = KEL_TRY(boolFrom(v.find("agent_disabled")));
  c.forward_agent = KEL_TRY(boolFrom(v.find("forward_agent")));
  c.budgets = KEL_TRY(budgetsFrom(*v.find("budgets")));
  c.inventory = KEL_TRY(boolFrom(v.find("inventory")));
  c.deadline_ms = KEL_TRY(integerFrom<std::int64_t>(v.find("deadline_ms")));
  c.record_host = KEL_TRY(optString(v.find("record_host")));
  c.caller_path = KEL_TRY(optString(v.find("caller_path")));
  return c;
}

Result<Request> parseRequest(std::string_view json) {
  if (json.size() > kJsonMax) return fail(Error::MessageTooLarge);
  if (!strict_json::bounded(json, 16)) return fail(Error::InvalidDocument);
  auto tree = KEL_TRY(strict_json::parseTreeNamed(json));
  const Value& root = tree.root();
  KEL_TRY_VOID(members(root,
                       {"request_id", "retire_intent", "binding_request", "context", "lease", "expected", "hint_only",
                        "recover"},
                       {"request_id"}));
  Request r;
  r.request_id = KEL_TRY(integerFrom<std::uint64_t>(root.find("request_id")));
  if (const Value* ri = root.find("retire_intent")) {
    KEL_TRY_VOID(members(*ri, {"intent", "deadline_ms"}, {"intent", "deadline_ms"}));
    RetireIntent x;
    x.intent = KEL_TRY(digestFrom(*ri->find("intent")));
    x.deadline_ms = KEL_TRY(integerFrom<std::int64_t>(ri->find("deadline_ms")));
    r.retire_intent = x;
  }
  if (const Value* br = root.find("binding_request")) {
    KEL_TRY_VOID(members(*br, {"intent", "proposed_path", "deadline_ms", "verify"}, {"intent", "deadline_ms"}));
    BindingRequest x;
    x.intent = KEL_TRY(digestFrom(*br->find("intent")));
    x.proposed_path = KEL_TRY(optBytes(br->find("proposed_path")));
    x.deadline_ms = KEL_TRY(integerFrom<std::int64_t>(br->find("deadline_ms")));
    if (!isNull(br->find("verify"))) x.verify = KEL_TRY(bindingFrom(*br->find("verify")));
    r.binding_request = std::move(x);
  }
  if (!isNull(root.find("context"))) r.context = KEL_TRY(contextFrom(*root.find("context")));
  r.lease = KEL_TRY(optLease(root.find("lease")));
  if (!isNull(root.find("expected"))) r.expected = KEL_TRY(inspectionFrom(*root.find("expected")));
  if (const Value* h = root.find("hint_only")) r.hint_only = KEL_TRY(boolFrom(h));
  r.recover = KEL_TRY(optLease(root.find("recover")));
  return r;
}

std::int64_t fromWall(std::int64_t wall_ms) {
  std::int64_t remaining;
  if (__builtin_sub_overflow(wall_ms, io_ctx::systemClock().wallMs(), &remaining)) {
    remaining = wall_ms > 0 ? INT64_MAX : INT64_MIN;
  }
  std::int64_t r;
  if (__builtin_add_overflow(io_ctx::MonotonicMs::now().value(), remaining, &r)) {
    return remaining > 0 ? INT64_MAX : INT64_MIN;
  }
  return r;
}

}  // namespace kel::ssh_owner_wire
