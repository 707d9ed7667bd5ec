// The remote half of `kel attention dismiss`: the request that dismisses on
// the host, handed to the runner.
#include "cli/remote_runner.h"

namespace kel::remote_runner {

using std::string;
using std::string_view;

RemoteVerb remoteDismissRequest(string_view name, std::optional<string_view> id, bool json) {
  RemoteVerb v;
  v.words = {"attention", "dismiss", string(name)};
  if (id) {
    v.words.emplace_back("--id");
    v.words.emplace_back(*id);
  }
  if (json) v.words.emplace_back("--json");
  v.bound_ms = 10000;
  v.verb_words = 2;
  v.timeout_sentence = "dismiss transport lost; inspect the exact target before issuing a fresh command";
  return v;
}

void runRemoteDismiss(string_view home, const RemoteHandle& remote, std::optional<string_view> id, bool json) {
  runRemoteVerb(home, remote, remoteDismissRequest(remote.name, id, json));
}

}  // namespace kel::remote_runner
