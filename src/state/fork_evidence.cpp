#include "state/fork_evidence.h"

#include "base/io_ctx.h"
#include "session_host/cfg.h"
#include "session_host/ipc.h"
#include "session_host/socket.h"
#include "state/lifecycle_journal.h"
#include "state/shell_identity.h"

namespace kel::fork_evidence {

Result<Verdict> observe(std::string_view home, std::string_view backing_id, std::int64_t reserved_at_ms) {
  auto cfg = cfg::shellDirs(home);
  if (!cfg) return cfg.error() == Error::OutOfMemory ? Result<Verdict>(fail(Error::OutOfMemory)) : Verdict::unproven;
  if (shell_identity::pathComponent(backing_id)) {
    auto path = socket::getSocketPath(cfg->socket_dir, backing_id);
    if (!path && path.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    if (path) {
      auto probe = ipc::probeSessionBy(*path, ipc::Deadline::after(kProbeBudgetMs * 1000000));
      if (probe) return Verdict::live;
    }
  }
  auto lease = lifecycle_journal::acquire(cfg->socket_dir, io_ctx::MonotonicMs::now().plus(kProbeBudgetMs),
                                          lifecycle_journal::Access::shared);
  if (!lease) return lease.error() == Error::OutOfMemory ? Result<Verdict>(fail(Error::OutOfMemory)) : Verdict::unproven;
  // A strict read refuses a journal that met damage and makes what was read
  // durable before it is believed. It reads from the oldest retained entry,
  // not from cursor 0: a journal whose early records were compacted away
  // still indexes every death it holds.
  if (auto strict = lease->requireStrict(std::nullopt); !strict)
    return strict.error() == Error::OutOfMemory ? Result<Verdict>(fail(Error::OutOfMemory)) : Verdict::unproven;
  auto ts = lease->timestampMax(backing_id);
  if (!ts) return Verdict::unproven;
  return *ts >= reserved_at_ms ? Verdict::ended : Verdict::unproven;
}

}  // namespace kel::fork_evidence
