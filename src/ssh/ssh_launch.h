// The prepared SSH launch record: a complete, self-describing order to run
// one `ssh` command later in another process, rendered into one shell line
//
//   '<executable>' _ssh-launch-v1 [--kel-internal-presentation-view-v1 <view> ]'<w1>' '<w2>' ...
//
// whose words carry the record's JSON document as unpadded URL-safe base64,
// cut into pieces of at most 16,384 characters. The hidden verb decodes the
// words back into the same record. The manifest, SHA-256 over
// "kel-prepared-ssh-launch-1" NUL and the exact document bytes, ties the
// rendered line to an admission reservation of the agent gate.
//
// Document (minified, members in exactly this order; absent optionals are
// written as null, never left out):
//   {"version":1,"home":s,
//    "creator":{"token":{"epoch":n,"generation":n,"intent":b},
//               "image":{"path":s,"device":n,"inode":n,"ctime_ns":n}},
//    "agent":{"inherit":{}} | {"set":s} | {"remove":{}},
//    "role":{"independent_pty":L} | {"riding_session":{"offer":L,"proof":P}}
//           | {"image_upload":{"offer":L,"proof":P}} | {"mux_only":P}
//           | {"control_request":P},
//    "options":O,
//    "remote":{"complete":s} | {"release_slot":{"prefix":s,"suffix":s}},
//    "stage":null | {"reference":n,"target":s,"proof":P,"options":O,"remote_command":s},
//    "view":null | "<32 hex>"}
//   L = {"endpoint":s,"id":b}      P = {"socket":s,"digest":b,"instance":b|null}
//   O = {"host":s,"ssh_config":s|null,"forward_agent":t,"allocate_pty":t,
//        "refuse_pty":t,"clear_forwardings":t,"key_only_auth":t,
//        "connect_timeout":s|null,"session_log_path":s|null,
//        "mux_target":{"hostname":s,"port":n,"user":s}|null}
// Byte strings (s, b) are JSON strings when valid UTF-8, else arrays of
// byte values; integers are plain decimals (128-bit ones too). The reader
// accepts either byte form; a fixed-size array must have its exact length.
// Limits: document 262,144 bytes; 1 to 24 words of 1 to 16,384 characters,
// 349,526 in all; remote command 65,536 bytes (prefix + suffix + 32 for a
// release slot); locator endpoint 1 to 103 bytes.
//
// Pure apart from the reservation binding (under the gate's mutex) and the
// random locator id; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_gate/agent_gate.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "base/io_ctx.h"
#include "session_host/release_authority.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_executable.h"

namespace kel::ssh_launch {

inline constexpr std::size_t kDocumentMax = 262144;
inline constexpr std::size_t kWordMax = 16384;
inline constexpr std::size_t kWordsMax = 24;
inline constexpr std::size_t kTextMax = 349526;
inline constexpr std::size_t kRemoteMax = 65536;
inline constexpr std::string_view kVerb = "_ssh-launch-v1";
inline constexpr std::string_view kViewOption = "--kel-internal-presentation-view-v1";

using Digest = std::array<std::uint8_t, 32>;

struct Locator {
  std::string endpoint;
  std::array<std::uint8_t, 16> id{};
  bool operator==(const Locator&) const = default;
};

struct Proof {
  std::string socket;
  Digest digest{};
  std::optional<Digest> instance;
  bool operator==(const Proof&) const = default;
};

struct Role {
  enum class Kind : std::uint8_t { independent_pty = 0, riding_session = 1, image_upload = 2, mux_only = 3, control_request = 4 };
  Kind kind = Kind::mux_only;
  Locator offer;  // independent_pty, riding_session, image_upload
  Proof proof;    // all but independent_pty
  bool operator==(const Role&) const = default;
};

struct Options {
  std::string host;
  std::optional<std::string> ssh_config;
  bool forward_agent = false;
  bool allocate_pty = false;
  bool refuse_pty = false;
  bool clear_forwardings = false;
  bool key_only_auth = false;
  std::optional<std::string> connect_timeout;
  std::optional<std::string> session_log_path;
  std::optional<ssh_command::MuxOnlyTarget> mux_target;
  bool operator==(const Options&) const = default;
};

struct Remote {
  enum class Kind : std::uint8_t { complete, release_slot };
  Kind kind = Kind::complete;
  std::string complete;
  std::string prefix, suffix;
  bool operator==(const Remote&) const = default;
};

struct Stage {
  release_authority::Reference reference;
  std::string target;
  Proof proof;
  Options options;
  std::string remote_command;
  bool operator==(const Stage&) const = default;
};

struct PreparedSshLaunch {
  std::uint8_t version = 1;
  std::string home;
  ssh_executable::Binding creator;
  ssh_command::AgentEnv agent;
  Role role;
  Options options;
  Remote remote;
  std::optional<Stage> stage;
  std::optional<std::string> view;  // 32 lower hex digits
  bool operator==(const PreparedSshLaunch&) const = default;

