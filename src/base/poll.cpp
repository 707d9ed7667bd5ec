/*
 * Runs poll(2) over arrays that may hold inactive entries. A fully live array goes from once()
 * straight to kernelWait(); any other goes through sparseWait(), which polls a compacted copy and
 * carries the results back. wait() puts a loop around once() for callers that don't want to see
 * interruptions.
 */
#include "base/poll.h"

#include <sys/mman.h>

#include <cerrno>

#include "base/assert.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"

namespace kel::poll {

Result<std::size_t> kernelWait(std::span<pollfd> fds, int timeout_ms) {
  io_ctx::ensureInit();
  int rc = ::poll(fds.data(), fds.size(), timeout_ms);
  if (rc >= 0) return static_cast<std::size_t>(rc);
  if (errno == EFAULT) KEL_UNREACHABLE();
  return fail(errno_error::fromErrno(errno_error::Family::poll, errno));
}

Result<std::size_t> sparseWait(std::span<pollfd> fds, int timeout_ms) {
  std::size_t live = 0;
  for (auto& p : fds) {
    // Cleared before anything can fail, so inactive entries read 0 and no entry keeps the result
    // of an earlier poll.
    p.revents = 0;
    if (p.fd >= 0) ++live;
  }
  pollfd stack[kStackEntries];
  pollfd* scratch = stack;
  std::size_t mapped_bytes = 0;
  if (live > kStackEntries) {
    mapped_bytes = live * sizeof(pollfd);
    void* m = ::mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return fail(Error::SystemResources);
    scratch = static_cast<pollfd*>(m);
  }
  std::size_t n = 0;
  for (const auto& p : fds) {
    if (p.fd >= 0) scratch[n++] = {p.fd, p.events, 0};
  }
  auto r = kernelWait(std::span<pollfd>(scratch, n), timeout_ms);
  if (r) {
    // Live entries were copied in array order, so the same walk pairs them again: with fds 5, -1,
    // 7, scratch[1] belongs to fds[2].
    std::size_t i = 0;
    for (auto& p : fds) {
      if (p.fd >= 0) p.revents = scratch[i++].revents;
    }
  }
  if (mapped_bytes) ::munmap(scratch, mapped_bytes);
  return r;
}

Result<std::size_t> once(std::span<pollfd> fds, int timeout_ms) {
  bool all_live = true;
  for (const auto& p : fds) {
    if (p.fd < 0) {
      all_live = false;
      break;
    }
  }
  if (all_live) return kernelWait(fds, timeout_ms);
  return sparseWait(fds, timeout_ms);
}

Result<std::size_t> wait(std::span<pollfd> fds, int timeout_ms) {
  while (true) {
    auto r = once(fds, timeout_ms);
    if (r || r.error() != Error::Interrupted) return r;
  }
}

}  // namespace kel::poll
