// The `app` verb: inspects and drives one explicitly addressed desktop app
// through the daemon of the home it registered with. Every sub-command is
// one or more app_list (25) or app_request (26) exchanges with that daemon,
// each on its own connection; the reply of every exchange is checked against
// the addressed endpoint (home, app, the kind of answer expected) before it
// is printed. Output is one JSON document per line on standard output;
// failures print "kel: kel app failed: <Error>" on standard error and exit
// with the code of exitForError.
//
// The reply checks, the reason-to-error and error-to-exit tables and the
// capture documents are exposed for tests; run() is the verb. Runs in the
// client process on its one thread.
//
// Also here: the attach grammar handed to the daemon's mint route
// (mintWordsParser), since that grammar lives in this folder.
//
// `--host` naming another machine reaches its daemon through a session
// orchestrator made for each exchange; the orchestrator's failure ends the
// verb with its error. A local spelling of the host (localhost, 127.0.0.1,
// ::1, local) uses the local socket and its checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_control.h"
#include "app/app_mint.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::app_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::app,
    .word = "app",
    .usage = "app <command> --home <path>",
    .summary = "Control one explicitly addressed Kel.app",
    .help = "Usage: kel app list --home HOME [--host HOST] [--json]\n"
            "       kel app inspect --home HOME --app UUID [--host HOST] [--contents] [--json]\n"
            "       kel app split --home HOME --app UUID --pane UUID --direction D [--timeout-ms N] [--no-wait] [--json]\n"
            "       kel app detach --home HOME --app UUID --pane UUID [--timeout-ms N] [--no-wait] [--json]\n"
            "       kel app plan split|detach --home HOME --app UUID --pane UUID [--direction D] [--json]\n"
            "       kel app apply UUID --home HOME --app UUID [--timeout-ms N] [--no-wait] [--json]\n"
            "       kel app operation UUID --home HOME --app UUID [--json]\n"
            "       kel app wait UUID --home HOME --app UUID [--timeout-ms N] [--json]\n"
            "       kel app cancel UUID --home HOME --app UUID [--json]\n"
            "       kel app watch --home HOME --app UUID --since CURSOR [--timeout-ms N] [--json]\n"
            "       kel app capture --home HOME --app UUID --window UUID --output PATH [--json]\n"
            "       kel app accessibility --home HOME --app UUID --window UUID [--json]\n"
            "       kel app disconnect --home HOME --app UUID [--json]\n"
            "\n"
            "Control one explicitly addressed Kel.app through its app-control endpoint.\n"
            "HOME is the absolute home of that desktop endpoint, never an inferred\n"
            "workload source. With --host HOST the endpoint is reached over the existing\n"
            "SSH transport and HOME is its home on that host, written as a remote home:\n"
            "\"~/\" and a path of letters, digits, \".\", \"-\", \"_\" and \"/\" (an absolute path\n"
            "is refused there). Split directions are right, left, up and down. The app\n"
            "must have been launched with KEL_APP_CONTROL=local or connected from its\n"
            "application menu.\n"
            "Ordinary split and detach print a receipt before apply: a caller that loses\n"
            "the connection keeps the receipt's operation UUID and inspects or waits for\n"
            "it instead of repeating the action. --no-wait reports acceptance only.\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Exit status: 0 success, 2 usage or invalid arguments, 3 timeout, 4 conflict,\n"
                  "5 unavailable, 6 failed, 7 cancelled, 8 version, 9 capacity or size,\n"
                  "10 too late, 11 OS observation unavailable.\n",
    .options = command::appOptions,
    .option_column = 17,
    .subcommands = "list;inspect;split;detach;plan;plan split;plan detach;apply;operation;wait;cancel;watch;"
    "capture;accessibility;disconnect",
    .parse = command::parseAs<command::AppArgs, command::parseAppArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::none,
};

enum class Exit : std::uint8_t {
  success = 0,
  invalid = 2,
  timeout = 3,
  conflict = 4,
  unavailable = 5,
  failed = 6,
  cancelled = 7,
  version = 8,
  capacity = 9,
  too_late = 10,
  os_observation_unavailable = 11,
};

enum class ResponseClass : std::uint8_t { list = 0, inspect, operation, observation, capture, capture_chunk };

struct Endpoint {
  // As addressed: this machine's canonical home, or with a host the
  // remote-home form "~/…" the orchestrator selects there.
  std::string home;
  std::optional<std::string> host;
  app_control::Id app;
  // The home as that home's daemon names itself in its replies: `home`
  // itself on this machine; on another host the selected home with "~"
  // expanded there, learnt by the first exchange.
  mutable std::string reply_home;
  const std::string& replyHome() const { return reply_home.empty() ? home : reply_home; }
};

// The error an app's refusal reason stands for.
Error errorForReason(std::string_view reason);
Exit exitForError(Error error);

// A reply accepted for its class, or an app's refusal (kind "error") with
// the error its reason maps to.
struct Validation {
  std::optional<Error> refusal;
};
Result<Validation> validateResponse(const Endpoint& endpoint, ResponseClass expected, std::string_view reply);
// The 36-byte operation id of an operation reply about `expected`.
Result<std::string> operationId(const app_control::Id& expected, std::string_view reply);

struct CaptureManifest {
  std::string id;
  std::size_t total_bytes = 0;
  std::string sha256;
};
Result<CaptureManifest> parseCaptureManifest(const Endpoint& endpoint, std::string_view window,
                                             std::string_view reply);
struct CaptureChunk {
  std::string data;
  bool final = false;
};
Result<CaptureChunk> parseCaptureChunk(std::string_view home, std::string_view capture, std::uint64_t index,
                                       std::string_view reply);
// 64 characters of 0-9 and a-f.
bool lowerHexDigest(std::string_view text);

// The verb; returns only after success.
void run(const command::AppArgs& args);

// The attach grammar the daemon checks mint words with.
app_mint::AttachParser mintWordsParser();

}  // namespace kel::app_verb