  // InvalidPreparedSshLaunch unless every rule of the record holds.
  Result<void> validate() const;
  std::optional<Locator> locator() const;
  // The exact document bytes.
  std::string document() const;
  // The shell line; with a reservation the launch is bound to it first (one
  // reservation admits exactly one launch). InvalidPreparedSshLaunch.
  Result<std::string> render(std::string_view executable_path,
                             agent_gate::AdmissionReservation* reservation) const;
};

// 16 fresh random bytes and the offer endpoint of the reservation's gate
// (the process-wide gate without one).
Result<Locator> newLocator(const agent_gate::AdmissionReservation* reservation);
// The single-quoted word and one space.
void appendWord(std::string& out, std::string_view word);
// The strict document reader, then validate: InvalidPreparedSshLaunch.
Result<PreparedSshLaunch> fromBytes(std::string_view document);

// What the agent gate asks of a prepared launch (gateInterface, which whoever
// makes a gate hands it): its admission kind at begin, and
// the command to exec for it. Every role but an image upload
// authenticates; an image upload, once its creator is proved again before
// the monotonic deadline (verifyUntil), rides the master (upload_mux_only)
// only when the proof's socket holds a verified receipt of the proof's
// instance, else it connects on its own (upload_independent). Only an
// independent or riding session renders for exec.
Result<admission_exchange::Kind> kindAtBegin(std::string_view description, std::int64_t deadline_ms);
Result<std::optional<std::string>> renderForExec(std::string_view description, std::string_view executable_path,
                                                 agent_gate::AdmissionReservation& reservation);
agent_gate::LaunchInterface gateInterface();

struct Decoded {
  PreparedSshLaunch parsed;
  Digest manifest{};
};
// The verb's words back into the record; the record's view must equal the
// command line's. InvalidPreparedSshLaunch.
Result<Decoded> decode(std::span<const std::string_view> words, std::optional<std::string_view> view);
Digest digest(std::string_view document);

// ---- running a decoded launch ------------------------------------------------

// The master a proof names must be there with a verified receipt (and the
// proof's instance): ControlMasterAbsent, ControlSocketUnverified.
Result<void> requireSocket(const Proof& proof);
// The creator's file unchanged and confirmed by the owner service of the
// record's home, before the monotonic hold: PreparedLaunchAdmissionRefused
// once it has passed, SshExecutableChanged, capture and owner errors.
Result<void> verifyUntil(const PreparedSshLaunch& record, io_ctx::MonotonicMs hold);
// The spawning side's environment for a launch process: both internal
// variables removed, then the ticket (16 lower hex digits) when given.
Result<void> setStart(io_ctx::EnvMap& environment, std::optional<std::uint64_t> ticket);
// Replaces this process with the record's `ssh`; returns only its error,
// which names the host's file when the release stage met one there.
name_refusal::Refused<void> execute(const Decoded& decoded);

// The hidden verb: decode, then execute. Returns only on failure: whether
// the words were refused or the decoded launch ran nothing, and why.
struct VerbFailure {
  enum class Stage : std::uint8_t { refused, ran_nothing };
  Stage stage = Stage::refused;
  name_refusal::Refusal error = Error::InvalidPreparedSshLaunch;
};
VerbFailure runVerb(std::span<const std::string_view> chunks, std::optional<std::string_view> view);

// Unpadded URL-safe base64 (RFC 4648 section 5), strict on decoding (no
// "=", no character outside the alphabet, no length of 1 modulo 4, no
// non-zero unused bits): none when refused.
std::string encodeBase64Url(std::string_view bytes);
std::optional<std::string> decodeBase64Url(std::string_view text);

}  // namespace kel::ssh_launch
