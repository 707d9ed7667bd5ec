#include "ssh/ssh_owner_client.h"

#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "base/observability.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "rpc/rpc_wire.h"
#include "ssh/run_target.h"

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

constexpr std::uint8_t kAcquire = static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_acquire);
constexpr std::uint8_t kRelease = static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_release);
constexpr std::uint8_t kDisconnect = static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_disconnect);

std::atomic<std::uint64_t> next_connection_id{1};

std::uint32_t remaining(std::int64_t deadline_ms) {
  auto left = io_ctx::MonotonicMs::now().msUntil(io_ctx::MonotonicMs(deadline_ms));
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 1, 60000));
}

}  // namespace

namespace {

bool absent(Error e) { return e == Error::FileNotFound || e == Error::ConnectionRefused; }

// Whether the home's ordinary daemon answers a version exchange within
// 500 ms (and the deadline).
Result<bool> ordinaryDaemonAnswers(std::string_view home, std::int64_t deadline_ms) {
  const auto now = io_ctx::MonotonicMs::now();
  if (now.reached(io_ctx::MonotonicMs(deadline_ms))) return fail(Error::AdmissionDeadline);
  const auto budget = static_cast<std::uint32_t>(std::min<std::int64_t>(500, now.msUntil(io_ctx::MonotonicMs(deadline_ms))));
  auto stream = net_compat::dialUnixSocketTo(std::string(home) + "/kel.sock", now.plus(budget).value());
  if (!stream) {
    if (absent(stream.error())) return false;
    return fail(stream.error());
  }
  auto rpc = KEL_TRY(rpc_client::RpcClient::fromTcpStream(stream->release(), rpc_client::ReadBudget::millis(budget)));
  rpc.exchange_deadline_ms = now.plus(budget).value();
  auto v = rpc.version();
  rpc.close();
  if (!v) return fail(v.error());
  return true;
}

bool broken(Error e) {
  return e == Error::BrokenPipe || e == Error::EndOfStream || e == Error::ConnectionResetByPeer;
}

}  // namespace

Result<Client> Client::connectWithSelection(std::string_view home, std::int64_t deadline_ms) {
  // Other clients of the account may hold the service's connections and
  // come back whenever it drops them: a connection refused for capacity, or
  // dropped before its probe was answered, is made anew until the deadline.
  std::int64_t pause_ms = 10;
  for (;;) {
    auto c = connectOnce(home, deadline_ms);
    if (c || (c.error() != Error::OwnerCapacity && !broken(c.error()))) return c;
    const auto now = io_ctx::MonotonicMs::now();
    const std::int64_t left = now.msUntil(io_ctx::MonotonicMs(deadline_ms));
    if (left <= pause_ms) return c;
    ::usleep(static_cast<useconds_t>(pause_ms * 1000));
    pause_ms = std::min<std::int64_t>(pause_ms * 2, 200);
  }
}

Result<Client> Client::connectOnce(std::string_view home, std::int64_t deadline_ms) {
  const std::string path = std::string(home) + "/ssh-owner.sock";
  if (io_ctx::MonotonicMs::now().reached(io_ctx::MonotonicMs(deadline_ms))) return fail(Error::AdmissionDeadline);
  auto stream = net_compat::dialUnixSocketTo(path, deadline_ms);
  if (!stream && absent(stream.error())) {
    // No owner service: start the home's daemon unless one answers, then
    // dial once more. A daemon that answers without the socket is too old.
    if (!KEL_TRY(ordinaryDaemonAnswers(home, deadline_ms))) {
      KEL_TRY_VOID(run_target::ensureLocalDaemon(home, deadline_ms));
    }
    stream = net_compat::dialUnixSocketTo(path, deadline_ms);
    if (!stream && absent(stream.error())) return fail(Error::OwnerUnsupported);
  }
  if (!stream) return fail(stream.error());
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
  if (!epoch || epoch->kind != Value::Kind::Number || !strict_json::detail::integerFrom(epoch->text, c.owner_epoch_)) {
    return fail(Error::OwnerUnsupported);
  }
  c.connection_id_ = next_connection_id.fetch_add(1);
  c.home_ = std::string(home);
  return c;
}

