// The remote verb adapters: each turns its verb's parsed options into one
// remote request (the words of the remote invocation, the bytes for ssh's
// standard input, the run bound and its sentence, and the verb's hooks) and
// hands it to the runner, which ends the process.
#include <algorithm>
#include <limits>

#include "base/hex.h"
#include "cli/cli_verbs_remote.h"

namespace kel::cli_verbs {

using std::string;
using std::string_view;

// The bound is the verb's own timeout plus 30 seconds, so the remote has time to report its
// timeout before this side gives up: 600 gives 630000 ms. The sums run in 64 bits and saturate, so
// from 4294938 seconds upwards the bound stays at 4294967295 ms and does not wrap to a short one.
std::uint32_t remoteWaitBoundMs(std::uint32_t timeout_s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t seconds = std::min<std::uint64_t>(std::uint64_t{timeout_s} + 30, kMax);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds * 1000, kMax));
}

// The name goes out twice, as the value of --expect-backing and as the target, so that the remote
// checks the one against the other. The timeout goes along too, so the remote ends its wait by
// itself.
RemoteVerb remoteWaitRequest(string_view name, std::uint32_t timeout_s) {
  RemoteVerb v;
  v.words = {"wait", "--expect-backing", string(name), string(name), "--timeout", std::to_string(timeout_s)};
  v.bound_ms = remoteWaitBoundMs(timeout_s);
  v.timeout_sentence = "wait timed out; the remote did not answer";
  return v;
}

// The only request built here that sets `pin_attention_home` and `allocate_pty`. A watch for done
// or blocked depends on the attention store, which the other verbs' requests do not ask about.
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

// Without an expectation from the caller the name itself is expected. The label words follow the
// target, each as a word of its own.
RemoteVerb remoteLabelRequest(string_view name, std::optional<string_view> expect_backing,
                              command::Words label_words) {
  RemoteVerb v;
  v.words = {"label", "--expect-backing", string(expect_backing.value_or(name)), string(name)};
  for (string_view w : label_words) v.words.emplace_back(w);
  v.bound_ms = 30000;
  v.timeout_sentence = "label timed out; the remote did not answer";
  return v;
}

// Unlike label, this sends an expectation only when the caller gave a backing id; nothing is made
// up from `name`. The alias is not among the remote words but travels in `kill_host`.
RemoteVerb remoteKillRequest(string_view alias, string_view name, const command::KillArgs& args) {
  RemoteVerb v;
  v.words = {"kill"};
  if (auto id = args.expect_backing.backingId()) {
    v.words.emplace_back("--expect-backing");
    v.words.emplace_back(*id);
  }
  if (args.prove_gone) v.words.emplace_back("--prove-gone");
  v.words.emplace_back(name);
  v.bound_ms = 60000;
  // A timeout proves neither that the shell ended nor that it lives, so the sentence must leave
  // both open.
  v.timeout_sentence = "kill timed out; the remote did not answer, so the shell may still be running";
  v.kill_host = string(alias);
  return v;
}

// With a backing id the remote can check the target; without one it is given the alias this client
// uses for it. Exactly one of the two options is sent.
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
  // Each send states its intent. Anything but a guarded one goes as a human's answer, tied to the
  // screen it answered by that screen's hash in lowercase hex, two digits a byte.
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
  // The text travels on standard input and not among the words, so it never becomes part of the
  // remote command line. Only the named keys do.
  v.stdin_bytes = std::move(text);
  v.bound_ms = 5000;
  v.timeout_sentence = "send timed out; delivery is indeterminate and was not retried";
  // Keeps for the runner the identity the send was aimed at: the backing id if given, else the
  // name, with the same intent as in the words.
  v.send = RemoteSendRequest{string(args.expect_backing.backingId().value_or(name)), args.intent};
  return v;
}

// Carries no expectation option; without `id` the shell's name alone says what to dismiss.
RemoteVerb remoteDismissRequest(string_view name, std::optional<string_view> id, bool json) {
  RemoteVerb v;
  v.words = {"attention", "dismiss", string(name)};
  if (id) {
    v.words.emplace_back("--id");
    v.words.emplace_back(*id);
  }
  if (json) v.words.emplace_back("--json");
  v.bound_ms = 10000;
  v.timeout_sentence = "dismiss transport lost; inspect the exact target before issuing a fresh command";
  return v;
}

// The builders above only assemble a request and do no I/O; the run starts in these adapters.
void runRemoteWait(string_view home, const RemoteHandle& remote, std::uint32_t timeout_s) {
  runRemoteVerb(home, remote, remoteWaitRequest(remote.name, timeout_s));
}

void runRemoteWatch(string_view home, const RemoteHandle& remote, string_view until, std::uint32_t timeout_s) {
  runRemoteVerb(home, remote, remoteWatchRequest(remote.name, until, timeout_s));
}

void runRemoteLabel(string_view home, const RemoteHandle& remote, std::optional<string_view> expect_backing,
                    command::Words label_words) {
  runRemoteVerb(home, remote, remoteLabelRequest(remote.name, expect_backing, label_words));
}

void runRemoteKill(string_view home, const RemoteHandle& remote, const command::KillArgs& args) {
  runRemoteVerb(home, remote, remoteKillRequest(remote.route.alias, remote.name, args));
}

void runRemoteSend(string_view home, const RemoteHandle& remote, const command::SendArgs& args, string text) {
  runRemoteVerb(home, remote, remoteSendRequest(remote.route.alias, remote.name, args, std::move(text)));
}

void runRemoteDismiss(string_view home, const RemoteHandle& remote, std::optional<string_view> id, bool json) {
  runRemoteVerb(home, remote, remoteDismissRequest(remote.name, id, json));
}

}  // namespace kel::cli_verbs
