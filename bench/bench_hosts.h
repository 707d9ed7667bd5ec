// What the benchmarks that drive real session hosts or a daemon's RPC server
// share: the quiet environment of a fresh host, starting a number of real
// session hosts under one home, and (from the tests' served home) the home's
// state store and RPC server on a thread of this process with one request on
// its own connection.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/env_vars.h"
#include "session_host/cfg.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "state/epoch.h"
#include "state/session_state.h"
#include "support/served_home.h"

namespace kel::bench {

// No persistence and the plain prompt of a fresh shell; PS1 and ENV are the
// shell's own variables, not the program's.
inline void quietHostEnvironment() {
  ::setenv(env_vars::name(env_vars::Var::KEL_PERSIST_INTERVAL_MS).data(), "0", 1);
  ::unsetenv(env_vars::name(env_vars::Var::DOD_SESSION_PREFIX).data());
  for (const char* shell_var : {"PS1", "ENV"}) ::unsetenv(shell_var);
}

// The parent of a process, from /proc; 0 when unknown.
inline pid_t parentOf(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buf, ')');
  if (!close || close + 4 > buf + n) return 0;
  char state = 0;
  int ppid = 0;
  return std::sscanf(close + 2, "%c %d", &state, &ppid) == 2 ? ppid : 0;
}

struct StartedHost {
  std::string backing;
  pid_t shell = 0;  // the shell under the host's pseudo-terminal
  pid_t host = 0;   // the session host, the shell's parent
};

// Starts one real session host running /bin/sh for each backing id, under
// `cfg`'s home; `adjust` may add hooks before each start. Stops at the first
// host that cannot start (reported on stderr) and returns what did start.
inline std::vector<StartedHost> startHosts(const cfg::Cfg& cfg, const std::vector<std::string>& backings,
                                           const std::function<void(host_record::Record&)>& adjust = {}) {
  std::vector<StartedHost> out;
  for (const auto& id : backings) {
    auto socket = test::startSessionHost(cfg, id, {"/bin/sh"}, {{}, adjust});
    if (!socket) {
      std::fprintf(stderr, "host %s: %s\n", id.c_str(), errorName(socket.error()).data());
      break;
    }
    StartedHost h{id, 0, 0};
    if (auto probe = ipc::probeSessionBy(*socket, ipc::Deadline::after(5'000'000'000ull))) {
      h.shell = probe->info.pid;
      h.host = parentOf(h.shell);
      ::close(probe->fd);
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Ends the shells (their hosts follow them).
inline void killShells(const std::vector<StartedHost>& hosts) {
  for (const auto& h : hosts) {
    if (h.shell > 1) ::kill(-h.shell, SIGKILL);  // -1 would signal every process
  }
}

// Writes <home>/keld-state.json holding one materialized slot per backing id
// ("s<N>.g<G>" gives handle "s<N>"), stamped with the home's epoch.
inline bool writeMaterializedSlots(const std::string& home, const std::vector<std::string>& backings) {
  auto stamp = epoch::readStamp(home);
  session_state::SessionState state;
  for (const auto& id : backings) {
    session_state::ShellSlot slot;
    slot.handle = id.substr(0, id.find('.'));
    slot.backing_id = id;
    slot.materialized = true;
    if (stamp) slot.creation_epoch = *stamp;
    state.shell_slots.push_back(slot);
  }
  state.next_shell_durable_id = state.next_shell_backing_generation = backings.size() + 1;
  auto doc = session_state::serializeDaemonDoc(state);
  if (!doc) return false;
  std::FILE* f = std::fopen((home + "/keld-state.json").c_str(), "we");
  if (!f) return false;
  const bool written = std::fwrite(doc->data(), 1, doc->size(), f) == doc->size();
  return std::fclose(f) == 0 && written;
}

// The home's RPC server on a thread of this process, and its one-request
// helpers (dial, exchange).
using ServedDaemon = test::ServedDaemon;

}  // namespace kel::bench
