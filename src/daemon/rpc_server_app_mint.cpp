// app_mint on a worker thread: "status" answers the broker's mint status;
// "spawn" checks the request's deadline and attach words and routes the
// spawn to the one app that offers "mint". Every failure is the app-control
// error document.
//
// The request is {"schema":1,"op":"spawn"|"status"[,"spawn":{"op":"mint",
// "backing_id","words","env","cwd","nonce","spawn_not_after_ms"}]}; the
// spawn goes to the app with its members in that order.
//
// Not built yet: the rest of the spawn checks (backing name, nonce, cwd,
// environment entries, the sizes) and the check that the slot is one a mint
// may create; a spawn here is checked for its deadline and its words only.
#include <string>
#include <vector>

#include "app/app_broker.h"
#include "app/app_control.h"
#include "app/app_mint.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "daemon/rpc_server.h"

namespace kel::rpc_server {

namespace {

using strict_json::Value;
using Kind = Value::Kind;

constexpr std::size_t kPayloadMax = 65536;
constexpr std::int64_t kSpawnAheadMs = 2500;

// Members of `object` are exactly `names` (each present).
Result<void> exactly(const Value& object, std::initializer_list<std::string_view> names, std::size_t optional = 0) {
  if (object.kind != Kind::Object) return fail(Error::InvalidFieldType);
  for (std::size_t i = 0; i < object.count; ++i) {
    bool known = false;
    for (auto n : names) known = known || n == object.members[i].name;
    if (!known) return fail(Error::UnknownField);
  }
  std::size_t at = 0;
  for (auto n : names) {
    if (at++ < names.size() - optional && !object.find(n)) return fail(Error::MissingField);
  }
  return {};
}

const Value* stringMember(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  return v && v->kind == Kind::String ? v : nullptr;
}

Result<void> stringArray(const Value& v) {
  if (v.kind != Kind::Array) return fail(Error::InvalidFieldType);
  for (std::size_t i = 0; i < v.count; ++i) {
    if (v.items[i].kind != Kind::String) return fail(Error::InvalidFieldType);
  }
  return {};
}

void appendStrings(std::string& out, const Value& array) {
  out += '[';
  for (std::size_t i = 0; i < array.count; ++i) {
    if (i) out += ',';
    app_control::appendJsonString(out, array.items[i].text);
  }
  out += ']';
}

}  // namespace

std::string RpcServer::appMintReply(std::string_view payload) {
  const std::int64_t received = posix_compat::monotonicMs();
  auto answer = [&]() -> Result<std::string> {
    if (payload.size() > kPayloadMax) return fail(Error::AppControlSizeLimit);
    if (!strict_json::bounded(payload, 8) || !strict_json::validUtf8(payload)) return fail(Error::InvalidDocument);
    auto tree = KEL_TRY(strict_json::parseTreeNamed(payload));
    const Value& root = tree.root();
    KEL_TRY_VOID(exactly(root, {"schema", "op", "spawn"}, 1));
    std::uint32_t schema = 0;
    const Value* s = root.find("schema");
    if (s->kind != Kind::Number || !strict_json::detail::integerFrom(s->text, schema))
      return fail(Error::InvalidFieldType);
    const Value* op = stringMember(root, "op");
    if (!op || (op->text != "spawn" && op->text != "status")) return fail(Error::InvalidFieldType);
    const Value* spawn = root.find("spawn");
    if (spawn) {
      KEL_TRY_VOID(exactly(*spawn, {"op", "backing_id", "words", "env", "cwd", "nonce", "spawn_not_after_ms"}));
      for (auto name : {"op", "backing_id", "cwd", "nonce"}) {
        if (!stringMember(*spawn, name)) return fail(Error::InvalidFieldType);
      }
      KEL_TRY_VOID(stringArray(*spawn->find("words")));
      KEL_TRY_VOID(stringArray(*spawn->find("env")));
    }
    if (schema != 1) return fail(Error::AppControlVersionMismatch);
    auto* broker = KEL_TRY(desktopBroker());
    if (op->text == "status") return broker->mintStatus();
    if (!spawn) return fail(Error::InvalidAppRequest);

    if (spawn->find("op")->text != "mint") return fail(Error::MintNotAttach);
    std::int64_t not_after = 0;
    if (spawn->find("spawn_not_after_ms")->kind != Kind::Number ||
        !strict_json::detail::integerFrom(spawn->find("spawn_not_after_ms")->text, not_after))
      return fail(Error::InvalidFieldType);
    // A deadline equal to the time of receipt is still in time.
    if (not_after < received || not_after - received > kSpawnAheadMs) return fail(Error::MintExpired);
    const Value& words = *spawn->find("words");
    if (words.count == 0) return fail(Error::MintSizeLimit);
    std::vector<std::string_view> list;
    for (std::size_t i = 0; i < words.count; ++i) list.push_back(words.items[i].text);
    const std::string_view backing = spawn->find("backing_id")->text;
    KEL_TRY_VOID(app_mint::validateWords(list, backing, app_mint::installedAttachParser()));

    std::string body = "{\"op\":\"mint\",\"backing_id\":";
    app_control::appendJsonString(body, backing);
    body += ",\"words\":";
    appendStrings(body, words);
    body += ",\"env\":";
    appendStrings(body, *spawn->find("env"));
    body += ",\"cwd\":";
    app_control::appendJsonString(body, spawn->find("cwd")->text);
    body += ",\"nonce\":";
    app_control::appendJsonString(body, spawn->find("nonce")->text);
    body += ",\"spawn_not_after_ms\":" + std::to_string(not_after) + "}";
    return broker->mint(body, not_after);
  }();
  return answer ? std::move(*answer) : app_broker::errorJson(answer.error());
}

}  // namespace kel::rpc_server
