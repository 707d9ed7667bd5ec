// The home broker's hello admission: the continuity gate verifying an
// Ed25519 proof over the continuity digest and persisting the admitted
// counters as the new high water (one fsynced enrollment write), p50 and
// p99 over 1,000 admissions. Goal: p50 under 5 ms.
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
  std::vector<double> samples;
  for (std::uint64_t g = 1; g <= 1000; ++g) {
    const std::int64_t now = 0;
    auto offer = gate->challenge(now);
    if (!offer) return 1;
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
    if (!gate->accept(offer->ticket, h, now)) return 1;
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("hello admission  p50 %.3f ms  p99 %.3f ms (goal p50 < 5 ms)\n", pct(samples, 0.5), pct(samples, 0.99));
  registry->reset();
  std::filesystem::remove_all(home);
  return 0;
}
