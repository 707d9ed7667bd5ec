// The create-attach run: what an attach with a spawn grant does to bring a
// reserved shell up (TERM decision, birth claim, session-host fork,
// materialization with the daemon, the shell_created announcement) and the
// rendering of every failure of its stages with the exit code that tells a
// caller whether a shell may have been started (44) or not (1).
//
// Part of the `main` module of the command line; client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/attach_refusal.h"
#include "base/error.h"
#include "cli/main_attach.h"
#include "daemon/shell_rpc.h"
#include "session_host/cfg.h"
#include "session_host/loop.h"
#include "session_host/spawn_authority.h"

namespace kel::main {

enum class CreateStage : std::uint8_t {
  preflight, ensure, materialize, materialize_journal, ensure_session, connect, journal, proof,
  spawn_outcome_unknown,
};

// What the driver hands the run.
struct CreateContext {
  std::int64_t started_ns = 0;
  std::string_view home;
  std::string backing;
  std::string attach_name;  // the handle or backing id as the user gave it
  loop::Daemon* daemon = nullptr;
  cfg::Cfg* cfg = nullptr;
  spawn_authority::Grant* grant = nullptr;  // a spawn grant
  std::optional<std::string> term_preference;
  std::optional<AttachCaps> caps;
  std::optional<std::string_view> view;
  std::optional<AttachNotice> notice;
  shell_rpc::RefusalToken materialize_reason;
  attach_refusal::Report report;
  bool agent_denied = false;
  bool detached = false;
  bool cold_successor = false;  // the target came from a cold activation
};

// Runs the stages; returns for a clean end (detached, or an attach that
// ended quietly), otherwise exits.
void runCreateAttach(CreateContext& ctx);

[[noreturn]] void renderCreateFailure(const CreateContext& ctx, CreateStage stage, Error error);

// Records a failed create in the home's arrangement journal and returns its
// exit status: 44 when a shell may be running (`started`, and the failure
// does not reclaim its workload), else 1.
int reportCreateAttachFailure(std::string_view home, std::string_view name, Error error, bool started);
// The daemon-busy and build-skew endings of a create that started nothing,
// recorded first.
[[noreturn]] void fatalCreateDaemonBusy(std::string_view home, std::string_view name);
[[noreturn]] void fatalCreateBuildSkew(std::string_view home, std::string_view name, std::string_view commit);

// A name that may be handed to a shell as its TERM: 1 to 32 letters, digits,
// '+', '-', '.' or '_', the first a letter or digit.
bool isSafeTerm(std::string_view name);

}  // namespace kel::main
