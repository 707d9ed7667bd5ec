// The grant with which the attach client decides whether it may spawn a
// session host, and the shared release token a spawn grant may carry.
//
// ReleaseAuthority holds one release token of at most 512 bytes behind an
// atomic reference count; the last reference overwrites the token with
// zeros before freeing it. Any thread may drop a reference.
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

namespace kel::release_authority {

inline constexpr std::size_t kMaxToken = 512;

class ReleaseAuthority {
 public:
  // One reference, held by the caller; InvalidArgument for a token over 512 bytes.
  static Result<ReleaseAuthority*> create(std::string_view token);
  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last wipes the token and frees the holder.
  void release();
  std::string_view token() const { return std::string_view(token_.data(), len_); }

 private:
  ReleaseAuthority() = default;
  std::atomic<std::uint32_t> refs_{1};
  std::size_t len_ = 0;
  std::array<char, kMaxToken> token_{};
};

}  // namespace kel::release_authority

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
