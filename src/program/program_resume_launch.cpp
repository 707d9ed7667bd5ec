#include "program/program_resume_launch.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/posix_compat.h"

namespace kel::program_resume_launch {

std::string evaluatePreSpawn(std::string_view, std::string_view, program_resume_switch::Switch, embedder::SpawnArgv&) {
  return {};
}

void install(spawn_hooks::Services& spawn, SwitchOf switch_of) {
  spawn.decideResume = [switch_of = std::move(switch_of)](std::string_view home, std::string_view session,
                                                          void* data, embedder::SpawnArgv& argv) {
    const auto resume = switch_of && data ? switch_of(data) : program_resume_switch::Switch::on;
    return evaluatePreSpawn(home, session, resume, argv);
  };
  spawn.mintChildEnv = mintChildEnvHook;
}

namespace {

void wipe(void* p, std::size_t n) {
  volatile auto* b = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace

Result<void> mintChildEnvHook(embedder::ChildEnv& env) {
  if (::geteuid() == 0) {
    env.entry.fill('\0');
    env.len = 0;
    return {};
  }
  std::array<unsigned char, 32> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wipe(raw.data(), raw.size());
      return fail(Error::EntropyUnavailable);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<char, 43> text{};
  std::size_t o = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text[o++] = kUrl[(acc >> bits) & 63];
    }
  }
  if (bits > 0) text[o++] = kUrl[(acc << (6 - bits)) & 63];
  env.entry.fill('\0');
  const std::string_view prefix = program_resume::kChildEnvPrefix;
  std::memcpy(env.entry.data(), prefix.data(), prefix.size());
  std::memcpy(env.entry.data() + prefix.size(), text.data(), o);
  env.len = static_cast<std::uint8_t>(prefix.size() + o);
  wipe(raw.data(), raw.size());
  wipe(text.data(), text.size());
  return {};
}

// ---- owner watcher ----------------------------------------------------------

namespace {

process_birth::Identity identityOf(const program_resume::Record& r) {
  process_birth::Identity id;
  id.start = r.birth.start;
  id.micros = r.birth.micros;
  id.pid = r.owner;
  std::memcpy(id.boot_id.data(), r.birth.boot.data(), id.boot_id.size());
  return id;
}

}  // namespace

bool isIdentityAlive(const process_birth::Identity& identity) {
  auto now = process_birth::Identity::capture(identity.pid);
  if (!now || !(*now == identity)) return false;
  const std::string path = "/proc/" + std::to_string(identity.pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 1024> buf;
  std::size_t got = 0;
  bool ok = true;
  for (;;) {
    if (got == buf.size()) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return false;
  const std::string_view text(buf.data(), got);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  const std::size_t at = rest.find_first_not_of(' ');
  if (at == std::string_view::npos) return false;
  rest = rest.substr(at);
  const std::size_t end = rest.find(' ');
  const std::string_view state = rest.substr(0, end);
  return state.size() == 1 && state[0] != 'Z' && state[0] != 'X';
}

OwnerWatcher::~OwnerWatcher() {
  for (std::size_t i = 0; i < slots_.size(); ++i) closeSlot(i);
}

void OwnerWatcher::closeSlot(std::size_t i) {
  if (slots_[i] && slots_[i]->fd >= 0) ::close(slots_[i]->fd);
  slots_[i].reset();
}

bool OwnerWatcher::hasSlot(std::int32_t pid) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) { return s && s->pid == pid; });
}

void OwnerWatcher::sync(program_resume::Table& table, std::int64_t now_ms) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) continue;
    const Slot& s = *slots_[i];
    const bool kept = std::any_of(table.inUse().begin(), table.inUse().end(), [&](const program_resume::Record& r) {
      return !r.exited_ms && r.owner == s.pid && r.birth.start == s.identity.start &&
             r.birth.micros == s.identity.micros;
    });
    if (!kept) closeSlot(i);
  }
  for (std::size_t k = 0; k < table.count; ++k) {
    const program_resume::Record& r = table.records[k];
    if (r.exited_ms || hasSlot(r.owner)) continue;
    watchOwner(table, r, now_ms);
  }
  refreshFallbackSchedule(now_ms);
}

