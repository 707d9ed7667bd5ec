// Appearance arbitration: for one session host, which native client answers a
// program's colour queries (the owner), the open queries with their deadlines,
// the rule that replies reach the shell's input strictly in query order and
// never inside a bracketed paste, and what the clients must be told (query
// outcomes and epoch transitions).
//
// A pure state machine: no I/O, time comes in as monotonic milliseconds, and
// native_appearance feeds it and turns its records into packets. Fixed tables
// (128 clients, 64 open queries with 16 KiB reply buffers each); no
// allocation. Single-threaded: the session host's loop thread.
//
// Errors: InvalidState and ProtocolViolation mean the client's input was bad
// (the caller closes that client); ClockRegressed, Capacity, UnknownConnection
// and IdentityExhausted are broken invariants (the caller stops the host).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "app/native_protocol.h"
#include "base/error.h"

namespace kel::appearance_state {

namespace np = native_protocol;

inline constexpr std::size_t kClients = 128;
inline constexpr std::size_t kSlots = np::kQuerySlots;
inline constexpr std::size_t kOutcomes = 64;
inline constexpr std::size_t kTransitions = 2;
inline constexpr std::uint64_t kOwnerReplyMs = np::kOwnerReplyMs;

struct Ui {
  np::UiRevision revision = 0;
  np::ConfigRevision config = 0;
  bool foreground = false;
  bool focused = false;
  np::Scheme scheme = np::Scheme::dark;
};

struct Outcome {
  enum class Kind : std::uint8_t { admitted, canceled };
  Kind kind = Kind::admitted;
  np::Key key;
  np::Selection selection;                            // canceled
  np::Failure reason = np::Failure::owner_reply_timeout;  // canceled
};

struct Transition {
  enum class Kind : std::uint8_t { started, ended };
  Kind kind = Kind::started;
  np::Epoch epoch = 0;
  np::Membership membership = 0;                    // started
  np::Failure reason = np::Failure::no_native_owner;  // ended
};

struct Event {
  enum class Kind : std::uint8_t { ui, input, generated_other, generated_color, idle, resize, history };
  Kind kind = Kind::idle;
  Ui ui;               // ui
  np::WriteId id = 0;  // input
};

enum class Admission : std::uint8_t { queued = 0, full = 1 };

struct PtySink {
  void* context = nullptr;
  Admission (*try_queue)(void* context, np::Bytes bytes) = nullptr;
};

// Knows whether the bytes queued for the shell's input end inside a bracketed
// paste (ESC [ 2 0 0 ~ ... ESC [ 2 0 1 ~) or inside a paste marker.
struct PasteFence {
  std::size_t len = 0;
  bool in_paste = false;
  std::array<std::uint8_t, 6> partial{};

  bool holdsAdmission() const;
  void observe(np::Bytes bytes, bool bracketed_paste);
};

enum class Cause : std::uint8_t { fresh_applied = 0, raw_cohort_drain = 1 };

class State {
 public:
  struct Ready {
    np::ReplayEpoch replay = 0;
    std::uint64_t start = 0;
    np::Membership membership = 0;
    std::uint64_t sequence = 0;
    np::Epoch epoch = 0;
  };
  struct Client {
    np::Lifetime lifetime = 0;
    np::ReplayEpoch replay = 1;
    std::optional<Ui> ui;
    std::uint64_t activation = 0;
    np::WriteId last_input = 0;
    enum class Phase : std::uint8_t { awaiting, ready, excluded } phase = Phase::awaiting;
    Ready ready;
  };
  struct Pending {
    np::Key key;
    std::uint64_t start = 0;
    np::Membership membership = 0;
    std::uint64_t deadline_ms = 0;
    np::Selection selection;
    bool complete = false;
    np::ConfigRevision config = 0;
    std::uint16_t len = 0;
    std::array<std::uint8_t, np::kCaptureBytes> bytes;
  };
  struct RefreshRequest {
    np::Selection selection;
    np::ConfigRevision config = 0;
    np::Scheme scheme = np::Scheme::dark;
  };
  struct Refresh {
    enum class Kind : std::uint8_t { not_due, requested, complete } kind = Kind::not_due;
    RefreshRequest request;
    std::array<std::uint8_t, np::kSchemeReportMax> bytes{};
    std::uint8_t len = 0;
  };

  State();

