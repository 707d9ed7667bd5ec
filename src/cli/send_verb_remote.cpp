// The remote half of `kel send`: the request that sends on the host (its
// body on ssh's standard input, the delivery indeterminate past the bound),
// handed to the runner.
#include <unistd.h>

#include <memory>

#include "base/hex.h"
#include "cli/send_verb.h"
#include "cli/io_bridge.h"
#include "cli/remote_runner.h"

namespace kel::send_verb {

using std::string;
using std::string_view;
using remote_runner::RemoteHandle;
using remote_runner::RemoteVerb;
using remote_runner::runRemoteVerb;

string stagedSendBacking(string_view name, const command::SendArgs& args) {
  return string(args.expect_backing.backingId().value_or(name));
}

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
  // The remote's refusal lines are staged and written after the send, older
  // hosts' rewritten to name the host; a send that asks the human's answer
  // needs that diagnosis and delivers nothing without it.
  auto staged = std::make_shared<remote_runner::StagedSendStderr>();
  v.prepare_stderr = [staged, human = args.intent.kind == command::SendIntent::Kind::answer_from_human](
                         remote_runner::RemoteStderr& capture, remote_runner::RemoteStderrRelay& relay) {
    relay.prepare(&capture, true);
    relay.staged_send = staged.get();
    if (human && !relay.hasThread()) {
      relay.finish();
      capture.closeLog();
      command::fatal("send diagnostic pipe unavailable; nothing was delivered");
    }
  };
  v.after = [staged, host = string(alias), backing = stagedSendBacking(name, args)](
                const Result<std::uint8_t>&, orchestrator::SessionOrchestrator& o) {
    io_bridge::writeAll(STDERR_FILENO, staged->render(host, backing, remote_runner::sshWordsTo(o.host)));
  };
  return v;
}

void runRemoteSend(string_view home, const RemoteHandle& remote, const command::SendArgs& args, string text) {
  runRemoteVerb(home, remote, remoteSendRequest(remote.target.name, remote.name, args, std::move(text)));
}

}  // namespace kel::send_verb
