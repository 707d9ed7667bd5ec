// A test driver for the session orchestrator: builds one for a host in the
// KEL_HOME of its environment and runs one road, printing what the tests
// check as key=value lines on standard output (the orchestrator's own trace
// lines go to standard error).
//
//   orch_driver construct HOST [--term T] [--self NAME] [--configured HOME]
//   orch_driver connect HOST
//   orch_driver up [--foreground]
//
// Exit 0 on success; 1 with "error=<name>" (and "message=" / "refusal=")
// otherwise.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/daemon_local_road.h"
#include "remote/orchestrator.h"

namespace orch_driver {

using kel::orchestrator::InitOptions;
using kel::orchestrator::SessionOrchestrator;

int failed(kel::Error e, SessionOrchestrator* orch, const std::optional<std::string>& refusal) {
  std::printf("error=%s\n", std::string(kel::errorName(e)).c_str());
  if (refusal) std::printf("refusal=%s\n", refusal->c_str());
  if (orch != nullptr) {
    if (auto message = orch->dupeFailureMessage()) std::printf("message=%s\n", message->c_str());
    std::printf("code=%u\n", static_cast<unsigned>(orch->failureCode()));
  }
  return 1;
}

}  // namespace
using namespace orch_driver;

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string_view verb = args[0];
  std::string host = verb == "up" ? "localhost" : (args.size() > 1 ? std::string(args[1]) : "");
  InitOptions opts;
  std::optional<std::string> refusal;
  opts.home_refusal_out = &refusal;
  std::optional<std::string> term, configured;
  bool foreground = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--term" && i + 1 < args.size()) term = std::string(args[++i]);
    if (args[i] == "--configured" && i + 1 < args.size()) configured = std::string(args[++i]);
    if (args[i] == "--self" && i + 1 < args.size()) {
      opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::fixed;
      opts.self_identity.fixed.local_host_name = std::string(args[++i]);
    }
    if (args[i] == "--foreground") foreground = true;
  }
  if (term) opts.term = *term;
  if (configured) opts.configured_remote_home = *configured;
  const auto services = kel::daemon::localRoadServices();
  opts.local_services = &services;

  auto built = SessionOrchestrator::init(host, opts);
  if (!built) return failed(built.error(), nullptr, refusal);
  SessionOrchestrator& orch = **built;
  if (verb == "construct") {
    std::printf("local=%d\nremote_home=%s\nsource=%s\nself_targeting=%d\nterm=%s\n", orch.is_local ? 1 : 0,
                orch.remote_home.c_str(), std::string(kel::orchestrator::sourceLabel(orch.remote_home_source)).c_str(),
                orch.self_targeting ? 1 : 0, orch.term.c_str());
    return 0;
  }
  if (auto connected = orch.connectCapturingWithSelection(nullptr, nullptr); !connected) {
    return failed(connected.error(), &orch, refusal);
  }
  std::printf("connected=%d\n", orch.ssh_connected ? 1 : 0);
  if (verb == "connect") return 0;
  if (verb == "up") {
    auto deployed = orch.ensureDeployedWithPhaseLog(
        nullptr, foreground ? kel::orchestrator::Preparation::foreground : kel::orchestrator::Preparation::skip);
    using Role = SessionOrchestrator::LocalRole;
    std::printf("role=%s\n", orch.last_local_role == Role::leader   ? "leader"
                              : orch.last_local_role == Role::joined ? "joined"
                                                                     : "none");
    if (!deployed) return failed(deployed.error(), &orch, refusal);
    std::printf("deployed=1\n");
    return 0;
  }
  return 2;
}
