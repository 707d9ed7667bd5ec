#include "daemon/daemon_local_road.h"

#include <memory>

#include "daemon/daemon_build_order.h"
#include "daemon/daemon_internal.h"

namespace kel::daemon {
namespace {

struct Prepared {
  SelectedImage selected;
  HandoffCopy copy;
};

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
  auto copy = KEL_TRY(HandoffCopy::prepare(selected->executable, home, wall_deadline_ms));
  auto kept = std::make_shared<Prepared>(Prepared{std::move(*selected), std::move(copy)});
  orchestrator::PreparedRunTarget out;
  out.path = kept->copy.path();
  out.executable = &kept->selected.executable;
  out.keep = kept;
  return out;
}

Result<std::shared_ptr<void>> takeLock(std::string_view home, std::int64_t wall_deadline_ms) {
  auto lock = KEL_TRY(daemon_build_order::Lock::acquire(home, wall_deadline_ms));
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
