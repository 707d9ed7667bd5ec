// The remote half of `kel watch`: the request that watches on the host in a
// terminal session of its own, handed to the runner.
#include "cli/remote_runner.h"

namespace kel::remote_runner {

using std::string;
using std::string_view;

RemoteVerb remoteWatchRequest(string_view name, string_view until, std::uint32_t timeout_s) {
  RemoteVerb v;
  v.words = {"watch", "--expect-backing", string(name), string(name), "--until", string(until),
             "--timeout", std::to_string(timeout_s)};
  v.bound_ms = remoteWaitBoundMs(timeout_s);
  v.timeout_sentence = "watch timed out; the remote did not answer";
  v.pin_attention_home = true;
  v.allocate_pty = true;
  return v;
}

void runRemoteWatch(string_view home, const RemoteHandle& remote, string_view until, std::uint32_t timeout_s) {
  runRemoteVerb(home, remote, remoteWatchRequest(remote.name, until, timeout_s));
}

}  // namespace kel::remote_runner
