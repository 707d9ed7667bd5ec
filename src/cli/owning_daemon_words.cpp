// What a daemon that did not answer, and the build a daemon named, are
// told as: worded apart from the daemon road so that a relay of a host's
// facts words them without it.
#include <string>
#include <string_view>

#include "base/keld_launcher.h"
#include "cli/command.h"
#include "cli/owning_daemon.h"
#include "state/socket_witness.h"

namespace kel::owning_daemon {

using std::string_view;

namespace {
constexpr std::size_t kClauseMax = 128;
}  // namespace

std::string replaceDaemonThere(string_view home, string_view host, string_view through) {
  const std::string h = command::terminalSafe(host);
  const auto stop = keld_launcher::hostStopCommand(home);
  const std::string stopping = stop ? "stop it (`" + std::string(through) + " " + *stop + "`)" : "stop it on " + h;
  return stopping + " and start it again from here: `kel up " + h + " --no-attach`";
}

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
