#include "session_host/host_loop_sidecars.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/fs_compat.h"
#include "base/log.h"
#include "base/text_sanitize.h"

namespace kel::host_loop {

bool CwdSampleGate::onOutput(std::int64_t now_ms) {
  bool due = now_ms >= next_cwd_sample_ms;
  if (due) next_cwd_sample_ms = now_ms + interval_ms;
  sample_pending = true;
  return due;
}

bool CwdSampleGate::takeDue(std::int64_t now_ms) {
  if (!sample_pending || now_ms < next_cwd_sample_ms) return false;
  sample_pending = false;
  return true;
}

void CwdSampleGate::confirmStartupSample(std::int64_t now_ms) {
  if (startup_confirmations_left == 0) return;
  --startup_confirmations_left;
  sample_pending = true;
  next_cwd_sample_ms = now_ms + interval_ms;
}

void CwdSampleGate::retryStartupSample(std::int64_t now_ms) {
  if (startup_retries_left == 0) return;
  --startup_retries_left;
  sample_pending = true;
  next_cwd_sample_ms = now_ms + interval_ms;
}

std::optional<std::int64_t> CwdSampleGate::pollTimeoutMs(std::int64_t now_ms) const {
  if (!sample_pending) return std::nullopt;
  if (now_ms >= next_cwd_sample_ms) return 0;
  return std::min(next_cwd_sample_ms - now_ms, interval_ms);
}

std::optional<std::string>& ObservedSidecarState::slotFor(dod_dir::ObservedSidecar which) {
  switch (which) {
    case dod_dir::ObservedSidecar::title: return title;
    case dod_dir::ObservedSidecar::foreground: return foreground;
    default: return cwd;
  }
}

Result<bool> writeObservedSidecarIfChanged(std::string_view state_dir, dod_dir::ObservedSidecar which,
                                           ObservedSidecarState& last, std::optional<std::string_view> value) {
  std::string_view v = value.value_or(std::string_view{});
  auto& slot = last.slotFor(which);
  if (slot && *slot == v) return false;
  KEL_TRY_VOID(dod_dir::writeObservedSidecar(state_dir, which, v));
  slot = std::string(v);
  return true;
}

std::optional<std::string> observeCwd(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  int n = std::snprintf(path, sizeof path, "/proc/%d/cwd", pid);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return std::nullopt;
  char buf[4097];
  ssize_t len = ::readlink(path, buf, sizeof buf);
  if (len < 1 || len > 4096 || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(len));
}

std::optional<std::string> observeForeground(std::optional<std::int32_t> group) {
  if (!group || *group <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(*group));
  char buf[64];
  auto n = fs_compat::readFileUnsizedAbsolute(path, std::span<char>(buf, sizeof buf));
  if (!n || *n == 0) return std::nullopt;
  std::string name(buf, *n);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

void establishCommandSidecar(const std::vector<std::string>& command, std::string_view state_dir) {
  if (!dod_dir::refuseReplacedParents(state_dir)) return;
  if (auto dir = fs_compat::openDirAbsolute(state_dir)) [[maybe_unused]] auto r = dir->deleteFile("kel-command");
  if (command.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += command[i];
  }
  if (joined.empty()) return;
  auto write = [&]() -> Result<void> {
    return dod_dir::writeStateFile(state_dir, "kel-command", joined);
  };
  if (auto r = write(); !r) {
    log::default_log.warn("persist command sidecar failed dir={} err={}", text_sanitize::escapeControlsForLog(state_dir), errorName(r.error()));
  }
}

}  // namespace kel::host_loop
