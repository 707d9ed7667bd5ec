// This home daemon's listing, which never starts a daemon (`ls`, which
// starts an absent one, lists this home through the inventory walk's
// orchestrator): its shell_list reply within a budget, the sentences for a
// daemon that did not answer, and the walk from a process up its ancestry
// to the listed shell it runs in.
//
// Client process, main thread.
#include <string>

#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "cli/shell_inventory.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"
#include "daemon/shell_rpc.h"
#include "state/process_ancestry.h"

namespace kel::shell_inventory {

using std::string_view;

Result<rpc_client::RpcClient> openHomeDaemon(string_view home) {
  const std::string path = std::string(home) + "/kel.sock";
  auto stream = KEL_TRY(net_compat::dialUnixSocketTo(path, posix_compat::monotonicMs() + kListingMs));
  auto client =
      KEL_TRY(rpc_client::RpcClient::fromTcpStream(stream.release(), rpc_client::ReadBudget::millis(kListingMs)));
  client.redial = rpc_client::Endpoint::unixPath(path);
  client.shell_rpc_ms = kListingMs;
  return client;
}

Result<std::string> fetchLocalShellList(string_view home, std::uint32_t deadline_ms, LocalInventoryFailure* failure) {
  auto client = openHomeDaemon(home);
  if (!client) {
    if (failure) failure->phase = LocalInventoryFailure::Phase::transport;
    return fail(client.error());
  }
  client->read_budget = rpc_client::ReadBudget::millis(deadline_ms);
  // The whole exchange ends at the deadline, however the reply is paced.
  client->exchange_deadline_ms = io_ctx::MonotonicMs::now().value() + deadline_ms;
  auto reply = client->sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_list), "{}");
  if (!reply) {
    if (failure) failure->phase = client->handshake_answered ? LocalInventoryFailure::Phase::rpc
                                                             : LocalInventoryFailure::Phase::transport;
    return fail(reply.error());
  }
  return std::move(*reply);
}

Result<void> noteShellListRefusal(const std::optional<shell_rpc::RefusalToken>& refusal,
                                  LocalInventoryFailure* failure) {
  if (!refusal) return {};
  if (failure) {
    failure->phase = LocalInventoryFailure::Phase::rpc;
    failure->refusal = std::string(refusal->slice());
  }
  return fail(Error::RpcError);
}

Result<std::string> localShellListSnapshot(string_view home, std::uint32_t deadline_ms,
                                           LocalInventoryFailure* failure) {
  auto reply = KEL_TRY(fetchLocalShellList(home, deadline_ms, failure));
  KEL_TRY_VOID(noteShellListRefusal(shell_rpc::readShellListRefusal(reply), failure));
  return reply;
}

std::string unreachedReasonSentence(string_view refusal) {
  // The daemon's own words, cut so one line stays one line.
  std::string out = "the daemon refused: ";
  for (char c : refusal.substr(0, 400)) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

Result<std::string> localShellListSnapshot(string_view home, std::uint32_t budget_ms) {
  auto client = KEL_TRY(
      rpc_client::RpcClient::connectUnix(std::string(home) + "/kel.sock", rpc_client::ReadBudget::millis(budget_ms)));
  auto reply = client.shellList(std::nullopt);
  client.close();
  return reply;
}

std::string localInventoryFailureReason(Error error, const LocalInventoryFailure& failure) {
  if (failure.detail) return *failure.detail;
  if (error == Error::AppBackendRefused) return "No shells were stopped. Kel.app cannot use this Kel home's backend.";
  if (!failure.refusal.empty()) return unreachedReasonSentence(UnreachedKind::daemon, failure.refusal, 512);
  return std::string("local daemon ") + (failure.phase == LocalInventoryFailure::Phase::rpc ? "rpc" : "transport") +
         " failed (" + std::string(errorName(error)) + ")";
}

AncestryVerdict walkAncestry(std::int32_t pid, std::span<const std::int32_t> pids) {
  if (pid <= 0) return {};
  std::int32_t cur = pid;
  for (int step = 0; step < 64; ++step) {
    for (std::size_t i = 0; i < pids.size(); ++i)
      if (pids[i] > 0 && pids[i] == cur) return {AncestryVerdict::Kind::shell, i};
    if (cur == 1) return {AncestryVerdict::Kind::outside, 0};
    auto parent = process_ancestry::parentOf(cur);
    if (!parent) return {};
    cur = *parent;
  }
  return {};
}

}  // namespace kel::shell_inventory
