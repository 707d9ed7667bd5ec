// The recovery text log: the "[kel-recovery]" lines of one session
// orchestrator (one connection to one host), each tagged with an identity
// naming the orchestrator run and, once known, the session.
//
// A recovery can begin before the session's canonical project root is
// resolved. Lines written in that interval are held back in a fixed store
// inside the record (64 lines, 8,192 body bytes; holding back never
// allocates) and printed later with the identity settled in the meantime:
//
//   pending --resolve--> session          (held lines carry the session key)
//   pending --finishStart / overflow--> attempt --resolve--> session
//
// `session` is final. Lines printed in `attempt` carry the start-attempt
// identity; the move from `attempt` to `session` prints one joining line.
//
// Identity text:
//   session_key=<16 hex> orchestrator_id=<32 hex>
//   identity_scope=start-attempt start_attempt_key=<32 hex> orchestrator_id=<32 hex>
//
// The session key is the 64-bit Wyhash (final version 4, seed 0) of: host
// length (u64 LE), host, home path length (u64 LE), home path, one byte 1 or 0
// for whether a canonical root is known, and, if known, its length (u64 LE)
// and bytes.
//
// Lines go to descriptor 2 without the log sink's lock (they may interleave
// with log lines); only `warning` lines go through the log sink, which takes
// its standard-error lock inside this log's mutex. Bodies may quote another
// host (project roots, exit reasons, ssh failures), so each body passes
// through the terminal-safe escape before it is written. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "base/io_ctx.h"
#include "base/wyhash.h"

namespace kel::recovery_log {

using u128 = unsigned __int128;

using Wyhash = wyhash::Wyhash;

// Tags the events and lines of one recovery run.
struct Identity {
  u128 orchestrator_id = 0;
  std::optional<std::uint64_t> session_key;
};

// The identity text (see the header comment) into a fixed buffer.
struct IdentityText {
  char buf[160];  // the longer form is 128 bytes
  std::size_t len = 0;
  std::string_view view() const { return {buf, len}; }
};
IdentityText identityText(const Identity& id);

class TextLog {
 public:
  enum class Kind : std::uint8_t { trace = 0, progress_plain = 1, progress_tty = 2, warning = 3 };
  enum class State : std::uint8_t { pending = 0, attempt = 1, session = 2 };

  // How the session is rooted when the log is created.
  struct Root {
    enum class Tag : std::uint8_t { pending = 0, canonical = 1 } tag = Tag::pending;
    std::optional<std::string_view> canonical;
    static Root pendingRoot() { return {}; }
    static Root canonicalRoot(std::optional<std::string_view> text) {
      return {Tag::canonical, text};
    }
  };

  static constexpr std::size_t kMaxRecords = 64;
  static constexpr std::size_t kMaxBytes = 8192;

  TextLog(std::string_view host, std::string_view home_path, Root root, u128 orchestrator_id);
  TextLog(const TextLog&) = delete;
  TextLog& operator=(const TextLog&) = delete;

  Identity identity();
  u128 orchestratorId() const { return orchestrator_id_; }

  template <class... Args>
  void print(Kind kind, fmt::format_string<Args...> format, Args&&... args) {
    vprint(kind, format, fmt::make_format_args(args...));
  }
  void vprint(Kind kind, fmt::string_view format, fmt::format_args args);

  // The caller holds mutex().
  void writeLocked(Kind kind, fmt::string_view format, fmt::format_args args);
  void flushLocked();

  // Settles the session identity once the canonical project root is known.
  void resolve(std::optional<std::string_view> canonical);
  // Settles the identity as a start attempt if still pending; prints what
  // was held back.
  void finishStart();

  // For tests and diagnostics.
  State state();
  std::size_t heldRecords();

 private:
  std::uint64_t sessionKey(std::optional<std::string_view> canonical) const;
  Identity identityLocked() const;
  void emitLocked(Kind kind, std::string_view body) const;

  u128 orchestrator_id_;
  Wyhash base_hash_;
  State state_ = State::pending;
  std::uint64_t session_key_ = 0;
  std::size_t bytes_ = 0;
  std::size_t records_ = 0;
  io_ctx::Mutex mutex_;
  std::array<std::uint16_t, kMaxRecords> lengths_{};
  std::array<char, kMaxBytes> bodies_{};
  std::array<Kind, kMaxRecords> kinds_{};
};

}  // namespace kel::recovery_log