Result<void> Client::reconnect(std::int64_t deadline_ms) {
  rpc_.close();
  auto fresh = KEL_TRY(connectWithSelection(home_, deadline_ms));
  *this = std::move(fresh);
  return {};
}

namespace {

bool errorNameWellFormed(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The service's names this client acts on; every other name is
// OwnerFailed, its text kept for the user.
Error localError(std::string_view name) {
  static constexpr Error kMapped[] = {
      Error::OwnerDisconnected,      Error::CooloffActive,         Error::AdmissionDeadline,
      Error::OwnerCapacity,          Error::OwnerGenerationChanged, Error::OwnerUnsupported,
      Error::SshExecutableNotFound,  Error::SshExecutableUnavailable, Error::SshExecutableChanged,
  };
  for (Error e : kMapped) {
    if (errorName(e) == name) return e;
  }
  return Error::OwnerFailed;
}

}  // namespace

Result<void> checkReply(std::string_view reply, std::uint64_t id) {
  if (reply.size() > kRequestMax || !strict_json::bounded(reply, 16)) return fail(Error::InvalidDocument);
  auto tree = KEL_TRY(strict_json::parseTreeNamed(reply));
  const Value& root = tree.root();
  if (root.kind != Value::Kind::Object) return fail(Error::InvalidDocument);
  if (!onlyMembers(root, {"request_id", "outcome", "error_name", "reason", "failure_kind", "capability",
                          "owner_epoch", "acquired", "inspection", "binding"})) {
    return fail(Error::UnknownField);
  }
  const Value* rid = root.find("request_id");
  const Value* outcome = root.find("outcome");
  if (!rid || !outcome) return fail(Error::MissingField);
  std::uint64_t got = 0;
  if (rid->kind != Value::Kind::Number || !strict_json::detail::integerFrom(rid->text, got) ||
      outcome->kind != Value::Kind::String) {
    return fail(Error::InvalidDocument);
  }
  const Value* name = root.find("error_name");
  const bool named = name && name->kind != Value::Kind::Null;
  if (named && name->kind != Value::Kind::String) return fail(Error::InvalidDocument);
  if (got != id) {
    // The service's answer when it had no connection slot for us.
    if (got == 0 && named && name->text == errorName(Error::OwnerCapacity)) return fail(Error::OwnerCapacity);
    return fail(Error::OwnerReplyMismatch);
  }
  if (outcome->text != "changed" && outcome->text != "unchanged" && outcome->text != "refused" &&
      outcome->text != "failed") {
    return fail(Error::InvalidDocument);
  }
  if (named) {
    if (!errorNameWellFormed(name->text)) return fail(Error::OwnerReplyMalformed);
    return fail(localError(name->text));
  }
  if (outcome->text == "refused" || outcome->text == "failed") return fail(Error::OwnerReplyMalformed);
  return {};
}

Result<std::string> Client::call(std::uint8_t method, std::string_view members, std::int64_t deadline_ms) {
  failure_.clear();
  failure_kind_ = ssh::FailureKind::unknown;
  failure_code_.reset();
  if (!rpc_.isOpen()) return fail(Error::EndOfStream);
  const std::uint64_t id = next_id_++;
  std::string request = requestDocument(id, members);
  if (request.size() > kRequestMax) {
    failure_ = "OwnerRequestTooLarge: serialized owner request (" + std::to_string(request.size()) +
               " bytes) exceeds 32768-byte wire limit";
    failure_code_ = ssh_failure::Failure::local(Error::OwnerRequestTooLarge);
    return fail(Error::OwnerRequestTooLarge);
  }
  rpc_.read_timeout_ms = remaining(deadline_ms);
  // Each owner exchange carries its absolute deadline.
  rpc_.exchange_deadline_ms = deadline_ms;
  auto reply = rpc_.ownerRequest(method, request);
  // The service sheds only a connection that waits for nothing from it, so
  // a connection found broken before any answer carried a request it never
  // read: it goes again on a new connection. A lease lives and dies with its
  // connection, so the lease methods are not sent again here (acquire
  // recovers its lease itself).
  while (!reply && broken(reply.error()) && !home_.empty() && method != kAcquire && method != kRelease &&
         !io_ctx::MonotonicMs::now().reached(io_ctx::MonotonicMs(deadline_ms))) {
    if (auto r = reconnect(deadline_ms); !r) return fail(r.error());
    rpc_.read_timeout_ms = remaining(deadline_ms);
    rpc_.exchange_deadline_ms = deadline_ms;
    reply = rpc_.ownerRequest(method, request);
  }
  if (!reply) return fail(reply.error());
  auto checked = checkReply(*reply, id);
  if (!checked) {
    const Error e = checked.error();
    const bool kept = e == Error::OwnerCapacity || e == Error::OwnerReplyMalformed ||
                      (e != Error::OwnerReplyMismatch && e != Error::InvalidDocument && e != Error::DuplicateField &&
                       e != Error::UnknownField && e != Error::MissingField);
    if (!kept) {
      rpc_.close();
      return fail(e);
    }
    // Keep the service's words for the user: its reason (or the error's
    // name), the failure kind and the name it sent.
    if (auto tree = strict_json::parseTree(*reply)) {
      const Value& root = tree->root();
      const Value* name = root.find("error_name");
      const Value* reason = root.find("reason");
      const Value* kind = root.find("failure_kind");
      if (name && name->kind == Value::Kind::String && e != Error::OwnerReplyMalformed) {
        failure_code_ = ssh_failure::Failure::fromName(name->text);
      }
      if (reason && reason->kind == Value::Kind::String) {
        failure_ = std::string(reason->text.substr(0, ssh::kFailureTextMax));
      } else if (failure_code_) {
        failure_ = std::string(failure_code_->code());
      }
      if (kind && kind->kind == Value::Kind::String) {
        for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(ssh::FailureKind::local_file); ++k) {
          if (ssh::failureKindName(static_cast<ssh::FailureKind>(k)) == kind->text) {
            failure_kind_ = static_cast<ssh::FailureKind>(k);
          }
        }
      }
    }
    return fail(e);
  }
  return std::move(*reply);
}

