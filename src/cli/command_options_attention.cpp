// The option parsers of the verbs agent plugins and hooks call: attention
// (and its dismiss subcommand), presence and provenance, each with its option
// table.
#include "base/decimal.h"
#include "cli/command_options.h"

#include "program/program_status.h"

namespace kel::command {
namespace {

using enum Form;
using std::optional;
using std::string_view;

// ---- attention ----

using AttentionOption = Option<AttentionArgs>;
// Help goes through routedHelp rather than a plain flag, and parseAttentionArgs calls
// finishHelpOptions after the walk to complete it.
constexpr AttentionOption kAttentionOptions[] = {
    {"--state", Value, &AttentionArgs::state, "--state S", "Attention state to report"},
    {"--reason", Value, &AttentionArgs::reason, "--reason T", "Human-readable reason"},
    {"--native-session", Value, &AttentionArgs::native_session, "--native-session ID",
     "The harness session id"},
    {"--progress", Value, &AttentionArgs::progress, "--progress JSON", "Token and cost figures"},
    {"--clear", Flag, &AttentionArgs::clear, "", "Clear this shell's attention"},
    {"--doctor", Flag, &AttentionArgs::doctor, "", "Diagnose the plugin wiring"},
    {"-h", Custom, &routedHelp<AttentionArgs>, "-h, --help", "Show this help"},
    {"--help", Custom, &routedHelp<AttentionArgs>, "", "", Listing::with_previous},
    {"--json", Flag, &AttentionArgs::json, "", "", Listing::unlisted},
};
constexpr auto kAttentionInfo = describe(kAttentionOptions);

Result<Step> dismissId(AttentionDismissArgs& d, Cursor& c, ParseDiagnostics&) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  // A second `--id` and an ill-formed id give the same error, so the first id is never replaced.
  if (d.id || !kel::program_status::validId(*v)) return fail(Error::UnexpectedArgument);
  d.id = *v;
  return Step::next;
}

// The dismiss subcommand's options are shown by its usage line.
using DismissOption = Option<AttentionDismissArgs>;
constexpr DismissOption kDismissOptions[] = {
    {"--id", CustomValue, &dismissId, "", "", Listing::unlisted},
    {"--json", Flag, &AttentionDismissArgs::json, "", "", Listing::unlisted},
    {"--local-only", Flag, &AttentionDismissArgs::local_only, "", "", Listing::unlisted},
    {"-h", Custom, &routedHelp<AttentionDismissArgs>, "", "", Listing::unlisted},
    {"--help", Custom, &routedHelp<AttentionDismissArgs>, "", "", Listing::unlisted},
};
// The check runs at compile time: a row that formsFit rejects stops the build.
static_assert(formsFit(kDismissOptions));

// ---- presence ----

struct PresenceWalk : PresenceArgs {
  // Both the bare words `here` and `away` and the option `--wait here` write this field, and each
  // writer refuses when it is already set. That is how a line is held to one mode.
  optional<PresenceAction::Kind> mode;
  // These stay apart from the action until all words are read, because an option may come before
  // the word that decides whether it is allowed.
  optional<std::uint32_t> ttl, timeout;
};

Result<Step> presenceFor(PresenceWalk& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  // The duplicate test precedes the parse, so a second `--for` is reported as a conflict even when
  // its value is malformed.
  if (a.ttl) return fail(Error::ConflictingPresenceOptions);
  a.ttl = parsePresenceDurationMs(*v);
  // The failed parse has left `ttl` empty, which is harmless to the rest of the walk because the
  // refusal ends it.
  if (!a.ttl) return refuse(diag, Error::InvalidPresenceDuration, *v);
  return Step::next;
}

Result<Step> presenceWait(PresenceWalk& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  // The target is tested before the mode, so `away --wait there` reports the bad target and `away
  // --wait here` reports the conflict.
  if (*v != "here") return refuse(diag, Error::InvalidPresenceWaitTarget, *v);
  if (a.mode) return fail(Error::ConflictingPresenceOptions);
  a.mode = PresenceAction::Kind::wait_here;
  return Step::next;
}

Result<Step> presenceTimeout(PresenceWalk& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  if (a.timeout) return fail(Error::ConflictingPresenceOptions);
  auto n = decimal::readUnsigned(*v, 32);
  // Zero is refused here, unlike in the app verb's timeout: 1 and 86400 are the inclusive ends.
  // The bound also makes the cast to 32 bits lossless.
  if (!n || *n < 1 || *n > 86400) return refuse(diag, Error::InvalidTimeout, *v);
  a.timeout = static_cast<std::uint32_t>(*n);
  return Step::next;
}

using PresenceOption = Option<PresenceWalk>;
constexpr PresenceOption kPresenceOptions[] = {
    {"--for", CustomValue, &presenceFor, "--for DURATION",
     "Lapse of 'here': s, m and h segments, 1s to 24h (1h30m)"},
    {"--wait", CustomValue, &presenceWait, "--wait here",
     "Block until the operator is here (prints JSON)"},
    {"--timeout", CustomValue, &presenceTimeout, "--timeout S",
     "Wait limit, 1 to 86400 seconds (default 60)"},
    {"--json", Flag, &PresenceArgs::json, "", "JSON output"},
    {"-h", Custom, &answeredByFrame<PresenceWalk>, "-h, --help", "Show this help"},
    {"--help", Custom, &answeredByFrame<PresenceWalk>, "", "", Listing::with_previous},
};
constexpr auto kPresenceInfo = describe(kPresenceOptions);

// ---- provenance ----

Result<Step> provenancePid(ProvenanceArgs& a, Cursor& c, ParseDiagnostics& diag) {
  // The duplicate test must run before the value is taken, while c.word() still names the option,
  // so the refusal shows `--pid` and not its value.
  if (a.pid) return refuse(diag, Error::UnexpectedArgument, c.word());
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  // The value is kept as text; nothing here checks that it is a number.
  a.pid = *v;
  return Step::next;
}

// Two table rows share this function, told apart by the word on the line. One field holds the
// choice, so `--json --hook-output` is refused just as a repeated `--json` is. A further row
// pointed here would come out as `hook` unless it gets its own case.
Result<Step> provenanceOutput(ProvenanceArgs& a, Cursor& c, ParseDiagnostics& diag) {
  if (a.output) return refuse(diag, Error::UnexpectedArgument, c.word());
  a.output = c.word() == "--json" ? ProvenanceArgs::Output::json : ProvenanceArgs::Output::hook;
  return Step::next;
}

using ProvenanceOption = Option<ProvenanceArgs>;
constexpr ProvenanceOption kProvenanceOptions[] = {
    {"--pid", CustomValue, &provenancePid, "--pid PID", "The hook process"},
    {"--hook-output", Custom, &provenanceOutput, "", "Print the hook's additional context"},
    {"--json", Custom, &provenanceOutput, "", "Print the outcome as JSON"},
    {"-h", Flag, &ProvenanceArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &ProvenanceArgs::show_help, "", "", Listing::with_previous},
};
constexpr auto kProvenanceInfo = describe(kProvenanceOptions);

}  // namespace

