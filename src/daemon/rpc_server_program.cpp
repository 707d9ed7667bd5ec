// The daemon's side of program status: starting the broker beside the push
// sender (with the phone wakes of programs that newly need someone), handing
// it publish and sync connections, and method 38's read.
#include <sys/socket.h>

#include <array>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/test_seams.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_deadline_wire.h"
#include "daemon/rpc_server.h"
#include "program/program_status_control.h"
#include "program/program_status_wire.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"

namespace kel::rpc_server {
namespace {

constexpr std::int64_t kReceiptWriteMs = 800;
namespace broker = program_status_broker;

}  // namespace

Result<void> RpcServer::startProgramStatus() {
  KEL_ASSERT(!program_broker_);
  if (!state_store_) return fail(Error::ProgramStatusUnavailable);
  daemon_state::Store* store = state_store_;
  if (pool_.max > broker::kPoolMax) return fail(Error::ProgramReadyCapacity);
  broker::Config config;
  config.home = kel_home_;
  config.pool_size = pool_.max;
  config.verdict = [store](std::string_view key) { return store->programVerdict(key); };
  config.materialized_keys = [store] {
    std::vector<std::string> keys;
    if (auto slots = store->snapshotShellSlots())
      for (const auto& slot : *slots)
        if (store->programVerdict(slot.backing_id) == broker::Verdict::materialized) keys.push_back(slot.backing_id);
    return keys;
  };
#if defined(KEL_TEST_SEAMS)
  // Tests of the start's unwinding: the broker thread (0 to 4) that cannot
  // be started.
  if (auto refused = env_vars::getTestSeam(env_vars::TestSeam::program_thread_refused);
      refused && refused->size() == 1 && (*refused)[0] >= '0' && (*refused)[0] <= '4')
    config.refuse_thread = (*refused)[0] - '0';
#endif
  // Creation opens the checkpoint directory and the mailbox; the scans of
  // the quarantine and the checkpoints come next, before anything runs.
  auto created = KEL_TRY(broker::Broker::create(std::move(config)));
  KEL_TRY_VOID(created->load());
  KEL_TRY_VOID(push_sender_->start(*push_store_));
  // Program wakes only while the push sender runs.
  if (push_sender_->configured())
    created->setWakeSink([this](std::string_view key, const program_status::Snapshot& s) { enqueueProgramWake(key, s); });
  broker::Broker* b = created.get();
  store->setProgramObserver(daemon_state::ProgramObserver{[b](std::string_view key) { b->observeRetirement(key); }});
  if (auto started = created->start(); !started) {
    store->setProgramObserver(std::nullopt);
    return started;
  }
  // Only now may handlers see it.
  program_instance_ = created->instance();
  program_broker_ = std::move(created);
  return {};
}

program_status_store::Mark RpcServer::programMark(program_status_broker::Broker* b,
                                                  const program_status_wire::Request* request) {
  if (!b || !request) return {};
  return b->mark(request->key, request->instance, request->seq);
}

Result<std::string> programDismissReceipt(std::string_view handle, std::string_view surface_key,
                                          const program_status_control::Receipt& receipt) {
  if (receipt.instance.size() > 32) return fail(Error::ProgramDismissIndeterminate);
  std::string out = "{\"handle\":";
  appendJsonStringValue(out, handle);
  out += ",\"surface_key\":";
  appendJsonStringValue(out, surface_key);
  out += ",\"accepted\":true,\"changed\":";
  out += receipt.changed ? "true" : "false";
  out += ",\"instance\":";
  appendJsonStringValue(out, receipt.instance);
  out += ",\"seq\":" + std::to_string(receipt.seq) + "}";
  return out;
}

Result<void> DismissAuthority::validate(std::string_view presented) const {
  if (!store) return fail(Error::ProgramSessionUnavailable);
  auto now = store->programTarget(handle);
  if (!now) return fail(Error::ProgramSessionUnavailable);
  if (*now != presented) return fail(Error::WrongBacking);
  return {};
}

void RpcServer::enqueueProgramWake(std::string_view surface_key, const program_status::Snapshot& snapshot) {
  std::string intent_id = "program:" + std::string(surface_key) + ":" + snapshot.instance.substr(0, 32) + ":" +
                          std::to_string(snapshot.seq);
  const std::string reason = snapshot.reason().value_or(std::string()).substr(0, 256);
  auto recorded = machine_.reported();
  const std::string host = push_sender::hostLabel(
      recorded, machine_.os ? std::optional<std::string_view>(*machine_.os) : std::nullopt);
  push_sender::Event e;
  e.intent_id = intent_id;
  e.reason = reason;
  e.host = host;
  e.backing = surface_key;
  e.occurred_at_ms = io_ctx::systemClock().wallMs();
  e.event = push_sender::IntentEvent::program_status;
  push_sender_->submit(e);
}

bool RpcServer::serveProgramTransfer(int fd, rpc_wire::MethodId method, std::string_view payload,
                                     std::int64_t header_ms) {
  const bool publish = method == rpc_wire::MethodId::attention_submit;
  std::int64_t write_deadline = header_ms + kReceiptWriteMs;
  std::string receipt;
  auto request = program_status_wire::decodeText(payload, publish);
  if (!request) {
    receipt = program_broker_ ? program_broker_->refusal(program_status_wire::refusalScope(payload, publish),
                                                         request.error())
                              : programReceipt(request.error());
  } else if (!program_broker_) {
    receipt = programReceipt(Error::ProgramStatusUnavailable);
  } else {
    write_deadline = std::min(write_deadline, request->reply_deadline_ms);
    // The publisher's process, which the sender proof must find answering
    // at the surface's own socket.
    std::optional<pid_t> peer;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) peer = cred.pid;
    auto reservation = program_broker_->reserve(fd, *request, header_ms, peer, static_cast<std::uint8_t>(method));
    if (reservation) {
      // The broker owns the connection from here and answers it.
      reservation->activate();
      return true;
    }
    // The refusal carries where the broker stands for the request's surface.
    const auto mark = programMark(program_broker_.get(), &*request);
    auto text = program_status_wire::receipt(program_instance_, mark, reservation.error());
    receipt = text ? *text : programReceipt(reservation.error());
  }
  (void)rpc_deadline_wire::write(fd, static_cast<std::uint8_t>(method), receipt, write_deadline);
  return false;
}

