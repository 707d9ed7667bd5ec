// The program status slot of a shell as this home's daemon holds it
// (shell_program.h).
#include "cli/shell_program.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/home_dirs.h"
#include "base/strict_json.h"
#include "rpc/rpc_client.h"
#include "state/shell_identity.h"

namespace kel::shell_program {

using std::string_view;

namespace {

bool programNamespaceAbsent(string_view home) {
  return ::access(home_dirs::kAttentionProgram.at(home).c_str(), F_OK) != 0;
}

}  // namespace

ProgramObservation readOwnProgram(string_view home, string_view backing, std::uint32_t budget_ms) {
  const ProgramObservation unavailable{ProgramObservation::Kind::unavailable, std::nullopt};
  const ProgramObservation legacy{ProgramObservation::Kind::legacy, std::nullopt};
  // A budget of zero gives up before any connection is tried.
  if (budget_ms == 0) return unavailable;
  auto client = rpc_client::RpcClient::connectUnix(std::string(home) + "/kel.sock", rpc_client::ReadBudget::millis(budget_ms));
  if (!client) {
    // A missing socket or a refused connection means no daemon is listening. That reads as
    // `legacy` only if this home has no program namespace either; every other connection error is
    // `unavailable`.
    if (client.error() == Error::FileNotFound || client.error() == Error::ConnectionRefused)
      return programNamespaceAbsent(home) ? legacy : unavailable;
    return unavailable;
  }
  // The id is checked before anything is sent, so only a well-formed backing id of at most 256
  // bytes goes into the request.
  if (backing.size() > 256 || !shell_identity::parseSplitBackingId(backing)) return unavailable;
  std::string body = "{\"surface_key\":";
  strict_json::writeString(body, backing, strict_json::string_policy::kBytes);
  body += "}";
  // The request goes behind the version frame, so the daemon is waited for
  // once; its answer is read only when the version reply says it serves it.
  auto exchanged = client->versionThenProgramExchange(body, [](const rpc_client::RpcClient& c) {
    return c.program_status_supported && c.program_attention_read_supported;
  });
  if (!exchanged) return unavailable;
  // Support is looked at before the answer: a daemon without program status may still be `legacy`,
  // while one that has it but gave no answer is `unavailable`.
  if (!client->program_status_supported) return programNamespaceAbsent(home) ? legacy : unavailable;
  if (!*exchanged) return unavailable;
  return readProgramReply(backing, **exchanged);
}

// With `legacy` the stored lifecycle stands alone, and with an entry the daemon's word fills the
// program slot.
attention::StoredLifecycle combineProgramLifecycle(const attention::StoredLifecycle& stored,
                                                   const ProgramObservation& program) {
  using attention::LifecycleSlots;
  switch (program.kind) {
    case ProgramObservation::Kind::legacy: return stored;
    case ProgramObservation::Kind::unavailable: {
      auto r = attention::resolved(stored);
      const auto* e = std::get_if<attention::Lifecycle>(&r);
      // When the daemon cannot be asked, only a stored state that resolves to blocked is kept. Any
      // other stored state is given up as Absent, since it may no longer hold.
      if (e && e->state == attention::State::blocked) return stored;
      return attention::Absent{};
    }
    case ProgramObservation::Kind::entry: break;
  }
  if (std::holds_alternative<attention::Unreadable>(stored)) return attention::Unreadable{};
  if (std::holds_alternative<attention::Absent>(stored)) {
    if (!program.lifecycle) return attention::Absent{};
    return LifecycleSlots{std::nullopt, program.lifecycle};
  }
  LifecycleSlots slots = std::get<LifecycleSlots>(stored);
  // An entry without a lifecycle clears the stored program slot, so an old program state does not
  // outlive the daemon's word; the other slot is left alone.
  slots.program = program.lifecycle;
  return slots;
}

bool samePath(string_view a, string_view b) {
  std::string sa(a), sb(b);
  char ra[PATH_MAX], rb[PATH_MAX];
  // Both paths must resolve for the resolved forms to be compared. If either does not exist, the
  // texts decide, and "/a/./b" then differs from "/a/b".
  if (::realpath(sa.c_str(), ra) && ::realpath(sb.c_str(), rb)) return string_view(ra) == rb;
  return a == b;
}

}  // namespace kel::shell_program
