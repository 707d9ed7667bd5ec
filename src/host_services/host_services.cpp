#include "host_services/host_services.h"

#include <memory>
#include <span>
#include <string>

#include "agent/agent_binding.h"
#include "agent/agent_retained.h"
#include "agent/doctor_agent_probes.h"
#include "agent/home_agent_target.h"
#include "app/native_host.h"
#include "app/pane_open.h"
#include "shell_workload/shell_workload.h"
#include "program/program_capture.h"
#include "program/program_resume_launch.h"
#include "program/resume_capture.h"
#include "relay/client_metadata_server.h"
#include "relay/relay_admission.h"
#include "state/birth_writer.h"
#include "state/process_identity.h"
#include "state/watch.h"

namespace kel::host_services {
namespace {

shell_workload::Environment toShellWorkloadEnvironment(const host_loop::WorkloadEnvironment& h) {
  shell_workload::Environment out;
  out.validatePtyGroup = h.validatePtyGroup;
  out.discardPtyOutput = h.discardPtyOutput;
  out.leaderExited = h.leaderExited;
  out.allowSocketUnlink = h.allowSocketUnlink;
  out.noteEvent = h.noteEvent;
  return out;
}

host_loop::TerminationOutcome toLoopOutcome(shell_workload::Outcome o) {
  switch (o) {
    case shell_workload::Outcome::completed:
      return host_loop::TerminationOutcome::completed;
    case shell_workload::Outcome::refused:
      return host_loop::TerminationOutcome::refused;
    case shell_workload::Outcome::receipt_failed:
      return host_loop::TerminationOutcome::receipt_failed;
  }
  return host_loop::TerminationOutcome::refused;
}

class CensusWorkload final : public host_loop::Workload {
 public:
  explicit CensusWorkload(const io_ctx::Clock& clock) : workload_(clock) {}
  host_loop::TerminationResult terminateWithReceipt(std::int32_t leader_pid, const host_loop::WorkloadEnvironment& host,
                                                      std::string_view socket_dir,
                                                      std::string_view session) override {
    auto r = workload_.terminateWithReceipt(leader_pid, toShellWorkloadEnvironment(host), socket_dir, session);
    return {toLoopOutcome(r.outcome), r.error};
  }
  Result<bool> refreshFailureReceiptIfEmpty(std::string_view socket_dir, std::string_view session,
                                            bool settle_unreadable) override {
    return workload_.refreshFailureReceiptIfEmpty(socket_dir, session, settle_unreadable);
  }
  bool terminationStarted() const override { return workload_.terminationStarted(); }
  Result<void> reapOrphans(std::int32_t leader) override { return shell_workload::reapOrphans(leader); }
  bool custodyEmpty(std::int32_t leader) override { return workload_.custodyEmpty(leader); }

 private:
  shell_workload::Workload workload_;
};

}  // namespace

host_loop::Services baseServices() {
  host_loop::Services s;
  s.applyIdentity = [](std::string_view session, std::string_view kel_home) {
    process_identity::applyIdentity(process_identity::Role::session_shell, session, kel_home);
  };
  s.publishClientsChanged = [](std::string_view socket_dir, std::string_view session, std::uint32_t clients) {
    watch::publishBestEffort(socket_dir, watch::ShellClientsChanged{std::string(session), clients});
  };
  s.publishDetached = [](std::string_view socket_dir, std::string_view session, std::optional<std::int64_t> ts) {
    watch::publishBestEffort(socket_dir, watch::ShellDetached{std::string(session), ts});
  };
  s.makeWorkload = [](const io_ctx::Clock& clock) { return std::make_unique<CensusWorkload>(clock); };
  s.decodePaneOpenTiming = [](std::string_view text) -> std::optional<host_loop::PaneOpenTiming> {
    auto t = pane_open::ClientTiming::decode(text);
    if (!t) return std::nullopt;
    host_loop::PaneOpenTiming out;
    out.source = pane_open::sourceName(t->source);
    out.gui_request_ms = t->gui_request_ms;
    out.rpc_tunnel_verify_ms = t->rpc_tunnel_verify_ms;
    out.rpc_verify_rounds = t->rpc_verify_rounds;
    out.mint_ms = t->mint_ms;
    return out;
  };
  relay_admission::install(s);
  return s;
}

void installSpawnServices(spawn_hooks::Services& spawn, std::string account_home) {
  spawn.captureBirth = [account_home](const embedder::PreSpawnContext& c, embedder::BirthChain& chain) {
    std::string_view dir = c.cfg.socket_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    const auto slash = dir.rfind('/');
    const std::string home(slash == std::string_view::npos ? std::string_view{} : dir.substr(0, slash));
    auto prepared = std::make_shared<birth_writer::LinuxPrepared>(
        account_home.empty() ? birth_writer::LinuxPrepared::init(birth_ledger::Role::shell, home, c.session_name)
                             : birth_writer::LinuxPrepared::initIn(account_home, birth_ledger::Role::shell, home,
                                                                   c.session_name));
    // The chain's bytes carry only the session log's path, where a failed
    // append is noted; the record itself stays with the writer.
    const std::string log_path = std::string(c.cfg.log_dir) + "/" + std::string(c.session_name) + ".log";
    if (log_path.size() > 4096 || log_path.size() >= chain.bytes.size()) {
      prepared->state = Error::NameTooLong;
    } else {
      std::copy(log_path.begin(), log_path.end(), chain.bytes.begin());
      chain.bytes[log_path.size()] = '\0';
    }
    chain.recorded = true;
    chain.write = [prepared](std::span<const char> bytes, embedder::BirthRefusal& told) {
      return embedder::writeBirthRecord(bytes, 0, [&](std::span<const char>) -> Result<void> {
        auto appended = prepared->append();
        if (appended) return {};
        told.len = static_cast<std::uint16_t>(birth_ledger::encodeRefusal(appended.error(), told.bytes));
        return fail(appended.error().error);
      });
    };
  };
  spawn.publishShellDied = [](std::string_view socket_dir, std::string_view session,
                              std::optional<spawn_hooks::ExitStatus> status) {
    watch::ShellDied died;
    died.name = std::string(session);
    if (status) {
      died.exit_code = watch::ExitCode{status->signaled ? watch::ExitCode::Kind::signal : watch::ExitCode::Kind::code,
                                       static_cast<std::int32_t>(status->value)};
    }
    watch::publishBestEffort(socket_dir, died);
  };
}

void installSessionHost(host_record::Record& d, host_loop::RestartCause cause) {
  host_loop::Services services = baseServices();
  client_metadata_server::install(services);
  native_host::install(services);
  program_capture::install(services);
  resume_capture::install(services);
  spawn_hooks::Services spawn;
  agent_binding::install(spawn, services);
  // The switch and the shell's command line ride in the birth request the
  // attach hands the pre-spawn hook as its data.
  program_resume_launch::install(spawn, [](const void* data) {
    const auto* birth = static_cast<const agent_binding::BirthRequest*>(data);
    program_resume_launch::SpawnFacts facts;
    facts.resume = birth->program_resume;
    if (birth->command) facts.command = std::span<const std::string>(*birth->command);
    return facts;
  });
  installSpawnServices(spawn);
  host_loop::installHooks(d, std::move(services), cause);
  spawn_hooks::install(d, std::move(spawn));
}

daemon::Services daemonServices(app_mint::AttachParser mint_words) {
  return {.receipts = shell_workload::daemonReceipts(&agent_retained::discard),
          .mint_words = mint_words,
          .shell_probes = doctor_agent_probes::probes(),
          .home_agent_target = &home_agent_target::make};
}

}  // namespace kel::host_services
