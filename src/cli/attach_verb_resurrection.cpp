// What a spawned backing continues and why its shell starts again, read
// from the home's state document and epoch stamp, files the daemon and the
// boot write: apart from the attach's roads, which reading them needs none
// of.
//
// Client process, main thread.
#include <algorithm>
#include <string_view>

#include "base/log.h"
#include "cli/attach_verb.h"
#include "state/epoch.h"
#include "state/session_state.h"

namespace kel::attach_verb {

namespace {

using std::string_view;

constexpr auto kLog = log::scoped("libkel");

}  // namespace

host_loop::RestartCause restartCauseOf(const session_state::ShellSlot& slot, std::string_view stamp) {
  using host_loop::RestartCause;
  if (!slot.resurrected_from || !slot.creation_epoch || !epoch::sameEpoch(*slot.creation_epoch, stamp)) {
    return RestartCause::unknown;
  }
  if (slot.predecessor_epoch.tag != session_state::PredecessorEpoch::Tag::known) return RestartCause::unknown;
  const std::string_view predecessor = slot.predecessor_epoch.known;
  if (predecessor.empty() || epoch::isLegacyBootTimeStamp(epoch::bootPart(predecessor))) return RestartCause::unknown;
  return epoch::sameEpoch(predecessor, stamp) ? RestartCause::session_daemon_ended : RestartCause::host_restart;
}

Resurrection readResurrection(string_view home, const Result<session_state::SessionState>& state,
                              string_view backing) {
  Resurrection r;
  if (!state) {
    kLog.warn("restart cause unavailable session={} err={}", backing, errorName(state.error()));
    return r;
  }
  const auto slot = std::ranges::find_if(state->shell_slots, [&](const session_state::ShellSlot& s) {
    return s.backing_id == backing && s.resurrected_from.has_value();
  });
  if (slot == state->shell_slots.end()) return r;
  r.predecessor = agent_retained::Predecessor{*slot->resurrected_from, {}};
  if (slot->predecessor_epoch.tag == session_state::PredecessorEpoch::Tag::known) {
    r.predecessor->boot_epoch = slot->predecessor_epoch.known;
  }
  auto stamp = epoch::readStamp(home);
  if (!stamp) {
    kLog.warn("restart cause unavailable session={} err={}", backing, errorName(stamp.error()));
    return r;
  }
  r.cause = restartCauseOf(*slot, *stamp);
  return r;
}

}  // namespace kel::attach_verb
