// Starting shells through the desktop app: the one registered app that
// offers "mint" is asked to open a console running a detached `attach` of
// the very backing being minted.
//
// This module holds what the daemon checks and keeps around that request:
// the check of the attach words (validateWords, with the attach grammar
// handed in by the caller, since that grammar lives with the command line
// above this library), the app's reply, the note of the last refused mint
// and the short tags its refusal names are shown under. The routing itself
// is the broker's (app_broker.h).
//
// The attach grammar is installed once per process by the command line at
// daemon start (installAttachParser); a daemon without one refuses every
// spawn MintInvalidWords. Pure functions otherwise; any thread.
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

void installAttachParser(AttachParser parser);
AttachParser installedAttachParser();

// The words of a mint (at least one) name exactly `backing_id` as a
// detached attach without a working-directory fallback: MintNotAttach,
// MintInvalidWords (no grammar, a parse failure, help, --no-create, not
// detached), MintPathOption (--fallback-cwd, a token by descriptor),
// MintOtherBacking.
Result<void> validateWords(std::span<const std::string_view> words, std::string_view backing_id,
                           AttachParser parser);

}  // namespace kel::app_mint
