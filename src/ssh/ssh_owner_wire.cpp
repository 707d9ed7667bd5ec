#include "ssh/ssh_owner_wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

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
  log::writeJsonString(out, kIdentitySchema);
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
    if (v.text.size() != d.size()) return fail(Error::InvalidDocument);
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
  KEL_TRY_VOID(exactly(i, {"path", "device", "inode", "ctime_ns"}));
  ssh_executable::Binding b;
  b.token.epoch = KEL_TRY(integerFrom<std::uint64_t>(t.find("epoch")));
  b.token.generation = KEL_TRY(integerFrom<std::uint64_t>(t.find("generation")));
  b.token.intent = KEL_TRY(digestFrom(*t.find("intent")));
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
  return b;
}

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

}  // namespace kel::ssh_owner_wire
