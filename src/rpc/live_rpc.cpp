/*
 * Turns the time left before an absolute deadline into a connect timeout, then hands the deadline
 * itself to the connected client.
 */
#include "rpc/live_rpc.h"

#include <algorithm>

#include "base/posix_compat.h"

namespace kel::live_rpc {

Result<rpc_client::RpcClient> dial(const LiveRoute& route, Deadline deadline) {
  const std::int64_t remaining = deadline.at_ms - posix_compat::monotonicMs();
  if (remaining <= 0) return fail(Error::Timeout);
  // The clamp keeps the cast from wrapping: with 5000000000 ms left the timeout becomes
  // 2147483647, while 1500 stays 1500.
  const auto timeout = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, 0x7fffffff));
  auto budget = rpc_client::ReadBudget::callerControlled("live call owns an absolute deadline");
  auto client = route.forward
                    ? KEL_TRY(route.forward->connect(route.unix_path, timeout, std::move(budget)))
                    : KEL_TRY(rpc_client::RpcClient::connectEndpointWithin(
                          rpc_client::Endpoint::unixPath(route.unix_path), timeout, std::move(budget)));
  client.exchange_deadline_ms = deadline.at_ms;
  return client;
}

}  // namespace kel::live_rpc
