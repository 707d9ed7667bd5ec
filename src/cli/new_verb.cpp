// `kel new` (declared in cli/new_verb.h): the row's run up to the start
// driver (cli/new_verb_start.cpp).
#include "cli/new_verb.h"

#include <string>
#include <string_view>

#include "agent/agent_grant.h"
#include "base/env_vars.h"
#include "cli/cli_verbs.h"
#include "cli/label_verb.h"
#include "daemon/shell_labels.h"

namespace kel::new_verb {

using label_verb::labelErrorText;

void runNew(const command::NewArgs& args) {
  StartVerb verb;
  verb.kind = StartVerb::Kind::new_;
  for (std::size_t i = 0; i < args.labels.len; ++i) {
    const std::string_view text = args.labels.items[i];
    auto pair = shell_labels::parseAssignment(text);
    if (!pair) {
      // The first bad label ends the process, before any start is attempted. Its text came from
      // the user, so it is made fit for a terminal before being echoed.
      command::fatal("invalid label '" + command::terminalSafe(text) + "': " + std::string(labelErrorText(pair.error())));
    }
    verb.labels.push_back({std::string(pair->key), std::string(pair->value)});
  }
  const auto agent_env = env_vars::get(env_vars::Var::KEL_AGENT);
  // All three must hold: KEL_AGENT is not exactly "none" (unset or empty does not block), the
  // start is detached, and the mode is auto. An attached start therefore carries Mode::none below
  // even in auto mode.
  const bool grant = !(agent_env && *agent_env == "none") && args.no_attach &&
                     args.agent_grant == agent_grant::Mode::auto_;
  if (grant) {
    for (std::size_t i = 0; i < args.env_forwards.len; ++i) {
      // Only the name is compared, so an assignment and a bare inherited name are both caught. A
      // malformed forward ends the process inside the parse.
      if (parseMintEnvForward(args.env_forwards.entries[i]).name == "SSH_AUTH_SOCK") {
        command::fatal("agent grant refused: SSH_AUTH_SOCK cannot be forwarded in auto mode; use --no-grant-agent "
                       "to forward it without a creation grant");
      }
    }
  }
  command::UpArgs up;
  up.host = args.host;
  up.exec_argv = args.exec_argv;
  up.env_forwards = args.env_forwards;
  up.forward_agent = args.forward_agent;
  up.no_attach = args.no_attach;
  up.creation_agent = grant ? agent_grant::Mode::auto_ : agent_grant::Mode::none;
  runStart(up, verb);
}

}  // namespace kel::new_verb
