// app_mint on a worker thread: "status" answers the broker's mint status;
// "spawn" checks the request (app_mint::validate) and that the slot it names
// is one a mint may create, then routes the spawn to the one app that offers
// "mint". Every failure is the app-control error document.
//
// The request is {"schema":1,"op":"spawn"|"status"[,"spawn":{"op":"mint",
// "backing_id","words","env","cwd","nonce","spawn_not_after_ms"}]}; the
// spawn goes to the app with its members in that order.
//
// The slot check is the shell resolution shell_resolve serves, asked in its
// disposition form: only a reserved slot, a reserved successor or a name the
// daemon does not manage goes on to the app.
#include <string>
#include <vector>

#include "app/app_broker.h"
#include "app/app_control.h"
#include "app/app_mint.h"
#include "base/json_message.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "daemon/rpc_server.h"
#include "daemon/rpc_shell_resolution.h"
#include "daemon/shell_rpc.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::rpc_server {

namespace {

using strict_json::Value;
using Kind = Value::Kind;

constexpr std::size_t kPayloadMax = 65536;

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

std::vector<std::string_view> texts(const Value& array) {
  std::vector<std::string_view> out;
  out.reserve(array.count);
  for (std::size_t i = 0; i < array.count; ++i) out.push_back(array.items[i].text);
  return out;
}

// Whether the slot `backing` names may be created by a mint. A backing id
// is resolved through its handle and expected as itself; a handle or a name
// without "." is resolved as it is, and must resolve to itself.
Result<void> checkSlot(std::string_view home, std::string_view backing) {
  std::string_view handle = backing;
  std::optional<std::string_view> expected;
  if (auto split = shell_identity::parseSplitBackingId(backing)) {
    handle = split->handle;
    expected = backing;
  } else if (!shell_identity::parseDurableShellOrdinal(backing) && backing.find('.') != std::string_view::npos) {
    return fail(Error::InvalidShellIdentity);
  }
  const std::string request = shell_rpc::shellResolveDispositionRequest(handle, expected, nullptr);
  const std::string reply = KEL_TRY(rpc_shell_resolution::resolveBy(home, request, std::nullopt));
  const auto read = KEL_TRY(shell_rpc::parseShellDispositionReply(reply, nullptr));
  using D = session_state::ShellDisposition;
  const bool creatable = read.disposition && (*read.disposition == D::reserved ||
                                              *read.disposition == D::reserved_successor ||
                                              *read.disposition == D::legacy_unmanaged);
  if (!creatable) return fail(Error::MintNotCreatable);
  if (read.backing_id && *read.backing_id != backing) return fail(Error::MintOtherBacking);
  return {};
}

}  // namespace

std::string RpcServer::appMintReply(std::string_view payload) {
  const std::int64_t received = posix_compat::monotonicMs();
  auto answer = [&]() -> Result<std::string> {
    if (payload.size() > kPayloadMax) return fail(Error::AppControlSizeLimit);
    auto tree = KEL_TRY(json_message::parseMessage(payload, 8));
    const Value& root = tree.root();
    KEL_TRY_VOID(json_message::checkMembers(
        root, {{"schema", Kind::Number}, {"op", Kind::String}, {"spawn", std::nullopt, false}}));
    const auto schema = KEL_TRY(json_message::integerMember<std::uint32_t>(root, "schema"));
    const Value* op = root.find("op");
    if (op->text != "spawn" && op->text != "status") return fail(Error::InvalidFieldType);
    const Value* spawn = root.find("spawn");
    std::int64_t not_after = 0;
    if (spawn) {
      KEL_TRY_VOID(json_message::checkMembers(*spawn, {{"op", Kind::String},
                                                      {"backing_id", Kind::String},
                                                      {"words", Kind::Array},
                                                      {"env", Kind::Array},
                                                      {"cwd", Kind::String},
                                                      {"nonce", Kind::String},
                                                      {"spawn_not_after_ms", Kind::Number}}));
      KEL_TRY_VOID(stringArray(*spawn->find("words")));
      KEL_TRY_VOID(stringArray(*spawn->find("env")));
      not_after = KEL_TRY(json_message::integerMember<std::int64_t>(*spawn, "spawn_not_after_ms"));
    }
    if (schema != 1) return fail(Error::AppControlVersionMismatch);
    auto* broker = KEL_TRY(desktopBroker());
    if (op->text == "status") return broker->mintStatus();
    if (!spawn) return fail(Error::InvalidAppRequest);

    const Value& words = *spawn->find("words");
    const auto word_list = texts(words);
    const auto env_list = texts(*spawn->find("env"));
    const std::string_view backing = spawn->find("backing_id")->text;
    app_mint::Spawn request{.op = spawn->find("op")->text,
                            .backing_id = backing,
                            .words = word_list,
                            .env = env_list,
                            .cwd = spawn->find("cwd")->text,
                            .nonce = spawn->find("nonce")->text,
                            .spawn_not_after_ms = not_after};
    KEL_TRY_VOID(app_mint::validate(request, received, services_.mint_words));
    KEL_TRY_VOID(checkSlot(kel_home_, backing));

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
