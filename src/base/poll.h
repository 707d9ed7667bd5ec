// Readiness: the one poll primitive of kel. Every bounded socket exchange
// (posix_compat's deadline loops, dialing, bounded waits) rests on once().
//
// An entry whose fd is negative is inactive: it is left out of the kernel
// call and comes back with revents 0. Up to 64 live entries of a sparse array
// are compacted on the stack; beyond that the scratch space is mapped for the
// call and unmapped afterwards. Safe from any thread; keeps no state.
#pragma once

#include <poll.h>

#include <cstddef>
#include <span>

#include "base/error.h"

namespace kel::poll {

// Live entries compacted on the stack before scratch memory is mapped.
inline constexpr std::size_t kStackEntries = 64;

// The bare poll(2). EINTR → Interrupted; EAGAIN, ENOMEM → SystemResources;
// EINVAL → InvalidArgument; EFAULT ends the process; others Unexpected.
Result<std::size_t> kernelWait(std::span<pollfd> fds, int timeout_ms);

// One poll over the array, skipping inactive entries. Interrupted is
// returned, not retried. A failed scratch mapping is SystemResources.
Result<std::size_t> once(std::span<pollfd> fds, int timeout_ms);

// The compacting path of once(), whatever the array holds.
Result<std::size_t> sparseWait(std::span<pollfd> live, int timeout_ms);

// once() repeated while it reports Interrupted (each turn with the full
// timeout).
Result<std::size_t> wait(std::span<pollfd> fds, int timeout_ms);

}  // namespace kel::poll
