/*
 * Checks a request to start a shell through the app, and interprets what comes back. `validate`
 * runs the cheap field checks first and ends in `validateWords`, which applies the caller's attach
 * grammar and ties the command to the one backing requested. `parseReply` reads the app's answer,
 * while `RefusalNote` and `refusalTag` keep and shorten the reason for a refusal. Apart from the
 * note, which changes only itself, nothing here holds state between calls.
 */
#include "app/app_mint.h"

#include <algorithm>

#include "base/hex.h"
#include "base/json_message.h"
#include "base/strict_json.h"
#include "state/shell_identity.h"

namespace kel::app_mint {

namespace {

using strict_json::Value;
using Kind = Value::Kind;

constexpr std::size_t kReplyMax = 512;

}  // namespace

Result<Reply> parseReply(std::string_view text) {
  if (text.size() > kReplyMax) return fail(Error::InvalidDocument);
  auto tree = KEL_TRY(json_message::parseMessage(text, 4));
  const Value& root = tree.root();
  if (root.kind != Kind::Object) return fail(Error::InvalidDocument);
  // `pid` and `reason` are listed without a kind because null is accepted for them and means the
  // same as absent; their types are checked further down. `kind` is required here, which is why it
  // is dereferenced below without a null test.
  KEL_TRY_VOID(json_message::checkMembers(root, {{"schema", Kind::Number},
                                                {"kind", Kind::String},
                                                {"pid", std::nullopt, false},
                                                {"reason", std::nullopt, false}}));
  const Value* kind = root.find("kind");
  Reply r;
  r.schema = KEL_TRY(json_message::integerMember<decltype(r.schema)>(root, "schema"));
  // Tested before `kind` is interpreted, so a reply of another schema with an unfamiliar kind
  // reports the version mismatch and not a field error.
  if (r.schema != 1) return fail(Error::AppControlVersionMismatch);
  if (kind->text == "spawned") {
    r.kind = ReplyKind::spawned;
  } else if (kind->text == "refused") {
    r.kind = ReplyKind::refused;
  } else if (kind->text == "error") {
    r.kind = ReplyKind::error;
  } else {
    return fail(Error::InvalidFieldType);
  }
  // Presence is not tied to `kind`: a "spawned" reply without a pid parses, so callers must test
  // the optional.
  if (const Value* pid = root.find("pid"); pid && pid->kind != Kind::Null) {
    std::int32_t n = 0;
    if (pid->kind != Kind::Number || !strict_json::detail::integerFrom(pid->text, n))
      return fail(Error::InvalidFieldType);
    r.pid = n;
  }
  if (const Value* reason = root.find("reason"); reason && reason->kind != Kind::Null) {
    if (reason->kind != Kind::String) return fail(Error::InvalidFieldType);
    r.reason = std::string(reason->text);
  }
  return r;
}

void RefusalNote::set(std::string_view text, std::int64_t when_ms) {
  // A 60-byte text keeps its first 48 bytes. A shorter one leaves older bytes beyond `len`, which
  // `reason` does not expose, and an empty one makes `reason` return none.
  len = std::min(text.size(), kMax);
  std::copy_n(text.data(), len, buf.data());
  at_ms = when_ms;
}

std::string_view refusalTag(std::string_view name) {
  struct Row {
    Error error;
    std::string_view tag;
  };
  static constexpr Row kTags[] = {
      {Error::AppBusy, "busy"},
      {Error::MintNoConsole, "no_console"},
      {Error::MintNoApp, "no_app"},
      {Error::MintAmbiguous, "ambiguous"},
      {Error::AppControlVersionMismatch, "app_build_mismatch"},
      {Error::MintBackendChanged, "app_build_mismatch"},
      {Error::MintExpired, "expired"},
  };
  for (const auto& row : kTags) {
    if (errorName(row.error) == name) return row.tag;
  }
  // This returns the caller's own view, so the result lives only as long as `name` does; the tags
  // in the table are literals.
  return name;
}

Result<void> validateWords(std::span<const std::string_view> words, std::string_view backing_id,
                           AttachParser parser) {
  if (words.empty() || words[0] != "attach") return fail(Error::MintNotAttach);
  if (!parser) return fail(Error::MintInvalidWords);
  auto parsed = parser(words.subspan(1));
  // The parse result is tested first because the later operands read its value.
  if (!parsed || parsed->show_help || parsed->no_create || !parsed->detached) return fail(Error::MintInvalidWords);
  if (parsed->fallback_cwd || parsed->release_token_fd) return fail(Error::MintPathOption);
  if (!parsed->handle) return fail(Error::MintOtherBacking);
  const std::string& target = *parsed->handle;
  // The full backing id as target needs no expectation. A bare handle passes only when the
  // expected backing is given, equals `backing_id`, and that id maps to the same handle; a handle
  // alone is refused below.
  if (parsed->expect_backing) {
    if (*parsed->expect_backing != backing_id) return fail(Error::MintOtherBacking);
    // The backing named as expected, its bare handle may stand for it.
    if (auto handle = shell_identity::handleForBackingId(backing_id); handle && *handle == target) return {};
  }
  if (target != backing_id) return fail(Error::MintOtherBacking);
  return {};
}

bool validBackingName(std::string_view name) {
  // The empty test must precede the reads of `name[0]`. Barring a leading "-" keeps the name from
  // looking like an option, and barring a leading "." rules out "." and "..".
  if (name.empty() || name.size() > kBackingMax || name[0] == '-' || name[0] == '.') return false;
  // Explicit ASCII ranges keep the answer independent of the locale, unlike `isalnum`.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool validNonce(std::string_view nonce) {
  return nonce.size() == kNonceLen && hex::isLowerHex(nonce);
}

Result<void> validateEnvEntry(std::string_view entry) {
  // Names the mint hand-off and the test builds read from a console's
  // environment, and the home itself: an app request must not set them.
  static constexpr std::string_view kReserved[] = {
      "KEL_MINT_HANDOFF", "KEL_MINT_JOB", "KEL_MINT_ROUTE", "KEL_TEST_CREATE_SPAWN_PAUSE_FIFO", "KEL_MINT_APP",
      "KEL_HOME",
  };
  // The first "=" ends the name, so "A=B=C" sets A to "B=C" and "A=" is a valid empty value.
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0 || entry.find('\0') != std::string_view::npos)
    return fail(Error::MintInvalidEnv);
  const std::string_view name = entry.substr(0, eq);
  for (auto reserved : kReserved) {
    // The whole name is compared, case included: "KEL_HOME=" is refused and "KEL_HOME_X=1" passes.
    if (name == reserved) return fail(Error::MintInvalidEnv);
  }
  return {};
}

