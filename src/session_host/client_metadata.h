// Client metadata: what an attaching client says about itself (its app and
// library versions, its system, its kind and transport), the host-wide pool
// of accepted declarations, and the per-client records the host samples for
// the client-metadata endpoint.
//
// A declaration is one JSON object of at most 2048 bytes, read under fixed
// limits (nesting 3, 24 members, 512 bytes of keys and strings) so that a
// hostile client cannot make one expensive. The pool keeps at most 128
// declarations, each in a fixed slot; a connection keeps the first one it
// got accepted for its whole life.
//
// The endpoint's server and its wire encoding are relay/client_metadata_server.h;
// the host's loop lends it the sampling operations (Source) declared here.
//
// Used by the session host's loop thread; pure apart from the pool, which
// only that thread touches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session_host/ipc.h"

namespace kel::client_metadata {

enum class Kind : std::uint8_t { desktop = 0, ios = 1, android = 2, cli = 3, web = 4, unknown = 5 };
enum class Transport : std::uint8_t { local = 0, ssh = 1, relay = 2, unknown = 3 };
enum class Status : std::uint8_t { declared = 0, legacy = 1, invalid = 2, capacity = 3 };
std::string_view kindName(Kind k);
std::string_view transportName(Transport t);
std::string_view statusName(Status s);

inline constexpr std::size_t kPayloadMax = 2048;
inline constexpr std::size_t kTextTotalMax = 512;

// The ten texts, in this order.
enum class Text : std::uint8_t {
  client_run_id = 0,
  app_version,
  app_build,
  app_commit,
  libkel_version,
  libkel_commit,
  os_name,
  os_version,
  architecture,
  device_model,
};
inline constexpr std::size_t kTexts = 10;
std::string_view textName(Text t);
// 32 for "os_name" and "architecture", 64 for "client_run_id" and every name
// ending in "commit", 96 for the others.
std::size_t textBound(std::string_view name);

struct Declaration {
  std::array<std::optional<std::string>, kTexts> texts;
  Kind kind = Kind::unknown;
  Transport transport = Transport::unknown;

  const std::optional<std::string>& text(Text t) const { return texts[static_cast<std::size_t>(t)]; }
  bool operator==(const Declaration&) const = default;
};

// OutOfMemory, or InvalidDocument for anything that breaks the format.
Result<Declaration> decode(std::string_view payload);

// One attached interactive client as the endpoint reports it. Every string
// points into the text of the snapshot that holds the record.
struct Focus {
  enum class State : std::uint8_t { focused = 0, unfocused = 1, unknown = 2 };
  enum class Source : std::uint8_t { native_client_state = 0, raw_focus_report = 1, unreported = 2 };
  State state = State::unknown;
  Source source = Source::unreported;
  bool lease_expired = false;  // the only reason there is
};
enum class InputObservation : std::uint8_t { native_user_input = 0, raw_terminal_input = 1 };

struct Record {
  std::string_view connection_id;
  std::array<std::optional<std::string_view>, kTexts> texts;
  std::int64_t attached_at_ms = 0;
  std::uint64_t attached_age_ms = 0;
  std::optional<std::int64_t> last_input_at_ms;
  std::optional<std::uint64_t> last_input_age_ms;
  std::optional<std::string_view> metadata_error;
  Kind client_kind = Kind::unknown;
  Transport transport = Transport::unknown;
  InputObservation input_observation = InputObservation::raw_terminal_input;
  Focus focus;
  std::optional<bool> foreground;
  Status metadata_status = Status::legacy;
};

// Before a record is sent: a connection id of 1 to 64 bytes of UTF-8
// without NUL, texts within their bounds (as a declaration's), both
// last-input values or neither, and an error of 1 to 64 printable bytes.
// InvalidDeclaration for the texts, InvalidMetadata for the rest.
Result<void> validateRecord(const Record& r);

inline constexpr std::size_t kRecordsMax = 128;
inline constexpr std::size_t kSnapshotText = 163840;

// A sample of every interactive client that stands alone once taken.
struct Snapshot {
  std::array<Record, kRecordsMax> records;
  std::uint32_t len = 0;
  std::uint32_t count = 0;
  std::int64_t sampled_at_ms = 0;
  std::array<char, kSnapshotText> text;
  std::size_t text_len = 0;

  // Copies `s` into the text; Capacity when it does not fit.
  Result<std::string_view> keep(std::string_view s);
};

// Which presentation view each interactive client shows.
struct MembershipCapture {
  struct Member {
    std::array<char, 32> connection_id{};
    std::optional<std::array<char, 32>> view_id;
  };
  static constexpr std::size_t kMembersMax = 128;
  std::int64_t sampled_at_ms = 0;
  std::uint32_t len = 0;
  std::uint32_t count = 0;
  std::array<Member, kMembersMax> members;
};

// What the session host lends the server on every service call.
struct Source {
  void* context = nullptr;
  void (*info)(void* context, ipc::Info* out) = nullptr;
  Result<void> (*capture)(void* context, client_metadata::Snapshot* snapshot) = nullptr;
  // Optional.
  Result<void> (*membership)(void* context, MembershipCapture* out) = nullptr;
  std::optional<std::uint64_t> pty_rdev;
};

}  // namespace kel::client_metadata

namespace kel::client_metadata_registry {

enum class ErrorTag : std::uint8_t { invalid_declaration = 0, conflicting_declaration = 1, capacity = 2 };
std::string_view errorTagName(ErrorTag t);

inline constexpr std::size_t kSlots = 128;

struct Pool {
  std::array<std::optional<client_metadata::Declaration>, kSlots> slots;
  std::optional<std::uint64_t> warning_after_ns;  // monotonic
};

// A moment on both clocks.
struct Receipt {
  std::uint64_t monotonic_ns = 0;
  std::int64_t wall_ms = 0;
};

// One client's side of the registry. Copyable: the pool is shared, and the
// slot is given back by `release` when the client goes.
struct Connection {
  Pool* pool = nullptr;
  std::optional<std::uint8_t> slot;
  std::array<char, 32> id{};  // lowercase hex
  client_metadata::Status status = client_metadata::Status::legacy;
  std::optional<ErrorTag> error_tag;
  bool warned = false;
  std::optional<Receipt> admitted;
  std::optional<Receipt> last_input;

  // A fresh connection of `pool` with a random id.
  static Connection open(Pool* pool);
  // Records the first admission only.
  void admit(std::int64_t wall_ms, std::uint64_t now_ns);
  void input(std::int64_t wall_ms, std::uint64_t now_ns) { last_input = Receipt{now_ns, wall_ms}; }
  // Takes a declaration or records its rejection; true when the rejection
  // is to be logged (once per connection, at most once a second per pool).
  bool declare(std::string_view payload, std::uint64_t now_ns);
  // Gives the slot back.
  void release();
  std::string_view idText() const { return {id.data(), id.size()}; }
};

}  // namespace kel::client_metadata_registry
