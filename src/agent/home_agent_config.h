// A source home's configuration of the home agent: whether it serves at all,
// under which installation identity, and the target homes it serves, each
// in a slot (0 to 63) it keeps for the life of its entry. The registry is
// the document's one reader and writer inside the home daemon's SSH owner
// service; lifecycle requests, the runtime, the custody table and the owner
// service's home forwards change and consult it through it.
//
// <home>/local/home-agent-source.json, compact JSON, keys in this order (at
// most 1,048,576 bytes, nesting at most 8; version 1 or 2 read, 2 written):
//
//   {"version":2,"revision":N,"enabled":B,"provider":"1password",
//    "identity":null|{"source":<16 bytes>,"public_key":<32 bytes>},
//    "entries":[ 64 elements, each null or
//      {"transport":{"local":<target>}|{"ssh":<ssh record>},
//       "target_revision":N>=1,"lifecycle":"active"|"suspended"|"retired",
//       "excluded":B,"home_selector":"<home>"|"~/...",
//       "enrollment":{"confirmed":{}}|{"prepared":<intent>}|{"uncertain":<intent>}}]}
//   target  {"kind":"local"|"ssh","account":"...","home":"..."}
//   intent  {"expected_revision":N,"mode":"enroll"|"transfer"}
//   ssh record {"version":1|2,"creator":null|{"path","device","inode",
//     "ctime_ns"},"source":<16 bytes>,"target":<target>,"host","provider_reference",
//     "endpoint":{"user","hostname","port"},"destination":<32 bytes>}
//
// A byte field is a JSON string when its bytes are valid UTF-8, else an
// array of integers 0 to 255; either form is read. Every key is required
// and none other allowed; absent optional values are written as null. A
// document with an identity has a revision of at least 1 and a canonical
// Ed25519 key; an enabled one has an identity; no two entries name the same
// target, nor the same kind, account and selector. A missing file reads as
// the default document (revision 0, disabled, no identity, 64 free slots)
// and nothing is written before the first change. Every change names the
// revision it was computed from, commits revision + 1 written whole through
// home_agent_document, and after a failed write refuses every change
// (PublicationUnknown) until the registry is opened again. The reader never
// repairs or replaces a stored document.
//
// An ssh transport is the SSH owner service's transport record
// (ssh/ssh_home_transport.h) in this document's shape, and an entry holding
// one passes that record's own check: a host, user or host name that ssh
// would read as an option or split into words (a leading "-", a space or a
// control byte) is refused with InvalidEnrollment before anything is
// stored. The creator's change time is kept in 64 bits of nanoseconds.
//
// Owner service event loop thread; every operation checks it runs in the
// process that opened the registry. Suspension proofs may be kept and
// released on any thread, and proofCurrent may be asked from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/home_agent_document.h"
#include "agent/home_agent_enrollment.h"
#include "agent_gate/home_agent_wire.h"
#include "base/error.h"
#include "base/strict_json.h"
#include "ssh/ssh_home_transport.h"

namespace kel::home_agent_config {

inline constexpr std::size_t kSlots = 64;
inline constexpr std::size_t kDocumentMax = 1048576;
inline constexpr std::size_t kDepthMax = 8;
inline constexpr std::string_view kFileName = "home-agent-source.json";
inline constexpr std::string_view kProvider = "1password";

using Slot = std::uint8_t;

struct Identity {
  home_agent_wire::SourceId source{};
  home_agent_wire::PublicKey public_key{};
  bool operator==(const Identity&) const = default;
};

enum class IntentMode : std::uint8_t { enroll = 0, transfer = 1 };
struct Intent {
  std::uint64_t expected_revision = 0;
  IntentMode mode = IntentMode::enroll;
  bool operator==(const Intent&) const = default;
};

struct Confirmed {
  bool operator==(const Confirmed&) const = default;
};
struct Prepared {
  Intent intent;
  bool operator==(const Prepared&) const = default;
};
struct Uncertain {
  Intent intent;
  bool operator==(const Uncertain&) const = default;
};
using Enrollment = std::variant<Confirmed, Prepared, Uncertain>;
// The intent of a prepared or uncertain enrollment.
std::optional<Intent> pendingIntent(const Enrollment& enrollment);

enum class Lifecycle : std::uint8_t { active = 0, suspended = 1, retired = 2 };

// The ssh executable that made an SSH transport.
struct Creator {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Creator&) const = default;
};
struct Endpoint {
  std::string user;
  std::string hostname;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};
// How an SSH target is reached, as the SSH owner service records it.
struct SshRecord {
  std::uint32_t version = 2;
  std::optional<Creator> creator;
  home_agent_wire::SourceId source{};
  home_agent_wire::Target target;
  std::string host;
  std::string provider_reference;
  Endpoint endpoint;
  std::array<std::uint8_t, 32> destination{};
  bool operator==(const SshRecord&) const = default;
};

struct Transport {
  std::variant<home_agent_wire::Target, SshRecord> value;