// With `now_ms` at 10,000, deadlines from 10,000 to 12,500 pass, while 9,999 and 12,501 are
// expired. The past test comes first, so the subtraction only sees a deadline at or after now.
Result<void> validate(const Spawn& spawn, std::int64_t now_ms, AttachParser parser) {
  if (spawn.op != "mint") return fail(Error::MintNotAttach);
  if (!validBackingName(spawn.backing_id)) return fail(Error::MintInvalidBacking);
  // A deadline equal to the time of receipt is still in time.
  if (spawn.spawn_not_after_ms < now_ms || spawn.spawn_not_after_ms - now_ms > kAheadMaxMs)
    return fail(Error::MintExpired);
  // Bounding the counts here also bounds the loops over words and entries below.
  if (spawn.words.empty() || spawn.words.size() > kWordsMax || spawn.env.size() > kEnvMax)
    return fail(Error::MintSizeLimit);
  if (!validNonce(spawn.nonce)) return fail(Error::MintInvalidNonce);
  if (spawn.cwd.empty() || spawn.cwd[0] != '/' || spawn.cwd.find('\0') != std::string_view::npos)
    return fail(Error::MintInvalidCwd);
  for (auto word : spawn.words) {
    if (word.find('\0') != std::string_view::npos) return fail(Error::MintInvalidWords);
  }
  for (auto entry : spawn.env) KEL_TRY_VOID(validateEnvEntry(entry));
  // Runs last, so the grammar only sees a bounded list of words without NUL bytes.
  return validateWords(spawn.words, spawn.backing_id, parser);
}

}  // namespace kel::app_mint
