// A shell's agent socket: prepared before the shell is spawned (bound under
// "<home>/agent/<handle>.sock") and then served by the session host's loop
// as the shell's agent binding, which also answers agent-state queries.
//
// The pre-spawn half runs on the creator's thread, the binding on the host's
// loop thread. install() fills the spawn hooks' and the loop's services.
//
// Not done here yet: no upstream agent is ever attached, qualified or
// probed, so no grant is made and a connection to the socket is closed at
// once (every binding behaves as standing denied, mode none); no key is
// recovered from a predecessor or retained; client declarations, relays,
// the home route and the version 2 and 3 state answers are not served (the
// state query answers only the plain form, else the empty answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "program/program_resume_switch.h"
#include "session_host/daemon_loop_services.h"
#include "session_host/spawn_hooks.h"

namespace kel::agent_binding {

enum class Mode : std::uint8_t { none = 0, auto_ = 1 };
enum class Standing : std::uint8_t { allowed = 0, denied = 1 };

struct Predecessor {
  std::string backing;
  std::string boot_epoch;
};

// What the attaching client asks of a shell's birth; the pre-spawn data.
struct BirthRequest {
  std::optional<Predecessor> lineage;  // none: fresh
  std::optional<std::vector<std::string>> command;
  Mode mode = Mode::none;
  Standing standing = Standing::denied;
  // Whether the new shell may resume the program its predecessor ran.
  program_resume_switch::Switch program_resume = program_resume_switch::Switch::on;
};

// Binds the shell's agent socket: parent directories 0700, a stale socket
// removed, NameTooLong for a path a socket address cannot hold. `request`
// may be null (a fresh shell, standing denied, mode none).
Result<spawn_hooks::AgentStart> prepareStart(std::string_view home, std::string_view handle,
                                             const BirthRequest* request);

class Binding final : public daemon_loop::AgentBinding {
 public:
  Binding(int listener_fd, std::string handle, std::string path);
  ~Binding() override;
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  void appendPollFds(std::vector<pollfd>& fds) override;
  void service(std::span<const pollfd> polled) override;
  std::optional<std::int64_t> pollTimeoutMs() const override { return std::nullopt; }
  bool refuseOne() override;
  std::string stateResponse(std::string_view query, std::uint32_t clients) override;

 private:
  int listener_fd_ = -1;
  std::string handle_;
  std::string path_;
};

// The binding for a prepared start's listener and birth bytes.
Result<std::unique_ptr<daemon_loop::AgentBinding>> adopt(int listener_fd, std::string_view birth,
                                                         std::string_view home, std::string_view session);

// Fills the agent steps of the spawn hooks and the loop's binding adoption.
void install(spawn_hooks::Services& spawn, daemon_loop::Services& loop);

}  // namespace kel::agent_binding
