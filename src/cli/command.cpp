// The command frame: dispatch on the verb table, help routing, the hidden
// verbs, the parse error messages and the fatal family.
#include "cli/command.h"

#include <atomic>

#include <unistd.h>

#include <cerrno>

#include "base/text_sanitize.h"
#include "cli/io_bridge.h"

namespace kel::command {
namespace {

using std::optional;
using std::string_view;

// Restores the caller's help routing whatever way the parse leaves.
struct RoutingScope {
  ParseDiagnostics& diag;
  HelpRouting* saved;
  ~RoutingScope() { diag.help_routing = saved; }
};

Command helpFor(optional<string_view> name) { return Command{Payload{HelpArgs{name}}}; }

// Help routing: `<verb> [subcommand words] --help` prints the verb's help
// without running its parser.
optional<Command> routeHelp(Words words) {
  if (words.size() < 2 || !isHelpFlag(words.back())) return std::nullopt;
  string_view verb = words[0];
  if (!hasHelpText(verb) || verb == "__complete") return std::nullopt;
  if (words.size() == 2) return helpFor(verb);
  auto subs = helpSubcommands(verb);
  if (!subs) return std::nullopt;
  Words middle = words.subspan(1, words.size() - 2);
  // Each subcommand is one entry of a ";"-separated list of space-separated words.
  string_view list = *subs;
  while (!list.empty()) {
    auto semi = list.find(';');
    string_view entry = list.substr(0, semi);
    list = semi == string_view::npos ? string_view{} : list.substr(semi + 1);
    std::size_t k = 0;
    bool match = true;
    while (!entry.empty()) {
      auto sp = entry.find(' ');
      string_view part = entry.substr(0, sp);
      entry = sp == string_view::npos ? string_view{} : entry.substr(sp + 1);
      if (k >= middle.size() || middle[k] != part) { match = false; break; }
      ++k;
    }
    if (match && k == middle.size()) return helpFor(verb);
  }
  return std::nullopt;
}

}  // namespace

Result<void> admitWordCount(Words words, ParseDiagnostics& diag) {
  if (words.size() <= kMaxWords || words[0] == kUnboundedVerb) return {};
  // A word past the limit is refused, never dropped: a cut line could run
  // something other than what was typed and report it done.
  string_view first = words[0];
  if (first == "--version") first = "version";
  if (first == "--help" || first == "-h") first = "help";
  diag.verb = first;
  diag.token = words[kMaxWords];
  diag.past_word_limit = true;
  return fail(Error::UnexpectedArgument);
}

Result<Command> parseCommand(Words words, ParseDiagnostics& diag) {
  if (words.empty()) return helpFor(std::nullopt);
  string_view first = words[0];
  if (first == "attach" || first == "watch") {
    for (string_view w : words.subspan(1)) {
      if (w == "--") break;
      if (w == "--kel-probe-no-dispatch-v1") {
        diag.verb = first;
        diag.token = w;
        return fail(Error::UnknownFlag);
      }
    }
  }
  if (auto routed = routeHelp(words)) return *routed;

  HelpRouting routing;
  RoutingScope scope{diag, diag.help_routing};
  diag.help_routing = &routing;

  for (const VerbRow& row : verbTable()) {
    if (row.hidden && row.parse != nullptr && row.word == first) return row.parse(words.subspan(1), diag);
  }
  if (const VerbRow* row = publicVerb(first)) {
    diag.verb = first;
    auto r = row->parse(words.subspan(1), diag);
    if (!r && r.error() == Error::HelpRequested && routing.requested) {
      return helpFor(diag.verb);
    }
    return r;
  }
  if (first == "version" || first == "--version") {
    diag.verb = "version";
    VersionArgs v;
    for (string_view w : words.subspan(1)) {
      if (w == "--verbose" || w == "-v") {
        v.verbose = true;
      } else if (isHelpFlag(w) || w.size() < 2) {
        continue;
      } else if (w[0] == '-') {
        diag.token = w;
        return fail(Error::UnknownFlag);
      }
    }
    return Command{Payload{v}};
  }
  if (first == "help" || first == "--help" || first == "-h") {
    diag.verb = "help";
    HelpArgs h;
    for (string_view w : words.subspan(1)) {
      if (isHelpFlag(w)) continue;
      if (isOption(w)) {
        diag.token = w;
        return fail(Error::UnknownFlag);
      }
      if (!h.command) h.command = w;
    }
    return Command{Payload{h}};
  }
  if (isOption(first)) {
    diag.token = first;
    return fail(Error::UnknownFlag);
  }
  return Command{Payload{UnknownArgs{first}}};
}

// ---- messages ----

namespace {

struct FixedMessage {
  Error error;
  string_view text;
};

constexpr FixedMessage kFixedMessages[] = {
    {Error::AnswerRemoved, "send refused: --answer was removed. To relay an answer supplied by a human for the screen they reviewed, use --answer-from-human --expect-screen <hash> from kel history <target> --screen --json. Nothing was delivered."},
    {Error::AnswerNeedsScreen, "send refused: --answer-from-human requires --expect-screen <hash> from kel history <target> --screen --json. Nothing was delivered."},
    {Error::ScreenNeedsAnswer, "send refused: --expect-screen requires --answer-from-human. Nothing was delivered."},
    {Error::InvalidScreenHash, "send refused: --expect-screen requires exactly 64 lowercase hexadecimal digits from kel history <target> --screen --json. Nothing was delivered."},
    {Error::RepeatedAnswerOption, "send refused: --answer-from-human and --expect-screen may each appear only once. Nothing was delivered."},
    {Error::InvalidPairIdentityArgument, "invalid pair identity option. Use one --host-key-pub path and a complete canonical SHA256: fingerprint. Run 'kel help pair'."},
    {Error::RetiredUpTarget, "host:path was removed. Use 'kel up <host> <path>'."},
    {Error::NoAttachExecOnUp, "up --no-attach does not create a shell. Use 'kel new [host] --no-attach --exec -- <argv>'."},
    {Error::ConflictingKillAllOptions, "kill --all takes a host and a live snapshot; --expect-backing, --prove-gone and --local-only are single-shell options."},
    {Error::KillAssentWithoutAll, "--yes and --home require 'kel kill --all <host>'."},
    {Error::TooManyEnvForwards, "too many --env/--inherit forwards. A minted shell's environment is a declared value; 32 explicit forwards is the cap."},
    {Error::TooManyLabels, "too many --label assignments; a shell carries at most 32 labels."},
    {Error::InvalidEnvAssignment, "--env takes NAME=VALUE. Use --inherit NAME to carry the caller's value."},
    {Error::MissingValue, "missing value for flag. Run 'kel help' for usage."},
    {Error::RepeatedReleaseTokenSource, "attach accepts only one release-token source."},
    {Error::RetiredReleaseTokenArgv, "attach no longer accepts --release-token: a release token never travels in argv. Generated attaches pass --release-token-fd or --release-token-file; update Kel on the machine that launched this attach."},
    {Error::InvalidReleaseTokenFd, "invalid --release-token-fd. Expected an unsigned decimal descriptor of at least 3."},
    {Error::InvalidReleaseTokenFile, "invalid --release-token-file. Expected a 32-digit lowercase hex transfer reference."},
    {Error::InvalidPort, "invalid port number. Must be 1-65535."},
    {Error::InvalidTtl, "invalid --ttl. Must be a whole number of seconds."},
    {Error::ExecMissingSeparator, "--exec needs a trailing '--' before the command. Usage: kel up <host> --exec -- <argv>"},
    {Error::ExecEmptyArgv, "--exec -- was given no command. Usage: kel up <host> --exec -- <argv>"},
    {Error::ExecOnAttachVerb, "attach targets an existing shell; --exec creates one. Use 'kel new <target> --exec -- <argv>'."},
    {Error::InvalidShellName, "not a shell handle or backing id. Run 'kel ls' for handles."},
    {Error::MissingHistoryTarget, "history requires a shell target. Usage: kel history <target> --tail N [--max-bytes B] | --all [--vt|--html] | --screen [--json]."},
    {Error::MissingHistoryTail, "history requires --tail N (1..200), --all or --screen."},
    {Error::InvalidHistoryRows, "--tail must be a plain decimal from 1 to 200."},
    {Error::InvalidHistoryBytes, "--max-bytes must be a plain decimal from 1024 to 65536."},
    {Error::InvalidScreenBytes, "--screen --max-bytes takes a whole number of bytes from 1024 to 1048576."},
    {Error::HistoryJsonNeedsScreen, "history --json requires --screen."},
    {Error::HistorySchemaNeedsJson, "--schema-version and --styles require --screen --json."},
    {Error::InvalidHistorySchema, "--schema-version takes exactly 2 or 3 with --screen --json."},
    {Error::HistoryStylesNeedV3, "--styles requires --screen --json with schema version 3."},
    {Error::ConflictingScreenRead, "--screen takes no --tail, --all, --vt, --html or --timeout."},
    {Error::RepeatedHistoryOption, "history options may be given only once, and --vt and --html exclude each other. Run 'kel help history' for usage."},
    {Error::ConflictingHistoryRead, "--all reads the whole history; it takes no --tail or --max-bytes."},
    {Error::HistoryOptionNeedsAll, "--vt, --html and --timeout require --all."},
    {Error::WatchAllConflict, "watch --all streams every backing; it takes no backing, --until, --expect-backing or --local-only. Run 'kel help watch' for usage."},
    {Error::WatchAllNeedsJson, "watch --all prints NDJSON only; spell it 'kel watch --all --json'."},
    {Error::WatchStreamNeedsAll, "--json and --label belong to the fleet stream: kel watch --all --json [--label k=v]."},
    {Error::InvalidHistoryTimeout, "--timeout must be a plain decimal number of seconds from 1 to 86400."},
    {Error::MissingDaemonAction, "daemon needs --ensure, --start-if-absent, --stop, --check-home or --publish-launcher. Run 'kel help daemon' for usage."},
    {Error::InvalidWatchUntil, "invalid --until. Expected done, blocked, gone, or exited."},
    {Error::InvalidTerminalNotifications, "invalid --terminal-notifications. Expected on or off."},
    {Error::InvalidProgramResumeValue, "invalid program-resume value. Expected on or off."},
    {Error::InvalidTimeout, "invalid --timeout. Must be a whole number of seconds."},
    {Error::InvalidPresenceDuration, "invalid --for duration. Use s, m, or h segments in [1s, 24h]."},
    {Error::InvalidPresenceWaitTarget, "invalid --wait target. Expected 'here'."},
    {Error::ConflictingPresenceOptions, "conflicting presence options. Run 'kel help presence' for usage."},
    {Error::InvalidAppArgument, "invalid kel app command. Run 'kel help app' for usage."},
    {Error::InvalidAppTimeout, "invalid --timeout-ms. Must be a whole number in [0, 300000]."},
    {Error::DetachedWithNoCreate, "--detached cannot be combined with --no-create: there is nothing to spawn."},
    {Error::AgentGrantNeedsDetached, "--no-grant-agent requires new --no-attach; creation grants apply only to fresh detached shells."},
    {Error::InvalidAgentGrantMode, "invalid internal agent grant mode"},
    {Error::ExactBackingNeedsGeneration, "--exact-backing needs a generation: name it as <handle>.g<n> (for example s5.g9) or with --expect-backing. Run 'kel ls --backing-ids' for generations."},
    {Error::ExactBackingWithCreateAuthority, "--exact-backing attaches only a live generation; it cannot take a create argv, release token, --fallback-cwd or --detached."},
    {Error::InvalidPresentationView, "invalid presentation view: the launcher must pass one 32-digit lower-hex view ID. Update Kel.app and this host together."},
    {Error::InvalidPresentationNotice, "invalid presentation notice: update kel on both hosts together."},
};

struct Retired {
  string_view verb;
  string_view token;
  string_view replacement;
};

constexpr string_view kDownHomeReplacement =
    "'kel down <host>' to disconnect, or 'kel kill --all <host> --yes --home <path>' to destroy shells";

constexpr Retired kRetiredOptions[] = {
    {"up", "--detach", "'kel up [host] --no-attach', or 'kel new [host] --no-attach --exec -- <argv>'"},
    {"up", "-CC", "'kel up [host] [path]', which opens a native tab from a managed Kel.app pane"},
    {"up", "--saved", "'kel up <host> [path]'"},
    {"down", "--keep-shells", "'kel down <host>' (always preserves shells)"},
    {"down", "--yes", kDownHomeReplacement},
    {"down", "--home", kDownHomeReplacement},
};

optional<string_view> retiredOption(string_view verb, string_view token) {
  for (const auto& r : kRetiredOptions) {
    if (r.verb == verb && r.token == token) return r.replacement;
  }
  if (verb == "down" && token.size() > 6 && token.starts_with("--home=")) return kDownHomeReplacement;
  return std::nullopt;
}

// Messages quoting a command-line word fit a 1,024-byte buffer, else the
// fixed fallback stands in.
constexpr std::size_t kMessageBuffer = 1024;

std::string fitOr(std::string text, string_view fallback) {
  if (text.size() > kMessageBuffer) return std::string(fallback);
  return text;
}

}  // namespace

std::string parseErrorMessage(Error error, const ParseDiagnostics& diag) {
  for (const auto& m : kFixedMessages) {
    if (m.error == error) return std::string(m.text);
  }
  // Words from the command line are quoted escaped; the verb is one too when
  // it names no verb of the table.
  const std::string verb = terminalSafe(diag.verb);
  const std::string token = terminalSafe(diag.token.value_or(""));
  if (error == Error::UnexpectedArgument && diag.past_word_limit) {
    const std::string pointer = hasHelpText(diag.verb) ? "kel help " + verb : std::string("kel help");
    return fitOr("unexpected argument '" + token + "' for '" + verb + "': a command line takes at most " +
                     std::to_string(kMaxWords) + " words. Run '" + pointer + "' for usage.",
                 "a command line takes at most 64 words. Run 'kel help' for usage.");
  }
  switch (error) {
    case Error::MissingHost:
      if (verb == "host") return "missing host argument. Run 'kel help host' for usage.";
      if (verb == "down") return "missing host argument. Use 'kel down <host>' (disconnect only).";
      if (verb == "kill") return "missing host argument. Use 'kel kill --all <host>'.";
      return "missing host argument. Run 'kel help up' for usage.";
    case Error::MissingSubcommand:
      if (auto list = verbSubcommands(verb)) {
        return fitOr("missing subcommand for '" + verb + "'. Valid subcommands: " +
                         std::string(*list) + ". Run 'kel help " + verb + "' for usage.",
                     "missing subcommand. Run 'kel help' for usage.");
      }
      return "missing subcommand. Run 'kel help' for usage.";
    case Error::UnknownSubcommand:
      if (auto list = verbSubcommands(verb)) {
        return fitOr("unknown subcommand '" + token + "' for '" + verb +
                         "'. Valid subcommands: " + std::string(*list) + ". Run 'kel help " +
                         verb + "' for usage.",
                     "unexpected argument. Run 'kel help' for usage.");
      }
      return "unexpected argument. Run 'kel help' for usage.";
    case Error::PairHostNotSupported:
      return fitOr("'pair' mints on the machine the phone dials, so it takes no host. Install "
                   "Kel's 'kel' command on the PATH of '" + token +
                       "', then run 'kel pair' there. Run 'kel help pair' for usage.",
                   "'pair' takes no host; it mints on the machine the phone dials. Run 'kel "
                   "help pair' for usage.");
    case Error::InvalidDeadlineMs:
      return fitOr("invalid --deadline-ms '" + token +
                       "'. Must be a whole number of milliseconds in [1000, 60000].",
                   "invalid --deadline-ms. Must be a whole number of milliseconds.");
    case Error::ConflictingBackingExpectation:
      return fitOr("the handle names backing '" + token +
                       "' and --expect-backing names another. They are one assertion; name it "
                       "once.",
                   "the handle and --expect-backing name different backings. They are one "
                   "assertion; name it once.");
    case Error::InvalidPolicy:
      return fitOr("invalid --policy value '" + token +
                       "' for 'push-gateway'. Expected all_delivered, all_drop, or all_retry.",
                   "invalid --policy value. Expected all_delivered, all_drop, or all_retry.");
    case Error::InvalidBindAddress:
      return fitOr("invalid --bind value '" + token +
                       "' for 'push-gateway'. Expected an IPv4 dotted quad.",
                   "invalid --bind value. Expected an IPv4 dotted quad.");
    case Error::InvalidPushGatewayValue:
      return fitOr("invalid value '" + token +
                       "' for 'push-gateway'. Run 'kel help push-gateway' for usage.",
                   "invalid push-gateway value. Run 'kel help push-gateway' for usage.");
    case Error::UnexpectedArgument: {
      constexpr string_view kFallback = "unexpected argument. Run 'kel help' for usage.";
      if (verb == "kill") {
        return "two-positional kill host handle was removed. Use 'kel kill <host>/<handle>' or "
               "'kel kill --all <host>'.";
      }
      if (!diag.token) return std::string(kFallback);
      if (hasHelpText(verb)) {
        return fitOr("unexpected argument '" + token + "' for '" + verb + "'. Run 'kel help " +
                         verb + "' for usage.",
                     kFallback);
      }
      return fitOr("unexpected argument '" + token + "' for '" + verb +
                       "'. Run 'kel help' for usage.",
                   kFallback);
    }
    case Error::UnknownFlag: {
      constexpr string_view kFallback = "unknown option. Run 'kel help' for usage.";
      if (auto replacement = retiredOption(verb, token)) {
        return fitOr("option '" + token + "' for '" + verb + "' was removed. Use " +
                         std::string(*replacement) + ".",
                     kFallback);
      }
      if (verb.empty()) {
        return fitOr("unknown option '" + token + "'. Run 'kel help' for usage.", kFallback);
      }
      if (hasHelpText(verb)) {
        return fitOr("unknown option '" + token + "' for '" + verb + "'. Run 'kel help " + verb +
                         "' for usage.",
                     kFallback);
      }
      return fitOr("unknown option '" + token + "' for '" + verb + "'. Run 'kel help' for usage.",
                   kFallback);
    }
    default:
      return std::string(errorName(error));
  }
}

int parseErrorExitCode(Error error, const ParseDiagnostics& diag) {
  if (error == Error::AgentGrantNeedsDetached) return 2;
  if (error == Error::UnknownFlag && diag.token == "--no-grant-agent") return 2;
  string_view v = diag.verb;
  if (v == "app" || v == "attention" || v == "provenance" || v == "presence") return 2;
  return 1;
}

void fatalParseError(Error error, const ParseDiagnostics& diag) {
  fatalWithExitCode(parseErrorExitCode(error, diag), parseErrorMessage(error, diag));
}

void fatal(string_view message) { fatalWithExitCode(1, message); }

void fatalFailed(string_view what, Error error, int code) {
  std::string line(what);
  line.append(" failed: ").append(errorName(error));
  fatalWithExitCode(code, line);
}

void fatalWithError(string_view what, Error error) {
  std::string line(what);
  line.append(": ").append(errorName(error));
  fatalWithExitCode(1, line);
}

std::string terminalSafe(string_view text) {
  std::string out;
  (void)text_sanitize::writeTerminalSafe(text, [&](string_view piece) -> Result<void> {
    out.append(piece);
    return {};
  });
  return out;
}

namespace {
std::atomic<void (*)()> fatal_cleanup{nullptr};
}  // namespace

void setFatalCleanup(void (*cleanup)()) { fatal_cleanup.store(cleanup); }

void fatalWithExitCode(int code, string_view message) {
  io_bridge::ensureInit();
  std::string line;
  line.reserve(message.size() + 6);
  line.append("kel: ").append(message).append("\n");
  io_bridge::writeAll(STDERR_FILENO, line);
  // The line comes first: a cleanup may add its own after it.
  exitAlreadySaid(code);
}

void exitAlreadySaid(int code) {
  if (auto cleanup = fatal_cleanup.exchange(nullptr)) cleanup();
  _exit(code);
}

}  // namespace kel::command
