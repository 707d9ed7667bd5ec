// A shell's agent socket: prepared before the shell is spawned (bound under
// "<home>/agent/<handle>.sock") and then served by the session host's loop
// as the shell's agent binding, which also answers agent-state queries.
//
// The pre-spawn half runs on the creator's thread, the binding on the host's
// loop thread. install() fills the spawn hooks' and the loop's services.
//
// The birth step is whole: a successor recovers its predecessor's retained
// key when the socket proves to be the same, and a birth in mode auto
// qualifies the offered agent as a creation grant and probes it for a loop
// before serving; a refused grant is named in the request's refusal and
// fails the birth.
//
// Not done here yet: the serving binding holds its grant but relays
// nothing (a connection to the socket is closed at once); it never mirrors
// its key into a record; client declarations, the host signing policy, the
// home route and the version 2 and 3 state answers are not served (the
// state query answers only the plain form, else the empty answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_grant.h"
#include "agent/agent_retained.h"
#include "base/error.h"
#include "program/program_resume_switch.h"
#include "session_host/host_loop_services.h"
#include "session_host/spawn_hooks.h"

namespace kel::agent_binding {

using Mode = agent_grant::Mode;
enum class Standing : std::uint8_t { allowed = 0, denied = 1 };
using Predecessor = agent_retained::Predecessor;

// What the attaching client asks of a shell's birth; the pre-spawn data.
struct BirthRequest {
  std::optional<Predecessor> lineage;  // none: fresh
  std::optional<std::vector<std::string>> command;
  Mode mode = Mode::none;
  Standing standing = Standing::denied;
  // Set by the pre-spawn step when a grant asked for in mode auto failed.
  std::optional<agent_grant::Refusal> refusal;
  bool refusal_delivered = false;
  // Whether the new shell may resume the program its predecessor ran.
  program_resume_switch::Switch program_resume = program_resume_switch::Switch::on;
};

// The longest predecessor backing kept as the restored-from text.
inline constexpr std::size_t kBackingTextMax = 128;

// What the birth step hands the serving binding (AgentStart::birth).
struct Birth {
  Standing standing = Standing::denied;
  std::optional<agent_grant::Ready> grant;
  std::optional<std::string> restored_from;
};
std::string encodeBirth(const Birth& b);
Result<Birth> decodeBirth(std::string_view bytes);

// Binds the shell's agent socket (parent directories 0700, a stale socket
// removed, NameTooLong for a path a socket address cannot hold), then, with
// standing allowed, recovers a successor's retained key or, in mode auto,
// qualifies and probes the offered agent (SSH_AUTH_SOCK unless KEL_AGENT is
// "none"). `request` may be null (a fresh shell, standing denied, mode
// none). On failure the socket is closed and removed.
Result<spawn_hooks::AgentStart> prepareStart(std::string_view home, std::string_view handle,
                                             const BirthRequest* request);

// The predecessor's retained key, proved again on this listener: the grant
// to serve with, or none (every failure is logged and may withdraw the
// record; the birth goes on).
std::optional<agent_grant::Ready> recoverKey(int listener_fd, std::string_view home, std::string_view handle,
                                             const Predecessor& predecessor);

// Dials the endpoint and sends a route probe; the listener is watched for
// the probe coming back. A returning probe is AgentGrantLoop; an endpoint
// that cannot be dialled, closes, answers oddly or not within 1,500 ms
// still gives a grant, with that activation.
Result<agent_grant::Ready> probeBeforeServing(int listener_fd, const agent_grant::Endpoint& endpoint);

class Binding final : public host_loop::AgentBinding {
 public:
  Binding(int listener_fd, std::string handle, std::string path, Birth birth = {});
  ~Binding() override;
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  void appendPollFds(std::vector<pollfd>& fds) override;
  void service(std::span<const pollfd> polled) override;
  std::optional<std::int64_t> pollTimeoutMs() const override { return std::nullopt; }
  bool refuseOne() override;
  std::string stateResponse(std::string_view query, std::uint32_t clients) override;

  const std::optional<agent_grant::Ready>& grant() const { return birth_.grant; }
  const std::optional<std::string>& restoredFrom() const { return birth_.restored_from; }

 private:
  int listener_fd_ = -1;
  std::string handle_;
  std::string path_;
  Birth birth_;
};

// The binding for a prepared start's listener and birth bytes.
Result<std::unique_ptr<host_loop::AgentBinding>> adopt(int listener_fd, std::string_view birth,
                                                         std::string_view home, std::string_view session);

// Fills the agent steps of the spawn hooks and the loop's binding adoption.
void install(spawn_hooks::Services& spawn, host_loop::Services& loop);

}  // namespace kel::agent_binding
