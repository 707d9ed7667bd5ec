// The gate's tick: turns evidence files, child exits, abandonments, healthy
// masters and the backstop into outcomes, records them, releases locks and
// warm slots, expires offers and sweeps stray evidence and stale lanes. The
// whole tick runs under the gate mutex, on the tick thread or synchronously
// in a caller's thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "agent_gate/agent_gate.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "base/posix_compat.h"

namespace kel::agent_gate {

namespace {

constexpr auto log = log::scoped("agent_gate");

std::string_view errName(int e) { return errorName(errno_error::fromErrno(errno_error::Family::open, e)); }

std::int64_t statMs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool laneFileTarget(std::string_view name, std::string_view key, LaneId& out) {
  if (name.size() != key.size() + 1 + 16 + 8 || !name.starts_with(key) || name[key.size()] != '-' ||
      !name.ends_with(".cooloff")) {
    return false;
  }
  const std::string_view id = name.substr(key.size() + 1, 16);
  if (!hex::isLowerHex(id)) return false;
  std::copy(id.begin(), id.end(), out.begin());
  return true;
}

// A directory a sweep removes entries of, opened without following a link:
// a link put at its name while the gate runs must not have the sweep remove
// the files of the directory it points at. Null with errno set otherwise.
DIR* openSwept(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return d;
}

}  // namespace

AgentGate::SweepPass::~SweepPass() {
  if (dir) ::closedir(static_cast<DIR*>(dir));
}

void AgentGate::tickMain() {
  for (;;) {
    std::uint64_t wait_ms;
    {
      std::lock_guard l(mutex_);
      if (stopping_) return;
      wake_.reset();
      wait_ms = in_flight_ > 0 || !starts_.empty() ? kTickBusyMs : evidence_sweep_interval_ms_;
    }
    (void)wake_.timedWait(wait_ms * 1'000'000);
    {
      std::lock_guard l(mutex_);
      if (stopping_) return;
    }
    agentGateTick(io_ctx::systemClock().wallMs());
    admission_exchange::Server* server;
    {
      std::lock_guard l(mutex_);
      server = offer_server_.get();
    }
    if (server) {
      server->tick(io_ctx::systemClock().wallMs(), [this](const admission_exchange::Request& r, std::int64_t now) {
        return provideOffer(r, now);
      });
    }
  }
}

void AgentGate::agentGateTick(std::int64_t now_ms) {
  std::lock_guard l(mutex_);
  tickLocked(now_ms);
}

void AgentGate::tickLocked(std::int64_t now) {
  sweepUnregisteredEvidenceLocked(now);
  for (auto it = starts_.begin(); it != starts_.end();) {
    auto next = std::next(it);
    if (it->second->deadline_ms <= now) dropStartLocked(it->first);
    it = next;
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [ticket, entry] : entries_) {
      TicketEntry& e = *entry;
      if (e.outcome) continue;
      const std::int64_t age = std::max<std::int64_t>(0, now - e.started_ms);
      const bool expired = e.child_exited || e.abandon_requested || age >= backstop_ms_;
      std::optional<Outcome> outcome;
      if (e.kind == admission_exchange::Kind::upload_mux_only) {
        if (expired) outcome = Outcome::abandoned;
      } else {
        const bool evidence = e.equivalent_evidence || ::access(e.reservation->evidence_path.c_str(), F_OK) == 0;
        if (evidence) {
          outcome = Outcome::auth_ok;
        } else if (e.child_exited) {
          outcome = Outcome::auth_failed;
        } else if (e.abandon_requested) {
          outcome = Outcome::abandoned;
        } else if (age >= backstop_ms_) {
          log.err("auth evidence backstop ticket={} host={} age_ms={}", ticket,
                  text_sanitize::escapeControlsForLog(e.reservation->host), age);
          outcome = Outcome::abandoned;
        }
      }
      if (!outcome) continue;
      const Ticket t = ticket;
      completeEntryLocked(t, e, *outcome, now);
      Reservation* r = e.reservation;
      entries_.erase(t);
      in_flight_ -= 1;
      dropLocked(r);
      changed = true;
      break;  // the map changed: start over
    }
  }
}

void AgentGate::completeEntryLocked(Ticket ticket, TicketEntry& e, Outcome outcome, std::int64_t now) {
  const OutcomeFiles files = outcomeFiles(e.target);
  if (outcome == Outcome::auth_ok) {
    failure_mirror_.reset();
    if (auto p = persistAuthOk(files, now); !p) {
      log.err("auth outcome state persistence failed ticket={} outcome=auth_ok err={} mirror_delay_ms=0", ticket,
              errorName(p.error()));
    }
  } else if (outcome == Outcome::auth_failed) {
    const std::uint32_t minimum = failure_mirror_ ? failure_mirror_->fail_count : 0;
    auto p = persistAuthFailed(files, now, minimum);
    if (p) {
      if (p->agent_bumped) failure_mirror_.reset();
    } else {
      std::uint32_t count = minimum == std::numeric_limits<std::uint32_t>::max() ? minimum : minimum + 1;
      if (auto rec = cooloff_record::read(cooloff_path_, now); rec && rec->fail_count > count) count = rec->fail_count;
      failure_mirror_ = FailureMirror{now, count};
      log.err("auth outcome state persistence failed ticket={} outcome=auth_failed err={} mirror_delay_ms={}", ticket,
              errorName(p.error()), cooloffDelayMs(count));
    }
    if (e.target) sweepStaleTargetLanes(e.target->id);
  }
  if (::unlink(e.reservation->evidence_path.c_str()) != 0 && errno != ENOENT) {
    log.warn("agent token removal failed ticket={} err={}", ticket, errName(errno));
  }
  e.outcome = outcome;
  releaseEntryLocks(e);
  if (outcome != Outcome::auth_ok) dropStartLocked(ticket);
}

