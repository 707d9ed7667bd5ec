// The target side's continuity gate: which connection of the enrolled source
// home is admitted. It issues the challenges that open each broker stream,
// verifies the source's signed hello against the enrollment's pin (Ed25519
// over the wire's continuity digest), and admits the hello's counters only
// when they do not go back behind the last pair admitted for the same
// purpose (the high water), so an old or copied source installation cannot
// take an enrollment over. At most one channel per purpose (wake, data) is
// live; an admitted pair is persisted as the new high water before its
// channel goes live, and a superseded, lost or revoked channel is ended
// through the close effect.
//
// Owned by the enrollment registry for one enrollment revision; the broker
// calls it for every source connection. Owner service event loop thread
// only; no lock. Times are monotonic milliseconds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "agent_gate/home_agent_wire.h"
#include "base/error.h"

namespace kel::home_agent {

inline constexpr std::int64_t kHandshakeMs = 5000;
inline constexpr std::size_t kPendingMax = 2;

// A source's continuity counters; valid ones have both values non-zero.
struct Counters {
  std::uint64_t source_epoch = 0;
  std::uint64_t master_generation = 0;
  bool operator==(const Counters&) const = default;
  // InvalidCounters unless both are non-zero.
  static Result<void> validate(const Counters& counters);
};

// Index 0 wake, index 1 data.
using HighWaters = std::array<std::optional<Counters>, 2>;

inline std::size_t purposeIndex(home_agent_wire::Purpose p) { return p == home_agent_wire::Purpose::wake ? 0 : 1; }

// The enrollment as the broker's gate is pinned to it.
struct Pin {
  home_agent_wire::Target target;
  std::uint64_t revision = 0;
  home_agent_wire::SourceId source{};
  home_agent_wire::PublicKey public_key{};
  bool operator==(const Pin&) const = default;
};

// One admitted connection: the ticket of the challenge it answered.
using Channel = std::uint64_t;

// Whether 32 bytes are a canonical Ed25519 point encoding as this system
// checks it: the low 255 bits, little-endian, are below 2^255 - 19.
bool canonicalKey(const home_agent_wire::PublicKey& key);

// Ed25519 verification of a hello's proof over its continuity digest.
// SourceConflict when it does not verify; the digest's errors.
Result<void> verifyHello(const home_agent_wire::Hello& hello, const home_agent_wire::Challenge& challenge,
                         const home_agent_wire::PublicKey& key);

struct Effects {
  // Stores the counters as the purpose's new high water; may fail.
  std::function<Result<void>(home_agent_wire::Purpose, const Counters&)> persist;
  // Ends the live connection of that purpose and channel.
  std::function<void(home_agent_wire::Purpose, Channel)> close;
};

// Flow control of one relay in one direction: data bytes the peer may
// still send, at most 65,536.
struct Credit {
  std::uint32_t available = 0;
  // InvalidCredit for 0 or a total above 65,536.
  Result<void> grant(std::uint32_t n) {
    if (n == 0 || n > home_agent_wire::kCreditMax - available) return fail(Error::InvalidCredit);
    available += n;
    return {};
  }
  // CreditExceeded for 0 or more than is available.
  Result<void> consume(std::uint32_t n) {
    if (n == 0 || n > available) return fail(Error::CreditExceeded);
    available -= n;
    return {};
  }
};

// The bytes one source target may hold at once across its two stream
// connections and their relays.
inline constexpr std::size_t kBufferBudget = 524288;
struct BufferBudget {
  std::size_t used = 0;
  std::size_t available() const { return kBufferBudget - used; }
  // BufferCapacity when n exceeds what is available.
  Result<void> retain(std::size_t n) {
    if (n > available()) return fail(Error::BufferCapacity);
    used += n;
    return {};
  }
  void release(std::size_t n) { used -= n < used ? n : used; }
};

class Continuity {
 public:
  struct Offer {
    std::uint64_t ticket = 0;
    home_agent_wire::Challenge challenge;
  };
  struct Admitted {
    Counters counters;
    Channel channel = 0;
  };

  // InvalidMessage (target), InvalidEnrollment (zero revision or epoch),
  // NonCanonical (key), InvalidCounters (a high water with a zero).
  static Result<std::unique_ptr<Continuity>> init(const Pin& pin, std::uint64_t broker_epoch,
                                                  const HighWaters& high_waters, Effects effects);
  Continuity(const Continuity&) = delete;
  Continuity& operator=(const Continuity&) = delete;
  ~Continuity() { revoke(); }

  // A fresh nonce, then begin. EnrollmentRevoked, InvalidDeadline,
  // HandshakeCapacity, CounterExhausted.
  Result<Offer> challenge(std::int64_t now);
  Result<std::uint64_t> begin(const home_agent_wire::Challenge& challenge, std::int64_t now);
  void cancel(std::uint64_t ticket);
  // UnknownChallenge, EnrollmentRevoked, HandshakeExpired, SourceConflict,
  // InvalidCounters, PublicationUnknown, the persist effect's errors.
  Result<Admitted> accept(std::uint64_t ticket, const home_agent_wire::Hello& hello, std::int64_t now);
  void lost(Channel channel);
  void revoke();

  bool enabled() const { return enabled_; }
  // Defined in test builds only, where tests read it.
  std::size_t pendingCount() const;
  const Pin& pin() const { return pin_; }

 private:
  struct Pending {
    std::uint64_t ticket = 0;
    home_agent_wire::Challenge challenge;
    std::int64_t deadline_ms = 0;
  };
  struct Absent {
    std::optional<Counters> high_water;
  };
  struct Live {
    Counters pair;
    Channel channel = 0;
  };
  struct Unknown {};
  using Stream = std::variant<Absent, Live, Unknown>;

  Continuity() = default;
  std::optional<Pending> take(std::uint64_t ticket);

  Pin pin_;
  std::uint64_t broker_epoch_ = 0;
  Effects effects_;
  std::uint64_t serial_ = 0;
  std::array<std::optional<Pending>, kPendingMax> pending_;
  std::array<Stream, 2> streams_;
  bool enabled_ = false;
};

}  // namespace kel::home_agent
