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

namespace kel::app_cli {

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

}  // namespace kel::app_cli
