// The refusals a verb on another host gives when a process there did not
// answer in time (a stopped session host, a silent daemon), when that
// host's daemon could not be reached, or when a file of its home stops a
// send or a screen read: the host's verb, relayed, closes its
// sentence with the facts as fields, and the verb here words it again for
// that host (the shell named as <host>/<name>, `kill -CONT` typed through
// the ssh that reaches it, the host's daemon started from here, a file
// moved aside there), so no
// sentence is read back by its shape and no remedy typed here signals or
// starts a process of this machine. Client processes, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "state/socket_witness.h"

namespace kel::silent_refusal {

// Which sentence the facts are told in. The last two are no silence: a
// daemon too old for what the send asks, which is replaced on its host.
enum class Form : std::uint8_t {
  history_reply,    // history --tail: no reply from the shell's session host
  history_page,     // history --all: no page
  screen,           // history --screen: the screen exchange
  send,             // send: the session host did not answer at its socket
  send_foreground,  // send: the session host did not answer the foreground sample
  send_unacknowledged,  // send: the delivery's acknowledgement did not come
  send_no_pid,          // send: an unknown attention state, the daemon older than shell pids
  foreground_unsampled, // send --expect-fg: the daemon older than foreground facts
  daemon_timeout,   // the home's daemon took the request and did not answer
  daemon_silent,    // the home's daemon took the connection and did not answer
  daemon_unreachable,  // the home's daemon could not be ensured or reached
  daemon_build_skew,   // the home's daemon is another build
  // A file of the home the verb met (`detail` its path, `reason` the
  // owned open's error): the relay store's directory open to others, a
  // name in the relay store kel may not use, the shell's own screen socket
  // or pin taken, a name of the screen evidence kel may not use.
  relay_store_open,
  relay_store_unusable,
  screen_socket,
  screen_evidence,
  // No refusal: the line a verb writes before its own failure of what it
  // saw of the home's daemon that did not answer (written without "kel: ").
  daemon_unanswered,
};

struct Refusal {
  Form form = Form::history_reply;
  // The shell's handle or backing, or the daemon's operation.
  std::string subject;
  socket_witness::Silence silence;
  // The home whose daemon it is (daemon forms).
  std::string home;
  // What the daemon road said (daemon_unreachable), the commit the daemon
  // named (daemon_build_skew), the foreground program (send_no_pid) or the
  // --expect-fg asked (foreground_unsampled).
  std::string detail;
  // Why the attention state is unknown (send_no_pid).
  std::string reason = {};
};

// The sentence. `host` empty: told on the host it happened on, as a verb
// there says it. Else told for that host from here: shells as
// <host>/<subject>, commands for that host typed through `through` (the ssh
// words that reach it), its daemon started again by `kel up <host>
// --no-attach`.
std::string sentence(const Refusal& r, std::string_view host = {}, std::string_view through = {});

// A host's verb whose standard error is relayed to another kel closes the
// line with this mark and the fields: "<sentence> silence={…}".
inline constexpr std::string_view kFieldsMark = " silence=";
std::string fieldsJson(const Refusal& r);
std::optional<Refusal> fromFieldsText(std::string_view text);

// The refusal whose fields close `line`, with where its mark begins; none
// for a line that does not end in such fields.
struct Closing {
  std::size_t at = 0;
  Refusal refusal;
};
std::optional<Closing> closingAt(std::string_view line);

// The sentence, closed by its fields when `relayed` (cli_verbs::relayedHere).
std::string line(const Refusal& r, bool relayed);
// Ends the verb with line(), exit 1.
[[noreturn]] void fatal(const Refusal& r, bool relayed);

}  // namespace kel::silent_refusal