std::string RpcServer::programDismissReply(std::string_view payload, std::int64_t deadline_ms) {
  using Kind = strict_json::Value::Kind;
  auto refuse = [](Error e) { return "{\"error\":\"" + std::string(errorName(e)) + "\"}"; };
  if (!program_broker_ || !state_store_) return refuse(Error::ProgramDismissUnsupported);
  auto tree = strict_json::parseTree(payload);
  if (!tree || tree->root().kind != Kind::Object) return refuse(Error::InvalidProgramRequest);
  const auto* handle = tree->root().find("handle");
  const auto* id = tree->root().find("id");
  if (!handle || handle->kind != Kind::String || (id && id->kind != Kind::Null && id->kind != Kind::String))
    return refuse(Error::InvalidProgramRequest);
  const std::string name(handle->text);
  daemon_state::Store* store = state_store_;
  const auto key = store->programTarget(name);
  if (!key) return refuse(Error::ProgramSessionUnavailable);
  auto path = session_liveness::backingSocketPath(kel_home_, *key);
  if (!path) return refuse(path.error());
  std::array<std::uint8_t, 16> nonce{};
  io_ctx::randomBytes(nonce.data(), nonce.size());
  const std::int64_t left = std::max<std::int64_t>(1, deadline_ms - posix_compat::monotonicMs());
  // The handle must still name this backing once the host has answered.
  const DismissAuthority authority{store, name};
  auto validate = [&authority](std::string_view k) { return authority.validate(k); };
  std::optional<std::string_view> target;
  if (id && id->kind == Kind::String) target = id->text;
  auto receipt = program_status_control::exchange(*path, *key, target, nonce,
                                                  ipc::Deadline::after(static_cast<std::uint64_t>(left) * 1'000'000),
                                                  validate);
  if (!receipt) return refuse(receipt.error());
  auto out = programDismissReceipt(name, *key, *receipt);
  return out ? *out : refuse(out.error());
}

Result<std::string> RpcServer::programAttentionReadReply(std::string_view payload) {
  using Kind = strict_json::Value::Kind;
  if (payload.size() > 1024) return fail(Error::InvalidProgramRequest);
  auto tree = strict_json::parseTree(payload);
  if (!tree) return fail(tree.error());
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return fail(Error::InvalidProgramRequest);
  const auto* key = root.find("surface_key");
  if (!key) return fail(Error::InvalidProgramRequest);
  if (key->kind != Kind::String || key->text.size() > 256 || !shell_identity::parseSplitBackingId(key->text))
    return fail(Error::InvalidProgramBacking);
  broker::Read read;
  if (program_broker_) read = program_broker_->read(key->text);
  std::string out = "{\"broker_instance\":";
  appendJsonStringValue(out, programInstance());
  out += ",\"surface_key\":";
  appendJsonStringValue(out, key->text);
  switch (read.kind) {
    case broker::Read::Kind::unavailable: out += ",\"status\":\"unavailable\",\"instance\":null,\"program\":null}"; break;
    case broker::Read::Kind::absent: out += ",\"status\":\"absent\",\"instance\":null,\"program\":null}"; break;
    case broker::Read::Kind::available: {
      static constexpr std::string_view kStates[] = {"blocked", "error", "done", "working", "idle"};
      out += ",\"status\":\"available\",\"instance\":";
      appendJsonStringValue(out, read.snapshot.instance);
      out += ",\"program\":";
      if (auto l = read.snapshot.lifecycle(); l && l->state) {
        out += "{\"state\":\"";
        out += kStates[static_cast<std::size_t>(*l->state)];
        out += "\",\"ts\":" + std::to_string(l->ts) + "}";
      } else {
        out += "null";
      }
      out += "}";
      break;
    }
  }
  return out;
}

}  // namespace kel::rpc_server
