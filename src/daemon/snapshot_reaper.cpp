/*
 * Walks two directories of one storage in bounded slices and passes names that parse as split
 * backing ids to the ownership code to reap. step() turns a pending request into a Scan, which
 * keeps the open storage and read position between calls. One mutex guards both, so request() can
 * wait for a running step.
 */
#include "daemon/snapshot_reaper.h"

#include <optional>

#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "session_host/ipc.h"
#include "session_host/snapshot_ownership.h"
#include "session_host/snapshot_storage.h"
#include "state/shell_identity.h"

namespace kel::snapshot_reaper {

struct Reaper::Scan {
  enum class Phase : std::uint8_t { view = 0, claims = 1 };
  std::string path;  // the storage root
  snapshot_ownership::Storage storage;
  std::optional<fs_compat::Dir::Iterator> iterator;
  Phase phase = Phase::view;
};

Reaper::Reaper(std::string home) : home_(std::move(home)) {}
Reaper::~Reaper() = default;

void Reaper::request() {
  std::lock_guard g(mu_);
  requested_ = true;
}

#if defined(KEL_TEST_SEAMS)
bool Reaper::scanning() const {
  std::lock_guard g(mu_);
  return scan_ != nullptr;
}
#endif

// Any failure to find or verify the storage leaves no scan; the next
// request tries again.
void Reaper::startScan() {
  auto home = snapshot_storage::canonicalWithLinks(home_, snapshot_storage::kMaxLinks);
  if (!home) return;
  auto dod = snapshot_storage::canonicalWithLinks(home_dirs::kDod.at(*home), snapshot_storage::kMaxLinks);
  if (!dod) return;
  auto scan = std::make_unique<Scan>();
  scan->path = home_dirs::kPeek.at(*home);
  auto storage = snapshot_ownership::Storage::open(scan->path, *dod);
  if (!storage) return;
  scan->storage = std::move(*storage);
  scan->iterator.emplace(scan->storage.view.fd());
  scan_ = std::move(scan);
}

std::size_t Reaper::step() {
  std::lock_guard g(mu_);
  if (!scan_) {
    if (!requested_) return 0;
    // Cleared before the start, so a failed start uses up the request; one made during a scan
    // stays set and starts another afterwards.
    requested_ = false;
    startScan();
    if (!scan_) return 0;
  }
  const auto deadline = ipc::Deadline::after(kStepBudgetNs);
  std::size_t read = 0;
  while (read < kEntriesPerStep && deadline.remainingMs()) {
    auto entry = scan_->iterator->next();
    if (entry && !*entry && scan_->phase == Scan::Phase::view) {
      scan_->phase = Scan::Phase::claims;
      scan_->iterator.emplace(scan_->storage.claims.fd());
      continue;
    }
    // A read error in either phase ends the whole scan, so one in the view phase skips the claims.
    if (!entry || !*entry) {
      scan_.reset();  // the storage's directories close with it
      break;
    }
    // Counted before the name checks, so unrelated files use up the bound too: 40 view and 40
    // claims entries take steps of 64 and 16, time permitting.
    ++read;
    std::string_view candidate = (*entry)->name;
    if (scan_->phase == Scan::Phase::claims) {
      if (!candidate.ends_with(".record")) continue;
      candidate.remove_suffix(7);
    }
    if (!shell_identity::parseSplitBackingId(candidate)) continue;
    snapshot_ownership::reap(scan_->storage, scan_->path, candidate, deadline);
  }
  return read;
}

}  // namespace kel::snapshot_reaper
