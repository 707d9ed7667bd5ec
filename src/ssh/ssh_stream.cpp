// Streaming child runs of ssh.h.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/assert.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/poll.h"
#include "base/posix_compat.h"
#include "ssh/ssh.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");
constexpr std::size_t kStdoutChunk = 65536;
constexpr std::size_t kStderrChunk = 4096;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// Relays stdout to the sink as it arrives, on the calling thread. Two limits apply: `stall_ms`
// restarts with each stdout chunk, while `deadline_ms` is an absolute time that nothing extends.
Result<StreamResult> streamSpawnedChild(process_compat::Child& child, std::uint32_t stall_ms,
                                        std::optional<std::int64_t> deadline_ms,
                                        std::size_t stderr_max, const StreamSink& sink) {
  KEL_ASSERT(child.stdout_fd && child.stderr_fd);
  Fd out, err, pidfd;
  out.fd = *child.stdout_fd;
  err.fd = *child.stderr_fd;
  // The descriptors now belong to the guards above. Clearing the record's fields keeps it from
  // closing the same numbers again.
  child.stdout_fd.reset();
  child.stderr_fd.reset();
  std::string stderr_buf;
  stderr_buf.reserve(stderr_max);
  if (long p = ::syscall(SYS_pidfd_open, child.id, 0u); p >= 0) pidfd.fd = static_cast<int>(p);

  StreamResult result;
  std::optional<int> status;
  bool out_open = true, err_open = true;
  auto stall = io_ctx::MonotonicMs::now().plus(stall_ms);
  auto buffer = std::make_unique<char[]>(kStdoutChunk);

  // stderr is handed over before the child is killed, so the sink gets what was collected up to
  // the failure. The kill is skipped once a status is known, since a reaped pid may belong to
  // another process.
  auto failRun = [&](Error e) -> Result<StreamResult> {
    pidfd.reset();
    if (sink.failure_stderr) {
      if (auto r = sink.failure_stderr(stderr_buf); !r) {
        log.warn("stream failure stderr could not be relayed err={}", errorName(r.error()));
      }
    }
    if (!status) {
      ::kill(child.id, SIGKILL);
      status = waitBlocking(child.id);
    }
    out.reset();
    err.reset();
    child.term = decodeStatus(*status);
    child.forgetReaped();
    return fail(e);
  };

  for (;;) {
    if (!status) {
      auto r = posix_compat::waitpid(child.id, WNOHANG);
      if (!r) {
        status = kCollectedElsewhere;  // collected behind our back
      } else if (r->pid == child.id) {
        status = static_cast<int>(r->status);
      }
    }
    auto now = io_ctx::MonotonicMs::now();
    if (deadline_ms && now.reached(io_ctx::MonotonicMs(*deadline_ms))) return failRun(Error::DeadlineExceeded);
    // An exit alone does not end the run: output may still be in the pipes. From then on the stall
    // limit is off, but the deadline still holds.
    if (status && !out_open && !err_open) break;
    if (!status && now.reached(stall)) return failRun(Error::NoProgress);

    pollfd fds[3] = {{out_open ? out.fd : -1, POLLIN, 0},
                     {err_open ? err.fd : -1, POLLIN, 0},
                     {(!status && pidfd.fd >= 0) ? pidfd.fd : -1, POLLIN, 0}};
    // After the reap the poll does not wait. A pass that finds nothing ready ends the run, even if
    // a descendant still holds a write end open.
    int timeout = 0;
    if (!status) {
      auto until = stall;
      if (deadline_ms) until = io_ctx::MonotonicMs::min(until, io_ctx::MonotonicMs(*deadline_ms));
      std::int64_t left = std::max<std::int64_t>(0, now.msUntil(until));
      timeout = static_cast<int>(std::min<std::int64_t>(left, pidfd.fd >= 0 ? INT_MAX : 50));
    }
    auto ready = kel::poll::once(std::span(fds), timeout);
    if (!ready) {
      if (ready.error() == Error::Interrupted) continue;
      return failRun(Error::Transport);
    }
    if (*ready == 0) {
      if (status) break;
      continue;
    }
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
      char buf[kStderrChunk];
      auto n = posix_compat::read(err.fd, buf);
      if (!n) {
        if (n.error() != Error::WouldBlock) return failRun(Error::Transport);
      } else if (*n == 0) {
        err_open = false;
      } else {
        // Past the limit stderr is still read, so the child does not block on it, but merely
        // counted. With a limit of 1000, 900 held and 300 read, 100 are kept and 200 dropped.
        std::size_t fit = std::min(*n, stderr_max - stderr_buf.size());
        stderr_buf.append(buf, fit);
        result.stderr_dropped += *n - fit;
      }
    }
    if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      auto n = posix_compat::read(out.fd, std::span(buffer.get(), kStdoutChunk));
      if (!n) {
        if (n.error() != Error::WouldBlock) return failRun(Error::Transport);
      } else if (*n == 0) {
        out_open = false;
      } else {
        result.stdout_bytes += *n;
        if (!sink.write(std::string_view(buffer.get(), *n))) return failRun(Error::SinkFailed);
        // Set after the sink has returned, so a slow sink does not use up the child's allowance.
        // stderr output does not count as progress.
        stall = io_ctx::MonotonicMs::now().plus(stall_ms);
      }
    }
  }

  child.term = decodeStatus(*status);
  result.term = *child.term;
  stderr_buf.shrink_to_fit();
  result.stderr_bytes = std::move(stderr_buf);
  pidfd.reset();
  out.reset();
  err.reset();
  child.forgetReaped();
  return result;
}

}  // namespace kel::ssh