void OwnerWatcher::watchOwner(program_resume::Table& table, const program_resume::Record& record,
                              std::int64_t now_ms) {
  auto free = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s; });
  if (free == slots_.end()) return;
  const process_birth::Identity id = identityOf(record);
  const std::int32_t pid = record.owner;
  auto byPolling = [&] {
    if (isIdentityAlive(id)) {
      *free = Slot{id, pid, Mode::poll_fallback, -1};
    } else {
      table.ownerExited(pid, now_ms);
    }
  };
  if (force_poll_fallback) {
    byPolling();
    return;
  }
  const long fd = ::syscall(SYS_pidfd_open, pid, 0u);
  if (fd < 0) {
    if (errno == ESRCH) {
      table.ownerExited(pid, now_ms);
    } else {
      byPolling();
    }
    return;
  }
  // The pid may already belong to another process.
  auto now = process_birth::Identity::capture(pid);
  if (!now || !(*now == id)) {
    ::close(static_cast<int>(fd));
    table.ownerExited(pid, now_ms);
    return;
  }
  *free = Slot{id, pid, Mode::linux_pidfd, static_cast<int>(fd)};
}

void OwnerWatcher::refreshFallbackSchedule(std::int64_t now_ms) {
  const bool polling = std::any_of(slots_.begin(), slots_.end(),
                                   [](const auto& s) { return s && s->mode == Mode::poll_fallback; });
  if (!polling) {
    next_fallback_poll_ms_.reset();
    return;
  }
  // A check still ahead stays where it is: pushing it back on every turn
  // would never let it come under steady activity.
  if (next_fallback_poll_ms_ && now_ms < *next_fallback_poll_ms_) return;
  next_fallback_poll_ms_ = now_ms > std::numeric_limits<std::int64_t>::max() - kFallbackPollMs
                               ? std::numeric_limits<std::int64_t>::max()
                               : now_ms + kFallbackPollMs;
}

void OwnerWatcher::appendPollFds(std::vector<pollfd>& fds) {
  poll_start_index_ = fds.size();
  poll_count_ = 0;
  for (const auto& s : slots_) {
    if (!s || s->mode != Mode::linux_pidfd) continue;
    fds.push_back({s->fd, POLLIN, 0});
    ++poll_count_;
  }
}

std::optional<std::int64_t> OwnerWatcher::pollTimeoutMs(const program_resume::Table& table,
                                                        std::int64_t now_ms) const {
  std::optional<std::int64_t> at = table.nextDeadline();
  if (next_fallback_poll_ms_ && (!at || *next_fallback_poll_ms_ < *at)) at = next_fallback_poll_ms_;
  if (!at) return std::nullopt;
  if (*at <= now_ms) return 0;
  return std::min<std::int64_t>(*at - now_ms, 2147483647);
}

bool OwnerWatcher::service(program_resume::Table& table, std::span<const pollfd> polled, std::int64_t now_ms) {
  if (poll_start_index_) {
    // The entries sit in slot order, one per pidfd slot.
    std::size_t at = *poll_start_index_;
    for (std::size_t i = 0; i < slots_.size() && at < *poll_start_index_ + poll_count_; ++i) {
      if (!slots_[i] || slots_[i]->mode != Mode::linux_pidfd) continue;
      const bool ended = at < polled.size() && polled[at].fd == slots_[i]->fd && polled[at].revents != 0;
      ++at;
      if (!ended) continue;
      table.ownerExited(slots_[i]->pid, now_ms);
      closeSlot(i);
    }
    poll_start_index_.reset();
    poll_count_ = 0;
  }
  if (next_fallback_poll_ms_ && now_ms >= *next_fallback_poll_ms_) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i] || slots_[i]->mode != Mode::poll_fallback) continue;
      if (isIdentityAlive(slots_[i]->identity)) continue;
      table.ownerExited(slots_[i]->pid, now_ms);
      closeSlot(i);
    }
  }
  refreshFallbackSchedule(now_ms);
  return table.expire(now_ms);
}

}  // namespace kel::program_resume_launch
