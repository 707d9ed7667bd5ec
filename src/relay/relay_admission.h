// The session host's admission of send-paste requests: routes one SendPaste
// payload (plain or relay form) to an answer. A text that can be recorded
// goes through relay delivery: the home's relay store is opened, locked and
// swept, a free marker nonce is drawn, the foreground program is sampled and
// the mark decided, the text is queued for the shell's pseudo-terminal (in
// its marker lines inside a bracketed paste when marked), and the delivery
// record is published before the loop can write a byte of it; a record
// that cannot be published rolls the queued input back and the send is
// refused ("provenance_unavailable"; a legacy sender gets no answer).
//
// Called by the session host's event loop through its send-paste service
// (install), which lends it only the host's send-paste side; loop thread
// only. Logs under scope "relay".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "relay/relay_provenance.h"
#include "relay/relay_wire.h"
#include "session_host/host_loop_services.h"
#include "session_host/send_paste_host.h"
#include "session_host/ipc.h"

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
Result<std::optional<Reply>> deliver(send_paste_host::Environment& host, const Text& text);

// The name of the pseudo-terminal's foreground process group leader; none
// without a terminal, a group or a readable name.
std::optional<std::string_view> samplePty(int pty_fd, std::span<char, 64> buf);

// "marked", or the unmarked reason's name.
std::string_view markLabel(const relay_provenance::MarkOutcome& outcome);

// Serves one SendPaste payload: the SendResult payload, or none when the
// request stays unanswered. OutOfMemory is the only error.
Result<std::optional<std::string>> handle(send_paste_host::Environment& host, std::string_view payload);

// Sets the loop's send-paste service to `handle`.
void install(host_loop::Services& services);

}  // namespace kel::relay_admission
