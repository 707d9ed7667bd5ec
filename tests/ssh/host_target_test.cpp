// The host word's one resolution: a registry entry wins over the user
// configuration file, which still fills what the entry leaves unset, and a
// name neither knows is dialed as typed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ssh/host_target.h"

namespace kel::test {
namespace host_target_test {

using host_target::HostTarget;
using Origin = HostTarget::Origin;
using Source = ssh_endpoint::Endpoint::Source;

config::KelConfig file() {
  config::KelConfig f;
  f.hosts["box"] = {.ssh = "u@file-box", .project_root = "/srv/box", .term = "xterm", .forward_agent = true};
  f.hosts["plain"] = {.ssh = std::nullopt, .project_root = std::nullopt, .term = "vt100", .forward_agent = true};
  f.hosts["bad"] = {.ssh = "-oProxyCommand=x", .project_root = std::nullopt, .term = std::nullopt, .forward_agent = false};
  return f;
}

host_config::HostEntry entry(std::string name, std::string dial, std::optional<std::string> term) {
  host_config::HostEntry e;
  e.display_name = std::move(name);
  e.ssh_host = std::move(dial);
  e.term = std::move(term);
  e.kel_home = "/r/home";
  e.connected = true;
  return e;
}

TEST(HostTarget, OnePrecedence) {
  const config::KelConfig f = file();
  const host_config::HostEntry registered = entry("box", "u@registry-box", std::nullopt);
  const host_config::HostEntry with_term = entry("box", "u@registry-box", "screen");
  struct Case {
    const char* word;
    const host_config::HostEntry* entry;
    std::string dial;
    Source source;
    Origin origin;
    std::optional<std::string> term, remote_home, project_root;
    bool forward_agent;
  };
  const Case cases[] = {
      // The registry's destination, remote home and flag; the file's root
      // and, with none in the entry, its terminal type.
      {"box", &registered, "u@registry-box", Source::host_config, Origin::host_config, "xterm", "/r/home", "/srv/box",
       false},
      {"box", &with_term, "u@registry-box", Source::host_config, Origin::host_config, "screen", "/r/home", "/srv/box",
       false},
      // Not registered: the file's settings.
      {"box", nullptr, "u@file-box", Source::config_toml, Origin::config_toml, "xterm", std::nullopt, "/srv/box", true},
      // Listed without an ssh value: dialed as typed, its other settings kept.
      {"plain", nullptr, "plain", Source::alias, Origin::typed, "vt100", std::nullopt, std::nullopt, true},
      // Known to neither.
      {"elsewhere", nullptr, "elsewhere", Source::alias, Origin::typed, std::nullopt, std::nullopt, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    const HostTarget t = host_target::resolve(c.word, c.entry, "/h", f, "/c.toml");
    EXPECT_EQ(t.name, c.word);
    EXPECT_EQ(t.dial(), c.dial) << c.word;
    EXPECT_EQ(t.endpoint.view().alias, c.word);
    EXPECT_EQ(t.endpoint.view().source, c.source) << c.word;
    EXPECT_EQ(t.origin, c.origin) << c.word;
    EXPECT_EQ(t.term, c.term) << c.word;
    EXPECT_EQ(t.remote_home, c.remote_home) << c.word;
    EXPECT_EQ(t.project_root, c.project_root) << c.word;
    EXPECT_EQ(t.forward_agent, c.forward_agent) << c.word;
    EXPECT_EQ(t.registered, c.entry != nullptr) << c.word;
    EXPECT_FALSE(t.unusable) << c.word;
  }
}

// A destination no connection can use is kept with its reason and where it
// came from, for the verb to refuse in its own words.
TEST(HostTarget, UnusableDestinationKeepsItsOrigin) {
  const config::KelConfig f = file();
  const HostTarget from_file = host_target::resolve("bad", nullptr, "/h", f, "/c.toml");
  ASSERT_TRUE(from_file.unusable);
  EXPECT_EQ(from_file.unusable->kind, host_config::Unusable::Kind::leading_dash);
  EXPECT_EQ(from_file.origin, Origin::config_toml);
  EXPECT_EQ(from_file.origin_path, "/c.toml");

  // The registry's entry answers for the file's broken value.
  const host_config::HostEntry fixed = entry("bad", "u@bad", std::nullopt);
  EXPECT_FALSE(host_target::resolve("bad", &fixed, "/h", f, "/c.toml").unusable);

  const HostTarget reserved = host_target::resolve("localhost", nullptr, "/h", f, "/c.toml");
  EXPECT_FALSE(reserved.unusable);
  const host_config::HostEntry local_elsewhere = entry("localhost", "u@far", std::nullopt);
  const HostTarget refused = host_target::resolve("localhost", &local_elsewhere, "/h", f, "/c.toml");
  ASSERT_TRUE(refused.unusable);
  EXPECT_EQ(refused.unusable->kind, host_config::Unusable::Kind::reserved_name);
  EXPECT_EQ(refused.origin_path, "/h");
}

}  // namespace host_target_test
}  // namespace kel::test