  const home_agent_wire::Target& target() const;
  bool local() const { return value.index() == 0; }
  // Equal targets, and both local, or both ssh with equal record versions,
  // destinations and creators (both absent or equal in every field).
  static bool sameIdentity(const Transport& a, const Transport& b);
  bool operator==(const Transport&) const = default;
};

struct Entry {
  Transport transport;
  std::uint64_t target_revision = 1;
  Lifecycle lifecycle = Lifecycle::active;
  bool excluded = false;
  std::string home_selector;
  Enrollment enrollment = Confirmed{};
  bool operator==(const Entry&) const = default;
};

struct Document {
  std::uint32_t version = 2;
  std::uint64_t revision = 0;
  bool enabled = false;
  std::optional<Identity> identity;
  std::array<std::optional<Entry>, kSlots> entries{};
  bool operator==(const Document&) const = default;
};

// SourceConfigTooLarge, InvalidDocument, UnsupportedSourceConfig,
// InvalidSourceConfig, NonCanonical, validateEntry's errors, DuplicateEnrollment.
Result<Document> parse(std::string_view bytes);
std::string serialize(const Document& document);
// An entry's own rules, in order: InvalidMessage (target), InvalidEnrollment
// (target revision 0; a selector neither the home nor a safe "~/" path; a
// pending intent whose expected revision + 1 is not the target revision; a
// local transport whose target is not local), the ssh record's own check
// (ssh::HomeTransportRecord::validate), SourceConflict (an ssh record made
// for another source).
Result<void> validateEntry(const Entry& entry, const std::optional<Identity>& identity);

// The SSH owner service's transport record of an ssh entry, and back.
ssh::HomeTransportRecord homeRecord(const SshRecord& record);
SshRecord configRecord(const ssh::HomeTransportRecord& record);

// The strict reader's shapes of the pieces above, shared with the
// lifecycle documents that carry transports, intents and entries.
// Found by argument lookup beside the enumerations.
constexpr std::array<strict_json::EnumName<Lifecycle>, 3> strictJsonEnumNames(Lifecycle) {
  return {{{"active", Lifecycle::active}, {"suspended", Lifecycle::suspended}, {"retired", Lifecycle::retired}}};
}
constexpr std::array<strict_json::EnumName<IntentMode>, 2> strictJsonEnumNames(IntentMode) {
  return {{{"enroll", IntentMode::enroll}, {"transfer", IntentMode::transfer}}};
}

namespace shape {


using Target = home_agent_enrollment::shape::Target;

struct Empty {
  static constexpr auto jsonFields() { return std::tuple<>(); }
};
struct Intent {
  std::uint64_t expected_revision = 0;
  home_agent_config::IntentMode mode = home_agent_config::IntentMode::enroll;
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Intent::expected_revision>("expected_revision"),
                           strict_json::field<&Intent::mode>("mode"));
  }
};
struct Creator {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Creator::path>("path"), strict_json::field<&Creator::device>("device"),
                           strict_json::field<&Creator::inode>("inode"), strict_json::field<&Creator::ctime_ns>("ctime_ns"));
  }
};
struct Endpoint {
  std::string user;
  std::string hostname;
  std::uint16_t port = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Endpoint::user>("user"), strict_json::field<&Endpoint::hostname>("hostname"),
                           strict_json::field<&Endpoint::port>("port"));
  }
};
struct Ssh {
  std::uint32_t version = 0;
  std::optional<Creator> creator;
  home_agent_wire::SourceId source{};
  Target target;
  std::string host;
  std::string provider_reference;
  Endpoint endpoint;
  std::array<std::uint8_t, 32> destination{};
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Ssh::version>("version"), strict_json::field<&Ssh::creator>("creator"),
                           strict_json::field<&Ssh::source>("source"), strict_json::field<&Ssh::target>("target"),
                           strict_json::field<&Ssh::host>("host"), strict_json::field<&Ssh::provider_reference>("provider_reference"),
                           strict_json::field<&Ssh::endpoint>("endpoint"), strict_json::field<&Ssh::destination>("destination"));
  }
};
using Transport = std::variant<strict_json::Tagged<"local", Target>, strict_json::Tagged<"ssh", Ssh>>;
using Enrollment =
    std::variant<strict_json::Tagged<"confirmed", Empty>, strict_json::Tagged<"prepared", Intent>, strict_json::Tagged<"uncertain", Intent>>;
struct Entry {
  Transport transport;
  std::uint64_t target_revision = 0;
  home_agent_config::Lifecycle lifecycle = home_agent_config::Lifecycle::active;
  bool excluded = false;
  std::string home_selector;
  Enrollment enrollment;
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Entry::transport>("transport"),
                           strict_json::field<&Entry::target_revision>("target_revision"),
                           strict_json::field<&Entry::lifecycle>("lifecycle"), strict_json::field<&Entry::excluded>("excluded"),
                           strict_json::field<&Entry::home_selector>("home_selector"),
                           strict_json::field<&Entry::enrollment>("enrollment"));
  }
};

}  // namespace shape

