// Phone wakes from attention_submit (method 13): an agent's report of a
// blocked or failed surface and a terminal notification become wake events
// for the push sender.
//
// Not built yet: applying lifecycle and progress reports to the attention
// store, proving the agent claim and the journaled-death gate. Until then
// every blocked or error report wakes (the sender's gate and delivery marks
// still coalesce repeats), nothing is stored, and the reply is {"ok":true}.
// Program-status reports are diverted by the connection worker before this.
//
// Runs on RPC worker threads; takes no lock of its own.
#include "attention/attention.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "daemon/rpc_server.h"
#include "push/push_intent.h"

namespace kel::rpc_server {

namespace {

using Kind = strict_json::Value::Kind;
constexpr std::size_t kSurfaceKeyMax = 256;
constexpr std::size_t kPayloadMax = 65536;

std::int64_t saturatingMs(std::int64_t seconds) {
  constexpr std::int64_t kMax = INT64_MAX / 1000;
  if (seconds >= kMax + 1) return INT64_MAX;
  if (seconds <= -kMax - 1) return INT64_MIN;
  return seconds * 1000;
}

std::int64_t tsOf(const strict_json::Value& root) {
  std::int64_t ts = 0;
  if (const auto* v = root.find("ts"); v && v->kind == Kind::Number && strict_json::detail::integerFrom(v->text, ts))
    return ts;
  return io_ctx::timestamp();
}

std::string_view notificationPart(const strict_json::Value* v) {
  if (!v || v->kind != Kind::String) return {};
  return v->text.substr(0, std::min<std::size_t>(v->text.size(), 1024));
}

}  // namespace

void RpcServer::submitShellWake(std::string_view backing, std::string_view reason, std::int64_t ts,
                                push_sender::IntentEvent event) {
  auto meta = push_sender::readShellWakeMetadata(kel_home_, backing);
  if (!meta) log::default_log.warn("wake metadata unavailable; submitting backing only err={}", errorName(meta.error()));
  std::optional<push_sender::ShellWakeMetadata> found = meta ? std::move(*meta) : std::nullopt;
  char reason_buf[160];
  std::string title = found && found->title ? *found->title : std::string();
  std::string composed(push_intent::composeTerminalReason(title, reason, std::span<char, 160>(reason_buf)));
  std::string intent_id = std::string(backing) + "@" + std::to_string(ts);
  if (intent_id.size() > 288) intent_id = std::string(backing);
  auto recorded = machine_.reported();
  std::string host = push_sender::hostLabel(
      recorded, machine_.os ? std::optional<std::string_view>(*machine_.os) : std::nullopt);
  push_sender::Event e;
  e.intent_id = intent_id;
  e.reason = composed;
  e.host = host;
  e.backing = backing;
  if (found) e.handle = found->handle;
  e.occurred_at_ms = saturatingMs(ts);
  e.event = event;
  push_sender_->submit(e);
}

bool RpcServer::startPushSender() {
  if (auto started = push_sender_->start(*push_store_); !started) {
    log::default_log.warn("push sender not started err={}", errorName(started.error()));
    return false;
  }
  return true;
}

std::string RpcServer::handleAttentionSubmit(std::string_view payload) {
  if (payload.size() > kPayloadMax) return jsonError("payload too large");
  auto tree = strict_json::parseTree(payload);
  if (!tree) return jsonError("invalid JSON payload");
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return jsonError("payload must be a JSON object");
  const auto* key = root.find("surface_key");
  if (!key || key->kind != Kind::String || key->text.empty()) return jsonError("missing 'surface_key' field");
  if (key->text.size() > kSurfaceKeyMax) return jsonError("surface_key too long");
  if (const auto* clear = root.find("clear"); clear && clear->kind == Kind::Bool && clear->boolean) {
    if (root.find("tool")) return jsonError("invalid attention tool metadata");
    return std::string("{\"ok\":true}");
  }
  const std::int64_t ts = tsOf(root);
  if (const auto* n = root.find("notification")) {
    if (root.find("tool")) return jsonError("invalid attention tool metadata");
    if (root.find("state") || root.find("progress")) return jsonError("a notification carries no state or progress");
    if (n->kind != Kind::Object) return jsonError("notification must be an object of strings");
    for (const char* part : {"title", "body"}) {
      const auto* v = n->find(part);
      if (v && v->kind != Kind::String && v->kind != Kind::Null)
        return jsonError("notification must be an object of strings");
    }
    if (!push_sender_->configured() ||
        push_config::terminalNotifications(kel_home_) != push_config::TerminalNotifications::on)
      return std::string("{\"ok\":true}");
    char body_buf[160], title_buf[160], joined_buf[160];
    std::string_view body = text_sanitize::sanitize(notificationPart(n->find("body")), body_buf);
    if (body.empty()) return std::string("{\"ok\":true}");
    std::string_view title = text_sanitize::sanitize(notificationPart(n->find("title")), title_buf);
    std::string reason(body);
    if (!title.empty()) {
      std::string joined = std::string(title) + ": " + std::string(body);
      reason = std::string(text_sanitize::sanitize(joined, joined_buf));
    }
    if (startPushSender()) submitShellWake(key->text, reason, ts, push_sender::IntentEvent::notification);
    return std::string("{\"ok\":true}");
  }
  const auto* state_v = root.find("state");
  if (!state_v) {
    if (root.find("tool")) return jsonError("invalid attention tool metadata");
    if (root.find("progress")) return std::string("{\"ok\":true}");
    return jsonError("empty attention update");
  }
  if (state_v->kind != Kind::String) return jsonError("unknown state");
  auto state = attention::parseState(state_v->text);
  if (!state) return jsonError("unknown state");
  if (*state != attention::State::blocked && *state != attention::State::error) return std::string("{\"ok\":true}");
  if (!push_sender_->configured() || !startPushSender()) return std::string("{\"ok\":true}");
  std::string reason;
  if (const auto* r = root.find("reason"); r && r->kind == Kind::String) reason = attention::truncateReason(r->text);
  submitShellWake(key->text, reason, ts,
                  *state == attention::State::blocked ? push_sender::IntentEvent::blocked
                                                      : push_sender::IntentEvent::error);
  return std::string("{\"ok\":true}");
}

}  // namespace kel::rpc_server
