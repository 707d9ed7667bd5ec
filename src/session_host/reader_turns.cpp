/*
 * Paces reader turns: while a recent delivery has no output answering it, serving is held back for
 * at most kHoldNs. plan chooses between serving now and a wake time, pollTimeoutMs turns that time
 * into a timeout, and finish records the outcome for the next plan.
 */
#include "session_host/reader_turns.h"

#include <algorithm>

namespace kel::reader_turns {

std::optional<std::int64_t> Plan::pollTimeoutMs(std::uint64_t now_ns) const {
  if (!wake_ns) return std::nullopt;
  if (*wake_ns <= now_ns) return 0;
  // Rounds up so the poll does not end before the wake time: 1 ns left gives 1 ms, 1000001 ns
  // gives 2.
  const std::uint64_t ms = (*wake_ns - now_ns + 999999) / 1000000;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 2147483647));
}

bool TurnGate::narrow(bool input_delivered) {
  if (input_delivered && !overdue) open = false;
  return open;
}

Pending::Seen Pending::seen(bool waiting, bool reached, bool serve) {
  if (waiting) return reached ? Seen::left : Seen::held;
  return serve ? Seen::none : Seen::unseen;
}

void Pending::update(Seen s, std::uint64_t turn_ns) {
  switch (s) {
    case Seen::unseen: break;
    case Seen::none: since_ns.reset(); break;
    case Seen::held:
      // Keeps the first time, so the age grows over successive held turns; left restarts it.
      if (!since_ns) since_ns = turn_ns;
      break;
    case Seen::left: since_ns = turn_ns; break;
  }
}

Plan ReaderTurns::plan(std::uint64_t now_ns, std::optional<std::uint64_t> oldest) const {
  const bool quiet = !unanswered_delivery_ns || now_ns - *unanswered_delivery_ns > kHoldNs - 1;
  const bool overdue = oldest && now_ns - *oldest > kHoldNs - 1;
  if (quiet || overdue || !last_polled_ns || now_ns - *last_polled_ns > kHoldNs - 1) {
    return Plan{std::nullopt, true, overdue && unanswered_delivery_ns.has_value()};
  }
  // All times present are under kHoldNs old here, so the oldest expires first and sets the wake.
  std::uint64_t earliest = std::min(*unanswered_delivery_ns, *last_polled_ns);
  if (oldest) earliest = std::min(earliest, *oldest);
  return Plan{earliest + kHoldNs, false, false};
}

void ReaderTurns::finish(bool delivered, bool output, std::uint64_t turn_ns, const Plan& p) {
  if (delivered) {
    unanswered_delivery_ns = turn_ns;
  } else if (output) {
    unanswered_delivery_ns.reset();
  }
  if (p.serve) last_polled_ns = turn_ns;
}

}  // namespace kel::reader_turns
