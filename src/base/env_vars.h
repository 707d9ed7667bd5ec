// The catalogue of environment variables kel reads or passes on: one
// enumerator per name, stored in 16 bits with fixed values, grouped by role in
// blocks of ten (standard and harness variables above 2,000). This table is the
// master copy; listings are generated from its rows.
//
// Readers take a catalogue entry, never a spelled-out name, so a variable cannot
// be misspelled. Values are views into the environment (or the captured map);
// copy them to keep them. Unset is none; set to "" is an empty value (callers
// that treat empty as unset say so). Pure reads, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kel::env_vars {

// X(enumerator, name, value). One entry is not a shell-style name: the key
// "kel.mint.forwards" is looked up in captured environment maps only.
#define KEL_ENV_VARS(X) \
  X(KEL_HOME, "KEL_HOME", 0) \
  X(KEL_ATTENTION_HOME, "KEL_ATTENTION_HOME", 10) \
  X(KEL_REMOTE_HOME, "KEL_REMOTE_HOME", 20) \
  X(KEL_BINARY_PATH, "KEL_BINARY_PATH", 30) \
  X(KEL_APP_RESOURCES, "KEL_APP_RESOURCES", 40) \
  X(KEL_SSH_CONFIG, "KEL_SSH_CONFIG", 60) \
  X(KEL_TAILSCALE_PATH, "KEL_TAILSCALE_PATH", 65) \
  X(KEL_LOG_LEVEL, "KEL_LOG_LEVEL", 70) \
  X(KEL_LOG_FORMAT, "KEL_LOG_FORMAT", 80) \
  X(KEL_PROGRESS_STREAM, "KEL_PROGRESS_STREAM", 90) \
  X(KEL_TERM_PREFERENCE, "KEL_TERM_PREFERENCE", 100) \
  X(KEL_BUNDLE_TERMINFO, "KEL_BUNDLE_TERMINFO", 110) \
  X(KEL_PREPARE_TERMINFO, "KEL_PREPARE_TERMINFO", 120) \
  X(OSC7577_TOKEN, "OSC7577_TOKEN", 125) \
  X(KEL_PROGRAM_RESUME, "KEL_PROGRAM_RESUME", 126) \
  X(KEL_ADAPTIVE_BUDGETS, "KEL_ADAPTIVE_BUDGETS", 140) \
  X(KEL_MINT_HANDOFF, "KEL_MINT_HANDOFF", 150) \
  X(KEL_MINT_JOB, "KEL_MINT_JOB", 151) \
  X(KEL_MINT_ROUTE, "KEL_MINT_ROUTE", 152) \
  X(kel_mint_forwards, "kel.mint.forwards", 153) \
  X(KEL_MINT_APP, "KEL_MINT_APP", 154) \
  X(KEL_AGENT, "KEL_AGENT", 155) \
  X(KEL_AGENT_PROBE_MS, "KEL_AGENT_PROBE_MS", 160) \
  X(KEL_AGENT_WARM_MS, "KEL_AGENT_WARM_MS", 170) \
  X(KEL_AUTH_BACKSTOP_MS, "KEL_AUTH_BACKSTOP_MS", 180) \
  X(KEL_BACKEND_ATTACH, "KEL_BACKEND_ATTACH", 190) \
  X(KEL_BACKEND_DEPLOY, "KEL_BACKEND_DEPLOY", 200) \
  X(KEL_BACKEND_ENSURE, "KEL_BACKEND_ENSURE", 210) \
  X(KEL_BACKEND_FORWARD, "KEL_BACKEND_FORWARD", 220) \
  X(KEL_BACKEND_RPC, "KEL_BACKEND_RPC", 230) \
  X(KEL_CHANNEL_LOCK_MS, "KEL_CHANNEL_LOCK_MS", 240) \
  X(KEL_DAEMON_ENSURE_MS, "KEL_DAEMON_ENSURE_MS", 250) \
  X(KEL_DEPLOY_WAIT_MS, "KEL_DEPLOY_WAIT_MS", 260) \
  X(KEL_REACHABLE_ATTENTION_MS, "KEL_REACHABLE_ATTENTION_MS", 270) \
  X(KEL_RECONNECT_GRACE_MS, "KEL_RECONNECT_GRACE_MS", 280) \
  X(KEL_CROSS_BUILD_KELD, "KEL_CROSS_BUILD_KELD", 290) \
  X(KEL_CANDIDATE_KELD, "KEL_CANDIDATE_KELD", 300) \
  X(KEL_DOCTOR_LEGACY_KELD, "KEL_DOCTOR_LEGACY_KELD", 310) \
  X(KEL_CONCORD_STRICT, "KEL_CONCORD_STRICT", 320) \
  X(KEL_ROSTER_CONTENTION_FIXTURE, "KEL_ROSTER_CONTENTION_FIXTURE", 330) \
  X(KEL_SKEW_BASE_KELD, "KEL_SKEW_BASE_KELD", 340) \
  X(KEL_TERM_BASE_KELD, "KEL_TERM_BASE_KELD", 345) \
  X(KEL_NATIVE_ACTIVE_KELD, "KEL_NATIVE_ACTIVE_KELD", 346) \
  X(KEL_NATIVE_ACTIVE_REMOTE_KELD, "KEL_NATIVE_ACTIVE_REMOTE_KELD", 347) \
  X(KEL_NATIVE_INACTIVE_KELD, "KEL_NATIVE_INACTIVE_KELD", 348) \
  X(KEL_HISTORY_FROZEN_KELD, "KEL_HISTORY_FROZEN_KELD", 349) \
  X(KEL_HISTORY_FROZEN_REMOTE_KELD, "KEL_HISTORY_FROZEN_REMOTE_KELD", 351) \
  X(KEL_POSTURE_BASE_KELD, "KEL_POSTURE_BASE_KELD", 352) \
  X(KEL_SKEW_E2E, "KEL_SKEW_E2E", 360) \
  X(KEL_RPC_PIPELINE, "KEL_RPC_PIPELINE", 370) \
  X(KEL_RPC_READ_MS, "KEL_RPC_READ_MS", 380) \
  X(KEL_RTT_MULTIPLIER, "KEL_RTT_MULTIPLIER", 390) \
  X(KEL_RIDE_REFUSAL_FD, "KEL_RIDE_REFUSAL_FD", 395) \
  X(KEL_LAUNCH_DIAGNOSTIC_V1, "KEL_LAUNCH_DIAGNOSTIC_V1", 396) \
  X(KEL_INTERNAL_SSH_START_V1, "KEL_INTERNAL_SSH_START_V1", 397) \
  X(KEL_INTERNAL_UPLOAD_STATUS_V1, "KEL_INTERNAL_UPLOAD_STATUS_V1", 398) \
  X(KEL_SHELL_RPC_MS, "KEL_SHELL_RPC_MS", 400) \
  X(KEL_SHELL_SPAWN_MAX, "KEL_SHELL_SPAWN_MAX", 410) \
  X(KEL_TEST_BIND_DELAY_MS, "KEL_TEST_BIND_DELAY_MS", 420) \
  X(KEL_TEST_CREATE_SPAWN_PAUSE_FIFO, "KEL_TEST_CREATE_SPAWN_PAUSE_FIFO", 430) \
  X(KEL_TEST_APP_MINT_SPAWNED_FIFO, "KEL_TEST_APP_MINT_SPAWNED_FIFO", 431) \
  X(KEL_TEST_ATTACH_CONNECT_PAUSE, "KEL_TEST_ATTACH_CONNECT_PAUSE", 432) \
  X(KEL_TEST_ATTACH_GATE_PAUSE, "KEL_TEST_ATTACH_GATE_PAUSE", 433) \
  X(KEL_TEST_CREATE_CONNECT_PAUSE, "KEL_TEST_CREATE_CONNECT_PAUSE", 434) \
  X(KEL_TEST_CREATE_INITIAL_GATE_PAUSE, "KEL_TEST_CREATE_INITIAL_GATE_PAUSE", 435) \
  X(KEL_TEST_EPILOGUE_STOP, "KEL_TEST_EPILOGUE_STOP", 440) \
  X(KEL_TUNNEL_PROBE_MS, "KEL_TUNNEL_PROBE_MS", 450) \
  X(KEL_TUNNEL_SHUTDOWN_MS, "KEL_TUNNEL_SHUTDOWN_MS", 460) \
  X(KEL_VERIFY_MS, "KEL_VERIFY_MS", 470) \
  X(KEL_ATTACH_CAPS, "KEL_ATTACH_CAPS", 480) \
  X(KEL_ATTACH_HISTORY_BUDGET, "KEL_ATTACH_HISTORY_BUDGET", 490) \
  X(KEL_DAEMON_RPC_POOL_MAX, "KEL_DAEMON_RPC_POOL_MAX", 500) \
  X(KEL_JOURNAL_ACK_STALENESS_MS, "KEL_JOURNAL_ACK_STALENESS_MS", 510) \
  X(KEL_PANE_OPEN_TIMING, "KEL_PANE_OPEN_TIMING", 520) \
  X(KEL_PERSIST_INTERVAL_MS, "KEL_PERSIST_INTERVAL_MS", 530) \
  X(KEL_PUSH_GATEWAY, "KEL_PUSH_GATEWAY", 540) \
  X(KEL_RPC_PIPELINE_WAIT_MS, "KEL_RPC_PIPELINE_WAIT_MS", 550) \
  X(KEL_WATCH_IDLE_MS, "KEL_WATCH_IDLE_MS", 560) \
  X(KEL_PUSH_GATEWAY_TOKEN, "KEL_PUSH_GATEWAY_TOKEN", 570) \
  X(KEL_PUSH_APNS_KEY_FILE, "KEL_PUSH_APNS_KEY_FILE", 580) \
  X(KEL_PUSH_APNS_KEY_ID, "KEL_PUSH_APNS_KEY_ID", 590) \
  X(KEL_PUSH_APNS_TEAM_ID, "KEL_PUSH_APNS_TEAM_ID", 600) \
  X(KEL_PUSH_APNS_ENVIRONMENT, "KEL_PUSH_APNS_ENVIRONMENT", 610) \
  X(KEL_PUSH_APNS_TOPIC, "KEL_PUSH_APNS_TOPIC", 620) \
  X(KEL_PUSH_FCM_SERVICE_ACCOUNT, "KEL_PUSH_FCM_SERVICE_ACCOUNT", 640) \
  X(KEL_PUSH_FCM_PARENT, "KEL_PUSH_FCM_PARENT", 650) \
  X(KEL_PUSH_CAPABILITY_KEYS_FILE, "KEL_PUSH_CAPABILITY_KEYS_FILE", 660) \
  X(KEL_PUSH_PLAY_CERT_SHA256, "KEL_PUSH_PLAY_CERT_SHA256", 670) \
  X(KEL_PUSH_ANDROID_PACKAGE, "KEL_PUSH_ANDROID_PACKAGE", 680) \
  X(KEL_PUSH_CAPABILITY_ORIGIN, "KEL_PUSH_CAPABILITY_ORIGIN", 690) \
  X(KEL_PUSH_DEVICES_MAX, "KEL_PUSH_DEVICES_MAX", 730) \
  X(KEL_OPERATOR_IDLE_MS, "KEL_OPERATOR_IDLE_MS", 790) \
  X(KEL_ATTENTION_BIN, "KEL_ATTENTION_BIN", 830) \
  X(KEL_ATTENTION_AGENT_PID, "KEL_ATTENTION_AGENT_PID", 835) \
  X(KEL_ATTENTION_TOOL_EVENT, "KEL_ATTENTION_TOOL_EVENT", 836) \
  X(KEL_ATTENTION_TOOL_ID, "KEL_ATTENTION_TOOL_ID", 837) \
  X(KEL_ATTENTION_TOOL_OPERATOR_WAIT, "KEL_ATTENTION_TOOL_OPERATOR_WAIT", 838) \
  X(KEL_BENCH_VERIFY_ATTENTION_ONLY, "KEL_BENCH_VERIFY_ATTENTION_ONLY", 880) \
  X(DOD_SESSION, "DOD_SESSION", 890) \
  X(DOD_WATCH_QUEUE_MAX, "DOD_WATCH_QUEUE_MAX", 900) \
  X(DOD_DIR, "DOD_DIR", 940) \
  X(DOD_DIR_MODE, "DOD_DIR_MODE", 910) \
  X(DOD_SNAPSHOT_DIR, "DOD_SNAPSHOT_DIR", 920) \
  X(DOD_LOG_MODE, "DOD_LOG_MODE", 930) \
  X(DOD_NO_DETACH_KEY, "DOD_NO_DETACH_KEY", 950) \
  X(DOD_TRACK_ENV, "DOD_TRACK_ENV", 960) \
  X(DOD_SESSION_PREFIX, "DOD_SESSION_PREFIX", 970) \
  X(DUPLICATE, "DUPLICATE", 2011) \
  X(DEVIVAD_BIN_DIR, "DEVIVAD_BIN_DIR", 2012) \
  X(HOME, "HOME", 2013) \
  X(IO_CTX_TEST_DROP_ME, "IO_CTX_TEST_DROP_ME", 2014) \
  X(IO_CTX_TEST_KEEP_ME, "IO_CTX_TEST_KEEP_ME", 2015) \
  X(PATH, "PATH", 2016) \
  X(PUSHSENDER_ALIAS_PROBE, "PUSHSENDER_ALIAS_PROBE", 2017) \
  X(SHELL, "SHELL", 2018) \
  X(KEL_ALLOW_TEST_NETWORK, "KEL_ALLOW_TEST_NETWORK", 2020) \
  X(KEL_E2E_AGENT_E7_PORT, "KEL_E2E_AGENT_E7_PORT", 2035) \
  X(KEL_E2E_AGENT_E8_PORT, "KEL_E2E_AGENT_E8_PORT", 2036) \
  X(KEL_E2E_MUX_PORT, "KEL_E2E_MUX_PORT", 2037) \
  X(KEL_E2E_NETEM_PROFILE, "KEL_E2E_NETEM_PROFILE", 2038) \
  X(KEL_E2E_NETEM_SKIPPED, "KEL_E2E_NETEM_SKIPPED", 2039) \
  X(KEL_E2E_RUN_ID, "KEL_E2E_RUN_ID", 2040) \
  X(KEL_E2E_SSH_PORT, "KEL_E2E_SSH_PORT", 2041) \
  X(KEL_INCLUDE_SLOW_TESTS, "KEL_INCLUDE_SLOW_TESTS", 2043) \
  X(KEL_TERM_PENDING_OPEN_LATENCY, "KEL_TERM_PENDING_OPEN_LATENCY", 2077) \
  X(KEL_TEST_FORCE_RECOVERY_AFTER_DEPLOY, "KEL_TEST_FORCE_RECOVERY_AFTER_DEPLOY", 2082) \
  X(KEL_TEST_PROBE_CONTROL_CHECK_RESULT, "KEL_TEST_PROBE_CONTROL_CHECK_RESULT", 2083) \
  X(KEL_TEST_PROBE_HANG_MS, "KEL_TEST_PROBE_HANG_MS", 2084) \
  X(KEL_TEST_PROBE_SESSION_PROBE_RESULT, "KEL_TEST_PROBE_SESSION_PROBE_RESULT", 2085) \
  X(KEL_TEST_SEED, "KEL_TEST_SEED", 2086) \
  X(SSH_AUTH_SOCK, "SSH_AUTH_SOCK", 2090) \
  X(SV_TEST_INHERITED, "SV_TEST_INHERITED", 2091) \
  X(TERM, "TERM", 2092) \
  X(TERMINFO, "TERMINFO", 2093) \
  X(TERM_SESSION_ID, "TERM_SESSION_ID", 2094) \
  X(TMPDIR, "TMPDIR", 2095) \
  X(USER, "USER", 2096) \
  X(XDG_RUNTIME_DIR, "XDG_RUNTIME_DIR", 2097) \
  X(SSH_CONNECTION, "SSH_CONNECTION", 2098) \
  X(KEL_E2E_RPC_ROUTE_DIR, "KEL_E2E_RPC_ROUTE_DIR", 2099) \
  X(XDG_STATE_HOME, "XDG_STATE_HOME", 2100) \
  X(DOD_TEST_SOCKET_TMPDIR, "DOD_TEST_SOCKET_TMPDIR", 2101) \
  X(KEL_BENCH_BINARY, "KEL_BENCH_BINARY", 2102) \
  X(BASH_ENV, "BASH_ENV", 2104) \
  X(DIRENV_DIR, "DIRENV_DIR", 2105) \
  X(DIRENV_DIFF, "DIRENV_DIFF", 2106) \
  X(DIRENV_WATCHES, "DIRENV_WATCHES", 2107) \
  X(DIRENV_FILE, "DIRENV_FILE", 2108) \
  X(TERMINFO_DIRS, "TERMINFO_DIRS", 2109)

