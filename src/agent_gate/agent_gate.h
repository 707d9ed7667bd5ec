// The agent gate: the process-wide gate that admits authentications, and
// the admission reservation that one admitted `ssh` launch holds. The ssh
// command builder asks a reservation for its LocalCommand option (ssh
// touches the evidence file once connected); a prepared launch record binds
// itself to a reservation when it is rendered, so the gate later answers
// only for that launch.
//
// Tickets exist in their least form: a reservation is granted at once, an
// admission begun on it is admitted at once with a fresh ticket, and the
// ticket's entry records its class, whether it was abandoned or its child
// exited, and whether a healthy master counted as evidence.
//
// Not built yet: admission policies and waiting, the warm and cool-off
// state (inventory looks never refuse), the housekeeping tick's work, and
// the listener behind `offerEndpoint` (the path is fixed per process;
// nothing answers on it yet), the metadata and evidence exchanges of
// launch processes.
//
// Any thread: a reservation's binding is guarded by its gate's mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::agent_gate {

inline constexpr std::size_t kLocalCommandOptionMax = 4160;
inline constexpr std::size_t kOfferEndpointMax = 103;

// Evidence paths reach a LocalCommand that OpenSSH runs through the user's
// shell: only ASCII letters, digits, "-", ".", "/" and "_", never empty.
bool isSafeTokenPath(std::string_view path);

class AdmissionReservation;

using Ticket = std::uint64_t;
enum class Class : std::uint8_t { attach = 0, master = 1, home_master = 2 };
enum class Outcome : std::uint8_t { abandoned = 0, child_exited = 1 };

struct Admission {
  enum class Kind : std::uint8_t { wait, bounded_wait, inventory };
  Kind kind = Kind::wait;
  std::int64_t deadline_ms = 0;  // monotonic
};

struct TicketEntry {
  Class cls = Class::master;
  std::optional<Outcome> outcome;
  bool equivalent_evidence = false;
};

class AgentGate : public std::enable_shared_from_this<AgentGate> {
 public:
  explicit AgentGate(std::string offer_endpoint) : offer_endpoint_(std::move(offer_endpoint)) {}
  ~AgentGate();
  // The Unix socket path (at most 103 bytes) on which the gate answers the
  // admission requests of launch processes: NameTooLong past that.
  Result<std::string> offerEndpoint() const;
  std::mutex& mutex() { return mutex_; }

  // A launch slot for `destination`, with an evidence file of its own that
  // ssh touches once connected (removed when the last reference drops).
  Result<std::shared_ptr<AdmissionReservation>> reserve(std::string_view destination);
  // GateStopping once the operation's cancel word is set.
  Result<Ticket> beginReservedAt(Class cls, const std::shared_ptr<AdmissionReservation>& reservation,
                                 const std::atomic<std::uint32_t>* cancel, Admission policy);
  Result<void> observeInventory(std::string_view destination);
  void abandon(Ticket ticket);
  void childExited(Ticket ticket);
  void agentGateTick(std::int64_t now_ms);
  // A master that came up healthy counts as evidence of its authentication
  // (tickets of class master and home_master without an outcome).
  void reportEquivalentEvidence(Ticket ticket);
  std::optional<TicketEntry> entry(Ticket ticket);

 private:
  std::string offer_endpoint_;
  std::mutex mutex_;
  std::map<Ticket, TicketEntry> entries_;
  Ticket next_ticket_ = 1;
  std::uint64_t next_reservation_ = 1;
};

// The process-wide gate, created on first use.
Result<std::shared_ptr<AgentGate>> shared();

// Replaces the process-wide selected agent socket (absent: clears it). The
// copy lives in pages of its own, apart from every caller's allocator; when
// they cannot be had the prior value stays and an error is logged.
void publishSelectedAgentSocket(std::optional<std::string_view> path);
// The last published path, if any.
std::optional<std::string> selectedAgentSocket();

// One admitted launch slot of a gate, shared by pointer (copying the
// pointer retains it, dropping the last copy frees it).
class AdmissionReservation {
 public:
  struct Launch {
    std::array<std::uint8_t, 16> locator_id{};
    std::array<std::uint8_t, 32> manifest{};
    bool operator==(const Launch&) const = default;
  };

  // InvalidEvidencePath for a path outside the safe alphabet.
  static Result<std::shared_ptr<AdmissionReservation>> create(std::shared_ptr<AgentGate> gate,
                                                              std::string evidence_path);

  ~AdmissionReservation();
  const std::string& evidencePath() const { return evidence_path_; }
  AgentGate& gate() const { return *gate_; }
  // "LocalCommand=/usr/bin/touch " + evidence path into `out`: NoSpaceLeft.
  Result<std::string_view> renderLocalCommandOption(std::span<char, kLocalCommandOptionMax> out) const;
  // The first binding stores the launch and a copy of its document; later
  // ones must match both exactly (false otherwise). Takes the gate mutex.
  bool bindLaunch(const Launch& launch, std::string_view document);
  // The bound launch and document, if any (under the gate mutex).
  std::optional<std::pair<Launch, std::string>> bound() const;

 private:
  friend class AgentGate;
  AdmissionReservation(std::shared_ptr<AgentGate> gate, std::string evidence_path)
      : gate_(std::move(gate)), evidence_path_(std::move(evidence_path)) {}
  std::shared_ptr<AgentGate> gate_;
  std::string evidence_path_;
  bool owns_evidence_ = false;
  std::optional<Launch> launch_;
  std::string document_;
};

}  // namespace kel::agent_gate
