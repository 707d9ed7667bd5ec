// A source home's long-lived identity in the home agent: a 16-byte source
// identifier and an Ed25519 key pair kept as its 32-byte seed, with the two
// continuity counters that make every hello newer than every earlier one.
//
// <home>/local/home-agent-installation.json, mode 0600, compact JSON, keys
// in this order (at most 16,384 bytes):
//
//   {"version":1,"source":<16 bytes>,"seed":<32 bytes>,
//    "source_epoch":E (>= 1, +1 per start),
//    "master_generation":G (+1 per transport issued)}
//
// Byte fields as the home agent's JSON writes them (a string when valid
// UTF-8, else an array of integers); either form is read. The lock
// <path>.lock is held for the installation's whole life. `create` publishes
// by hard link and never overwrites. A raised counter is on disk before the
// transport or start that uses it returns, so no pair is ever used twice,
// across restarts too. After a failed publication the installation refuses
// start (PublicationUnknown), issue and hellos (SourceNotActive) until
// loaded again. The seed never leaves this module; derived key pairs and
// serialised documents are zeroed after use.
//
// Only the home daemon's SSH owner service opens it. One mutex serialises
// every operation; callable from the owner loop and its work threads.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/home_agent.h"
#include "agent/home_agent_document.h"
#include "agent_gate/home_agent_wire.h"
#include "base/error.h"
#include "ssh/ssh_home_transport.h"

namespace kel::home_agent_installation {

inline constexpr std::size_t kDocumentMax = 16384;
inline constexpr std::size_t kTransportsMax = 64;
inline constexpr std::string_view kFileName = "home-agent-installation.json";

struct Identity {
  home_agent_wire::SourceId source{};
  home_agent_wire::PublicKey public_key{};
};

class Installation;

// One target connection's right to sign hellos, with the counter pair that
// was issued for it. Destroying it frees its slot; the document is not
// touched.
class Transport {
 public:
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // A hello for one stream connection, signed over `challenge`. A transport
  // that rides an SSH master proves the master again first.
  // SourceNotActive, the receipt's verification error, InvalidMessage
  // (digest), Unexpected (signing).
  Result<home_agent_wire::Hello> hello(home_agent_wire::Purpose purpose, const home_agent_wire::Challenge& challenge);
  // Defined in test builds only, where tests read it.
  const home_agent::Counters& counters() const;
  std::size_t slot() const { return slot_; }
  const home_agent_wire::Target& target() const { return target_; }
  // The master this transport rides; none for a local target.
  const std::optional<ssh::HomeReceipt>& receipt() const { return receipt_; }

 private:
  friend class Installation;
  Transport(Installation* owner, std::size_t slot, home_agent_wire::Target target, std::uint64_t revision,
            home_agent::Counters counters, std::optional<ssh::HomeReceipt> receipt)
      : owner_(owner),
        slot_(slot),
        target_(std::move(target)),
        revision_(revision),
        counters_(counters),
        receipt_(std::move(receipt)) {}
  Installation* owner_;
  std::size_t slot_;
  home_agent_wire::Target target_;
  std::uint64_t revision_;
  home_agent::Counters counters_;
  std::optional<ssh::HomeReceipt> receipt_;
};

class Installation {
 public:
  // FileNotFound without a document; InstallationAlreadyOpen; the reader's
  // errors (InvalidInstallation, InstallationTooLarge, InvalidDocument,
  // UnsupportedInstallation).
  static Result<std::unique_ptr<Installation>> load(const std::string& home);
  // Makes <home>/local (0700), draws a source id and seed and publishes a
  // new document without replacing any. PathAlreadyExists when one exists.
  static Result<std::unique_ptr<Installation>> create(const std::string& home);
  // Requires every transport to be gone.
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // inactive -> active, first raising source_epoch by one on disk.
  // PublicationUnknown, CounterExhausted, the publication's errors.
  Result<void> start();
  Identity identity();
  // A transport for a target under an enrollment revision (see the header
  // comment). SourceNotActive, InvalidMessage, InvalidEnrollment,
  // TransportStillLive, EnrollmentCapacity, CounterExhausted, publication.
  // With a receipt, the transport keeps a duplicate of it.
  Result<std::unique_ptr<Transport>> issue(const home_agent_wire::Target& target, std::uint64_t revision,
                                           const ssh::HomeReceipt* receipt = nullptr);
  Result<std::unique_ptr<Transport>> beginLocalTransport(const home_agent_wire::Target& target,
                                                         std::uint64_t revision) {
    return issue(target, revision);
  }
  // For a target reached over an SSH master: the receipt must verify
  // (EnrollmentRevoked, MasterUnhealthy) and its record must name this
  // installation's source (SourceIdentityConflict); then issue.
  Result<std::unique_ptr<Transport>> beginSshTransport(const home_agent_wire::Target& target, std::uint64_t revision,
                                                       const ssh::HomeReceipt& receipt);

  // What tests read of the document's counters; defined in test builds only.
  std::uint64_t sourceEpoch();
  std::uint64_t masterGeneration();
  const std::string& path() const { return path_; }

  // Tests stand for a publication that failed after its rename ran; defined
  // in test builds only.
  void setAfterPublish(home_agent_document::AfterPublish after);

 private:
  friend class Transport;
  enum class Phase : std::uint8_t { inactive, active, publication_unknown };
  struct Document {
    std::uint32_t version = 1;
    home_agent_wire::SourceId source{};
    std::array<std::uint8_t, 32> seed{};
    std::uint64_t source_epoch = 1;
    std::uint64_t master_generation = 0;
  };
  Installation() = default;
  static Result<std::unique_ptr<Installation>> openLocked(const std::string& path, home_agent_document::Lock lock);
  Result<void> commitLocked(const Document& next);
  void release(std::size_t slot);

  std::mutex mutex_;
  std::string path_;
  Document document_;
  std::array<Transport*, kTransportsMax> transports_{};
  home_agent_document::Lock lock_;
  Phase phase_ = Phase::inactive;
  home_agent_document::AfterPublish after_publish_;
};

}  // namespace kel::home_agent_installation