enum class Var : std::uint16_t {
#define KEL_ENV_ENUM(id, text, value) id = value,
  KEL_ENV_VARS(KEL_ENV_ENUM)
#undef KEL_ENV_ENUM
};

struct Row {
  Var var;
  std::string_view name;
};

inline constexpr Row kCatalogue[] = {
#define KEL_ENV_ROW(id, text, value) {Var::id, text},
    KEL_ENV_VARS(KEL_ENV_ROW)
#undef KEL_ENV_ROW
};

inline constexpr std::size_t kCount = sizeof(kCatalogue) / sizeof(kCatalogue[0]);

// The variable's name exactly as the environment spells it.
constexpr std::string_view name(Var v) {
  switch (v) {
#define KEL_ENV_CASE(id, text, value) \
  case Var::id:                       \
    return text;
    KEL_ENV_VARS(KEL_ENV_CASE)
#undef KEL_ENV_CASE
  }
  return {};
}

constexpr bool inCatalogue(std::string_view n) {
  for (const auto& row : kCatalogue) {
    if (row.name == n) return true;
  }
  return false;
}

// The process environment's value of a variable.
inline std::optional<std::string_view> get(Var v) {
  // Every name of the table is a literal, so data() is zero-terminated.
  const char* value = std::getenv(name(v).data());
  if (!value) return std::nullopt;
  return std::string_view(value);
}

