// The remote half of `kel send`: the request that sends on the host (its
// body on ssh's standard input, the delivery indeterminate past the bound),
// handed to the runner.
#include "base/hex.h"
#include "cli/send_verb.h"
#include "cli/remote_verb.h"

namespace kel::send_verb {

using std::string;
using std::string_view;
using remote_verb::RemoteHandle;
using remote_verb::RemoteSendRequest;
using remote_verb::RemoteVerb;
using remote_verb::runRemoteVerb;

RemoteVerb remoteSendRequest(string_view alias, string_view name, const command::SendArgs& args, string text) {
  RemoteVerb v;
  v.words = {"send"};
  if (auto id = args.expect_backing.backingId()) {
    v.words.emplace_back("--expect-backing");
    v.words.emplace_back(*id);
  } else {
    v.words.emplace_back("--send-refusal-host");
    v.words.emplace_back(alias);
  }
  if (args.enter) v.words.emplace_back("--enter");
  if (args.expect_fg) {
    v.words.emplace_back("--expect-fg");
    v.words.emplace_back(*args.expect_fg);
  }
  if (args.expect_label) {
    v.words.emplace_back("--expect-label");
    v.words.emplace_back(*args.expect_label);
  }
  if (args.intent.kind == command::SendIntent::Kind::guarded) {
    v.words.emplace_back("--attention-guard");
  } else {
    v.words.emplace_back("--answer-from-human");
    v.words.emplace_back("--expect-screen");
    v.words.push_back(hex::lower(args.intent.screen_hash.data(), args.intent.screen_hash.size()));
  }
  if (args.relay_provenance) {
    v.words.emplace_back("--relay-provenance-v1");
    v.words.emplace_back(*args.relay_provenance);
  }
  v.words.emplace_back(name);
  for (string_view k : args.keys) v.words.emplace_back(k);
  v.stdin_bytes = std::move(text);
  v.bound_ms = 5000;
  v.timeout_sentence = "send timed out; delivery is indeterminate and was not retried";
  v.send = RemoteSendRequest{string(args.expect_backing.backingId().value_or(name)), args.intent};
  return v;
}

void runRemoteSend(string_view home, const RemoteHandle& remote, const command::SendArgs& args, string text) {
  runRemoteVerb(home, remote, remoteSendRequest(remote.target.name, remote.name, args, std::move(text)));
}

}  // namespace kel::send_verb
