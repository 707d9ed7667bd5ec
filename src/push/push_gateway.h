// `kel push-gateway`: selects the gateway's mode from the environment, runs
// its start-up checks, binds the listener, prints the start-up report and
// serves until the process ends.
//
// Recording mode sends nothing to Apple or Google: every provider request is
// answered by the --policy reply and printed after the connection that
// caused it was answered.
//
// Not built yet: the credentialed and capabilities modes past their first
// checks (the provider transport, credentials and capability routes);
// those refuse to start.
// The command's own thread, then the server's threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "push/push_admission.h"

namespace kel::push_gateway {

enum class StubPolicy : std::uint8_t { all_delivered = 0, all_drop = 1, all_retry = 2 };
std::string_view policyName(StubPolicy policy);

// The parsed options of the verb.
struct Options {
  std::optional<std::uint32_t> replicas;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 4> bind_address{127, 0, 0, 1};
  StubPolicy policy = StubPolicy::all_delivered;
  bool attestation_off = false;
  bool attestation_replay_google = false;
  std::array<push_admission::Cidr, push_admission::kMaxTrustedProxies> trusted_proxy_storage{};
  std::uint8_t trusted_proxy_count = 0;
};

// Runs the gateway. Returns when the server stopped (nothing) or with the
// refusal text that follows "push-gateway: " in the fatal line.
std::optional<std::string> run(const Options& options);

}  // namespace kel::push_gateway
