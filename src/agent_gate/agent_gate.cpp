#include "agent_gate/agent_gate.h"

#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace kel::agent_gate {

bool isSafeTokenPath(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> AgentGate::offerEndpoint() const {
  if (offer_endpoint_.empty() || offer_endpoint_.size() > kOfferEndpointMax) return fail(Error::NameTooLong);
  return offer_endpoint_;
}

namespace {
std::mutex published_mutex;
std::optional<std::string> published;
}  // namespace

void publishSelectedAgentSocket(std::string_view path) {
  std::lock_guard l(published_mutex);
  published = std::string(path);
}

std::optional<std::string> selectedAgentSocket() {
  std::lock_guard l(published_mutex);
  return published;
}

Result<std::shared_ptr<AgentGate>> shared() {
  static std::shared_ptr<AgentGate> gate = std::make_shared<AgentGate>(
      fmt::format("/tmp/kel-agent-gate-{}-{}.sock", ::geteuid(), ::getpid()));
  return gate;
}

Result<std::shared_ptr<AdmissionReservation>> AdmissionReservation::create(std::shared_ptr<AgentGate> gate,
                                                                           std::string evidence_path) {
  if (!isSafeTokenPath(evidence_path)) return fail(Error::InvalidEvidencePath);
  return std::shared_ptr<AdmissionReservation>(new AdmissionReservation(std::move(gate), std::move(evidence_path)));
}

Result<std::string_view> AdmissionReservation::renderLocalCommandOption(
    std::span<char, kLocalCommandOptionMax> out) const {
  constexpr std::string_view kPrefix = "LocalCommand=/usr/bin/touch ";
  if (kPrefix.size() + evidence_path_.size() > out.size()) return fail(Error::NoSpaceLeft);
  std::memcpy(out.data(), kPrefix.data(), kPrefix.size());
  std::memcpy(out.data() + kPrefix.size(), evidence_path_.data(), evidence_path_.size());
  return std::string_view(out.data(), kPrefix.size() + evidence_path_.size());
}

bool AdmissionReservation::bindLaunch(const Launch& launch, std::string_view document) {
  std::lock_guard lock(gate_->mutex());
  if (launch_) return *launch_ == launch && document_ == document;
  launch_ = launch;
  document_ = std::string(document);
  return true;
}

std::optional<std::pair<AdmissionReservation::Launch, std::string>> AdmissionReservation::bound() const {
  std::lock_guard lock(gate_->mutex());
  if (!launch_) return std::nullopt;
  return std::pair{*launch_, document_};
}

}  // namespace kel::agent_gate
