// A target home's enrollment: which source home may serve its shells' agent
// requests, and the registry that is the document's one reader and writer.
//
// <home>/local/home-agent-enrollment.json, compact JSON without a trailing
// newline, keys in this order (at most 16,384 bytes, nesting at most 4):
//
//   {"version":1,"revision":N,"enrollment":null | {
//      "target":{"kind":"local"|"ssh","account":"...","home":"..."},
//      "source":<16 bytes>,"public_key":<32 bytes>,"enabled":true|false,
//      "high_waters":[null|{"source_epoch":E,"master_generation":G}, (wake)
//                     null|{...}]}}                                   (data)
//
// A byte field is a JSON string when its bytes are valid UTF-8, else an
// array of integers 0 to 255; either form is read. Every key is required
// (only "enrollment" and a high water may be null), none other is allowed.
// A home never enrolled reads as {"version":1,"revision":0,"enrollment":null}
// and no file is written before the first change. An enrollment's revision
// is at least 1; enroll, transfer and disable each raise it by one or change
// nothing; a high-water update keeps it. The target's home is always the
// home holding the document. Written whole through home_agent_document.
//
// The registry is opened in the home daemon's SSH owner service by target
// control, holds the document's lock for its life, owns the continuity gate
// of the running broker and persists the gate's high waters. After a failed
// publication it refuses every change (PublicationUnknown) until opened
// again. Owner service event loop thread only; each operation checks it runs
// in the process that opened it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/home_agent.h"
#include "agent/home_agent_document.h"
#include "agent_gate/home_agent_wire.h"
#include "base/error.h"
#include "base/strict_json.h"

namespace kel::home_agent_enrollment {

inline constexpr std::size_t kDocumentMax = 16384;
inline constexpr std::size_t kDepthMax = 4;
inline constexpr std::string_view kFileName = "home-agent-enrollment.json";
inline constexpr std::string_view kEmptyDocument = R"({"version":1,"revision":0,"enrollment":null})";

struct Enrollment {
  home_agent_wire::Target target;
  home_agent_wire::SourceId source{};
  home_agent_wire::PublicKey public_key{};
  bool enabled = false;
  home_agent::HighWaters high_waters;
  bool operator==(const Enrollment&) const = default;
};

struct Document {
  std::uint32_t version = 1;
  std::uint64_t revision = 0;
  std::optional<Enrollment> enrollment;
  bool operator==(const Document&) const = default;
};

// EnrollmentTooLarge, InvalidDocument, UnsupportedEnrollment, and for an
// enrollment InvalidEnrollment (revision 0), InvalidMessage (target),
// NonCanonical (key), InvalidCounters (a zero in a high water).
Result<Document> parse(std::string_view bytes);
std::string serialize(const Document& document);

// The JSON pieces other documents of the home agent share.
void appendTarget(std::string& out, const home_agent_wire::Target& target);
void appendCounters(std::string& out, const std::optional<home_agent::Counters>& counters);
void appendHighWaters(std::string& out, const home_agent::HighWaters& high_waters);

class Registry {
 public:
  // Opens <home>/local/home-agent-enrollment.json for the process
  // `owner_pid`: EnrollmentAlreadyOpen, InvalidEnrollment (not a regular
  // file), EnrollmentTooLarge, parse's errors, TargetHomeMismatch, and the
  // file system's.
  static Result<std::unique_ptr<Registry>> open(std::string home, pid_t owner_pid);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::uint64_t revision() const;
  std::optional<home_agent::Pin> pin() const;
  bool enabled() const;
  bool publicationUnknown() const;
  home_agent::HighWaters highWaters() const;
  const Document& document() const;
  const std::string& home() const { return home_; }
  const std::string& path() const { return path_; }

  Result<void> expected(std::uint64_t revision) const;
  Result<void> enroll(std::uint64_t expected_revision, const home_agent_wire::Target& target,
                      const home_agent_wire::SourceId& source, const home_agent_wire::PublicKey& key);
  Result<void> transfer(std::uint64_t expected_revision, const home_agent_wire::SourceId& source,
                        const home_agent_wire::PublicKey& key);
  Result<void> disable(std::uint64_t expected_revision);

  // Creates the continuity gate for the current enrollment and installs the
  // broker's closer. PublicationUnknown, EnrollmentDisabled,
  // GateAlreadyStarted, the gate's own errors.
  using Closer = std::function<void(home_agent_wire::Purpose, home_agent::Channel)>;
  Result<void> start(std::uint64_t broker_epoch, Closer closer);
  // Revokes and frees the gate (closing its live channels) and forgets the
  // closer; nothing without a gate.
  void stop();
  home_agent::Continuity* gate() { return gate_.get(); }

  // Tests stand for a publication that failed after its rename ran; defined
  // in test builds only.
  void setAfterPublish(home_agent_document::AfterPublish after);

 private:
  Registry() = default;
  void checkOwner() const;
  Result<void> apply(std::uint64_t expected_revision, const home_agent_wire::Target& target,
                     const home_agent_wire::SourceId& source, const home_agent_wire::PublicKey& key);
  Result<void> commit(const Document& next);
  Result<void> persist(home_agent_wire::Purpose purpose, const home_agent::Counters& counters);

  std::string home_;
  pid_t owner_pid_ = 0;
  std::string path_;
  Document document_;
  std::unique_ptr<home_agent::Continuity> gate_;
  Closer closer_;
  home_agent_document::Lock lock_;
  bool publication_unknown_ = false;
  home_agent_document::AfterPublish after_publish_;
};

// The strict reader's shapes of the pieces above, shared with the control
// documents that carry targets, keys and high waters.
namespace shape {

enum class Kind : std::uint8_t { local = 1, ssh = 2 };
constexpr std::array<strict_json::EnumName<Kind>, 2> strictJsonEnumNames(Kind) {
  return {{{"local", Kind::local}, {"ssh", Kind::ssh}}};
}
struct Target {
  Kind kind = Kind::local;
  std::string account;
  std::string home;
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Target::kind>("kind"), strict_json::field<&Target::account>("account"),
                           strict_json::field<&Target::home>("home"));
  }
  home_agent_wire::Target value() const {
    return {account, home, static_cast<std::uint8_t>(kind)};
  }
};
struct Counters {
  std::uint64_t source_epoch = 0;
  std::uint64_t master_generation = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Counters::source_epoch>("source_epoch"),
                           strict_json::field<&Counters::master_generation>("master_generation"));
  }
};
using HighWaters = std::array<std::optional<Counters>, 2>;
home_agent::HighWaters highWaters(const HighWaters& h);

struct Enrollment {
  Target target;
  home_agent_wire::SourceId source{};
  home_agent_wire::PublicKey public_key{};
  bool enabled = false;
  HighWaters high_waters;
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Enrollment::target>("target"),
                           strict_json::field<&Enrollment::source>("source"),
                           strict_json::field<&Enrollment::public_key>("public_key"),
                           strict_json::field<&Enrollment::enabled>("enabled"),
                           strict_json::field<&Enrollment::high_waters>("high_waters"));
  }
};
struct Document {
  std::uint32_t version = 0;
  std::uint64_t revision = 0;
  std::optional<Enrollment> enrollment;
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Document::version>("version"),
                           strict_json::field<&Document::revision>("revision"),
                           strict_json::field<&Document::enrollment>("enrollment"));
  }
};

}  // namespace shape

}  // namespace kel::home_agent_enrollment
