// The terminal end of an attach (raw mode, frames, detach key, resize), the
// judgement of how an attach ended, and the pieces the attach road
// (cli/attach_verb.h) shares with a create: the create pre-flight and the
// zsh wrapper.
//
// Part of the `main` module of the command line; client process, main thread.
// Signal handlers only write a byte into a wake pipe the loop polls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/attach_refusal.h"
#include "base/error.h"
#include "cli/command.h"
#include "daemon/shell_rpc.h"
#include "session_host/host_loop.h"
#include "session_host/host_record.h"
#include "session_host/release_authority.h"
#include "state/session_state.h"
#include "state/watch.h"

namespace kel::main {


// What the client declares to the host after connecting.
struct AttachCaps {
  std::uint32_t history_budget_bytes = 0;
  bool history_apc = false;
  bool operator_presence = false;
};

// A notice shown inside the pane: at most 240 bytes of printable ASCII.
struct AttachNotice {
  std::string bytes;
};

enum class FirstConnectFailure : std::uint8_t { refused, absent };

struct InteractiveAttachResult {
  std::variant<host_record::ClientResult, FirstConnectFailure, Error> value;
};

// Connects the user's terminal (standard input and output) to the host of
// `daemon`; never exits the process.
InteractiveAttachResult attachInteractive(const host_record::Record& daemon, const std::optional<AttachCaps>& caps,
                                          std::optional<std::string_view> view,
                                          const std::optional<AttachNotice>& notice, std::int64_t started_ns);

// Whether a chunk read from standard input is the detach key: 0x1C first, or
// Ctrl+\ as a kitty keyboard report (CSI 92;5u) or in the modifyOtherKeys
// form (CSI 27;5;92~) anywhere in the chunk.
bool isDetachKey(std::string_view chunk);

// The 10-byte payload of the attach-capabilities frame.
std::string encodeAttachCaps(const AttachCaps& caps);

// Judges a connected attach's end: returns for a clean end, otherwise prints
// the outcome and exits (42 or 43). `ended_ms` is the monotonic end time.
void exitForAttachEnd(const host_record::ClientResult& result, std::int64_t ended_ms, std::string_view name,
                      std::string_view socket_path, const attach_refusal::Report& report);

// The refusals of a journaled death; the "at connect" form returns when the
// record proves nothing.
void exitIfJournaledDeathBeforeConnect(std::string_view socket_dir, std::string_view name,
                                       const attach_refusal::Report& report);
// The refusal of a death already read from the journal.
[[noreturn]] void exitForJournaledDeath(std::string_view name, const std::optional<watch::ExitCode>& code,
                                        const attach_refusal::Report& report);
void exitIfJournaledDeathAtConnect(std::string_view socket_dir, std::string_view name,
                                   const attach_refusal::Report& report);

// "socket directory path is too long (...)" / "session name is too long (...)".
std::string sessionNameTooLongMessage(std::size_t name_length, std::string_view socket_dir);

// The pre-flight of every create: DaemonBusy or DaemonBuildSkew (the daemon's
// commit in `reason_out`), or nothing.
Result<void> refuseCreateAgainstForeignBuild(std::string_view home, shell_rpc::RefusalToken& reason_out);

[[noreturn]] void fatalReleasedReservation(std::string_view name);

// Rewrites "<home>/zdot/.zshenv"; a failure is a warning and nothing more.
void writeZdotWrapper(std::string_view home);

}  // namespace kel::main
