// JSON helpers, frame writers and numeric settings shared by every handler.
#include <sys/socket.h>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/posix_compat.h"
#include "rpc/rpc_client.h"
#include "daemon/rpc_server.h"

namespace kel::rpc_server {

std::string jsonEscapeAlloc(std::string_view text) {
  std::string out;
  appendJsonStringValue(out, text);
  return out;
}

void appendJsonStringValue(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  rpc_client::appendJsonEscaped(out, text);
  out.push_back('"');
}

std::string jsonError(std::string_view text) {
  std::string out = "{\"error\":";
  appendJsonStringValue(out, text);
  out += "}";
  return out;
}

std::string refusalReply(const name_refusal::Refusal& r) {
  const std::string told = r.sentence();
  if (told.empty()) return {};
  std::string out = "{\"error\":";
  appendJsonStringValue(out, told);
  if (const std::string fields = name_refusal::fieldsJson(r); !fields.empty()) out += ",\"refusal\":" + fields;
  out += "}";
  return out;
}

std::string jsonResolveError(std::string_view error_name, std::string_view raw,
                             std::optional<std::string_view> resolved) {
  std::string out;
  out.reserve(141);
  out += "{\"error\":";
  appendJsonStringValue(out, error_name);
  out += ",\"raw\":";
  appendJsonStringValue(out, raw);
  if (resolved) {
    out += ",\"resolved\":";
    appendJsonStringValue(out, *resolved);
  }
  out += "}";
  return out;
}

std::string jsonResolvedSuccess(std::string_view resolved) {
  std::string out = "{\"resolved\":";
  appendJsonStringValue(out, resolved);
  out += "}";
  return out;
}

std::string_view wireErrorName(Error error) {
  return error == Error::ServerBusy ? std::string_view{"server-busy"} : errorName(error);
}

std::string errorPayload(Error error) { return jsonError(wireErrorName(error)); }

Result<std::optional<std::string_view>> strictStringAlias(const strict_json::Value& object,
                                                          std::string_view snake_key,
                                                          std::string_view camel_key) {
  using Kind = strict_json::Value::Kind;
  const auto* snake = object.find(snake_key);
  const auto* camel = object.find(camel_key);
  if (snake && snake->kind != Kind::String) return fail(Error::InvalidJsonAlias);
  if (camel && camel->kind != Kind::String) return fail(Error::InvalidJsonAlias);
  if (snake && camel && snake->text != camel->text) return fail(Error::ConflictingJsonAliases);
  if (snake) return std::optional<std::string_view>{snake->text};
  if (camel) return std::optional<std::string_view>{camel->text};
  return std::optional<std::string_view>{};
}

Result<const session_state::json::Value*> jsonAlias(const session_state::json::Value& root, std::string_view snake,
                                                    std::string_view camel) {
  const session_state::json::Value* a = root.find(snake);
  const session_state::json::Value* b = root.find(camel);
  if (a && b) {
    std::string ta, tb;
    session_state::json::writeCompact(ta, *a);
    session_state::json::writeCompact(tb, *b);
    if (ta != tb) return fail(Error::ConflictingJsonAliases);
  }
  return a ? a : b;
}

std::string aliasRefusal(std::string_view snake_key) {
  return "conflicting or invalid '" + std::string(snake_key) + "' aliases";
}

Result<void> writeFramedResponse(int fd, std::uint8_t method, std::string_view payload) {
  if (payload.size() > rpc_wire::kMaxPayloadLen) return fail(Error::Overflow);
  auto header = rpc_wire::encodeHeader(method, static_cast<std::uint32_t>(payload.size()));
  std::string buf;
  buf.reserve(payload.size() + rpc_wire::kHeaderLen);
  buf.append(reinterpret_cast<const char*>(header.data()), header.size());
  buf.append(payload);
  std::string_view rest = buf;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno, {{EPIPE, Error::BrokenPipe}, {ECONNRESET, Error::ConnectionResetByPeer}},
                                         Error::Unexpected));
    }
    if (n == 0) return fail(Error::EndOfStream);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void closeStreamFdGracefully(int fd) {
  if (fd < 0) return;
  (void)posix_compat::shutdown(fd, SHUT_RDWR);
  posix_compat::close(fd);
}

std::optional<std::uint32_t> parseU32Setting(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  bool last_digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // only between digits
      if (!last_digit || i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9') return std::nullopt;
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
    last_digit = true;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t poolMaxFromEnv() {
  auto v = env_vars::get(env_vars::Var::KEL_DAEMON_RPC_POOL_MAX);
  if (!v || v->empty()) return 16;
  auto n = parseU32Setting(*v);
  return (!n || *n == 0) ? 16 : *n;
}

Budgets Budgets::loadFromEnv() {
  Budgets b;
  auto v = env_vars::get(env_vars::Var::KEL_RPC_PIPELINE_WAIT_MS);
  if (v) {
    auto n = parseU32Setting(*v);
    if (n && *n >= 10 && *n <= 60000) b.pipeline_wait_ms = *n;
  }
  return b;
}

}  // namespace kel::rpc_server
