// What the send verb reads from outside before it delivers: the body from
// its words or standard input (or its key tokens), the attention hooks'
// failure log of the home, and a shell's /proc stat line. Kept apart from
// the verb's delivery road, which none of them needs.
//
// Client process, main thread.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "attention/attention.h"
#include "attention/attention_doctor.h"
#include "base/ascii.h"
#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/name_refusal.h"
#include "base/posix_compat.h"
#include "cli/command.h"
#include "cli/send_verb.h"
#include "session_host/ipc.h"
#include "state/socket_witness.h"

namespace kel::send_verb {

using command::terminalSafe;

namespace {

using std::string;
using std::string_view;

constexpr string_view kKeyNames[] = {"up",  "down", "left",   "right",  "enter",
                                     "escape", "tab", "backspace", "home", "end", "pageup", "pagedown"};

[[noreturn]] void unknownKey(string_view token) {
  command::fatal("unknown key token '" + terminalSafe(token) +
                 "'; --key takes up, down, left, right, enter, escape, tab, backspace, home, end, pageup, "
                 "pagedown, ctrl-a..ctrl-z, 0..9, y, n");
}

// Reads standard input to its end into `out`: at most `limit` bytes kept,
// one more proves it is longer.
Result<void> readStdin(std::size_t limit, string& out) {
  const posix_compat::Filled got = posix_compat::readToEnd(STDIN_FILENO, out, limit);
  if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error));
  return {};
}

}  // namespace

// ---- body and keys ----------------------------------------------------------------

std::optional<std::uint8_t> keyTokenId(string_view token) {
  for (std::size_t i = 0; i < std::size(kKeyNames); ++i)
    if (ascii::equalsIgnoringCase(token, kKeyNames[i])) return static_cast<std::uint8_t>(i + 1);
  if (token.size() == 6 && ascii::equalsIgnoringCase(token.substr(0, 5), "ctrl-")) {
    const char c = ascii::lower(token[5]);
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(13 + (c - 'a'));
  }
  if (token.size() == 1) {
    char c = token[0];
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(39 + (c - '0'));
    if (c == 'y' || c == 'Y') return 49;
    if (c == 'n' || c == 'N') return 50;
  }
  return std::nullopt;
}

string readSendBody(const command::SendArgs& args) {
  string body;
  if (!args.keys.empty()) {
    std::size_t typed = 0;
    for (std::size_t i = 1; i < args.keys.size(); i += 2) {
      auto id = keyTokenId(args.keys[i]);
      if (!id) unknownKey(args.keys[i]);
      typed += ipc::keyTokenSequence(*id, false)->size();
      if (typed > kKeysMax) command::fatal("keys exceed 4096 bytes");
      body += static_cast<char>(*id);
    }
    return body;
  }
  const std::size_t enter = args.enter ? 1 : 0;
  if (!args.text.empty()) {
    for (std::size_t i = 0; i < args.text.size(); ++i) {
      if (i) body += ' ';
      body += args.text[i];
      if (body.size() + enter > kSendBodyMax) command::fatal("send payload exceeds 256 KiB");
    }
  } else if (::isatty(STDIN_FILENO)) {
    if (!args.enter) command::fatal("terminal stdin needs text arguments or --enter");
  } else {
    if (auto read = readStdin(kSendBodyMax, body); !read) {
      command::fatalWithError("failed to read send payload", read.error());
    }
  }
  if (body.size() + enter > kSendBodyMax) command::fatal("send payload exceeds 256 KiB");
  if (body.empty() && !args.enter) command::fatal("send payload is empty; nothing to deliver");
  return body;
}

// ---- the hook failure log and the stat line -------------------------------------

SubmitFailure readSubmitFailure(string_view home, string_view backing) {
  SubmitFailure out;
  string path = string(home) + "/attention-hook-failures.log";
  if (path.size() >= 4096) return out;
  auto fd = attention::openObservationFile(path);
  if (!fd) return out;
  string content;
  const posix_compat::Filled got = posix_compat::readToEnd(*fd, content, 8192);
  ::close(*fd);
  if (got.error != 0 || content.size() > 8192) return out;
  std::size_t at = 0;
  for (;;) {
    auto nl = content.find('\n', at);
    if (nl == string::npos) break;  // a last line without newline is still being written
    string_view line(content.data() + at, nl - at);
    at = nl + 1;
    auto rec = attention_doctor::parseHookFailureRecord(line);
    if (!rec || rec->surface_key != backing || rec->operation == "progress") continue;
    if (!out.found || rec->timestamp_unix > out.time) out.time = rec->timestamp_unix;
    out.found = true;
  }
  return out;
}

