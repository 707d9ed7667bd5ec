// The session host's admission of send-paste requests: routes one SendPaste
// payload (plain or relay form) to an answer, queueing the text for the
// shell's pseudo-terminal through the host's own admission.
//
// Called by the session host's event loop through its send-paste service
// (install); loop thread only.
//
// Not done here yet: no delivery is written to the home's relay store, so
// nothing is recorded for a prompt hook to find; the foreground program is
// not sampled, so no text is ever marked (a relay delivery is answered
// queued, unmarked, with a fresh delivery id); no marker nonce is drawn
// against the store and nothing is rolled back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "relay/relay_provenance.h"
#include "relay/relay_wire.h"
#include "session_host/host_loop_services.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "terminal/model/terminal.h"

namespace kel::relay_admission {

enum class Gate : std::uint8_t { legacy = 0, v1 = 1 };

struct Text {
  ipc::SendPasteRequest request;
  relay_provenance::Sender sender;
  Gate gate = Gate::legacy;
  relay_provenance::MarkPolicy policy = relay_provenance::MarkPolicy::never;
};

struct Reply {
  Gate gate = Gate::legacy;
  relay_wire::Reply v1;                                   // gate v1
  ipc::SendPasteResult legacy = ipc::SendPasteResult::queued;  // gate legacy
  // The SendResult payload: the reply's canonical form, or the result word.
  std::string payload() const;
};

// Has a body or submit, and is neither keys nor a screen probe.
bool recordable(const ipc::SendPasteRequest& request);

// Queues one recordable text and answers it; no reply only where a legacy
// sender must be left unanswered.
Result<std::optional<Reply>> deliver(host_record::Record& daemon, const terminal::Terminal& term, const Text& text);

// Serves one SendPaste payload: the SendResult payload, or none when the
// request stays unanswered. OutOfMemory is the only error.
Result<std::optional<std::string>> handle(host_record::Record& daemon, const terminal::Terminal& term,
                                          std::string_view payload);

// Sets the loop's send-paste service to `handle`.
void install(host_loop::Services& services);

}  // namespace kel::relay_admission
