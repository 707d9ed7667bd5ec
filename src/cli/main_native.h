// The native attach of the desktop app's channel: the attach process relays
// between the app's native channel and the session host.
//
// STAND-IN: the native attach and its relay loop live in files of their own
// (main_native.cpp); until they are linked here, nativeAttach below refuses
// like a host without the native channel. Part of the `main` module; client
// process, main thread.
#pragma once

#include <optional>
#include <string_view>

#include "app/attach_refusal.h"
#include "cli/main_attach.h"
#include "cli/main_daemon.h"
#include "session_host/loop.h"

namespace kel::main {

// Relays natively to the host of `daemon`; returns for a clean end,
// otherwise exits with the outcome's status.
void nativeAttach(const loop::Daemon& daemon, const std::optional<AttachCaps>& caps,
                  std::optional<std::string_view> view, bool native_active, const attach_refusal::Report& report);

// Revives a cold backing under a successor generation through the daemon
// (shell_resurrect); exits with the cold-activation refusal when it cannot.
ResolvedAttachTarget reviveColdShell(std::string_view home, std::string_view cold_backing,
                                     const command::AttachRequest& request, const attach_refusal::Report& report);

}  // namespace kel::main
