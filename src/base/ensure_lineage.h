// Who may start a home's daemon, and how far: the kel command marks itself
// when it starts (a test, a benchmark or a tool that links the libraries is
// not it, so the run-target search never picks such a program's own image),
// and an ensure child is told in KEL_ENSURE_DEPTH how far down a chain of
// ensures it runs: 1 for the ensure a session start (or an owner client)
// runs, kMaxDepth for one an ensure handed the home to. A process an ensure
// started runs no session start's ensure, and the ensure a hand-off started
// hands off no further, so a chain has at most two links whatever program
// sits at its end.
//
// The daemon an ensure launches does not inherit the depth (its shells, and
// the starts typed in them, begin again at 0). Any thread; the mark is set
// once, before the first thread starts.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kel::ensure_lineage {

// Called by the kel command's entry point, first thing.
void markKelCommand();
// Whether this process is the kel command (marked at its start).
bool isKelCommand();

inline constexpr std::uint32_t kMaxDepth = 2;

// This process's place in a chain, from KEL_ENSURE_DEPTH: 0 when unset; a
// value that is not a small decimal counts as the bound, so a damaged
// marker can only stop a chain, never lengthen it.
std::uint32_t depth();

// How an ensure child is started: by a session start or an owner client
// (`start`), or by an ensure handing the home to its selected run target.
enum class Child : std::uint8_t { start = 0, handoff = 1 };

// The KEL_ENSURE_DEPTH value for such a child, or EnsureDepthExceeded when
// this process may not start it.
Result<std::string> childDepth(Child child);

}  // namespace kel::ensure_lineage
