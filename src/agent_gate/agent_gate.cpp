#include "agent_gate/agent_gate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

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

constexpr auto log = log::scoped("agent_gate");

// The published path: a private mapping of its own, guarded by the mutex
// that also guards creation of the shared gate. Never freed at exit.
std::mutex shared_gate_mutex;
char* published_data = nullptr;
std::size_t published_len = 0;

std::size_t pagesOf(std::size_t len) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (len + page - 1) / page * page;
}

void releasePublishedLocked() {
  if (published_data) ::munmap(published_data, pagesOf(std::max<std::size_t>(published_len, 1)));
  published_data = nullptr;
  published_len = 0;
}

}  // namespace

void publishSelectedAgentSocket(std::optional<std::string_view> path) {
  std::lock_guard l(shared_gate_mutex);
  if (!path) {
    releasePublishedLocked();
    return;
  }
  void* m = ::mmap(nullptr, pagesOf(std::max<std::size_t>(path->size(), 1)), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    log.err("failed to publish selected agent socket; leaving prior value");
    return;
  }
  std::memcpy(m, path->data(), path->size());
  releasePublishedLocked();
  published_data = static_cast<char*>(m);
  published_len = path->size();
}

std::optional<std::string> selectedAgentSocket() {
  std::lock_guard l(shared_gate_mutex);
  if (!published_data) return std::nullopt;
  return std::string(published_data, published_len);
}

AgentGate::~AgentGate() = default;

Result<std::shared_ptr<AdmissionReservation>> AgentGate::reserve(std::string_view) {
  std::uint64_t n;
  {
    std::lock_guard l(mutex_);
    n = next_reservation_++;
  }
  auto path = fmt::format("/tmp/kel-agent-evidence-{}-{}-{}-{}", ::geteuid(), ::getpid(),
                          reinterpret_cast<std::uintptr_t>(this), n);
  auto r = KEL_TRY(AdmissionReservation::create(shared_from_this(), std::move(path)));
  r->owns_evidence_ = true;
  return r;
}

Result<Ticket> AgentGate::beginReservedAt(Class cls, const std::shared_ptr<AdmissionReservation>&,
                                          const std::atomic<std::uint32_t>* cancel, Admission) {
  if (cancel && cancel->load() != 0) return fail(Error::GateStopping);
  std::lock_guard l(mutex_);
  Ticket t = next_ticket_++;
  entries_[t] = TicketEntry{cls, std::nullopt, false};
  return t;
}

Result<void> AgentGate::observeInventory(std::string_view) { return {}; }

void AgentGate::abandon(Ticket ticket) {
  std::lock_guard l(mutex_);
  if (auto it = entries_.find(ticket); it != entries_.end() && !it->second.outcome) {
    it->second.outcome = Outcome::abandoned;
  }
}

void AgentGate::childExited(Ticket ticket) {
  std::lock_guard l(mutex_);
  if (auto it = entries_.find(ticket); it != entries_.end() && !it->second.outcome) {
    it->second.outcome = Outcome::child_exited;
  }
}

void AgentGate::agentGateTick(std::int64_t) {}

void AgentGate::reportEquivalentEvidence(Ticket ticket) {
  std::lock_guard l(mutex_);
  auto it = entries_.find(ticket);
  if (it == entries_.end() || it->second.outcome || it->second.cls == Class::attach) return;
  it->second.equivalent_evidence = true;
}

std::optional<TicketEntry> AgentGate::entry(Ticket ticket) {
  std::lock_guard l(mutex_);
  if (auto it = entries_.find(ticket); it != entries_.end()) return it->second;
  return std::nullopt;
}

AdmissionReservation::~AdmissionReservation() {
  if (owns_evidence_) ::unlink(evidence_path_.c_str());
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
