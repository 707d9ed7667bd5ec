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
#include <variant>

#include "agent/agent_binding.h"
#include "app/app_delegate.h"
#include "app/attach_refusal.h"
#include "base/error.h"
#include "cli/main_attach.h"
#include "daemon/shell_rpc.h"
#include "session_host/cfg.h"
#include "session_host/host_record.h"
#include "session_host/spawn_authority.h"
#include "state/watch.h"

namespace kel::main {

enum class CreateStage : std::uint8_t {
  preflight, ensure, materialize, materialize_journal, ensure_session, connect, journal, proof,
  spawn_outcome_unknown, probe, mint_outcome_unknown, mint_refused,
};

enum class CreateAttachMode : std::uint8_t { managed_interactive = 0, legacy_interactive = 1, detached = 2 };

// The constant inputs of judging one create.
struct CreateAttachPolicy {
  std::string_view home;
  std::string_view socket_dir;
  std::string_view attach_name;   // the backing id being created or joined
  std::string_view session_name;  // the name its session host runs under
  CreateAttachMode mode = CreateAttachMode::managed_interactive;
  bool expectation_held = false;
  bool managed() const { return mode == CreateAttachMode::managed_interactive; }
};

enum class JoinRefusal : std::uint8_t { gone = 0, absent = 1, slot_missing = 2 };

// What probing the backing of a create said.
struct CreateJoinProbe {
  enum class Kind : std::uint8_t { ready, refused, failure };
  Kind kind = Kind::ready;
  JoinRefusal refusal = JoinRefusal::gone;  // refused
  Error error = Error::Unexpected;          // failure
};

struct DelegatedBirth {
  bool accepts_death = false;  // a journaled death of the new shell is the create's receipt
  bool born_with_notice = false;
};

// A create another party performed while this client joins it.
struct DelegatedProbe {
  app_delegate::DelegatedMint mint{};
  CreateJoinProbe probe{};
  DelegatedBirth birth{};
  bool created = false;
  bool unknown_app = false;
  bool materialized = false;
};

struct CreateStageFailure {
  CreateStage stage = CreateStage::ensure;
  Error error = Error::Unexpected;    // every stage but the two mint ones
  bool reservation_released = false;  // mint_refused
};

// How a create ended before this client connected.
struct CreateTerminal {
  enum class Kind : std::uint8_t { failure, gate_refused, released, death, detached_receipt };
  Kind kind = Kind::failure;
  CreateStageFailure failure{};              // failure
  JoinRefusal refusal = JoinRefusal::gone;   // gate_refused
  std::optional<watch::ExitCode> exit_code{};  // death
};

// Go on and connect, or stop with an ending.
struct CreateSettlement {
  std::variant<DelegatedBirth, CreateTerminal> value;
};

// Judges a delegated create by its probe, the home's durable state and the
// deaths journal, waiting at most 2,000 ms for a death.
CreateSettlement settleDelegatedProbe(const CreateAttachPolicy& policy, const DelegatedProbe& probe);

// Logs a delegated create that could not be joined and returns its ending:
// for the app route a creation failure with `error`; for launchd an outcome
// nobody can know.
CreateTerminal delegatedJoinFailure(const app_delegate::DelegatedMint& mint, std::string_view name, Error error);

// Probes what a route's create left behind for the policy's backing.
DelegatedProbe observeDelegatedCreate(const CreateAttachPolicy& policy, const app_delegate::MintReport& report);

// Whether the backing was minted once and has since been released: it
// parses with a generation below the document's next one and no slot holds
// it. Any read failure is false.
bool releasedSpawnTarget(std::string_view home, std::string_view backing);
// Whether a slot holding the backing is materialized; false on read failure.
bool materializedSpawnTarget(std::string_view home, std::string_view backing);

// What the driver hands the run.
struct CreateContext {
  std::int64_t started_ns = 0;
  std::string_view home;
  std::string backing;
  std::string attach_name;  // the handle or backing id as the user gave it
  host_record::Record* daemon = nullptr;
  cfg::Cfg* cfg = nullptr;
  spawn_authority::Grant* grant = nullptr;  // a spawn grant
  std::optional<std::string> term_preference;
  std::optional<AttachCaps> caps;
  std::optional<std::string_view> view;
  std::optional<AttachNotice> notice;
  shell_rpc::RefusalToken materialize_reason;
  attach_refusal::Report report;
  agent_binding::BirthRequest* birth_request = nullptr;  // the pre-spawn data
  // Who creates the shell instead of this client forking its host; none on
  // this platform.
  app_delegate::Route* delegate = nullptr;
  bool detached = false;
  bool expectation_held = false;  // the attach named the backing it expects
  bool cold_successor = false;  // the target came from a cold activation
};

// Runs the stages; returns for a clean end (detached, or an attach that
// ended quietly), otherwise exits.
void runCreateAttach(CreateContext& ctx);

[[noreturn]] void renderCreateFailure(const CreateContext& ctx, const CreateStageFailure& failure);
[[noreturn]] inline void renderCreateFailure(const CreateContext& ctx, CreateStage stage, Error error) {
  renderCreateFailure(ctx, CreateStageFailure{stage, error, false});
}
// Prints an ending and exits; returns only for a detached receipt.
void renderCreateTerminal(const CreateContext& ctx, const CreateTerminal& ending);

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
