// The home broker's hello admission: the continuity gate verifying an
// Ed25519 proof over the continuity digest and persisting the admitted
// counters as the new high water (one fsynced enrollment write), p50 and
// p99 over 1,000 admissions. Goal: p50 under 5 ms. Beside it, in the same
// run, a reconnection with exactly the persisted counters (the same
// verification, and no write: the high water on disk already holds), which
// shows how much of an admission is the durable write.
// Run it on a release build (scripts/bench).
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/home_agent_enrollment.h"

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;
namespace wire = home_agent_wire;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace
}  // namespace kel

int main() {
  using namespace kel;
  char tmpl[] = "/tmp/kel-bench-admission-XXXXXX";
  if (!::mkdtemp(tmpl) || ::sodium_init() < 0) return 1;
  const std::string home = tmpl;
  auto registry = home_agent_enrollment::Registry::open(home, ::getpid());
  if (!registry) return 1;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  wire::PublicKey pk;
  ::crypto_sign_keypair(pk.data(), sk.data());
  wire::SourceId source;
  source.fill(7);
  const wire::Target target{"u", home, 1};
  if (!(*registry)->enroll(0, target, source, pk)) return 1;
  if (!(*registry)->start(1, [](wire::Purpose, home_agent::Channel) {})) return 1;
  auto* gate = (*registry)->gate();
  // One admission of generation `g`: its time, or a negative value when refused.
  auto admit = [&](std::uint64_t g) -> double {
    const std::int64_t now = 0;
    auto offer = gate->challenge(now);
    if (!offer) return -1;
    wire::Hello h;
    h.purpose = wire::Purpose::wake;
    h.source = source;
    h.target = wire::TargetView{wire::TargetKind::local, target.account, target.home};
    h.enrollment_revision = 1;
    h.source_epoch = 1;
    h.master_generation = g;
    h.broker_epoch = 1;
    auto digest = wire::continuityDigest(h, offer->challenge);
    ::crypto_sign_detached(h.proof.data(), nullptr, digest->data(), digest->size(), sk.data());
    const auto t0 = Clock::now();
    auto admitted = gate->accept(offer->ticket, h, now);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!admitted) return -1;
    gate->lost(admitted->channel);
    return ms;
  };
  std::vector<double> samples, reconnects;
  for (std::uint64_t g = 1; g <= 1000; ++g) {
    const double ms = admit(g);
    if (ms < 0) return 1;
    samples.push_back(ms);
  }
  for (int i = 0; i < 1000; ++i) {
    const double ms = admit(1000);
    if (ms < 0) return 1;
    reconnects.push_back(ms);
  }
  const double p50 = pct(samples, 0.5), peer = pct(reconnects, 0.5);
  std::printf("hello admission  p50 %.3f ms  p99 %.3f ms (goal p50 < 5 ms)\n", p50, pct(samples, 0.99));
  std::printf("reconnection with the persisted counters (no write)  p50 %.3f ms  p99 %.3f ms  ratio %.1f\n", peer,
              pct(reconnects, 0.99), peer > 0 ? p50 / peer : 0.0);
  registry->reset();
  std::filesystem::remove_all(home);
  return 0;
}
