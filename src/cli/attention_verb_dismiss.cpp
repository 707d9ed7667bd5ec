// `kel attention dismiss`: asks the home daemon (method 37) to dismiss a
// shell's finished program status entries, or one id's subtree, in its
// session host. Three outcomes are kept apart by the moment the request
// frame is fully written: before it a failure changed nothing (exit 1),
// after it any doubt is indeterminate (exit 47); nothing is retried.
// Client process, main thread.
#include <unistd.h>

#include "app/app_control_transport.h"
#include "base/hex.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "cli/cli_verbs.h"
#include "cli/owning_daemon.h"
#include "cli/attention_verb.h"
#include "cli/remote_runner.h"
#include "cli/command.h"
#include "cli/verbs.h"
#include "rpc/rpc_client.h"
#include "session_host/crowded_sentence.h"
#include "state/shell_identity.h"

namespace kel::attention_verb {

using cli_verbs::HandleTarget;
using cli_verbs::HomeResolution;
using cli_verbs::printLine;
using cli_verbs::resolveKelHome;
using cli_verbs::VerbTarget;

namespace {
// Shared ending of both sentences below. It opens with its own semicolon, so the text before it
// must end without punctuation.
constexpr std::string_view kInspect = "; no retry was made. Inspect `kel ls --json` before a fresh command";
}  // namespace

// The target is echoed as the user typed it, so it goes through terminalSafe to keep control
// characters off the terminal.
std::string dismissFailedSentence(std::string_view target, Error e) {
  return "dismiss for '" + command::terminalSafe(target) + "' failed: " + std::string(errorName(e)) +
         std::string(kInspect);
}

std::string dismissIndeterminateSentence(std::string_view target) {
  return "dismiss for '" + command::terminalSafe(target) + "' is indeterminate" + std::string(kInspect);
}

namespace {

using std::string_view;

constexpr std::uint8_t kDismissMethod = 37;
// One budget for the whole exchange. The deadline made from it is fixed before connecting, not
// restarted for each step.
constexpr std::int64_t kConversationMs = 1000;
// Limits the request body and also sizes the buffer that the reply is read into.
constexpr std::size_t kBodyMax = 1024;
constexpr int kIndeterminateExit = 47;

// For outcomes known to be failures: trouble up to the end of the write, or a refusal named in the
// reply.
[[noreturn]] void failed(string_view target, Error e) { command::fatal(dismissFailedSentence(target, e)); }

// Ends the process with status 47 in both forms, so a script can tell doubt from failure. In JSON,
// accepted and changed are null rather than false because neither is known.
[[noreturn]] void indeterminate(string_view target, string_view handle, bool json) {
  if (json) {
    std::string line = "{\"status\":\"indeterminate\",\"handle\":";
    strict_json::writeString(line, handle, strict_json::string_policy::kNoDel);
    line += ",\"accepted\":null,\"changed\":null,\"error_name\":\"ProgramDismissIndeterminate\"}";
    // The line has to be out before _exit, which runs no exit handlers and flushes no stdio
    // buffers.
    printLine(line);
    ::_exit(kIndeterminateExit);
  }
  command::fatalWithExitCode(kIndeterminateExit, dismissIndeterminateSentence(target));
}

bool hex32(string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return hex::digitValue(c) >= 0; });
}

}  // namespace

