// The client side of native presentation, as `up` and `new` run it in a pane
// of the desktop app: capturing which pane's shell the command runs in,
// opening the home daemon for presentation, driving one operation through
// the daemon's `presentation` method (prepare, wait for the app's claim,
// present, wait for the outcome, cancel when time runs out), reporting an
// interruption from a SIGINT handler, and every text these steps print,
// with the compact notice that carries a failed attempt's reason to the
// attach client ("--kel-internal-presentation-notice-v1 <token>").
//
// Every call opens its own connection through the Connector (the RPC
// client's road, given by the caller: this folder sits below the RPC
// client): connect within 1,000 ms, `version`, one request. Read budgets:
// 2,000 ms for prepare, present, get and cancel; a `wait` of at most
// 1,000 ms gets that plus 2,000 ms. Single-threaded apart from the signal
// handler, which touches only pre-rendered static buffers and an atomic
// progress byte and calls only write and _exit.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/presentation_wire.h"
#include "base/error.h"

namespace kel::presentation_cli {

// Why no native tab is opened for an attach.
struct Ineligible {
  enum class Tag : std::uint8_t {
    unreachable_daemon, unsupported, refused, declined, expired, unavailable,
    unconfigured_host, connection_override, unsupported_target,
  };
  Tag tag = Tag::unreachable_daemon;
  presentation_wire::Reason reason = presentation_wire::Reason::no_viewer;  // for declined
  bool operator==(const Ineligible&) const = default;
};
// The tag's name, or "declined." + the reason's name.
std::string noticeToken(const Ineligible& ineligible);
// The inverse; InvalidNotice for anything else (a bare "declined" too).
Result<Ineligible> parseNoticeToken(std::string_view token);

// The pane the command runs in.
struct Source {
  std::uint64_t tty_rdev = 0;  // major (31 bits) high, minor low
  std::string backing;
  // From the value of DOD_SESSION and the first of descriptors 0 to 2 that
  // has a controlling terminal (a character device); none on any failure.
  static std::optional<Source> capture(std::optional<std::string_view> dod_session);
};
// A device number in the membership encoding.
std::uint64_t encodeRdev(std::uint64_t rdev);

// One connection to the home daemon.
class Link {
 public:
  virtual ~Link() = default;
  // The `version` exchange: the presentation instance the daemon announces,
  // or none when it serves no presentation.
  virtual Result<std::optional<std::string>> version() = 0;
  // One request of method 41 and its reply payload.
  virtual Result<std::string> request(std::string_view payload) = 0;
};
using Connector = std::function<Result<std::unique_ptr<Link>>(std::string_view socket_path, std::uint32_t connect_ms,
                                                               std::uint32_t read_ms)>;

enum class TargetProgress : std::uint8_t { created = 0, started = 1, submitted = 2 };

// How messages name the target.
struct TargetName {
  std::string host;
  std::string backing;
  bool is_local = true;
  // The handle part of a backing id, else the text before its first ".".
  std::string_view handle() const;
};

// The armed interruption report: SIGINT prints the message for the progress
// reached and ends the process with 130. At most one per process.
class ArmedTarget {
 public:
  static Result<void> arm(const TargetName& name, TargetProgress progress);
  static void noteStarted();
  static void noteSubmitting();
  static void disarm();
  static bool armed();
  static void onInterrupt(int);
};

struct Daemon {
  Connector connector;
  std::string socket_path;
  std::string instance;
  // Connects and exchanges `version`: unreachable_daemon on a connect or
  // read failure, unsupported on a version mismatch or a reply without a
  // presentation instance.
  static std::variant<Daemon, Ineligible> open(Connector connector, std::string socket_path);
  // One request; Unavailable for every failure, an observation and a reply
  // about another instance or operation included.
  Result<presentation_wire::Answer> call(std::string_view operation, presentation_wire::Op op, std::uint32_t read_ms,
                                         bool mark_submitted = false) const;
};

enum class Unknown : std::uint8_t { outcome_lost = 0, source_unreachable = 1 };
struct Outcome {
  enum class Kind : std::uint8_t { applied, failed, unknown } kind = Kind::unknown;
  presentation_wire::Placement placement;
  presentation_wire::Reason reason = presentation_wire::Reason::attach_failed;
  Unknown unknown = Unknown::outcome_lost;
  bool operator==(const Outcome&) const = default;
};

std::int64_t nowMs();

class Operation;
// An operation an app has claimed, or why there is none.
using Admission = std::variant<Operation, Ineligible>;

class Operation {
 public:
  static Admission begin(const Daemon& daemon, const presentation_wire::Prepare& prepare);
  // Waits (or, with no time left, gets) once; a refusal is Unavailable.
  Result<presentation_wire::Reply> awaitChange();
  Result<presentation_wire::Answer> get() const;
  Result<presentation_wire::Answer> cancel() const;
  // Presents the target shell, on the daemon instance that serves it, and
  // waits for the app's outcome.
  Outcome present(const TargetName& name, std::string_view target_instance);

  static std::int64_t phaseDeadline(std::uint32_t remaining_ms) { return nowMs() + remaining_ms + 1000; }
  std::string_view id() const { return id_; }

 private:
  Operation(Daemon daemon, std::int64_t deadline_ms, std::string id)
      : daemon_(std::move(daemon)), deadline_ms_(deadline_ms), id_(std::move(id)) {}
  Outcome conclude(const presentation_wire::Reply& reply) const;

  Daemon daemon_;
  std::int64_t deadline_ms_ = 0;
  std::string id_;
  std::optional<presentation_wire::Target> target_;
};

enum class TargetState : std::uint8_t { running = 0, gone = 1, unknown = 2 };

// ---- texts ----

void writeEscaped(std::string& out, std::string_view name);
void writeHostShell(std::string& out, const TargetName& name);
void writeInspect(std::string& out, std::string_view host, bool is_local);
void writeAttachRecovery(std::string& out, const TargetName& name);
std::string_view reasonPhrase(presentation_wire::Reason reason);
void writeIneligible(std::string& out, const Ineligible& ineligible);
void writeApplied(std::string& out, const TargetName& name, const presentation_wire::Placement& placement);
void writeFailed(std::string& out, const TargetName& name, presentation_wire::Reason reason, TargetState state);
void writeUnknown(std::string& out, const TargetName& name);
void writeMaterializationUnknown(std::string& out, const TargetName& name);
void writeCreationUnknown(std::string& out, std::string_view host, bool is_local, std::string_view create_request_id);
void writeInterrupted(std::string& out, const TargetName& name, TargetProgress progress);
// The writeIneligible text without its trailing newlines, at most 240
// printable bytes; none when that text is empty.
std::optional<std::string> notice(const Ineligible& ineligible);

}  // namespace kel::presentation_cli
