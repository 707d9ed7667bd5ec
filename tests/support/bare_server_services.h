// The services of an RPC server that meets no census, checks no mint words
// and asks shells' hosts nothing: for tests, fuzz targets and benchmarks that
// build a server by hand. The product's daemon takes its services from its
// assembly.
#pragma once

#include "daemon/rpc_server.h"
#include "state/session_liveness.h"
#include "support/no_kill_receipts.h"

namespace kel::test {

inline rpc_server::Services bareServerServices(const session_liveness::WorkloadReceipts& receipts = noKillReceipts()) {
  return {.receipts = receipts, .mint_words = nullptr, .shell_probes = {}};
}

}  // namespace kel::test
