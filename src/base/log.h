// Scoped logging: the front end every module logs through. A module names
// its scope once,
//
//   constexpr auto log = kel::log::scoped("net_compat");
//   log.warn("dial socket failed err={}", error);   // error prints "error.Name"
//
// and each call formats on the caller's stack and hands the line to the log
// sink (base/log_sink.h), which owns the line format, the threshold and the
// standard-error lock. Scope names are checked at compile time against the
// one table below. Any thread may log.
#pragma once

#include <string_view>

#include "base/log_sink.h"

namespace kel::log {

// Every scope the system logs under (the default scope is "libkel").
inline constexpr std::string_view kScopes[] = {
    "agent_binding",
    "agent_gate",
    "agent_retained",
    "agent_route",
    "agent_socket",
    "app_control",
    "arrangement_journal",
    "arrangement_store",
    "attention",
    "daemon",
    "daemon_build_order",
    "daemon_state",
    "deploy",
    "doctor",
    "epoch",
    "home_agent",
    "host_config",
    "kitty_clipboard",
    "kitty_desktop_notification",
    "kitty_gfx",
    "kitty_text_sizing",
    "libkel",
    "lifecycle_journal",
    "local_preparation",
    "machine_name",
    "mint_handoff",
    "mux_cleanup",
    "net_compat",
    "open_latency",
    "operator_beacon",
    "orchestrator",
    "osc",
    "osc_color",
    "osc_hierarchical_context",
    "osc_hyperlink",
    "osc_kitty_color",
    "osc_program_resume",
    "osc_program_status",
    "osc_rxvt_extension",
    "page_list",
    "pane",
    "parser",
    "persisted_scrollback",
    "phase_timer",
    "private_file",
    "process_identity",
    "program_resume_launch",
    "program_resume_store",
    "program_resume_switch",
    "program_status_broker",
    "program_status_publisher",
    "program_status_store",
    "push_attest_apple",
    "push_attest_google",
    "push_client",
    "push_devices",
    "push_gateway",
    "push_mint",
    "push_sender",
    "push_server",
    "relay",
    "release_authority",
    "rpc",
    "rpc_client",
    "rpc_listener",
    "screen",
    "session_liveness",
    "session_manager",
    "session_state",
    "shell_reconciler",
    "shell_watch",
    "snapshot_grid",
    "snapshot_page",
    "ssh_owner",
    "ssh_pool",
    "stream",
    "stream_terminal",
    "terminal",
    "terminal_apc",
    "terminal_dcs",
    "terminal_mem",
    "terminal_notify",
    "transport_config",
    "tunnel",
    "tunnel_record",
    "wuffs_swizzler",
    "wuffs_zlib",
};

consteval bool isKnownScope(std::string_view name) {
  for (auto s : kScopes) {
    if (s == name) return true;
  }
  return false;
}

class Scope {
 public:
  // Only names of the table compile.
  consteval explicit Scope(std::string_view name) : name_(name) {
    if (!isKnownScope(name)) throw "unknown log scope";  // a compile-time error
  }
  constexpr std::string_view name() const { return name_; }

  template <class... Args>
  void err(fmt::format_string<Args...> format, Args&&... args) const {
    log_sink::logFn(log_sink::Level::err, name_, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    log_sink::logFn(log_sink::Level::warn, name_, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    log_sink::logFn(log_sink::Level::info, name_, format, std::forward<Args>(args)...);
  }

 private:
  std::string_view name_;
};

consteval Scope scoped(std::string_view name) { return Scope(name); }

// The default scope, "libkel".
inline constexpr Scope default_log{log_sink::default_scope};

}  // namespace kel::log
