// The daemon's side of program status: starting the broker beside the push
// sender, handing it publish and sync connections, and method 38's read.
#include <sys/socket.h>

#include "base/log.h"
#include "base/posix_compat.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_deadline_wire.h"
#include "daemon/rpc_server.h"
#include "program/program_status_wire.h"
#include "state/shell_identity.h"

namespace kel::rpc_server {
namespace {

constexpr std::int64_t kReceiptWriteMs = 800;
namespace broker = program_status_broker;

broker::Verdict verdictOf(daemon_state::ProgramVerdict v) {
  switch (v) {
    case daemon_state::ProgramVerdict::materialized: return broker::Verdict::materialized;
    case daemon_state::ProgramVerdict::reserved: return broker::Verdict::reserved;
    case daemon_state::ProgramVerdict::retired: return broker::Verdict::retired;
    case daemon_state::ProgramVerdict::indeterminate: return broker::Verdict::indeterminate;
  }
  return broker::Verdict::indeterminate;
}

}  // namespace

Result<void> RpcServer::startProgramStatus() {
  if (!state_store_) return fail(Error::ProgramStatusUnavailable);
  daemon_state::Store* store = state_store_;
  broker::Config config;
  config.home = kel_home_;
  config.verdict = [store](std::string_view key) { return verdictOf(store->programVerdict(key)); };
  auto created = KEL_TRY(broker::Broker::create(std::move(config)));
  KEL_TRY_VOID(created->start());
  broker::Broker* b = created.get();
  store->setProgramObserver(daemon_state::ProgramObserver{[b](std::string_view key) { b->retire(key); }});
  program_broker_ = std::move(created);
  return {};
}

void RpcServer::serveProgramTransfer(int fd, rpc_wire::MethodId method, std::string_view payload,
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
    receipt = program_broker_->serve(*request, peer, header_ms);
  }
  (void)rpc_deadline_wire::write(fd, static_cast<std::uint8_t>(method), receipt, write_deadline);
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
