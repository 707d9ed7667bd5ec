// The agent gate: the process-wide gate that admits authentications, and
// the admission reservation that one admitted `ssh` launch holds. The ssh
// command builder asks a reservation for its LocalCommand option (ssh
// touches the evidence file once connected); a prepared launch record binds
// itself to a reservation when it is rendered, so the gate later answers
// only for that launch.
//
// Not built yet: tickets, admission classes and policies, the warm and
// cool-off state, inventory looks, the housekeeping tick, and the listener
// behind `offerEndpoint` (the path is fixed per process; nothing answers on
// it yet), the metadata and evidence exchanges of launch processes.
//
// Any thread: a reservation's binding is guarded by its gate's mutex.
#pragma once

#include <array>
#include <cstdint>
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

class AgentGate {
 public:
  explicit AgentGate(std::string offer_endpoint) : offer_endpoint_(std::move(offer_endpoint)) {}
  // The Unix socket path (at most 103 bytes) on which the gate answers the
  // admission requests of launch processes: NameTooLong past that.
  Result<std::string> offerEndpoint() const;
  std::mutex& mutex() { return mutex_; }

 private:
  std::string offer_endpoint_;
  std::mutex mutex_;
};

// The process-wide gate, created on first use.
Result<std::shared_ptr<AgentGate>> shared();

// Records `path` process-wide as the selected agent socket (a copy).
void publishSelectedAgentSocket(std::string_view path);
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
  AdmissionReservation(std::shared_ptr<AgentGate> gate, std::string evidence_path)
      : gate_(std::move(gate)), evidence_path_(std::move(evidence_path)) {}
  std::shared_ptr<AgentGate> gate_;
  std::string evidence_path_;
  std::optional<Launch> launch_;
  std::string document_;
};

}  // namespace kel::agent_gate