Result<ssh_executable::Binding> Client::creator(std::optional<std::string_view> proposed_path,
                                                const ssh_executable::Intent& intent, std::int64_t deadline_ms,
                                                std::int64_t stated_deadline_wall_ms) {
  std::string members = "\"binding_request\":{\"intent\":";
  ssh_executable::appendJsonBytes(members,
                                  std::string_view(reinterpret_cast<const char*>(intent.data()), intent.size()));
  members += ",\"proposed_path\":";
  if (proposed_path) {
    ssh_executable::appendJsonBytes(members, *proposed_path);
  } else {
    members += "null";
  }
  members += ",\"deadline_ms\":" + std::to_string(stated_deadline_wall_ms) + ",\"verify\":null}";
  members += ",\"context\":null,\"lease\":null,\"expected\":null,\"hint_only\":true,\"recover\":null";
  auto reply = KEL_TRY(call(kInspect, members, deadline_ms));
  auto tree = strict_json::parseTree(reply);
  if (!tree) return fail(Error::OwnerDisconnected);
  const Value* binding = tree->root().find("binding");
  if (!binding) return fail(Error::OwnerReplyMalformed);
  auto b = ssh_owner_wire::bindingFrom(*binding);
  if (!b) return fail(Error::OwnerReplyMalformed);
  return b;
}

