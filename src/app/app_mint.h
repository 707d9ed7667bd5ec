// Starting shells through the desktop app: the one registered app that
// offers "mint" is asked to open a console running a detached `attach` of
// the very backing being minted.
//
// This module holds what the daemon checks and keeps around that request:
// the spawn's own checks (validate: the backing name, the deadline, the
// sizes, the nonce, the directory, the environment and the words), the
// check of the attach words (validateWords, with the attach grammar handed
// in by the caller, since that grammar lives with the command line above
// this library), the app's reply, the note of the last refused mint and the
// short tags its refusal names are shown under. The routing itself is the
// broker's (app_broker.h); whether the slot may be created is the daemon's,
// which holds the roster.
//
// The daemon's assembly hands the attach grammar to the daemon, which passes
// it to every check; a check without one refuses the spawn
// MintInvalidWords. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::app_mint {

enum class Op : std::uint8_t { spawn = 0, status = 1 };
enum class ReplyKind : std::uint8_t { spawned = 0, refused = 1, error = 2 };

// The app's answer to a forwarded spawn.
struct Reply {
  ReplyKind kind = ReplyKind::error;
  std::optional<std::int32_t> pid;
  std::optional<std::string> reason;
  std::uint32_t schema = 1;
};
// {"schema":1,"kind":"spawned"|"refused"|"error"[,"pid":N][,"reason":T]},
// at most 512 bytes; InvalidDocument (or the reader's named error) for
// anything else, AppControlVersionMismatch for another schema.
Result<Reply> parseReply(std::string_view text);

// The newest mint refusal: its first 48 bytes and when (wall clock, ms).
struct RefusalNote {
  static constexpr std::size_t kMax = 48;
  std::size_t len = 0;
  std::int64_t at_ms = 0;
  std::array<char, kMax> buf{};

  void set(std::string_view text, std::int64_t when_ms);
  std::optional<std::string_view> reason() const {
    if (len == 0) return std::nullopt;
    return std::string_view(buf.data(), len);
  }
};

// The compact tag a refusal name is shown under (busy, no_app, ...); any
// other name is its own tag.
std::string_view refusalTag(std::string_view name);

// What a mint needs to know of a parsed attach command line.
struct AttachWords {
  std::optional<std::string> handle;
  std::optional<std::string> expect_backing;
  bool fallback_cwd = false;
  bool release_token_fd = false;  // a token given by descriptor
  bool no_create = false;
  bool detached = false;
  bool show_help = false;
};
// The attach grammar: the words after "attach", or the parse error.
using AttachParser = Result<AttachWords> (*)(std::span<const std::string_view> words);

// The words of a mint (at least one) name exactly `backing_id` as a
// detached attach without a working-directory fallback: MintNotAttach,
// MintInvalidWords (no grammar, a parse failure, help, --no-create, not
// detached), MintPathOption (--fallback-cwd, a token by descriptor),
// MintOtherBacking.
Result<void> validateWords(std::span<const std::string_view> words, std::string_view backing_id,
                           AttachParser parser);

// A spawn as the daemon received it; views into the request.
struct Spawn {
  std::string_view op;
  std::string_view backing_id;
  std::span<const std::string_view> words;
  std::span<const std::string_view> env;
  std::string_view cwd;
  std::string_view nonce;
  std::int64_t spawn_not_after_ms = 0;
};

inline constexpr std::size_t kBackingMax = 64;
inline constexpr std::size_t kWordsMax = 512;
inline constexpr std::size_t kEnvMax = 1024;
inline constexpr std::size_t kNonceLen = 16;
inline constexpr std::int64_t kAheadMaxMs = 2500;

// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-", not starting
// with "-" or ".".
bool validBackingName(std::string_view name);
// Exactly 16 characters of 0-9 and a-f.
bool validNonce(std::string_view nonce);
// "NAME=value" with a non-empty NAME, no NUL byte, and a NAME the mint
// machinery does not keep for itself: MintInvalidEnv otherwise.
Result<void> validateEnvEntry(std::string_view entry);

// The spawn's checks, in order, against `now_ms` on the monotonic clock:
// MintNotAttach (op), MintInvalidBacking, MintExpired (past, or more than
// 2,500 ms ahead; a deadline of now is in time), MintSizeLimit (words,
// entries), MintInvalidNonce, MintInvalidCwd, MintInvalidWords (a NUL in a
// word), MintInvalidEnv, then validateWords.
Result<void> validate(const Spawn& spawn, std::int64_t now_ms, AttachParser parser);

}  // namespace kel::app_mint
