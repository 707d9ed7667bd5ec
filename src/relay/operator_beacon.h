// Operator presence by client, keyed under the home's operator source id:
// the operator frames of RPC method 14 `presence_submit`, sent by processes
// on this machine that report the operator as active, idle or away per
// client, or ask for the current snapshot. Also the home's source identity
// the entries are keyed under, with the checks on its source-uuid file.
//
// An entry belongs to the process (pid and start time, proven from the
// socket's peer) that first asserted it, and expires 6 minutes (boot clock)
// after that producer's last frame. At most 256 entries per daemon and 16
// per producer. Nothing is persisted. The RPC server holds one Store; RPC
// workers and the accept loop use it at once, guarded by its mutex, which is
// never held across socket I/O. isOwnedHomeEntry and missingOrDangling are
// pure file checks; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/name_refusal.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"

namespace kel::operator_beacon {

enum class Frame : std::uint8_t { viewer = 0, operator_frame = 1, ambiguous = 2 };
enum class State : std::uint8_t { active = 0, idle = 1, away = 2 };

inline constexpr std::size_t kPayloadMax = 65536;
inline constexpr std::size_t kMaxClients = 256;
inline constexpr std::size_t kMaxPerProducer = 16;
inline constexpr std::int64_t kEntryTtlMs = 360000;

struct Entry {
  std::string client_id;
  std::int64_t since = 0;             // wall-clock seconds the state was first reported
  std::int64_t last_received_at = 0;  // wall-clock seconds of the latest frame
  std::int64_t deadline_ms = 0;       // boot-clock milliseconds of expiry
  posix_compat::ProcessIdentity producer;
  std::optional<std::string> focused_backing;
  State state = State::active;
  // Frees the owned copies.
  void deinit() { *this = Entry{}; }
};

// What kind of presence_submit payload this is: an operator frame (an object
// with "schema" and no "durable_id"), a viewer frame or batch, or ambiguous
// (AmbiguousPresenceFrame is the reply). PayloadTooLarge for an unparsable
// payload over 64 KiB; other unparsable payloads are viewer frames.
Result<Frame> classify(std::string_view payload);

// {"ok":true,"schema":1,"source_id":"<id>"}.
std::string ack(std::string_view source_id);
// UnknownField when the object has a member outside `allowed`.
Result<void> onlyFields(const strict_json::Value& object, std::initializer_list<std::string_view> allowed);
// MissingField when absent, InvalidField when not a string.
Result<std::string_view> requiredString(const strict_json::Value& object, std::string_view name);

class Store {
 public:
  using Clock = std::int64_t (*)();

  explicit Store(std::string source_id) : source_id_(std::move(source_id)) {}
  const std::string& sourceId() const { return source_id_; }

  // Drops expired entries.
  void expire();
  // The caller holds the mutex.
  void expireLocked(std::int64_t now_ms);
  // Boot-clock milliseconds (or the test clock).
  std::int64_t nowMs() const;
  // {"schema":1,"source_id":..,"clients":[{"client_id","since",
  // "last_received_at","expires_at","focused_backing","state"},...]}, sorted
  // by client id, after dropping expired entries.
  std::string snapshot();

  // One operator frame from the process at the other end of `peer`: the
  // reply bytes ({"error":"<name>"} for a refusal).
  std::string processFromPeer(std::string_view payload, std::optional<int> peer);
  // The same with the producer already proven.
  std::string processFrame(std::string_view payload, const posix_compat::ProcessIdentity& producer,
                           std::int64_t now_s);

  std::size_t size();
  void setClock(Clock boot_ms) { test_clock_ = boot_ms; }
  std::optional<std::int64_t> ttl_override_sec;

 private:
  Result<std::string> processChecked(std::string_view payload, const posix_compat::ProcessIdentity& producer,
                                     std::int64_t now_s);
  std::int64_t ttlMs() const { return ttl_override_sec ? *ttl_override_sec * 1000 : kEntryTtlMs; }

  std::string source_id_;
  std::map<std::string, Entry, std::less<>> clients_;
  Clock test_clock_ = nullptr;
  std::mutex mu_;
};

// The entry, not following links, is a regular file or a directory owned by
// the effective user; look-up errors are returned.
Result<bool> isOwnedHomeEntry(std::string_view path);

// For a path whose read just failed with FileNotFound: a symbolic link there
// (dangling) logs a warning and is DanglingSourceUuid; nothing, a file or a
// directory is success ("missing"); other look-up errors are returned.
Result<void> missingOrDangling(std::string_view path);

// The operator source id of a canonical home: "<uuid>@<home as unpadded
// base64url>", at most 256 bytes (SourceIdTooLong). The uuid is read from
// <home>/source-uuid (36 lower-case characters, version 4, a line feed),
// minted there when missing, and an unusable file of this user is moved
// aside ("source-uuid.corrupt-<hex>") and minted anew; a dangling link is
// DanglingSourceUuid and nothing is minted. Daemon start-up, main thread.
name_refusal::Refused<std::string> sourceIdForCanonicalHome(std::string_view home);

// Publishes <home>/<name> once: a fresh temporary beside it
// (private_file::Replacement) with the content and mode, flushed, renamed
// into place only where nothing is (never replacing) and the directory
// flushed; the temporary file goes on every path.
enum class Publish { published, exists };
Result<Publish> publishOnce(const std::string& home, std::string_view name, std::string_view content, mode_t mode);

}  // namespace kel::operator_beacon