Result<ssh_owner_wire::Acquired> Client::acquire(const ssh_owner_wire::Context& context, std::int64_t deadline_ms,
                                                 const std::optional<HeldLease>& prior) {
  std::string admission;
  bool admitted = false;
  if (!prior) {
    std::string members = "\"context\":";
    ssh_owner_wire::appendContext(members, context);
    members += ",\"lease\":null,\"expected\":null,\"hint_only\":false,\"recover\":null";
    auto first = call(kInspect, members, deadline_ms);
    if (!first && broken(first.error())) {
      KEL_TRY_VOID(reconnect(deadline_ms));
      first = call(kInspect, members, deadline_ms);
    }
    auto reply = KEL_TRY(std::move(first));
    auto tree = strict_json::parseTree(reply);
    if (!tree) return fail(Error::OwnerDisconnected);
    const Value* inspection = tree->root().find("inspection");
    if (!inspection || inspection->kind != Value::Kind::Object) return fail(Error::OwnerReplyMalformed);
    // The inspection goes back as the expected state, written anew from
    // what was read.
    auto dest = ssh_owner_wire::digestFrom(inspection->find("destination") ? *inspection->find("destination")
                                                                           : Value{});
    const Value* phase = inspection->find("phase");
    if (!dest || !phase || phase->kind != Value::Kind::String) return fail(Error::OwnerReplyMalformed);
    admission = "{\"destination\":";
    ssh_owner_wire::appendDigest(admission, *dest);
    for (std::string_view name : {"epoch", "barrier", "generation"}) {
      const Value* n = inspection->find(name);
      if (!n || n->kind != Value::Kind::Number) return fail(Error::OwnerReplyMalformed);
      admission += ",\"" + std::string(name) + "\":" + std::string(n->text);
    }
    admission += ",\"phase\":";
    log::writeJsonString(admission, phase->text);
    const Value* uses = inspection->find("active_uses");
    const Value* idle = inspection->find("idle_deadline_ms");
    if (!uses || uses->kind != Value::Kind::Number || !idle) return fail(Error::OwnerReplyMalformed);
    admission += ",\"active_uses\":" + std::string(uses->text) + ",\"idle_deadline_ms\":" +
                 (idle->kind == Value::Kind::Number ? std::string(idle->text) : std::string("null")) + "}";
    admitted = true;
  }
  auto r = acquireAttempt(context, prior, admitted, admission, deadline_ms);
  if (!r && r.error() == Error::OwnerGenerationChanged && (!prior || prior->connection_id != connection_id_)) {
    return acquireAttempt(context, prior, admitted, admission, deadline_ms);
  }
  return r;
}

Result<ssh_owner_wire::Acquired> Client::acquireAttempt(const ssh_owner_wire::Context& context,
                                                        const std::optional<HeldLease>& prior, bool admitted,
                                                        std::string_view admission, std::int64_t deadline_ms) {
  std::string members = "\"context\":";
  ssh_owner_wire::appendContext(members, context);
  members += ",\"lease\":";
  if (prior && prior->connection_id == connection_id_) {
    ssh_owner_wire::appendLease(members, prior->lease);
  } else {
    members += "null";
  }
  members += ",\"expected\":";
  members += admitted && !prior ? std::string(admission) : std::string("null");
  members += ",\"hint_only\":false,\"recover\":";
  if (prior && prior->connection_id != connection_id_) {
    ssh_owner_wire::appendLease(members, prior->lease);
  } else {
    members += "null";
  }
  auto sent = call(kAcquire, members, io_ctx::MonotonicMs(deadline_ms).plus(750).value());
  if (!sent && broken(sent.error())) {
    // The new connection cannot own the lease: it can only be recovered.
    KEL_TRY_VOID(reconnect(deadline_ms));
    std::string again = "\"context\":";
    ssh_owner_wire::appendContext(again, context);
    again += ",\"lease\":null,\"expected\":";
    again += admitted && !prior ? std::string(admission) : std::string("null");
    again += ",\"hint_only\":false,\"recover\":";
    if (prior) {
      ssh_owner_wire::appendLease(again, prior->lease);
    } else {
      again += "null";
    }
    sent = call(kAcquire, again, io_ctx::MonotonicMs(deadline_ms).plus(750).value());
  }
  auto reply = KEL_TRY(std::move(sent));
  auto tree = strict_json::parseTree(reply);
  if (!tree) return fail(Error::OwnerDisconnected);
  const Value* acquired = tree->root().find("acquired");
  if (!acquired || acquired->kind != Value::Kind::Object) return fail(Error::OwnerReplyMalformed);
  auto a = ssh_owner_wire::acquiredFrom(*acquired);
  if (!a) return fail(Error::OwnerReplyMalformed);
  return a;
}

