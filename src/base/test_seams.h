// Test seams: environment words that only test builds read. A folder that
// uses one defines KEL_TEST_SEAMS for its library in test builds and includes
// this header from the source file that reads it (never from a header), so a
// release build has neither the code nor the names (CI looks for them in a
// release tree's seam probe, every library object linked).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kel::env_vars {

#if defined(KEL_TEST_SEAMS)
// Test seams, compiled only into test builds (the folders that use them
// define KEL_TEST_SEAMS there); a release build has neither the code nor the
// names, and they never appear in the catalogue's listings.
enum class TestSeam : std::uint8_t {
  push_anchors_file,
  push_endpoints,
  birth_ledger_home,
  start_exit_daemon_stop,
  push_sender_start_refused,
  program_thread_refused,
  agent_provider_socket,
  doctor_root,
  watch_hub_ready_ms,
  home_agent_down_pause,
  detached_attach_child,
  program_resume_window_s,
  owner_idle_ms,
  owner_retirement_hold_ms,
  owner_acquire_delay_ms,
  ssh_establish_cold_ms,
  daemon_sweep_s,
  doctor_budget_ms,
  watch_probe_ack_ms,
  host_place_limit_ms,
  launch_finish_ms,
  attach_connected_hold,
  agent_choice_unanswered,
  host_socket_unlink_delay_ms,
  start_refusal_untold,
};
inline std::optional<std::string_view> getTestSeam(TestSeam seam) {
  const char* value = nullptr;
  switch (seam) {
    case TestSeam::push_anchors_file: value = std::getenv("KEL_TEST_PUSH_ANCHORS_FILE"); break;
    case TestSeam::push_endpoints: value = std::getenv("KEL_TEST_PUSH_ENDPOINTS"); break;
    case TestSeam::birth_ledger_home: value = std::getenv("KEL_TEST_BIRTH_LEDGER_HOME"); break;
    case TestSeam::start_exit_daemon_stop: value = std::getenv("KEL_TEST_START_EXIT_DAEMON_STOP"); break;
    case TestSeam::push_sender_start_refused: value = std::getenv("KEL_TEST_PUSH_SENDER_START_REFUSED"); break;
    case TestSeam::program_thread_refused: value = std::getenv("KEL_TEST_PROGRAM_THREAD_REFUSED"); break;
    case TestSeam::agent_provider_socket: value = std::getenv("KEL_TEST_AGENT_PROVIDER_SOCKET"); break;
    case TestSeam::doctor_root: value = std::getenv("KEL_TEST_DOCTOR_ROOT"); break;
    case TestSeam::home_agent_down_pause: value = std::getenv("KEL_TEST_HOME_AGENT_DOWN_PAUSE"); break;
    case TestSeam::watch_hub_ready_ms: value = std::getenv("KEL_TEST_WATCH_HUB_READY_MS"); break;
    case TestSeam::detached_attach_child: value = std::getenv("KEL_TEST_DETACHED_ATTACH_CHILD"); break;
    case TestSeam::program_resume_window_s: value = std::getenv("KEL_TEST_PROGRAM_RESUME_WINDOW_S"); break;
    case TestSeam::owner_idle_ms: value = std::getenv("KEL_TEST_OWNER_IDLE_MS"); break;
    case TestSeam::owner_retirement_hold_ms: value = std::getenv("KEL_TEST_OWNER_RETIREMENT_HOLD_MS"); break;
    case TestSeam::owner_acquire_delay_ms: value = std::getenv("KEL_TEST_OWNER_ACQUIRE_DELAY_MS"); break;
    case TestSeam::ssh_establish_cold_ms: value = std::getenv("KEL_TEST_SSH_ESTABLISH_COLD_MS"); break;
    case TestSeam::daemon_sweep_s: value = std::getenv("KEL_TEST_DAEMON_SWEEP_S"); break;
    case TestSeam::doctor_budget_ms: value = std::getenv("KEL_TEST_DOCTOR_BUDGET_MS"); break;
    case TestSeam::watch_probe_ack_ms: value = std::getenv("KEL_TEST_WATCH_PROBE_ACK_MS"); break;
    case TestSeam::host_place_limit_ms: value = std::getenv("KEL_TEST_HOST_PLACE_LIMIT_MS"); break;
    case TestSeam::launch_finish_ms: value = std::getenv("KEL_TEST_LAUNCH_FINISH_MS"); break;
    case TestSeam::attach_connected_hold: value = std::getenv("KEL_TEST_ATTACH_CONNECTED_HOLD"); break;
    case TestSeam::agent_choice_unanswered: value = std::getenv("KEL_TEST_AGENT_CHOICE_UNANSWERED"); break;
    case TestSeam::host_socket_unlink_delay_ms:
      value = std::getenv("KEL_TEST_HOST_SOCKET_UNLINK_DELAY_MS");
      break;
    case TestSeam::start_refusal_untold: value = std::getenv("KEL_TEST_START_REFUSAL_UNTOLD"); break;
  }
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// A seam's number: a plain decimal within [at_least, at_most], else none
// (a seam that cannot be read leaves the real value in place).
inline std::optional<std::int64_t> getTestSeamNumber(TestSeam seam, std::int64_t at_least, std::int64_t at_most) {
  auto v = getTestSeam(seam);
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < at_least || n > at_most) return std::nullopt;
  return n;
}
#endif

}  // namespace kel::env_vars
