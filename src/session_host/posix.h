// Thin system-call layer of the session host framework.
//
// Each wrapper makes one call, repeats it when a signal interrupted it (unless
// it is one of the *Interruptible forms, which report SignalInterrupt so the
// caller re-checks its deadline), turns the error number into a named Error,
// and stops the process on error numbers that only a wrong argument of our
// own can cause. Also the wait-status helpers the shell's group handling
// relies on. Any thread; no state.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kel::posix {

// Largest byte count handed to one read or write call.
inline constexpr std::size_t kMaxIo = 2147479552;

Result<int> socket(int type_flags);
Result<std::size_t> read(int fd, std::span<char> buf);
Result<std::size_t> pread(int fd, std::span<char> buf, off_t offset);
Result<std::size_t> write(int fd, std::string_view bytes);
Result<int> poll(pollfd* fds, nfds_t count, int timeout_ms);
Result<int> fcntl(int fd, int cmd, long arg);
Result<std::pair<int, int>> pipe2(int flags);
Result<void> flock(int fd, int op);
Result<int> accept(int listen_fd);
Result<int> dup2(int oldfd, int newfd);
Result<void> kill(pid_t pid, int sig);

struct Reaped {
  pid_t pid;
  std::uint32_t status;
};
// Blocking reap of one pid. ECHILD (the pid is not our child, or was reaped
// already) is ChildNotOwned rather than a stop.
Result<Reaped> waitpid(pid_t pid);

// The state of a child without reaping it: nullopt while it runs, else its
// raw wait status. ECHILD is ChildNotOwned, other failures ChildWaitFailed.
Result<std::optional<std::uint32_t>> childExitStatus(pid_t pid);

// Raw wait status from waitid's information.
std::uint32_t rawStatusFrom(int code, int status);

Result<std::size_t> readInterruptible(int fd, std::span<char> buf);
Result<std::size_t> writeInterruptible(int fd, std::string_view bytes);
Result<int> pollInterruptible(pollfd* fd, int timeout_ms);

[[noreturn]] void exit();

}  // namespace kel::posix