Result<void> Client::release(const ssh_owner_wire::Lease& lease) {
  std::string members = "\"context\":null,\"lease\":";
  ssh_owner_wire::appendLease(members, lease);
  members += ",\"expected\":null,\"hint_only\":false,\"recover\":null";
  KEL_TRY(call(kRelease, members, io_ctx::MonotonicMs::now().plus(1000).value()));
  return {};
}

std::string requestDocument(std::uint64_t request_id, std::string_view members) {
  return "{\"request_id\":" + std::to_string(request_id) + "," + std::string(members) + "}";
}

namespace {

// {"<name>":{"destination":"<64 hex>","<second>":<bytes>,"home":<bytes>}}
std::string destinationMembers(std::string_view name, const ssh::Digest& destination, std::string_view second,
                               std::string_view second_bytes, std::string_view home) {
  std::string members = "\"" + std::string(name) + "\":{\"destination\":\"" +
                        hex::lower(destination.data(), destination.size()) + "\"";
  if (!second.empty()) {
    members += ",\"" + std::string(second) + "\":";
    ssh_executable::appendJsonBytes(members, second_bytes);
  }
  members += ",\"home\":";
  ssh_executable::appendJsonBytes(members, home);
  members += "}";
  return members;
}

}  // namespace

std::string holdMembers(const ssh::Digest& destination, std::string_view backing, std::string_view home) {
  return destinationMembers("hold", destination, "backing", backing, home);
}

std::string regainHoldMembers(const ssh::Digest& destination, std::string_view shell, std::string_view home) {
  return destinationMembers("regain_hold", destination, "shell", shell, home);
}

std::string deployedHomeMembers(const ssh::Digest& destination, std::string_view home) {
  return destinationMembers("deployed_home", destination, {}, {}, home);
}

std::string releaseHoldMembers(std::string_view host, std::string_view shell) {
  std::string members = "\"release_hold\":{\"host\":";
  ssh_executable::appendJsonBytes(members, host);
  members += ",\"shell\":";
  ssh_executable::appendJsonBytes(members, shell);
  members += "}";
  return members;
}

Result<void> Client::holdShell(const ssh::Digest& destination, std::string_view backing, std::string_view home,
                               std::int64_t deadline_ms) {
  auto held = call(static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_hold),
                   holdMembers(destination, backing, home), deadline_ms);
  if (held) return {};
  // The refusals of a hold, by the name the service sent, so that the user
  // reads the service's reason.
  static constexpr Error kHoldRefusals[] = {Error::ShellNotFound, Error::RemoteHomeNotDeployed,
                                            Error::OwnerDestinationChanged, Error::InvalidOwnerRequest};
  if (held.error() == Error::OwnerFailed && failure_code_) {
    for (Error e : kHoldRefusals) {
      if (failure_code_->code() == errorName(e)) return fail(e);
    }
  }
  return fail(held.error());
}

Result<std::optional<std::string>> Client::regainShellHold(const ssh::Digest& destination, std::string_view shell,
                                                           std::string_view home, std::int64_t deadline_ms) {
  const std::string reply = KEL_TRY(call(static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_hold),
                                         regainHoldMembers(destination, shell, home), deadline_ms));
  auto tree = strict_json::parseTree(reply);
  if (!tree) return fail(Error::OwnerReplyMalformed);
  const Value* outcome = tree->root().find("outcome");
  if (!outcome || outcome->text != "changed") return std::optional<std::string>();
  const Value* reason = tree->root().find("reason");
  if (!reason || reason->kind != Value::Kind::String) return fail(Error::OwnerReplyMalformed);
  return std::optional<std::string>(std::string(reason->text.substr(0, ssh::kFailureTextMax)));
}

Result<void> Client::noteDeployedHome(const ssh::Digest& destination, std::string_view home,
                                      std::int64_t deadline_ms) {
  KEL_TRY(call(static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_hold), deployedHomeMembers(destination, home),
               deadline_ms));
  return {};
}

Result<void> Client::releaseShellHold(std::string_view host, std::string_view shell, std::int64_t deadline_ms) {
  KEL_TRY(call(static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_hold), releaseHoldMembers(host, shell),
               deadline_ms));
  return {};
}

