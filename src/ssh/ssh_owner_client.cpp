#include "ssh/ssh_owner_client.h"

#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "rpc/rpc_wire.h"

namespace kel::ssh_owner_client {
namespace {

using strict_json::Value;

constexpr std::uint8_t kInspect = static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_inspect);

bool onlyMembers(const Value& v, std::initializer_list<std::string_view> names) {
  if (v.kind != Value::Kind::Object) return false;
  for (std::size_t i = 0; i < v.count; ++i) {
    if (std::find(names.begin(), names.end(), v.members[i].name) == names.end()) return false;
  }
  return true;
}

std::uint32_t remaining(std::int64_t deadline_ms) {
  auto left = io_ctx::MonotonicMs::now().msUntil(io_ctx::MonotonicMs(deadline_ms));
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 1, 60000));
}

}  // namespace

Result<Client> Client::connectWithSelection(std::string_view home, std::int64_t deadline_ms) {
  const std::string path = std::string(home) + "/ssh-owner.sock";
  if (io_ctx::MonotonicMs::now().reached(io_ctx::MonotonicMs(deadline_ms))) return fail(Error::AdmissionDeadline);
  auto stream = net_compat::dialUnixSocketTo(path, deadline_ms);
  if (!stream) {
    if (stream.error() == Error::FileNotFound || stream.error() == Error::ConnectionRefused) {
      return fail(Error::OwnerUnsupported);
    }
    return fail(stream.error());
  }
  // The owner of our home runs as us; anyone else on that path is not it.
  auto uid = posix_compat::peerUid(stream->handle());
  if (!uid || *uid != ::geteuid()) return fail(Error::WrongPeer);
  Client c;
  c.rpc_ = KEL_TRY(rpc_client::RpcClient::fromTcpStream(stream->release(),
                                                        rpc_client::ReadBudget::millis(remaining(deadline_ms))));
  auto reply = c.call(kInspect, "\"context\":null,\"lease\":null,\"expected\":null,\"hint_only\":true,\"recover\":null",
                      deadline_ms);
  if (!reply) return fail(reply.error());
  auto tree = strict_json::parseTree(*reply);
  if (!tree) return fail(Error::OwnerDisconnected);
  const Value* cap = tree->root().find("capability");
  const Value* epoch = tree->root().find("owner_epoch");
  std::uint32_t capability = 0;
  if (!cap || cap->kind != Value::Kind::Number || !strict_json::detail::integerFrom(cap->text, capability) ||
      capability < kProbeCapability) {
    return fail(Error::OwnerUnsupported);
  }
  if (epoch && epoch->kind == Value::Kind::Number) {
    (void)strict_json::detail::integerFrom(epoch->text, c.owner_epoch_);
  }
  return c;
}

Result<void> checkReply(std::string_view reply, std::uint64_t id) {
  if (reply.size() > kRequestMax || !strict_json::bounded(reply, 16)) return fail(Error::OwnerDisconnected);
  auto tree = strict_json::parseTree(reply);
  if (!tree) return fail(Error::OwnerDisconnected);
  const Value& root = tree->root();
  if (!onlyMembers(root, {"request_id", "outcome", "error_name", "reason", "failure_kind", "capability",
                          "owner_epoch", "acquired", "inspection", "binding"})) {
    return fail(Error::OwnerDisconnected);
  }
  const Value* rid = root.find("request_id");
  const Value* outcome = root.find("outcome");
  std::uint64_t got = 0;
  if (!rid || rid->kind != Value::Kind::Number || !strict_json::detail::integerFrom(rid->text, got) || !outcome ||
      outcome->kind != Value::Kind::String) {
    return fail(Error::OwnerDisconnected);
  }
  if (outcome->text == "refused" || outcome->text == "failed") {
    const Value* name = root.find("error_name");
    if (name && name->kind == Value::Kind::String) {
      if (auto e = errorFromName(name->text)) return fail(*e);
    }
    return fail(Error::Unexpected);
  }
  if (got != id) return fail(Error::OwnerDisconnected);
  if (outcome->text != "changed" && outcome->text != "unchanged") return fail(Error::OwnerDisconnected);
  return {};
}

Result<std::string> Client::call(std::uint8_t method, std::string_view members, std::int64_t deadline_ms) {
  const std::uint64_t id = next_id_++;
  std::string request = "{\"request_id\":" + std::to_string(id) + "," + std::string(members) + "}";
  if (request.size() > kRequestMax) return fail(Error::MessageTooLarge);
  rpc_.read_timeout_ms = remaining(deadline_ms);
  auto reply = rpc_.ownerRequest(method, request);
  if (!reply) {
    if (reply.error() == Error::EndOfStream || reply.error() == Error::BrokenPipe ||
        reply.error() == Error::ConnectionResetByPeer) {
      return fail(Error::OwnerDisconnected);
    }
    return fail(reply.error());
  }
  KEL_TRY_VOID(checkReply(*reply, id));
  return std::move(*reply);
}

Result<void> Client::verifyCreator(const ssh_executable::Binding& binding, std::int64_t deadline_ms,
                                   std::int64_t stated_deadline_wall_ms) {
  std::string members = "\"binding_request\":{\"intent\":";
  ssh_executable::appendJsonBytes(
      members, std::string_view(reinterpret_cast<const char*>(binding.token.intent.data()), binding.token.intent.size()));
  members += ",\"proposed_path\":null,\"deadline_ms\":" + std::to_string(stated_deadline_wall_ms) + ",\"verify\":";
  ssh_executable::appendBindingJson(members, binding);
  members += "},\"context\":null,\"lease\":null,\"expected\":null,\"hint_only\":true,\"recover\":null";
  KEL_TRY(call(kInspect, members, deadline_ms));
  return {};
}

}  // namespace kel::ssh_owner_client
