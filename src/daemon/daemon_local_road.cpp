#include "daemon/daemon_local_road.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "base/home_dirs.h"
#include "base/thread_start.h"
#include "daemon/daemon_build_order.h"
#include "daemon/daemon_internal.h"
#include "remote/deploy.h"

namespace kel::daemon {
namespace {

struct Prepared {
  SelectedImage selected;
  std::optional<HandoffCopy> copy;
  // Declared last, so it is joined before anything else here goes.
  thread_start::Thread remover;

  // Deleting a 15 MB copy and its directory is page-cache and journal work
  // (about a millisecond, several under load) that nothing after the ensure
  // waits for: it runs on a thread of its own while the road verifies the
  // daemon and publishes the launcher, and is joined before the road
  // returns. A thread that cannot start leaves the removal to this thread.
  void retireCopy() {
    if (!copy) return;
    auto gone = [c = std::move(*copy)]() mutable { HandoffCopy removed(std::move(c)); };
    copy.reset();
    if (auto started = thread_start::Thread::start(std::move(gone), 1 << 18)) remover = std::move(*started);
  }
};

// What a start that could not make its private copy of the run target
// says: the copy, not the daemon, failed; every start makes one, a daemon
// that runs already included, because the check of the home's daemon runs
// from it; and a full disk names the space.
std::string copyFailure(std::string_view home, std::uint64_t size, Error error) {
  return deploy::executableCopyFailure(home_dirs::kTmp.at(home),
                                       "Every start checks this home's daemon, and starts it when none is running, "
                                       "from a private copy made there",
                                       size, error);
}

Result<orchestrator::PreparedRunTarget> prepare(std::string_view run_target, int fd, std::string_view home,
                                                std::int64_t wall_deadline_ms, std::string& refusal_text) {
  build_order::Refusal refusal;
  // The run target is the same file start after start: its digest is kept
  // in the home, beside the ensure child that selects it again.
  const build_hash::DigestCache cache(home);
  auto selected = SelectedImage::openRetainedWithRefusal(run_target, fd, wall_deadline_ms, &refusal, &cache);
  if (!selected) {
    refusal_text = std::string(refusal.message());
    return fail(selected.error());
  }
  auto copy = HandoffCopy::prepare(selected->executable, home, wall_deadline_ms);
  if (!copy) {
    refusal_text = copyFailure(home, selected->executable.size(), copy.error());
    return fail(copy.error());
  }
  auto kept = std::make_shared<Prepared>(Prepared{std::move(*selected), std::move(*copy), {}});
  orchestrator::PreparedRunTarget out;
  out.path = kept->copy->path();
  out.executable = &kept->selected.executable;
  out.keep = kept;
  out.retire_copy = [raw = kept.get()] { raw->retireCopy(); };
  return out;
}

Result<std::shared_ptr<void>> takeLock(std::string_view home, std::int64_t wall_deadline_ms) {
  auto lock = KEL_TRY_DROP_PATH(daemon_build_order::Lock::acquire(home, wall_deadline_ms));
  return std::shared_ptr<void>(std::make_shared<daemon_build_order::Lock>(std::move(lock)));
}

}  // namespace

orchestrator::LocalServices localRoadServices() {
  orchestrator::LocalServices services;
  services.prepare_run_target = &prepare;
  services.take_build_order_lock = &takeLock;
  return services;
}

}  // namespace kel::daemon
