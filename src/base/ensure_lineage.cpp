/*
 * Keeps one process-wide flag that says whether this process is the kel command, and computes the
 * depth marker that limits chains of ensures. The marker travels through the environment: depth()
 * reads this process's own value, and childDepth() turns it into the value for a child or refuses
 * the child. At depth 0 both kinds of child are allowed, at 1 only a hand-off, and at kMaxDepth
 * neither. The flag and the depth are independent of each other; childDepth() doesn't look at the
 * flag.
 */
#include "base/ensure_lineage.h"

#include <atomic>

#include "base/decimal.h"
#include "base/env_vars.h"

namespace kel::ensure_lineage {
namespace {

// False until markKelCommand() runs, and nothing here sets it back. A process that never calls
// that function therefore keeps answering false.
std::atomic<bool> kel_command{false};

}  // namespace

void markKelCommand() { kel_command.store(true); }

bool isKelCommand() { return kel_command.load(); }

// The environment is read again on each call and nothing is cached, so a change to the variable
// shows in the next answer. The result is always between 0 and kMaxDepth.
std::uint32_t depth() {
  auto value = env_vars::get(env_vars::Var::KEL_ENSURE_DEPTH);
  if (!value) return 0;
  // Set but empty is not the same as unset: the empty text fails to parse and counts as kMaxDepth.
  // The reader's leniency applies too, so "+1" and "0_1" both mean 1.
  auto n = decimal::readUnsigned(*value, 32);
  // Unreadable and too large are folded into the bound together: "x", "3" and a number past 32
  // bits all give 2. The order of the two tests matters, since *n may only be read once n is known
  // to hold a value.
  if (!n || *n > kMaxDepth) return kMaxDepth;
  return static_cast<std::uint32_t>(*n);
}

// The text returned is meant for the child's environment; this process's own variable is left as
// it is. Both branches decide from one reading of the depth, so the check and the answer agree.
Result<std::string> childDepth(Child child) {
  const std::uint32_t own = depth();
  if (child == Child::start) {
    // A start is allowed only from depth 0. A process already below an ensure, at 1 or 2, is
    // refused, which keeps a started program from beginning another chain.
    if (own > 0) return fail(Error::EnsureDepthExceeded);
    return std::string("1");
  }
  // At depth 0 or 1 the hand-off goes ahead; at 2 it is refused, and this is what ends the chain.
  if (own >= kMaxDepth) return fail(Error::EnsureDepthExceeded);
  // The child gets the bound itself, not own + 1. A hand-off from depth 0 therefore passes "2",
  // just as one from depth 1 does, and the receiver can neither start nor hand off again.
  return std::to_string(kMaxDepth);
}

}  // namespace kel::ensure_lineage
