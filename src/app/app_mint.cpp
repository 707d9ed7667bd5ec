#include "app/app_mint.h"

#include <algorithm>
#include <atomic>

#include "base/strict_json.h"
#include "state/shell_identity.h"

namespace kel::app_mint {

namespace {

using strict_json::Value;
using Kind = Value::Kind;

constexpr std::size_t kReplyMax = 512;

std::atomic<AttachParser> g_parser{nullptr};

}  // namespace

Result<Reply> parseReply(std::string_view text) {
  if (text.size() > kReplyMax || !strict_json::bounded(text, 4) || !strict_json::validUtf8(text))
    return fail(Error::InvalidDocument);
  auto tree = KEL_TRY(strict_json::parseTreeNamed(text));
  const Value& root = tree.root();
  if (root.kind != Kind::Object) return fail(Error::InvalidDocument);
  for (std::size_t i = 0; i < root.count; ++i) {
    std::string_view n = root.members[i].name;
    if (n != "schema" && n != "kind" && n != "pid" && n != "reason") return fail(Error::UnknownField);
  }
  const Value* schema = root.find("schema");
  const Value* kind = root.find("kind");
  if (!schema || !kind) return fail(Error::MissingField);
  Reply r;
  if (schema->kind != Kind::Number || !strict_json::detail::integerFrom(schema->text, r.schema))
    return fail(Error::InvalidFieldType);
  if (r.schema != 1) return fail(Error::AppControlVersionMismatch);
  if (kind->kind != Kind::String) return fail(Error::InvalidFieldType);
  if (kind->text == "spawned") {
    r.kind = ReplyKind::spawned;
  } else if (kind->text == "refused") {
    r.kind = ReplyKind::refused;
  } else if (kind->text == "error") {
    r.kind = ReplyKind::error;
  } else {
    return fail(Error::InvalidFieldType);
  }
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
  return name;
}

void installAttachParser(AttachParser parser) { g_parser.store(parser); }

AttachParser installedAttachParser() { return g_parser.load(); }

Result<void> validateWords(std::span<const std::string_view> words, std::string_view backing_id,
                           AttachParser parser) {
  if (words.empty() || words[0] != "attach") return fail(Error::MintNotAttach);
  if (!parser) return fail(Error::MintInvalidWords);
  auto parsed = parser(words.subspan(1));
  if (!parsed || parsed->show_help || parsed->no_create || !parsed->detached) return fail(Error::MintInvalidWords);
  if (parsed->fallback_cwd || parsed->release_token_fd) return fail(Error::MintPathOption);
  if (!parsed->handle) return fail(Error::MintOtherBacking);
  const std::string& target = *parsed->handle;
  if (parsed->expect_backing) {
    if (*parsed->expect_backing != backing_id) return fail(Error::MintOtherBacking);
    // The backing named as expected, its bare handle may stand for it.
    if (auto handle = shell_identity::handleForBackingId(backing_id); handle && *handle == target) return {};
  }
  if (target != backing_id) return fail(Error::MintOtherBacking);
  return {};
}

}  // namespace kel::app_mint