Intent intentOf(const shape::Intent& s);
Transport transportOf(const shape::Transport& s);
Entry entryOf(const shape::Entry& s);
// The JSON of the pieces as the document writes them.
void appendIntent(std::string& out, const Intent& intent);
void appendTransport(std::string& out, const Transport& transport);
void appendEntry(std::string& out, const Entry& entry);

class Registry;

enum class SuspensionReason : std::uint8_t { down = 0, inactive = 1 };

// Proof that a slot is not served at one revision of the registry. Copies
// share it (each one a reference); the last one to go frees it.
class Suspension {
 public:
  struct Proof {
    const Registry* registry = nullptr;
    std::uint64_t revision = 0;
    Slot slot = 0;
    SuspensionReason reason = SuspensionReason::down;
  };
  Suspension() = default;
  const Proof* operator->() const { return proof_.get(); }
  explicit operator bool() const { return proof_ != nullptr; }

 private:
  friend class Registry;
  std::shared_ptr<const Proof> proof_;
};

// How the caller stops a slot's streams and releases its custody before the
// registry commits a withdrawal.
struct Closure {
  std::function<Result<void>(Slot)> close;
  std::function<Result<void>(Slot)> release;
};

class Registry {
 public:
  // Opens <home>/local/home-agent-source.json for the process `owner_pid`:
  // SourceConfigAlreadyOpen (another holder of the lock), InvalidSourceConfig
  // (not a regular file), SourceConfigTooLarge, parse's errors and the file
  // system's.
  static Result<std::unique_ptr<Registry>> open(std::string home, pid_t owner_pid);
  // No proof may be outstanding.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::uint64_t revision() const { return document_.revision; }
  const std::optional<Identity>& identity() const { return document_.identity; }
  const std::string& home() const { return home_; }
  const std::string& path() const { return path_; }
  const Document& document() const { return document_; }
  // False while publication is unknown.
  bool enabled() const;
  bool publicationUnknown() const { return publication_unknown_.load(); }
  bool held(Slot slot) const { return slot < kSlots && held_[slot]; }

  const Entry* entry(Slot slot) const;
  // The lowest slot whose target equals `target`.
  std::optional<Slot> find(const home_agent_wire::Target& target) const;
  bool transportEligible(Slot slot) const;
  bool eligible(Slot slot) const;
  Result<void> checkRevision(std::uint64_t expected) const;
  // Any thread: the proof is this registry's, publication is known and the
  // published revision is the proof's.
  bool proofCurrent(const Suspension& proof) const;

  // Each change returns whether it changed anything where that can differ.
  Result<bool> enable(std::uint64_t expected_revision, const Identity& identity);
  Result<bool> disable(std::uint64_t expected_revision, const Closure& effects);
  Result<bool> exclude(std::uint64_t expected_revision, Slot slot, bool excluded, const Closure& effects);
  Result<Suspension> suspendTarget(std::uint64_t expected_revision, Slot slot, const Closure& effects);
  Result<Suspension> inactiveProof(std::uint64_t expected_revision, Slot slot);
  Result<Slot> proved(const Suspension& proof) const;
  using Perform = std::function<Result<void>(Slot, const Entry&)>;
  Result<void> retire(const Suspension& proof, const Perform& perform);
  Result<Slot> prepareEnrollment(std::uint64_t expected_revision, const Transport& transport,
                                 std::string_view home_selector, const Intent& intent, const Closure& effects);
  Result<void> dispatchEnrollment(Slot slot);
  Result<void> confirmEnrollment(Slot slot, std::uint64_t target_revision);
  Result<bool> checkResume(std::uint64_t expected_revision, Slot slot, const Transport& candidate) const;
  Result<bool> resumeTarget(std::uint64_t expected_revision, Slot slot, const Transport& candidate,
                            const std::function<Result<void>(Slot)>& effect);
  Result<void> checkRecovery(Slot slot, const Transport& candidate) const;

  // Tests stand for a publication that failed after its rename ran; defined
  // in test builds only.
  void setAfterPublish(home_agent_document::AfterPublish after);

 private:
  Registry() = default;
  void checkOwner() const;
  Result<const Entry*> present(Slot slot) const;
  Result<void> withdraw(Slot slot, const Closure& effects);
  Result<void> commit(Document next);
  Suspension issue(Slot slot, SuspensionReason reason);

  std::string home_;
  pid_t owner_pid_ = 0;
  std::string path_;
  Document document_;
  std::atomic<std::uint64_t> published_revision_{0};
  std::atomic<bool> publication_unknown_{false};
  std::shared_ptr<std::atomic<std::size_t>> proof_count_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::array<bool, kSlots> held_{};
  home_agent_document::Lock lock_;
  home_agent_document::AfterPublish after_publish_;
};

}  // namespace kel::home_agent_config
