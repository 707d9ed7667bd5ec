// The outcome files of a ticket: how a success or a failure is written into
// the warm mark, the cool-off records and the last-failure file. Shared by
// the gate's tick and the exec holder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "agent_gate/agent_gate.h"
#include "base/errno_error.h"
#include "base/posix_compat.h"
#include "base/private_file.h"

namespace kel::agent_gate {

namespace {

using cooloff_record::UpdateLockMode;

// Locks taken, released in reverse order (unlock, then close).
class Held {
 public:
  ~Held() {
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
      (void)posix_compat::flock(*it, posix_compat::LOCK::UN);
      ::close(*it);
    }
  }
  Result<cooloff_record::OpenedFile> lock(const std::string& path) {
    auto opened = KEL_TRY(cooloff_record::lockForUpdate(path, UpdateLockMode::blocking));
    fds_.push_back(opened.fd);
    return opened;
  }

 private:
  std::vector<int> fds_;
};

Error lastError() { return errno_error::fromErrno(errno_error::Family::open, errno); }

Result<void> setTimes(int fd, std::int64_t now_ms) {
  timespec t[2];
  t[0].tv_sec = now_ms / 1000;
  t[0].tv_nsec = (now_ms % 1000) * 1'000'000;
  t[1] = t[0];
  if (::futimens(fd, t) != 0) return fail(lastError());
  return {};
}

Result<void> removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(lastError());
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> writeAllAt0(int fd, std::string_view bytes) {
  if (::ftruncate(fd, 0) != 0) return fail(lastError());
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(Error::Unseekable);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_error::fromErrno(errno_error::Family::write, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::uint32_t> bumpCooloffLocked(int fd, std::int64_t now_ms, std::uint32_t minimum) {
  std::uint32_t previous = minimum;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != 0) {
    if (auto s = cooloff_record::readFromFile(fd, now_ms)) previous = std::max(s->fail_count, minimum);
  }
  const std::uint32_t count = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
  KEL_TRY_VOID(writeAllAt0(fd, std::to_string(count) + "\n"));
  KEL_TRY_VOID(setTimes(fd, now_ms));
  if (::fsync(fd) != 0) return fail(lastError());
  return count;
}

Result<void> persistAuthOk(const OutcomeFiles& files, std::int64_t now_ms) {
  Held held;
  bool lane_locked = false;
  if (files.target && exists(files.target->cooloff_path)) {
    KEL_TRY(held.lock(files.target->cooloff_path));
    lane_locked = true;
  }
  KEL_TRY(held.lock(files.last_failure_path));
  bool agent_locked = false;
  if (exists(files.agent_cooloff_path)) {
    KEL_TRY(held.lock(files.agent_cooloff_path));
    agent_locked = true;
  }
  // Only its times are kept, so nothing is truncated: a stamp is opened
  // without following a link or waiting on a pipe.
  const int w = KEL_TRY(private_file::openOwnedAt(AT_FDCWD, files.warm_path.c_str(), O_WRONLY | O_CREAT, 0666));
  auto stamped = setTimes(w, now_ms);
  ::close(w);
  KEL_TRY_VOID(stamped);
  if (lane_locked) KEL_TRY_VOID(removeIfThere(files.target->cooloff_path));
  if (agent_locked) KEL_TRY_VOID(removeIfThere(files.agent_cooloff_path));
  KEL_TRY_VOID(removeIfThere(files.last_failure_path));
  return {};
}

Result<FailureRecorded> persistAuthFailed(const OutcomeFiles& files, std::int64_t now_ms, std::uint32_t minimum) {
  Held held;
  if (files.target) {
    auto lane = KEL_TRY(held.lock(files.target->cooloff_path));
    KEL_TRY(bumpCooloffLocked(lane.fd, now_ms, 0));
  }
  auto last = KEL_TRY(held.lock(files.last_failure_path));
  bool bump_agent = true;
  if (files.target) {
    const auto& id = files.target->id;
    if (minimum != 0) {
      bump_agent = true;
    } else if (last.created) {
      bump_agent = false;  // no failure was recorded before
    } else {
      struct stat st {};
      if (::fstat(last.fd, &st) != 0) {
        bump_agent = true;
      } else {
        const std::int64_t m = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        if (now_ms - m > kCooloffStaleAfterMs) {
          bump_agent = false;
        } else {
          char buf[17];
          const ssize_t n = ::pread(last.fd, buf, sizeof buf, 0);
          bump_agent = !(n == 16 && std::string_view(buf, 16) == std::string_view(id.data(), id.size()));
        }
      }
    }
    KEL_TRY_VOID(writeAllAt0(last.fd, std::string_view(id.data(), id.size())));
    KEL_TRY_VOID(setTimes(last.fd, now_ms));
  } else {
    KEL_TRY_VOID(removeIfThere(files.last_failure_path));
  }
  FailureRecorded out;
  if (bump_agent) {
    auto agent = KEL_TRY(held.lock(files.agent_cooloff_path));
    out.agent_count = KEL_TRY(bumpCooloffLocked(agent.fd, now_ms, minimum));
    out.agent_bumped = true;
    KEL_TRY_VOID(removeIfThere(files.warm_path));
  }
  return out;
}

}  // namespace kel::agent_gate
