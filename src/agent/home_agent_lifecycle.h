// The lifecycle protocol of a source home's home agent: the requests with
// which operators drive the source side (inspect, enable, disable, exclude,
// enroll, suspend, retire, up, resume) and the owner service's replies,
// each one RPC exchange on <home>/ssh-owner.sock under owner method 205.
//
// Request (at most 16,384 bytes, nesting at most 10; every member required,
// none other allowed):
//   {"version":1,"request_id":N,"command":<exactly one of>
//     {"inspect":{"slot":null|S}}
//     {"enable":{"expected_revision":R}}   {"disable":{"expected_revision":R}}
//     {"exclude":{"expected_revision":R,"slot":S,"excluded":B}}
//     {"enroll":{"expected_revision":R,"transport":<transport>,
//                "home_selector":"...","target":<intent>}}
//     {"suspend"|"retire"|"up":{"expected_revision":R,"slot":S}}
//     {"resume":{"expected_revision":R,"slot":S,"transport":<transport>}}}
// with a transport and an intent as the source configuration writes them
// (agent/home_agent_config.h), S a u8 (64 and above: EnrollmentAbsent).
//
// Reply, members in this order:
//   {"version":1,"request_id":N (0 for a request that did not parse),
//    "outcome":{"changed":{}}|{"unchanged":{}}|{"pending":"setup"|
//      "acquisition"|"retirement"|"resume"|"enrollment"}|{"conflict":"<error>"}|
//      {"refused":"<error>"}|{"failed":"<error>"},
//    "inspection":{"unavailable":"<error>"}|{"available":{"revision":R,
//      "enabled":B,"identity":null|{"source","public_key"},"slots":[64 booleans],
//      "selected":null|{"slot":S,"record":<entry>,"eligible":B,"custody":
//        {"absent":{}}|{"restoring":"retiring"|"retired"|"failed"}|
//        {"live":{"registration":{"owner_epoch","id"},"owner_epoch",
//          "generation","wake_use","data_use","phase","idle_deadline_ms"}}},
//      "runtime":{"disabled":{}}|{"unavailable":"<error>"}|{"active":null|
//        {"phase","wake_subscribed","data_ready","demand_known","demand",
//         "error_name"}}}}}
// A "changed" or "unchanged" outcome always comes with an available
// inspection.
//
// The codec is pure; call blocks its thread until the reply or the timeout.
//
// Control is the owner service's end: it applies each request to the
// source configuration, the installation and the source runtime it keeps
// (started at construction while the configuration is enabled, by enable,
// stopped by disable), on the owner loop's thread, one request at a time.
// Retiring a suspended SSH target hands its master to the custody table
// (agent/home_agent_custody.h), which retires it on a work of its own: the
// request answers {"pending":"retirement"} until that is done, and the
// slot's custody reads "restoring" meanwhile and after. `up` and `resume`
// of an SSH target answer {"pending":"resume"} while its transport
// resolves again. A slot whose master the runtime holds in custody reads
// "live" with the entry's registration, uses and phase.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/home_agent_config.h"
#include "base/error.h"
#include "daemon_ssh/ssh_master_owner.h"

namespace kel::home_agent_custody {
class Table;
}  // namespace kel::home_agent_custody

namespace kel::home_agent_runtime {
class Runtime;
}

