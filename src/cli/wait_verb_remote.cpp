// The remote half of `kel wait`: the request that waits on the host, bound by
// the wait's own timeout plus 30 seconds, handed to the runner.
#include <algorithm>
#include <limits>

#include "cli/remote_runner.h"

namespace kel::remote_runner {

using std::string;
using std::string_view;

std::uint32_t remoteWaitBoundMs(std::uint32_t timeout_s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t seconds = std::min<std::uint64_t>(std::uint64_t{timeout_s} + 30, kMax);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds * 1000, kMax));
}

RemoteVerb remoteWaitRequest(string_view name, std::uint32_t timeout_s) {
  RemoteVerb v;
  v.words = {"wait", "--expect-backing", string(name), string(name), "--timeout", std::to_string(timeout_s)};
  v.bound_ms = remoteWaitBoundMs(timeout_s);
  v.timeout_sentence = "wait timed out; the remote did not answer";
  return v;
}

void runRemoteWait(string_view home, const RemoteHandle& remote, std::uint32_t timeout_s) {
  runRemoteVerb(home, remote, remoteWaitRequest(remote.name, timeout_s));
}

}  // namespace kel::remote_runner