void AgentGate::releaseEntryLocks(TicketEntry& e) {
  if (e.lock_fd) {
    if (auto u = posix_compat::flock(*e.lock_fd, posix_compat::LOCK::UN); !u) {
      log.warn("agent flock release failed err={}", errorName(u.error()));
    }
    ::close(*e.lock_fd);
    e.lock_fd.reset();
  }
  if (e.cap_held) {
    slots().post();
    e.cap_held = false;
  }
}

void AgentGate::dropLocked(Reservation* r) {
  KEL_ASSERT(r && r->gate == this && r->retains > 0);
  r->retains -= 1;
  if (r->retains > 0) return;
  if (::unlink(r->evidence_path.c_str()) != 0 && errno != ENOENT) {
    log.warn("agent evidence removal failed admission#{} err={}", r->serial, errName(errno));
  }
  reservations_.erase(r->serial);
}

void AgentGate::dropStartLocked(Ticket ticket) {
  auto it = starts_.find(ticket);
  if (it == starts_.end()) return;
  Reservation* r = it->second->reservation;
  starts_.erase(it);
  dropLocked(r);
}

void AgentGate::sweepUnregisteredEvidenceLocked(std::int64_t now) {
  if (last_evidence_sweep_ms_) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, now - *last_evidence_sweep_ms_);
    if (elapsed < evidence_sweep_interval_ms_) return;
  }
  last_evidence_sweep_ms_ = now;
  if (!evidence_sweep_pass_) {
    DIR* d = openSwept(evidence_dir_);
    if (!d) {
      log.warn("agent evidence sweep open failed err={}", errName(errno));
      return;
    }
    evidence_sweep_pass_ = std::make_unique<SweepPass>();
    evidence_sweep_pass_->dir = d;
  }
  DIR* d = static_cast<DIR*>(evidence_sweep_pass_->dir);
  for (std::size_t n = 0; n < kEvidenceSweepEntriesMax; ++n) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) log.warn("agent evidence sweep read failed err={}", errName(errno));
      evidence_sweep_pass_.reset();  // the next run starts over
      return;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    bool live = false;
    for (const auto& [serial, r] : reservations_) {
      if (r->reference() == name) {
        live = true;
        break;
      }
    }
    if (live) continue;
    if (now - statMs(st) < kUnregisteredEvidenceAgeMsMax) continue;
    if (::unlinkat(::dirfd(d), ent->d_name, 0) != 0 && errno != ENOENT) {
      log.warn("agent evidence sweep delete failed err={}", errName(errno));
    }
  }
}

void AgentGate::sweepStaleTargetLanes(const LaneId& own) {
  DIR* d = openSwept(gate_dir_);
  if (!d) {
    log.warn("agent lane sweep open failed err={}", errName(errno));
    return;
  }
  const std::int64_t now = io_ctx::systemClock().wallMs();
  for (std::size_t n = 0; n < kTargetLaneSweepMax; ++n) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) log.warn("agent lane sweep read failed err={}", errName(errno));
      break;
    }
    LaneId id{};
    if (!laneFileTarget(ent->d_name, key_, id) || id == own) continue;
    const std::string path = gate_dir_ + "/" + ent->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) log.warn("agent lane sweep delete failed err={}", errName(errno));
      continue;
    }
    if (now - statMs(st) <= kCooloffStaleAfterMs) continue;
    auto locked = cooloff_record::lockForUpdate(path, cooloff_record::UpdateLockMode::blocking);
    if (!locked) {
      log.warn("agent lane sweep delete failed err={}", errorName(locked.error()));
      continue;
    }
    struct stat again {};
    // A record the lock itself made afresh is empty and counts as stale.
    const bool stale = ::fstat(locked->fd, &again) == 0 &&
                       (locked->created || now - statMs(again) > kCooloffStaleAfterMs);
    if (stale && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log.warn("agent lane sweep delete failed err={}", errName(errno));
    }
    (void)posix_compat::flock(locked->fd, posix_compat::LOCK::UN);
    ::close(locked->fd);
  }
  ::closedir(d);
}

std::optional<admission_exchange::Answer> AgentGate::provideOffer(const admission_exchange::Request& request,
                                                                  std::int64_t now) {
  std::lock_guard l(mutex_);
  auto it = starts_.find(request.ticket);
  if (it == starts_.end()) return std::nullopt;
  const Start& s = *it->second;
  if (s.meta != request.metadata || s.deadline_ms <= now) return std::nullopt;
  if (request.operation == admission_exchange::Operation::metadata) {
    const auto bytes = admission_exchange::encodeMetadataReply({s.deadline_ms, s.kind});
    return admission_exchange::Answer{std::string(bytes.data(), bytes.size()), s.deadline_ms};
  }
  if (s.kind == admission_exchange::Kind::upload_mux_only) return std::nullopt;  // nothing to create
  auto reply = admission_exchange::encodeEvidenceReply(request.ticket, s.reservation->evidence_path);
  if (!reply) return std::nullopt;
  return admission_exchange::Answer{std::move(*reply), s.deadline_ms};
}

}  // namespace kel::agent_gate