// These three accessors return views of static tables, so the spans stay valid for the whole
// program.
std::span<const OptionInfo> attentionOptions() { return kAttentionInfo; }
std::span<const OptionInfo> presenceOptions() { return kPresenceInfo; }
std::span<const OptionInfo> provenanceOptions() { return kProvenanceInfo; }

// The dismiss form is recognised only as `dismiss ...` or `--local-only dismiss ...`. In any other
// position the word `dismiss` reaches the plain attention walk, which is given noPositional for
// bare words.
Result<AttentionArgs> parseAttentionArgs(Words words, ParseDiagnostics& diag) {
  AttentionArgs a;
  std::size_t dismiss_at = 0;
  bool dismiss = false, leading_local = false;
  if (!words.empty() && words[0] == "dismiss") {
    dismiss = true;
    dismiss_at = 1;
  } else if (words.size() >= 2 && words[0] == "--local-only" && words[1] == "dismiss") {
    dismiss = true;
    leading_local = true;
    dismiss_at = 2;
  }
  if (dismiss) {
    AttentionDismissArgs d;
    // The leading `--local-only` lies before the part that is walked below, so its effect has to
    // be carried over by hand. Without this, `--local-only dismiss T` would lose the flag.
    d.local_only = leading_local;
    optional<string_view> target;
    // The walk starts after the `dismiss` word, at index 1 or 2, but is also handed the full line.
    KEL_TRY_VOID(walkWords(kDismissOptions, d, words.subspan(dismiss_at), words, diag, onePositional(target, diag)));
    // This runs before the target test, so an outcome reported by the help step takes precedence
    // over the missing target.
    KEL_TRY_VOID(finishHelpOptions(diag));
    if (!target) return fail(Error::MissingValue);
    d.target = *target;
    // Only `dismiss` is filled in on this path; the plain attention fields keep their defaults.
    a.dismiss = d;
    return a;
  }
  KEL_TRY_VOID(walkWords(kAttentionOptions, a, words, diag, noPositional(diag)));
  KEL_TRY_VOID(finishHelpOptions(diag));
  return a;
}

