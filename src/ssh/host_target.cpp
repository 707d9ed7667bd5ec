// The host word's one resolution: registry over config.toml over the word.
#include "ssh/host_target.h"

#include "base/assert.h"
#include "base/text_sanitize.h"

namespace kel::host_target {

namespace {

using Source = ssh_endpoint::Endpoint::Source;

const config::HostConfig* listed(const config::KelConfig& file, std::string_view name) {
  auto it = file.hosts.find(name);
  return it != file.hosts.end() ? &it->second : nullptr;
}

}  // namespace

HostTarget ofEntry(std::string_view name, const host_config::HostEntry& entry, const config::HostConfig* in_file,
                   std::string_view home) {
  HostTarget t;
  t.name = std::string(name);
  t.display_name = entry.display_name;
  t.endpoint = ssh_endpoint::OwnedEndpoint::init({name, entry.ssh_host, Source::host_config, home});
  t.term = entry.term ? entry.term : in_file ? in_file->term : std::nullopt;
  t.remote_home = entry.kel_home;
  if (in_file) t.project_root = in_file->project_root;
  t.forward_agent = entry.forward_agent;
  t.registered = true;
  t.connected = entry.connected;
  t.origin = HostTarget::Origin::host_config;
  t.origin_path = std::string(home);
  t.unusable = host_config::unusableShape(entry.display_name, entry.ssh_host);
  return t;
}

HostTarget ofFile(std::string_view name, const config::HostConfig* in_file, std::string_view config_path) {
  HostTarget t;
  t.name = std::string(name);
  t.display_name = std::string(name);
  std::string_view dial = name;
  if (in_file) {
    t.term = in_file->term;
    t.project_root = in_file->project_root;
    t.forward_agent = in_file->forward_agent;
    if (in_file->ssh) {
      dial = *in_file->ssh;
      t.origin = HostTarget::Origin::config_toml;
      t.origin_path = std::string(config_path);
    }
  }
  t.endpoint = t.origin == HostTarget::Origin::config_toml
                   ? ssh_endpoint::OwnedEndpoint::init({name, dial, Source::config_toml, config_path})
                   : ssh_endpoint::OwnedEndpoint::init({name, name, Source::alias, {}});
  t.unusable = host_config::unusableShape(name, dial);
  return t;
}

HostTarget resolve(std::string_view word, const host_config::HostEntry* entry, std::string_view home,
                   const config::KelConfig& file, std::string_view config_path) {
  if (entry) return ofEntry(word, *entry, listed(file, word), home);
  return ofFile(word, listed(file, word), config_path);
}

std::string unusableRefusal(const HostTarget& target) {
  KEL_ASSERT(target.unusable);
  auto safe = [](std::string_view text) { return text_sanitize::escapeControlsForLog(text); };
  const std::string sentence(target.unusable->sentence());
  switch (target.origin) {
    case HostTarget::Origin::config_toml:
      return "host '" + safe(target.name) + "' is never dialed: " + sentence + ". Its value comes from [hosts." +
             safe(target.name) + "] in " + safe(target.origin_path) + "; edit that file";
    case HostTarget::Origin::typed: return "host '" + safe(target.name) + "' is never dialed: " + sentence;
    case HostTarget::Origin::host_config:
      return "host '" + safe(target.display_name) + "' in " + safe(target.origin_path) +
             "/config.json is never dialed: " + sentence + ". Run 'kel host rm " + safe(target.display_name) +
             "', then connect under a valid name";
  }
  return {};
}

HostTarget withForwarding(HostTarget target, std::optional<bool> flag) {
  if (flag) target.forward_agent = *flag;
  return target;
}

}  // namespace kel::host_target
