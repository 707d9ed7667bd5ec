// The shell I/O verbs of the `main` module: `kel history` (recent rows, the
// whole scrollback, the visible screen), `kel send` (acknowledged text as a
// provenance relay, or keys) and `kel kill` (ending a shell through the
// home's daemon). Each verb resolves its target through the owning daemon
// (cli/main_daemon.h) and then talks to the shell's session host or the
// daemon directly.
//
// The verbs end the process: a return is success (exit 0), every failure
// prints one "kel: " message on standard error and exits with its status.
// The exchanges below them return results instead, so they can be driven
// against a session host on their own.
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "history/history_screen.h"
#include "relay/relay_provenance.h"
#include "session_host/history_page.h"
#include "session_host/history_tail.h"

namespace kel::cli_verbs {
class ListingReads;
}

namespace kel::main {

// ---- history ----

void daemonHistory(std::string_view home, const command::HistoryArgs& args);

// One HistoryTail exchange on the session socket within 3,000 ms: the
// reply's status, and for ok the rendered rows (each escaped, one "\n"
// after each). Malformed for an invalid reply, Oversized for a payload over
// 65,536 bytes, or the connection's error.
struct TailOutcome {
  history_tail::Status status = history_tail::Status::ok;
  std::string rendered;
  std::uint16_t rows = 0;
};
Result<TailOutcome> exchangeTail(std::string_view socket_path, const history_tail::Request& request);

// The page sink of `--all`: writes each page as it arrives to `fd`
// (escaped per line for plain, unchanged for VT and HTML) and refuses with
// HistoryReadTimeout once the optional deadline has passed.
class HistoryAllOutput {
 public:
  HistoryAllOutput(int fd, history_page::Format format, std::optional<std::int64_t> deadline_ms);
  Result<void> write(std::string_view body);
  // The closing newline of a plain read whose last byte was none.
  Result<void> finish();

  bool timed_out = false;
  std::optional<Error> failure;

 private:
  Result<void> flush();
  int fd_;
  history_page::Format format_;
  std::optional<std::int64_t> deadline_ms_;
  std::optional<char> last_plain_byte_;
  std::string buf_;
};

// How a paged read ended: the final status (done, or the status that ended
// it), or a host that ignored the page request.
struct PagedOutcome {
  bool predates = false;
  history_page::Status status = history_page::Status::done;
};
// The probe and every page through `out`. SinkFailed when `out` refused a
// page, Timeout when a page did not arrive within 3,000 ms, or the
// connection's error.
Result<PagedOutcome> readPaged(std::string_view socket_path, history_page::Format format, HistoryAllOutput& out);

// The rendered screen of `backing` as the session host's snapshot endpoint
// serves it under <home>/peek, re-decoded within the request's bounds.
// Version for a host that cannot serve the asked form, or the read's error.
Result<std::string> readScreen(std::string_view home, std::string_view socket_dir, std::string_view backing,
                               const history_screen::Request& request);

[[noreturn]] void fatalHistoryRead(std::string_view reference, Error err);
[[noreturn]] void fatalScreenRead(std::string_view backing, Error err);

// ---- send ----

// `listing` is the daemon's shell listing this send took moments ago to find
// its sender, when it did (none otherwise): a listing that shows the resolved
// backing present stands in for a second one. No default: a default would
// need the listing's whole type in every file that includes this header.
void daemonSend(std::string_view home, const command::SendArgs& args, std::string_view body,
                const relay_provenance::Sender& sender, const std::optional<cli_verbs::ListingReads>& listing);

// ---- kill ----

void daemonKill(std::string_view home, const command::KillArgs& args);

// The daemon's shell_kill reply: nothing for "ok":true, else the error it
// names (the text is copied into `refusal_text`); RpcError for any other
// reply.
Result<void> parseKillReply(std::string_view reply, std::string& refusal_text);

}  // namespace kel::main
