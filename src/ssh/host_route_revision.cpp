#include "ssh/host_route_revision.h"

#include "base/sha256.h"
#include "base/strict_json.h"

namespace kel::host_route_revision {

namespace {

void put(std::string& out, std::string_view s) {
  strict_json::writeString(out, s, strict_json::string_policy::kShortForms);
}

}  // namespace

std::optional<std::string> canonicalOf(const host_config::HostEntry& e) {
  std::string out = std::string("{\"forward_agent\":") + (e.forward_agent ? "true" : "false");
  out += ",\"host_key\":";
  put(out, e.display_name);
  out += ",\"hostname\":";
  put(out, e.hostname);
  out += ",\"port\":" + std::to_string(e.port);
  out += ",\"kel_home\":";
  if (e.kel_home) put(out, *e.kel_home);
  else out += "null";
  out += ",\"ssh_destination\":";
  put(out, e.ssh_host);
  out += ",\"username\":";
  put(out, e.username);
  out += ",\"version\":1}";
  if (out.size() > kCanonicalMax) return std::nullopt;
  return out;
}

std::optional<std::string> lookupIn(const host_config::Config& config, std::string_view host) {
  const host_config::HostEntry* found = nullptr;
  for (const auto& e : config.hosts) {
    if (e.display_name != host) continue;
    if (found) return std::nullopt;
    found = &e;
  }
  if (!found || host_config::unusableShape(found->display_name, found->ssh_host)) return std::nullopt;
  if (host_config::daemonKeyFor(found->ssh_host) == "local") return std::nullopt;
  auto canonical = canonicalOf(*found);
  if (!canonical) return std::nullopt;
  auto hex = sha256::hex(sha256::digest(*canonical));
  return std::string(hex.data(), hex.size());
}

Result<std::optional<std::string>> lookup(std::string_view home, std::string_view host) {
  auto config = KEL_TRY(host_config::readWithDiagnostics(home, host_config::ReadDiagnostics::quiet));
  if (!config) return std::optional<std::string>{};
  return lookupIn(*config, host);
}

}  // namespace kel::host_route_revision
