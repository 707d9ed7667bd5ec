#include "ssh/fleet_hosts.h"

#include <charconv>

#include "base/assert.h"
#include "base/strict_json.h"

namespace kel::fleet_hosts {

namespace {

using strict_json::Value;
using Kind = Value::Kind;

std::optional<std::uint64_t> unsignedOf(const Value& v) {
  if (v.kind != Kind::Number) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || p != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

void put(std::string& out, std::string_view s) { strict_json::writeString(out, s, strict_json::string_policy::kBytes); }

void putOptional(std::string& out, const std::optional<std::string>& s) {
  if (s) put(out, *s);
  else out += "null";
}

void member(std::string& out, const host_config::HostEntry& e) {
  out += "{\"source_id\":";
  put(out, e.source_id);
  out += ",\"display_name\":";
  put(out, e.display_name);
  out += ",\"hostname\":";
  put(out, e.hostname);
  out += ",\"port\":" + std::to_string(e.port);
  out += ",\"username\":";
  put(out, e.username);
  out += ",\"kel_home\":";
  putOptional(out, e.kel_home);
  out += ",\"ssh_host\":";
  put(out, e.ssh_host);
  out += std::string(",\"forward_agent\":") + (e.forward_agent ? "true" : "false");
  out += ",\"term\":";
  putOptional(out, e.term);
  out += std::string(",\"connected\":") + (e.connected ? "true" : "false");
  out += ",\"unusable\":";
  if (auto u = host_config::unusableShape(e.display_name, e.ssh_host)) put(out, u->sentence());
  else out += "null";
  out += '}';
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree) return std::nullopt;
  const Value& root = tree->root();
  if (root.kind != Kind::Object) return std::nullopt;
  Request r;
  bool have_id = false;
  for (std::size_t i = 0; i < root.count; ++i) {
    const auto& m = root.members[i];
    if (m.name == "request_id") {
      auto n = unsignedOf(m.value);
      if (!n) return std::nullopt;
      r.request_id = *n;
      have_id = true;
    } else if (m.name == "after_revision") {
      if (m.value.kind == Kind::Null) continue;
      auto n = unsignedOf(m.value);
      if (!n) return std::nullopt;
      r.after_revision = *n;
    } else {
      return std::nullopt;
    }
  }
  if (!have_id) return std::nullopt;
  return r;
}

std::uint64_t Tracker::observe(const std::optional<host_config::FileIdentity>& identity) {
  if (!observed_once) {
    observed_once = true;
  } else if (file.has_value() != identity.has_value() || (file && *file != *identity)) {
    KEL_ASSERT(counter != UINT64_MAX);
    ++counter;
  }
  file = identity;
  return counter;
}

std::string errorReply(std::uint64_t request_id, std::string_view error_name) {
  std::string out = "{\"request_id\":" + std::to_string(request_id) + ",\"listing\":null,\"error_name\":";
  put(out, error_name);
  return out + "}";
}

Result<Queued> listingReply(std::string_view home, Tracker& tracker, std::uint64_t request_id) {
  auto observed = host_config::readObserved(home);
  if (!observed) {
    if (observed.error() == Error::OutOfMemory) return fail(observed.error());
    return Queued{errorReply(request_id, errorName(observed.error())), tracker.counter};
  }
  if (observed->identity && !observed->config) {
    if (observed->error == Error::OutOfMemory) return fail(observed->error);
    return Queued{errorReply(request_id, errorName(observed->error)), tracker.counter};
  }
  const std::uint64_t counter = tracker.observe(observed->identity);
  std::string out = "{\"request_id\":" + std::to_string(request_id) + ",\"listing\":{\"revision\":{\"counter\":" +
                    std::to_string(counter) + ",\"file\":";
  if (const auto& id = observed->identity) {
    out += "{\"inode\":" + std::to_string(id->inode) + ",\"size\":" + std::to_string(id->size) +
           ",\"mtime_ns\":" + std::to_string(id->mtime_ns) + "}";
  } else {
    out += "null";
  }
  out += "},\"members\":[";
  std::size_t skipped = 0;
  if (observed->config) {
    bool first = true;
    for (const auto& e : observed->config->hosts) {
      if (!first) out += ',';
      first = false;
      member(out, e);
    }
    skipped = observed->config->skipped;
  }
  out += "],\"skipped\":" + std::to_string(skipped) + "},\"error_name\":null}";
  if (out.size() > kReplyJsonMax) return Queued{errorReply(request_id, "FleetListTooLarge"), counter};
  return Queued{std::move(out), counter};
}

}  // namespace kel::fleet_hosts