namespace kel::home_agent_lifecycle {

inline constexpr std::size_t kMessageMax = 16384;
inline constexpr std::size_t kDepthMax = 10;

using Slot = home_agent_config::Slot;

struct Inspect {
  std::optional<std::uint8_t> slot;
  bool operator==(const Inspect&) const = default;
};
struct Enable {
  std::uint64_t expected_revision = 0;
  bool operator==(const Enable&) const = default;
};
struct Disable {
  std::uint64_t expected_revision = 0;
  bool operator==(const Disable&) const = default;
};
struct Exclude {
  std::uint64_t expected_revision = 0;
  std::uint8_t slot = 0;
  bool excluded = false;
  bool operator==(const Exclude&) const = default;
};
struct Enroll {
  std::uint64_t expected_revision = 0;
  home_agent_config::Transport transport;
  std::string home_selector;
  home_agent_config::Intent target;
  bool operator==(const Enroll&) const = default;
};
struct TargetIntent {
  std::uint64_t expected_revision = 0;
  std::uint8_t slot = 0;
  bool operator==(const TargetIntent&) const = default;
};
struct Suspend {
  TargetIntent intent;
  bool operator==(const Suspend&) const = default;
};
struct Retire {
  TargetIntent intent;
  bool operator==(const Retire&) const = default;
};
struct Up {
  TargetIntent intent;
  bool operator==(const Up&) const = default;
};
struct Resume {
  std::uint64_t expected_revision = 0;
  std::uint8_t slot = 0;
  home_agent_config::Transport transport;
  bool operator==(const Resume&) const = default;
};
// In tag order, 0 to 8.
using Command = std::variant<Inspect, Enable, Disable, Exclude, Enroll, Suspend, Retire, Up, Resume>;

struct Request {
  std::uint32_t version = 1;
  std::uint64_t request_id = 0;
  Command command;
  // The slot the request names, if any.
  std::optional<Slot> slot() const;
  bool operator==(const Request&) const = default;
};

// MessageTooLarge, InvalidDocument, OutOfMemory, UnsupportedHomeSourceControl,
// EnrollmentAbsent (a slot of 64 or more).
Result<Request> parseRequest(std::string_view bytes);
std::string serializeRequest(const Request& request);

enum class PendingReason : std::uint8_t { setup = 0, acquisition = 1, retirement = 2, resume = 3, enrollment = 4 };
struct Changed {
  bool operator==(const Changed&) const = default;
};
struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct Pending {
  PendingReason reason = PendingReason::setup;
  bool operator==(const Pending&) const = default;
};
struct Conflict {
  std::string error;
  bool operator==(const Conflict&) const = default;
};
struct Refused {
  std::string error;
  bool operator==(const Refused&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
using Outcome = std::variant<Changed, Unchanged, Pending, Conflict, Refused, Failed>;

// What the custody table holds for a slot.
struct CustodyAbsent {
  bool operator==(const CustodyAbsent&) const = default;
};
enum class RestoringPhase : std::uint8_t { retiring = 0, retired = 1, failed = 2 };
struct CustodyRestoring {
  RestoringPhase phase = RestoringPhase::retiring;
  bool operator==(const CustodyRestoring&) const = default;
};
enum class CustodyPhase : std::uint8_t { idle, acquiring, ready, failed, closed, retiring, retired };
struct Registration {
  std::uint64_t owner_epoch = 0;
  std::uint64_t id = 0;
  bool operator==(const Registration&) const = default;
};
struct CustodyLive {
  Registration registration;
  std::uint64_t owner_epoch = 0;
  std::uint64_t generation = 0;
  bool wake_use = false;
  bool data_use = false;
  CustodyPhase phase = CustodyPhase::idle;
  std::optional<std::int64_t> idle_deadline_ms;
  bool operator==(const CustodyLive&) const = default;
};
using Custody = std::variant<CustodyAbsent, CustodyRestoring, CustodyLive>;

struct Selected {
  Slot slot = 0;
  home_agent_config::Entry record;
  bool eligible = false;
  Custody custody;
  bool operator==(const Selected&) const = default;
};

enum class Phase : std::uint8_t {
  idle,
  resolving,
  managing,
  resuming,
  acquiring,
  installing,
  stopping,
  draining,
  online,
  closing,
  retry,
  held
};
struct TargetRuntime {
  Phase phase = Phase::idle;
  bool wake_subscribed = false;
  bool data_ready = false;
  bool demand_known = false;
  bool demand = false;
  std::optional<std::string> error_name;
  bool operator==(const TargetRuntime&) const = default;
};
struct RuntimeDisabled {
  bool operator==(const RuntimeDisabled&) const = default;
};
struct RuntimeUnavailable {
  std::string error;
  bool operator==(const RuntimeUnavailable&) const = default;
};
struct RuntimeActive {
  std::optional<TargetRuntime> target;
  bool operator==(const RuntimeActive&) const = default;
};
using Runtime = std::variant<RuntimeDisabled, RuntimeUnavailable, RuntimeActive>;

struct Available {
  std::uint64_t revision = 0;
  bool enabled = false;
  std::optional<home_agent_config::Identity> identity;
  std::array<bool, home_agent_config::kSlots> slots{};
  std::optional<Selected> selected;
  Runtime runtime;
  bool operator==(const Available&) const = default;
};
struct InspectionUnavailable {
  std::string reason;
  bool operator==(const InspectionUnavailable&) const = default;
};
using Inspection = std::variant<InspectionUnavailable, Available>;

struct Reply {
  std::uint32_t version = 1;
  std::uint64_t request_id = 0;
  Outcome outcome;
  Inspection inspection;
  bool operator==(const Reply&) const = default;
};

// MessageTooLarge, InvalidDocument, UnsupportedHomeSourceControl,
// InvalidHomeSourceControl ("changed" or "unchanged" with an unavailable
// inspection).
Result<Reply> parseReply(std::string_view bytes);
std::string serializeReply(const Reply& reply);

// One request to the owner service of `home` (method 205) within
// `timeout_ms` (31 bits). AgentDisabled for enable and enroll under
// KEL_AGENT=none, before any connection; the connection's and the RPC
// client's errors; parseReply's; OwnerReplyMismatch for a reply to another
// request id.
Result<Reply> call(std::string_view home, const Request& request, std::uint32_t timeout_ms);

// The outcome an error of a command gives.
Outcome outcomeOf(Error error);

class Control {
 public:
  // `wake_fd` wakes the owner loop (a work of the runtime finished);
  // `services` and `epoch` are the owner service's: the custody table's
  // barriers and uses, and the epoch stamped into its registrations.
  Control(home_agent_config::Registry& registry, int wake_fd, ssh_master_owner::HomeServices& services,
          std::uint64_t epoch);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Never fails: a request that does not parse is refused with request id
  // 0; every other failure is the reply's outcome.
  Reply handle(std::string_view bytes);
  std::string answer(std::string_view bytes) { return serializeReply(handle(bytes)); }
  Inspection inspect(std::optional<Slot> slot) const;

  // The runtime's turn, deadline and sockets, while it runs.
  void tick(std::int64_t now_ms);
  std::optional<std::int64_t> deadline() const;
  void descriptors(std::vector<pollfd>& out) const;

 private:
  Outcome apply(const Request& request);
  Result<void> enable(const Enable& command);
  Result<Outcome> enroll(const Enroll& command);
  Result<Outcome> up(const Up& command);
  home_agent_config::Closure closure();
  // The custody table's forget effect of a resume.
  std::function<Result<void>(Slot)> forget();
  void startRuntime();

  home_agent_config::Registry& registry_;
  int wake_fd_ = -1;
  std::unique_ptr<home_agent_custody::Table> custody_;
  std::unique_ptr<home_agent_runtime::Runtime> runtime_;
  std::optional<Error> unavailable_;  // the runtime's start error
};

}  // namespace kel::home_agent_lifecycle