void runProgramDismiss(const command::AttentionDismissArgs& args, VerbTarget& target) {
  using K = strict_json::Value::Kind;
  HomeResolution resolved = resolveKelHome();
  if (!resolved.path) command::fatal(resolved.refusal);
  const std::string& home = *resolved.path;
  const HandleTarget& t = target.routed(home);
  // No return follows the remote call, so the code below is kept to local handles by that call
  // ending the process.
  if (t.remote) {
    remote_runner::runRemoteDismiss(home, remote_runner::RemoteHandle{*t.remote, t.local, t.spelling}, args.id, args.json);
  }
  const std::string& handle = t.local;
  const std::string socket = home + "/kel.sock";
  if (socket.size() >= 4096) command::fatal("home path too long");

  // Taken before the connect, so time spent connecting and on the version exchange counts against
  // the deadline. Asked at 5000 the deadline is 6000; if those steps take 300 ms, 700 ms remain
  // for the write and the reply.
  const std::int64_t asked_ms = posix_compat::monotonicMs();
  const std::int64_t deadline = asked_ms + kConversationMs;
  auto client = rpc_client::RpcClient::connectUnix(socket, rpc_client::ReadBudget::millis(kConversationMs));
  if (!client) {
    // Gets the first chance to explain a daemon that did not answer; if it returns, the general
    // error ends the command.
    owning_daemon::tellIfUnanswered(home, "dismiss", client.error(), asked_ms, cli_verbs::relayedHere(args.local_only));
    command::fatalWithError("dismiss could not reach this home's daemon", client.error());
  }
  // Keep this exchange ahead of the capability test, which reads program_dismiss_supported only
  // after version() has succeeded.
  if (auto v = client->version(); !v) {
    owning_daemon::tellIfUnanswered(home, "dismiss", v.error(), asked_ms, cli_verbs::relayedHere(args.local_only));
    failed(args.target, v.error());
  }
  if (!client->program_dismiss_supported) failed(args.target, Error::ProgramDismissUnsupported);

  std::string body = "{\"handle\":";
  strict_json::writeString(body, handle, strict_json::string_policy::kBytes);
  body += ",\"id\":";
  // A null id asks for all of the shell's finished entries; a string limits the dismiss to that
  // id's subtree.
  if (args.id) strict_json::writeString(body, *args.id, strict_json::string_policy::kBytes);
  else body += "null";
  body += "}";
  // Checked before anything is written, so an oversized id is a plain failure that changed
  // nothing.
  if (body.size() > kBodyMax) failed(args.target, Error::InvalidProgramRequest);
  // On a blocking descriptor a single write or read could sleep in the kernel past the deadline.
  if (auto r = posix_compat::setNonblocking(client->stream); !r) failed(args.target, r.error());
  // The last step that may report a plain failure for a transport error. Transport trouble after
  // it must go to indeterminate, since the daemon may already be acting on the request.
  if (auto r = app_control_transport::writeAll(client->stream, rpc_client::frameOf(kDismissMethod, body), deadline); !r)
    failed(args.target, r.error());

  // The request is out: from here every doubt is indeterminate.
  char storage[kBodyMax];
  app_control_transport::FrameReader reader(storage, rpc_client::knownMethodByte);
  // The reply gets whatever is left of the same deadline, not a second full budget.
  auto frame = reader.read(client->stream, deadline, deadline);
  // A frame for another method says nothing about this request, so it counts as doubt just like a
  // timeout.
  if (!frame || frame->method != kDismissMethod) indeterminate(args.target, handle, args.json);
  const string_view reply(frame->payload.data(), frame->payload.size());
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != K::Object) indeterminate(args.target, handle, args.json);
  const auto& root = tree->root();
  // The error member is examined before the success fields. One that is not a string cannot be
  // read as a definite refusal, so it is indeterminate too.
  if (const auto* err = root.find("error")) {
    if (err->kind != K::String || err->text == errorName(Error::ProgramDismissIndeterminate))
      indeterminate(args.target, handle, args.json);
    // Refused before the host saw the request.
    if (err->text == errorName(Error::HostCrowded)) {
      command::fatal(crowded_sentence::of("dismiss refused: ", command::terminalSafe(args.target), "nothing was dismissed"));
    }
    // These two names keep their own error. Any other name becomes ProgramDismissRefused, so the
    // daemon's text is not echoed.
    for (Error named : {Error::ProgramDismissUnsupported, Error::ProgramPublisherUnavailable})
      if (err->text == errorName(named)) failed(args.target, named);
    failed(args.target, Error::ProgramDismissRefused);
  }
  const auto* h = root.find("handle");
  const auto* key = root.find("surface_key");
  const auto* instance = root.find("instance");
  const auto* seq = root.find("seq");
  const auto* accepted = root.find("accepted");
  const auto* changed = root.find("changed");
  std::int64_t n = 0;
  // The surface key may be the handle itself or a split backing id whose handle part equals it.
  // Any other key belongs to a different shell and proves nothing about this one.
  const bool key_ok = key && key->kind == K::String && key->text.size() <= 256 &&
                      (key->text == handle || [&] {
                        auto split = shell_identity::parseSplitBackingId(key->text);
                        return split && split->handle == handle;
                      }());
  // A reply that lacks a field or has one of the wrong type is indeterminate, not failed, because
  // the request was already sent. The order matters: presence is tested before each dereference,
  // and integerFrom fills n before it is compared with 1. accepted must be true, while changed may
  // be either value.
  if (!h || h->kind != K::String || h->text != handle || !key_ok || !instance || instance->kind != K::String ||
      !hex32(instance->text) || !seq || seq->kind != K::Number || !strict_json::detail::integerFrom(seq->text, n) ||
      n < 1 || !accepted || accepted->kind != K::Bool || !accepted->boolean || !changed || changed->kind != K::Bool)
    indeterminate(args.target, handle, args.json);
  // Neither form treats changed=false as an error; it is printed and the function returns
  // normally.
  if (args.json) {
    std::string line = "{\"accepted\":true,\"changed\":";
    line += changed->boolean ? "true" : "false";
    line += ",\"surface_key\":";
    strict_json::writeString(line, key->text, strict_json::string_policy::kNoDel);
    line += ",\"instance\":";
    strict_json::writeString(line, instance->text, strict_json::string_policy::kNoDel);
    line += ",\"seq\":" + std::to_string(n) + "}";
    printLine(line);
  } else {
    // The key comes from the reply, so it is made terminal-safe here, while the JSON form relies
    // on string escaping. The instance appears in the JSON form alone.
    printLine("Dismiss accepted for " + command::terminalSafe(key->text) + " (changed=" +
              (changed->boolean ? "true" : "false") + ", seq=" + std::to_string(n) + "); publication pending");
  }
}

}  // namespace kel::attention_verb