template <std::size_t N>
struct Name {
  char chars[N]{};
  consteval Name(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
};

// Like get() for a variable named in the program text; the name must be in the
// catalogue (checked when the program is built).
template <Name N>
std::optional<std::string_view> getNamed() {
  static_assert(inCatalogue(std::string_view(N.chars)), "not in the environment catalogue");
  const char* value = std::getenv(N.chars);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// The value stored under the variable's exact name in a captured environment
// map (any map from std::string to std::string); absent is none.
template <class Map>
std::optional<std::string_view> getFromMap(const Map& map, Var v) {
  auto it = map.find(std::string(name(v)));
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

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
  agent_provider_socket,
};
inline std::optional<std::string_view> getTestSeam(TestSeam seam) {
  const char* value = nullptr;
  switch (seam) {
    case TestSeam::push_anchors_file: value = std::getenv("KEL_TEST_PUSH_ANCHORS_FILE"); break;
    case TestSeam::push_endpoints: value = std::getenv("KEL_TEST_PUSH_ENDPOINTS"); break;
    case TestSeam::birth_ledger_home: value = std::getenv("KEL_TEST_BIRTH_LEDGER_HOME"); break;
    case TestSeam::start_exit_daemon_stop: value = std::getenv("KEL_TEST_START_EXIT_DAEMON_STOP"); break;
    case TestSeam::push_sender_start_refused: value = std::getenv("KEL_TEST_PUSH_SENDER_START_REFUSED"); break;
    case TestSeam::agent_provider_socket: value = std::getenv("KEL_TEST_AGENT_PROVIDER_SOCKET"); break;
  }
  if (!value) return std::nullopt;
  return std::string_view(value);
}
#endif

}  // namespace kel::env_vars