  // ---- clients ----
  Result<void> add(np::Lifetime lifetime);
  Result<void> remove(np::Lifetime lifetime);
  Result<void> exclude(np::Lifetime lifetime);
  const Client* client(np::Lifetime lifetime) const;
  bool readyInActiveEpoch(np::Lifetime lifetime) const;

  // ---- operations (each expects a tick at `now` first where it takes time) ----
  Result<void> tick(std::uint64_t now);
  Result<bool> join(np::Lifetime lifetime, std::uint64_t start, bool foreground);
  Result<void> event(np::Lifetime lifetime, const Event& event);
  Result<void> applied(np::Lifetime lifetime, const np::Applied& applied, std::uint64_t position);
  Result<std::optional<np::Key>> observe(std::uint64_t now, std::uint64_t start, std::uint64_t end);
  Result<void> receive(np::Lifetime lifetime, const np::Capture& capture);
  Result<void> unavailable(np::Lifetime lifetime, const np::Select& select);
  Result<void> receiveScheme(np::Lifetime lifetime, const np::SchemeReport& report);
  Result<void> admit(const PtySink& sink);
  Result<void> admitScheme(const PtySink& sink);
  std::size_t drainOutcomes(std::span<Outcome, kOutcomes> out);
  std::size_t drainTransitions(std::span<Transition, kTransitions> out);
  Result<void> rawAdmitted();
  Result<void> rawDetached();
  Result<void> elect(np::Lifetime lifetime);
  Result<void> reelect();
  Result<void> deactivate(np::Failure reason);
  Result<void> scheduleRefresh();
  bool outranksOwner(bool foreground, bool focused) const;
  Result<void> setSubscribed(bool subscribed);

  // ---- reading ----
  bool active() const { return active_; }
  np::Epoch epochId() const { return active_ ? epoch_id_ : 0; }
  // Defined in test builds only, where tests read it.
  Cause cause() const;
  std::optional<np::Lifetime> owner() const { return owner_; }
  std::uint64_t subscription() const { return subscription_; }
  bool subscribed() const { return subscribed_; }
  std::uint32_t rawInteractive() const { return raw_interactive_; }
  const Refresh& refresh() const { return refresh_; }
  // The open query of slot i, or nullptr.
  const Pending* slot(std::size_t i) const { return slots_[i].get(); }
  std::size_t transitionCount() const { return transition_count_; }
  bool admissionWaiting() const;  // a complete reply or scheme report not yet admitted
  // No client, no open query, no undrained outcome or transition and no
  // refresh under way: a tick or an admission would change nothing.
  bool idle() const;
  std::optional<std::uint64_t> earliestDeadline() const;
  PasteFence& paste() { return paste_; }

 private:
  Client* find(np::Lifetime lifetime);
  Result<void> close(std::size_t slot, Outcome::Kind kind, np::Failure reason);
  Result<void> beginEpoch(Cause cause);
  Result<np::Selection> nextSelection(np::Lifetime lifetime);
  bool joinedBy(const Pending& p, const Client& c) const;

  std::array<std::optional<Client>, kClients> clients_;
  // A slot holds its capture buffer only while its query is open: an idle
  // host has 64 empty slots, not a megabyte of them.
  std::array<std::unique_ptr<Pending>, kSlots> slots_;
  // Occupied entries of the two arrays, so idle() reads no entry (a slot is
  // 16 KiB: a scan of them per chunk of output was a cache miss each).
  std::size_t client_count_ = 0;
  std::size_t open_slots_ = 0;
  std::uint64_t next_query_ = 0;
  std::uint64_t next_epoch_ = 0;
  std::uint64_t next_attempt_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t membership_ = 0;
  std::optional<np::Lifetime> owner_;
  std::uint64_t generation_ = 0;
  bool active_ = false;
  np::Epoch epoch_id_ = 0;
  Cause cause_ = Cause::fresh_applied;
  np::Failure inactive_reason_ = np::Failure::no_native_owner;
  PasteFence paste_;
  std::uint64_t subscription_ = 0;
  Refresh refresh_;
  std::array<Outcome, kOutcomes> outcomes_{};
  std::size_t outcome_count_ = 0;
  std::array<Transition, kTransitions> transitions_{};
  std::size_t transition_count_ = 0;
  std::uint64_t last_now_ms_ = 0;
  std::uint32_t raw_interactive_ = 0;
  bool subscribed_ = false;
};

}  // namespace kel::appearance_state
