// What a daemon that did not answer, and the build a daemon named, are
// told as: worded apart from the daemon road so that a relay of a host's
// facts words them without it.
#include <string>
#include <string_view>

#include "cli/owning_daemon.h"
#include "state/socket_witness.h"

namespace kel::owning_daemon {

using std::string_view;

namespace {
constexpr std::size_t kClauseMax = 128;
}  // namespace

std::string peerBuildClause(string_view commit) {
  if (commit.empty()) return "from a build too old to name its commit";
  std::string s = "from commit " + std::string(commit);
  if (s.size() > kClauseMax) return "from a commit too long for this message";
  return s;
}

std::string daemonTimeoutSentence(string_view op, const socket_witness::Silence& silence, string_view through) {
  std::string m = "DaemonRpcTimeout: " + socket_witness::seen(silence, false, op) + "; no input was delivered. ";
  if (auto resume = socket_witness::remedy(silence, through)) {
    std::string r = *resume;
    r[0] = 'R';
    return m + r + "; this operation was not retried";
  }
  return m + "Check the daemon log; this operation was not retried";
}

}  // namespace kel::owning_daemon