Result<void> Client::registerHint(const ssh_owner_wire::Context& context, std::int64_t deadline_ms,
                                  const ssh_owner_wire::Lease& lease) {
  std::string members = "\"context\":";
  ssh_owner_wire::appendContext(members, context);
  members += ",\"lease\":";
  ssh_owner_wire::appendLease(members, lease);
  members += ",\"expected\":null,\"hint_only\":true,\"recover\":null";
  KEL_TRY(call(kAcquire, members, deadline_ms));
  return {};
}

bool LeaseSet::isRevoked(std::string_view host) {
  std::lock_guard l(mutex_);
  for (auto& e : entries_) {
    if (e.identity && e.identity->first == host && e.revoked.load()) return true;
  }
  return false;
}

Result<LeaseSet::Entry*> LeaseSet::entryFor(std::string_view host, const ssh::Digest& destination) {
  std::lock_guard l(mutex_);
  for (auto& e : entries_) {
    if (e.identity && e.identity->second == destination) return &e;
  }
  for (auto& e : entries_) {
    if (!e.identity) {
      e.identity = std::pair{std::string(host), destination};
      return &e;
    }
  }
  return fail(Error::OwnerCapacity);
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

namespace kel::ssh_owner_client {

Result<void> Client::disconnect(const ssh_owner_wire::Context& context, std::int64_t deadline_ms) {
  std::string members = "\"context\":";
  ssh_owner_wire::appendContext(members, context);
  auto reply = KEL_TRY(call(kInspect, members + ",\"lease\":null,\"expected\":null,\"hint_only\":false,\"recover\":null",
                            deadline_ms));
  auto tree = strict_json::parseTree(reply);
  if (!tree) return fail(Error::OwnerReplyMalformed);
  const Value* inspection = tree->root().find("inspection");
  if (!inspection || inspection->kind != Value::Kind::Object) return fail(Error::OwnerReplyMalformed);
  auto seen = ssh_owner_wire::inspectionFrom(*inspection);
  if (!seen) return fail(Error::OwnerReplyMalformed);
  members += ",\"lease\":null,\"expected\":";
  ssh_owner_wire::appendInspection(members, *seen);
  members += ",\"hint_only\":false,\"recover\":null";
  KEL_TRY(call(kDisconnect, members, deadline_ms));
  return {};
}

Result<void> Client::retireIntent(const ssh_executable::Intent& intent, std::int64_t deadline_ms) {
  std::string members = "\"retire_intent\":{\"intent\":";
  ssh_executable::appendJsonBytes(members, std::string_view(reinterpret_cast<const char*>(intent.data()), intent.size()));
  members += ",\"deadline_ms\":" +
             std::to_string(io_ctx::systemClock().wallMs() +
                            io_ctx::MonotonicMs::now().msUntil(io_ctx::MonotonicMs(deadline_ms))) +
             "},\"context\":null,\"lease\":null,\"expected\":null,\"hint_only\":false,\"recover\":null";
  KEL_TRY(call(kDisconnect, members, deadline_ms));
  return {};
}

namespace {
io_ctx::Mutex stopping_mutex;
std::vector<std::pair<std::string, std::uint64_t>> stopping_services;  // guarded by stopping_mutex
}  // namespace

bool stoppingServiceIssued(std::string_view home, std::uint64_t epoch) {
  std::lock_guard l(stopping_mutex);
  for (const auto& [h, e] : stopping_services) {
    if (h == home && e == epoch) return true;
  }
  return false;
}

void markServiceStopping(std::string_view home, std::uint64_t epoch) {
  std::lock_guard l(stopping_mutex);
  stopping_services.emplace_back(std::string(home), epoch);
}

void unmarkServiceStopping(std::string_view home, std::uint64_t epoch) {
  std::lock_guard l(stopping_mutex);
  std::erase(stopping_services, std::pair<std::string, std::uint64_t>(std::string(home), epoch));
}

}  // namespace kel::ssh_owner_client

#if defined(KEL_TEST_SEAMS)
namespace kel::ssh_owner_client {
std::uint64_t Client::ownerEpoch() const { return owner_epoch_; }
}  // namespace kel::ssh_owner_client
#endif