std::optional<StatFields> readStat(std::int32_t pid) {
  string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  string_view text(buf, static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  if (close == string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // state ppid pgrp session tty_nr tpgid
  std::array<string_view, 6> f;
  std::size_t got = 0;
  while (got < f.size()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    auto sp = text.find(' ');
    f[got++] = text.substr(0, sp);
    text = sp == string_view::npos ? string_view() : text.substr(sp);
  }
  StatFields s;
  auto num = [](string_view t, std::int64_t& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc{} && p == t.data() + t.size();
  };
  if (!num(f[3], s.session) || !num(f[4], s.tty) || !num(f[5], s.tpgid)) return std::nullopt;
  return s;
}

// The words a host relays are this build's own, so the relay that names
// the host words them with these too.
std::string screenMismatchSentence(std::string_view backing) {
  const std::string b(backing);
  return "send refused: ScreenMismatch: " + b + " no longer shows the expected screen; nothing was delivered. Run kel "
         "history " + b + " --screen --json, relay the current question to the human, and obtain the human's answer "
         "again before sending with that screen hash.";
}

std::string screenUnavailableSentence(std::string_view backing) {
  return "send refused: ScreenUnavailable: " + std::string(backing) +
         " cannot validate a screen expectation on this shell; nothing was delivered. Update Kel on "
         "the target host and start a normal new shell; then run kel history <new-target> --screen "
         "--json on that new shell to obtain a screen hash.";
}

// ---- what a refused send is told as (also worded for a host's relayed facts) ----

string unknownAttentionRefusalFallback(string_view harness, string_view reason) {
  return "send refused: the target is running " + string(harness) + " and its attention state is unknown (" +
         string(reason) +
         "); nothing was delivered. It may be at a startup or permission dialog, where typed input picks the "
         "default. Do not type; have the human use kel attach to inspect and answer it.";
}

string unknownAttentionSentence(string_view backing, string_view harness, string_view reason) {
  constexpr std::size_t kBuffer = 732;
  string m = "send refused: " + string(backing) + " is running " + string(harness) +
             " and its attention state is unknown (" + string(reason) +
             "); nothing was delivered. It may be at a startup or permission dialog, where typed input picks the "
             "default. Do not type; have the human use kel attach to inspect and answer it.";
  if (m.size() > kBuffer) m = unknownAttentionRefusalFallback(harness, reason);
  return m;
}

string unansweredSendSentence(string_view backing, const socket_witness::Silence& silence, string_view through) {
  return "send refused: nothing was delivered to " + string(backing) + ": " + socket_witness::seen(silence) + ". " +
         sendAgainAfter(silence, through);
}

string sendAgainAfter(const socket_witness::Silence& silence, string_view through) {
  if (auto resume = socket_witness::remedy(silence, through)) {
    string r = *resume;
    r[0] = 'R';
    return r + ", then send again.";
  }
  return "Send again once it answers.";
}

string silentHostRefusal(string_view backing, const socket_witness::Silence& silence, string_view through) {
  constexpr std::size_t kBuffer = 732;
  auto sentence = [&](string_view target) {
    string m = "send refused: " + string(target) + "'s foreground could not be sampled: " +
               socket_witness::seen(silence) + "; nothing was delivered. ";
    return m + sendAgainAfter(silence, through);
  };
  string m = sentence(backing);
  if (m.size() > kBuffer) m = sentence("the target");
  return m;
}

std::string unacknowledgedSendSentence(const socket_witness::Silence& silence, std::string_view through) {
  std::string s = "send acknowledgement failed: " + socket_witness::seen(silence) +
                  "; delivery is indeterminate and was not retried";
  if (auto resume = socket_witness::remedy(silence, through)) s += "; " + *resume;
  return s;
}

std::string foregroundUnsampledSentence(std::string_view expected, std::string_view shown,
                                        const std::optional<NoPid>& no_pid) {
  const std::string lead =
      "send refused: --expect-fg " + terminalSafe(expected) + ", but " + std::string(shown) + "'s ";
  // Only a daemon whose listing shows it predates these facts is called
  // older: a current one lacks a foreground only while the host has not
  // recorded one, or when the host did not answer its probe.
  if (no_pid && no_pid->daemon_predates) {
    return lead +
           "foreground command could not be sampled by the owning daemon. Older daemons may omit "
           "foreground facts; run 'kel daemon --ensure' from this binary. No input was delivered";
  }
  if (no_pid && no_pid->host_silent) {
    std::string m = lead + "foreground command could not be sampled: " + socket_witness::seen(*no_pid->host_silent) +
                    ". No input was delivered. ";
    return m + sendAgainAfter(*no_pid->host_silent);
  }
  return lead +
         "session host has not recorded its foreground command yet, so --expect-fg cannot be checked. No input "
         "was delivered. Send again once the shell has started its command.";
}

std::string relayStoreOpenSentence(string_view backing, string_view path, string_view through) {
  const auto close = name_refusal::commandOn("chmod 700", path, through);
  return "send refused: " + string(backing) + "'s shell daemon could not record the relay: " +
         terminalSafe(path) + " is a directory other accounts may enter; nothing was delivered. Close it" +
         (close ? " (" + *close + ")" : string()) + ", then send again";
}

std::string relayStoreUnusableSentence(string_view backing, string_view home, string_view path, string_view cause,
                                       string_view through) {
  const string store = home_dirs::kRelay.at(home);
  const auto move = name_refusal::asideCommand(store, through);
  return "send refused: " + string(backing) + "'s shell daemon could not record the relay: " +
         terminalSafe(path) + " is not a regular file of this account that kel may use (" +
         terminalSafe(cause) + "); nothing was delivered. Move " + terminalSafe(store) +
         " aside" + (move ? " (" + *move + ")" : string()) + ", then send again";
}

}  // namespace kel::send_verb