// Parsing has two stages. The walk collects the mode, lapse and timeout in any order, and then the
// mode decides which of the limits may be present. So `--for 1h here` and `here --for 1h` give the
// same result, while `--for 1h away` is a conflict.
Result<PresenceArgs> parsePresenceArgs(Words words, ParseDiagnostics& diag) {
  using Kind = PresenceAction::Kind;
  PresenceWalk a;
  KEL_TRY_VOID(walkWords(kPresenceOptions, a, words, diag, [&](string_view w) -> Result<void> {
    if (w != "here" && w != "away") return refuse(diag, Error::UnexpectedArgument, w);
    if (a.mode) return fail(Error::ConflictingPresenceOptions);
    a.mode = w == "here" ? Kind::set_here : Kind::set_away;
    return {};
  }));
  // The copy keeps the PresenceArgs part only; the collected mode and limits are turned into
  // `action` below.
  PresenceArgs out = a;
  const auto& ttl = a.ttl;
  const auto& timeout = a.timeout;
  // With no mode the command just reads the presence, and neither limit has a meaning there.
  if (!a.mode) {
    if (ttl || timeout) return fail(Error::ConflictingPresenceOptions);
    out.action.kind = Kind::read;
  } else if (*a.mode == Kind::set_here) {
    if (timeout) return fail(Error::ConflictingPresenceOptions);
    // `here` without `--for` lapses after 900,000 ms, which is 15 minutes. The last field is the
    // wait limit and stays 0 for this mode.
    out.action = {Kind::set_here, ttl.value_or(900'000), 0};
  } else if (*a.mode == Kind::set_away) {
    if (ttl || timeout) return fail(Error::ConflictingPresenceOptions);
    out.action.kind = Kind::set_away;
  } else {
    if (ttl) return fail(Error::ConflictingPresenceOptions);
    // The fields mirror the `set_here` case: the lapse is 0 and the wait limit is filled, with 60
    // seconds when `--timeout` is absent.
    out.action = {Kind::wait_here, 0, timeout.value_or(60)};
    // Waiting turns JSON output on whether or not `--json` was given.
    out.json = true;
  }
  return out;
}

// The first word must be `match` or a help flag. A help flag there returns at once and leaves the
// remaining words unread, whereas one after `match` is only recorded and the other words are still
// checked.
Result<ProvenanceArgs> parseProvenanceArgs(Words words, ParseDiagnostics& diag) {
  ProvenanceArgs a;
  // There is no word to blame on an empty line, so the refusal names the verb itself.
  if (words.empty()) return refuse(diag, Error::MissingSubcommand, "provenance");
  if (isHelpFlag(words[0])) {
    a.show_help = true;
    return a;
  }
  if (words[0] != "match") return refuse(diag, Error::MissingSubcommand, words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i];
    auto took = KEL_TRY(takeOption(kProvenanceOptions, a, {words, i, words}, diag));
    if (took != Took::none) continue;
    // No bare word is valid after `match`. Both branches refuse, and the test only selects which
    // error the user sees.
    if (isOption(w)) return refuse(diag, Error::UnknownFlag, w);
    return refuse(diag, Error::UnexpectedArgument, w);
  }
  return a;
}

}  // namespace kel::command
