// The home agent's stage of `kel down <host>`: which target of this home's
// source configuration serves the host's home, and the lifecycle requests
// (owner method 205 on this home's ssh-owner.sock) that suspend its signer
// and retire its transport. The remote home is chosen as the start verbs
// choose it (KEL_REMOTE_HOME when not empty, the host's saved home, else
// the home by name); one that does not normalize is refused before anything
// is contacted. Without a source configuration document nothing is
// contacted at all. A local host is served by a local target of this
// home; a remote host by an SSH target whose account is the host's identity
// as `ssh -G` (through the executable that made the target's transport)
// resolves it, [user,hostname,port], and whose home or selector is the
// chosen home.
//
// For `up` the same selection gives the start its target: the remote home
// it goes to (an enrolled remote target's recorded home, else the home by
// name), handed to the session manager, and for a detached `up` a target
// whose signer `down` suspended or retired, which `Start::up` brings back
// (retiring the old transport first when it is only suspended).
//
// Client process, main thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/home_agent_lifecycle.h"
#include "base/error.h"
#include "remote/orchestrator.h"
#include "ssh/ssh_endpoint.h"

namespace kel::home_agent_host {

inline constexpr std::size_t kSelectorMax = 2048;
inline constexpr std::size_t kFailureMax = 256;
inline constexpr std::int64_t kExchangeCapMs = 5000;
inline constexpr std::int64_t kPollMs = 20;
// The longest recorded home an enrolled remote target may start in.
inline constexpr std::size_t kEnrolledHomeMax = 487;

// A normalized home: "/" or "~/" and its components, without empty or "."
// ones. InvalidRemoteHome for bad text or a ".." component.
struct HomeSelector {
  std::string text;
  static Result<HomeSelector> init(std::string_view path);
};

// A step's failure text, at most 256 bytes.
struct Failure {
  std::string text;
  static Failure init(std::string_view error_name);
};

struct Step {
  enum class Kind : std::uint8_t { not_applicable, not_attempted, complete, failed, unknown };
  Kind kind = Kind::not_applicable;
  Failure failure;  // failed, unknown
};

struct Selected {
  home_agent_lifecycle::Reply snapshot;
  std::uint8_t slot = 0;
};

struct HomeRequest {
  std::optional<std::string> saved_home;
  // Where a refusal's message is stored for the caller, if anywhere.
  std::optional<std::string>* refusal_out = nullptr;
};

struct Down {
  Step suspension;
  Step retirement;
  static Down unresolved(Error error);
  bool complete() const {
    return suspension.kind == Step::Kind::complete && retirement.kind == Step::Kind::complete;
  }
};

struct Resolved {
  std::optional<Selected> selected;
  std::string source_home;
  std::int64_t deadline = 0;  // monotonic ms
  std::string host;
  std::string remote_home;
  orchestrator::RemoteHomeSource remote_home_source = orchestrator::RemoteHomeSource::derived;
  Down down() const;
};

enum class Action : std::uint8_t { suspend_signer, retire, up };
struct Applied {
  std::uint64_t revision = 0;
  Step step;
};

Result<Resolved> resolve(std::string_view source_home, std::string_view host, const HomeRequest& request);
Result<Applied> apply(std::string_view source_home, std::uint8_t slot, std::uint64_t revision, Action action,
                      std::int64_t deadline);

// What `up` needs of the home agent for its host: the target that serves
// the host's home (if any), the remote home the start goes to and the
// host's endpoint, which the start dials.
struct Start {
  enum class Resume : std::uint8_t { unchanged, resumed };
  Resolved target;
  orchestrator::ResolvedRemoteHome remote_home;
  ssh_endpoint::OwnedEndpoint endpoint;
  // Resumes a suspended or retired signer and prints "Home signer
  // suspension cleared; reconnecting."; nothing when there is no such
  // target, the source is disabled, or the entry is excluded or active. A
  // failed step or an error ends the process with status 1.
  Resume up() const;
};
// InvalidRemoteHome (reported as a refusal: an enrolled home that is not a
// safe absolute path of at most 487 bytes, or that is the account's own
// .kel on a host that is this machine) and the errors of resolve. The
// target is the one that serves the endpoint's dial name, whatever name
// the user typed for it.
Result<Start> resolveStart(std::string_view source_home, const ssh_endpoint::Endpoint& endpoint,
                           const HomeRequest& request);

// The lines `down` prints for its two home steps.
std::string stepLine(std::string_view label, const Step& step);

}  // namespace kel::home_agent_host
