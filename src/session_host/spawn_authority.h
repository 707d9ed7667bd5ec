// The grant with which the attach client decides whether it may spawn a
// session host; a spawn grant may carry a shared release token
// (session_host/release_authority.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "session_host/release_authority.h"


namespace kel::spawn_authority {

enum class Route : std::uint8_t { ordinary_create = 0, successor_completion = 1, cold_successor = 2, legacy_unmanaged = 3 };

struct Payload {
  std::string backing_id;
  std::string home;
  std::string session_name;
  release_authority::ReleaseAuthority* release_token = nullptr;  // one reference, or none
  std::atomic<bool> consumed{false};
  std::optional<std::array<std::uint8_t, 16>> claim;
  bool possible_effect = false;
  Route route = Route::ordinary_create;
  std::uint8_t token = 0;  // the release-token verdict
};

enum class Reconnect : std::uint8_t { roster = 0, socket_only = 1 };

struct Refusal {
  enum class Kind : std::uint8_t {
    unanswered, foreign_build, daemon_busy, no_disposition, daemon_refused, invalid_identity, identity_moved,
    session_rewritten, token_mismatch, ordinary_reservation, retired, released, stale, unknown,
  };
  Kind kind = Kind::unknown;
  std::string text;  // the daemon's text for unanswered, foreign_build, daemon_refused
};

struct Grant {
  std::variant<Payload*, Reconnect, Refusal> value;
  // Frees a spawn grant's payload and drops its token reference; the grant
  // must not be used afterwards.
  void deinit();
};

}  // namespace kel::spawn_authority
