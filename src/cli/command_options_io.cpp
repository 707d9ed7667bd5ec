// The option parsers of the verbs that talk to one shell: send, history,
// which, label, watch and wait, each with its option table.
#include "base/decimal.h"
#include "cli/command_options.h"

namespace kel::command {
namespace {

using enum Form;
using std::optional;
using std::string_view;

// Writes the expectation straight into the result, for label, watch and wait, whose parsers do no
// reconciling. send and history keep theirs in `flagged` until the walk is over. A repeated option
// overwrites the earlier value.
template <class A>
Result<Step> expectBacking(A& a, Cursor& c, ParseDiagnostics&) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  a.expect_backing = {TargetExpectation::Kind::generated, *v};
  return Step::next;
}

// ---- send ----

struct SendWalk : SendArgs {
  // From here on the fields serve the walk alone. parseSendArgs copies out just the SendArgs part,
  // so whatever the caller needs from them must be carried over first, as the hash is into
  // `intent`.
  Separated sep;
  // The backing named by --expect-backing, held apart from the one the target word may embed, so
  // that the two can be reconciled after the walk whichever came first.
  TargetExpectation flagged;
  bool answer = false;
  bool have_screen = false;
  bool have_refusal_host = false;
  cli::snapshot::ScreenHash hash{};
};

// The table row gives --answer its own error. Without the row the word would reach the isOption
// test in parseSendArgs and fail as UnknownFlag.
Result<Step> sendAnswerRemoved(SendWalk&, Cursor&, ParseDiagnostics&) {
  return fail(Error::AnswerRemoved);
}

// Records the claim alone. Whether a screen hash goes with it is settled after the walk, so
// --answer-from-human and --expect-screen may come in either order.
Result<Step> sendAnswerFromHuman(SendWalk& a, Cursor&, ParseDiagnostics&) {
  if (a.answer) return fail(Error::RepeatedAnswerOption);
  a.answer = true;
  return Step::next;
}

Result<Step> sendExpectScreen(SendWalk& a, Cursor& c, ParseDiagnostics&) {
  if (a.have_screen) return fail(Error::RepeatedAnswerOption);
  auto v = c.take();
  // A missing value and a malformed hash both end in InvalidScreenHash. `have_screen` is set after
  // a good parse, so it vouches for `hash`.
  auto h = v ? parseScreenHash(*v) : std::nullopt;
  if (!h) return fail(Error::InvalidScreenHash);
  a.hash = *h;
  a.have_screen = true;
  return Step::next;
}

Result<Step> sendRelayProvenance(SendWalk& a, Cursor& c, ParseDiagnostics& diag) {
  if (a.relay_provenance) return refuse(diag, Error::UnexpectedArgument, c.word());
  auto v = c.take();
  // An empty value is refused, so a set `relay_provenance` proves the option was given and doubles
  // as the repeat check above.
  if (!v || v->empty()) return fail(Error::MissingValue);
  a.relay_provenance = *v;
  return Step::next;
}

Result<Step> sendRefusalHost(SendWalk& a, Cursor& c, ParseDiagnostics&) {
  if (a.have_refusal_host) return fail(Error::UnexpectedArgument);
  auto v = c.take();
  if (!v || v->empty()) return fail(Error::MissingValue);
  a.refusal_host = *v;
  a.have_refusal_host = true;
  return Step::next;
}

// Accepts --attention-guard and records nothing, so the parsed result is the same with or without
// it.
Result<Step> sendIgnored(SendWalk&, Cursor&, ParseDiagnostics&) { return Step::next; }

// The key block runs to the end of the head: --key NAME [--key NAME ...].
Result<Step> sendKeys(SendWalk& a, Cursor& c, ParseDiagnostics& diag) {
  // The block starts at the current --key itself, not at its value, so even indexes must hold
  // --key and odd ones names. In `s1 --key Up --key Enter` it is four words long, with names at 1
  // and 3. A target placed after the keys lands on an even index and is refused as an unknown
  // flag, so the target has to come first.
  Words block = c.words.subspan(c.i);
  for (std::size_t k = 0; k < block.size(); k += 2) {
    if (block[k] != "--key") return refuse(diag, Error::UnknownFlag, block[k]);
    if (k + 1 >= block.size()) return fail(Error::MissingValue);
    string_view name = block[k + 1];
    // For `--key --key Up` this reports the missing name. Without it the second --key would pass
    // as a name and `Up` would be blamed instead.
    if (name.empty() || isOption(name)) return fail(Error::MissingValue);
  }
  // Keys exclude --enter, a "--" text and relay provenance. Testing once here is enough: the loop
  // has just shown that nothing but --key pairs follows in the head.
  if (a.enter) return refuse(diag, Error::UnexpectedArgument, "--enter");
  if (a.sep.separated) return refuse(diag, Error::UnexpectedArgument, "--");
  if (a.relay_provenance) return refuse(diag, Error::UnexpectedArgument, "--relay-provenance-v1");
  // The raw pairs are kept, --key words included, so a reader of `keys` has to step by two and
  // take the odd indexes.
  a.keys = block;
  return Step::stop;
}

// Serves three options and tells them apart by the word under the cursor, read before take()
// consumes the value. --expect-label is the final else, so another option routed here would land
// in `expect_label`. A second use of an option overwrites the first.
Result<Step> sendExpectation(SendWalk& a, Cursor& c, ParseDiagnostics&) {
  string_view w = c.word();
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  if (w == "--expect-backing") a.flagged = {TargetExpectation::Kind::generated, *v};
  else if (w == "--expect-fg") a.expect_fg = *v;
  else a.expect_label = *v;
  return Step::next;
}

using SendOption = Option<SendWalk>;
// Rows typed on SendWalk can name SendArgs members directly, since a pointer to a base member
// converts to one of the derived type.
constexpr SendOption kSendOptions[] = {
    {"--enter", Flag, &SendArgs::enter, "", "Submit with one carriage return"},
    {"--key", CustomValue, &sendKeys, "--key <name>", "Send a named key (keys go last)"},
    {"--expect-label", CustomValue, &sendExpectation, "--expect-label k=v",
     "Refuse unless the shell carries this label"},
    {"--expect-fg", CustomValue, &sendExpectation, "--expect-fg <command>",
     "Refuse unless this command is in the foreground"},
    {"--expect-backing", CustomValue, &sendExpectation, "--expect-backing <id>",
     "Refuse unless the target is this backing"},
    {"--answer-from-human", Custom, &sendAnswerFromHuman, "",
     "Relay a human's answer for a reviewed screen"},
    {"--expect-screen", CustomValue, &sendExpectScreen, "--expect-screen <hash>",
     "The screen_hash from 'kel history --screen --json'"},
    {"--local-only", Flag, &SendArgs::local_only, "", "Refuse a shell on another host"},
    {"-h", Flag, &SendArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &SendArgs::show_help, "", "", Listing::with_previous},
    // Retired, or put on the line by relays and the attention guard.
    {"--answer", Custom, &sendAnswerRemoved, "", "", Listing::unlisted},
    {"--relay-provenance-v1", CustomValue, &sendRelayProvenance, "", "", Listing::unlisted},
    {"--send-refusal-host", CustomValue, &sendRefusalHost, "", "", Listing::unlisted},
    {"--attention-guard", Custom, &sendIgnored, "", "", Listing::unlisted},
};
// Built at compile time with static storage, so sendOptions() can return a span over it that stays
// valid after the call.
constexpr auto kSendInfo = describe(kSendOptions);

// ---- history ----

struct HistoryWalk : HistoryArgs {
  TargetExpectation flagged;
  // An empty optional means the option was not given. These fields therefore serve both as values
  // and as repeat checks, and the tests after the walk rely on that.
  optional<std::uint32_t> tail_rows, timeout;
  optional<string_view> max_bytes;
  optional<string_view> schema;
  optional<history_page::Format> format;
  bool screen = false, json = false, styles = false, all = false, local_seen = false;
  bool expect_seen = false;
};

// Marks the first use and fails on the second. Callers run it before they change the record.
Result<void> once(bool& seen) {
  if (seen) return fail(Error::RepeatedHistoryOption);
  seen = true;
  return {};
}

// The option's value; refusals about it name the value.
Result<string_view> historyValue(Cursor& c, ParseDiagnostics& diag) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  // Replaces the option word that parseHistoryArgs stored. For `--tail 500` the token goes from
  // --tail to 500 before InvalidHistoryRows is returned; with the value missing it stays --tail.
  diag.token = *v;
  return *v;
}

// Help ends the walk: the record keeps only the target and --local-only.
Result<Step> historyHelp(HistoryWalk& a, Cursor&, ParseDiagnostics&) {
  a.show_help = true;
  // Words after the help flag are not looked at, so `-h --bogus` gives help while `--bogus -h`
  // fails as an unknown flag.
  return Step::stop;
}

Result<Step> historyTail(HistoryWalk& a, Cursor& c, ParseDiagnostics& diag) {
  if (a.tail_rows) return fail(Error::RepeatedHistoryOption);
  auto v = KEL_TRY(historyValue(c, diag));
  // A number out of range leaves the optional empty, which the next line tests: 200 passes, 201 is
  // refused. The limit also lets parseHistoryArgs cast the value to 16 bits without loss.
  a.tail_rows = historyInteger(v, 1, 200);
  if (!a.tail_rows) return fail(Error::InvalidHistoryRows);
  return Step::next;
}

// Keeps the value as text. Its upper limit depends on --screen, which may come later on the line,
// so parseHistoryArgs converts it after the walk.
Result<Step> historyMaxBytes(HistoryWalk& a, Cursor& c, ParseDiagnostics& diag) {
  if (a.max_bytes) return fail(Error::RepeatedHistoryOption);
  a.max_bytes = KEL_TRY(historyValue(c, diag));
  return Step::next;
}

// The mark is a template argument, so the table can hold a plain function pointer for each of
// --screen, --json, --styles and --all.
template <bool HistoryWalk::* Seen>
Result<Step> historyOnce(HistoryWalk& a, Cursor&, ParseDiagnostics&) {
  KEL_TRY_VOID(once(a.*Seen));
  return Step::next;
}

Result<Step> historySchema(HistoryWalk& a, Cursor& c, ParseDiagnostics& diag) {
  if (a.schema) return fail(Error::RepeatedHistoryOption);
  auto v = KEL_TRY(historyValue(c, diag));
  // Compared as text, so `03` is refused, and the later tests can compare `schema` with "2" and
  // "3" directly.
  if (v != "2" && v != "3") return fail(Error::InvalidHistorySchema);
  a.schema = v;
  return Step::next;
}

Result<Step> historyFormat(HistoryWalk& a, Cursor& c, ParseDiagnostics&) {
  // --vt and --html share one slot, so giving both is refused as a repeat although the words
  // differ.
  if (a.format) return fail(Error::RepeatedHistoryOption);
  a.format = c.word() == "--vt" ? history_page::Format::vt : history_page::Format::html;
  return Step::next;
}

Result<Step> historyTimeout(HistoryWalk& a, Cursor& c, ParseDiagnostics& diag) {
  if (a.timeout) return fail(Error::RepeatedHistoryOption);
  auto v = KEL_TRY(historyValue(c, diag));
  // The range starts at 1, so 0 is refused here, unlike in the --timeout of watch and wait.
  a.timeout = historyInteger(v, 1, 86400);
  if (!a.timeout) return fail(Error::InvalidHistoryTimeout);
  return Step::next;
}

Result<Step> historyExpectBacking(HistoryWalk& a, Cursor& c, ParseDiagnostics& diag) {
  KEL_TRY_VOID(once(a.expect_seen));
  a.flagged = {TargetExpectation::Kind::generated, KEL_TRY(historyValue(c, diag))};
  return Step::next;
}

Result<Step> historyLocalOnly(HistoryWalk& a, Cursor&, ParseDiagnostics&) {
  KEL_TRY_VOID(once(a.local_seen));
  a.local_only = true;
  return Step::next;
}

using HistoryOption = Option<HistoryWalk>;
// The simple switches go through handlers instead of Flag rows, which is how `--json --json` comes
// to be refused as RepeatedHistoryOption.
constexpr HistoryOption kHistoryOptions[] = {
    {"--screen", Custom, &historyOnce<&HistoryWalk::screen>, "",
     "The current screen (max bytes 1024..1048576)"},
    {"--json", Custom, &historyOnce<&HistoryWalk::json>, "", "Screen as JSON (with --screen)"},
    {"--schema-version", CustomValue, &historySchema, "--schema-version 2|3",
     "JSON schema (with --screen --json)"},
    {"--styles", Custom, &historyOnce<&HistoryWalk::styles>, "", "Styled cells (schema 3)"},
    {"--tail", CustomValue, &historyTail, "--tail N", "The newest N rows, 1 to 200"},
    {"--max-bytes", CustomValue, &historyMaxBytes, "--max-bytes B", "Output bound (tail: 1024..65536)"},
    {"--all", Custom, &historyOnce<&HistoryWalk::all>, "", "The whole history"},
    {"--vt", Custom, &historyFormat, "--vt, --html", "Output format of --all"},
    {"--html", Custom, &historyFormat, "", "", Listing::with_previous},
    {"--timeout", CustomValue, &historyTimeout, "--timeout S",
     "Limit of an --all read, 1 to 86400 seconds"},
    {"--expect-backing", CustomValue, &historyExpectBacking, "--expect-backing <id>",
     "Refuse unless the target is this backing"},
    {"--local-only", Custom, &historyLocalOnly, "", "Refuse a shell on another host"},
    {"-h", Custom, &historyHelp, "-h, --help", "Show this help"},
    {"--help", Custom, &historyHelp, "", "", Listing::with_previous},
};
constexpr auto kHistoryInfo = describe(kHistoryOptions);

// ---- which, label ----

using WhichOption = Option<WhichArgs>;
constexpr WhichOption kWhichOptions[] = {
    {"-h", Flag, &WhichArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &WhichArgs::show_help, "", "", Listing::with_previous},
};
constexpr auto kWhichInfo = describe(kWhichOptions);

using LabelOption = Option<LabelArgs>;
constexpr LabelOption kLabelOptions[] = {
    {"-h", Flag, &LabelArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &LabelArgs::show_help, "", "", Listing::with_previous},
    // The guards of generated label commands.
    {"--expect-backing", CustomValue, &expectBacking<LabelArgs>, "", "", Listing::unlisted},
    {"--local-only", Flag, &LabelArgs::local_only, "", "", Listing::unlisted},
};
constexpr auto kLabelInfo = describe(kLabelOptions);

// ---- watch, wait ----

template <class A>
Result<Step> timeoutSeconds(A& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  // 0 asks for the current state at once.
  auto n = decimal::readUnsigned(*v, 32);
  if (!n) return refuse(diag, Error::InvalidTimeout, *v);
  // The 32-bit limit passed to readUnsigned keeps this cast from cutting the number: 4294967295 is
  // the largest value accepted.
  a.timeout_s = static_cast<std::uint32_t>(*n);
  return Step::next;
}

Result<Step> watchLabel(WatchArgs& a, Cursor& c, ParseDiagnostics&) {
  // addLabel works from the words and the cursor index itself, so take() must not run first or the
  // index would already have moved.
  KEL_TRY_VOID(addLabel(c.words, c.i, a.labels));
  return Step::next;
}

using WatchOption = Option<WatchArgs>;
constexpr WatchOption kWatchOptions[] = {
    {"--until", Value, &WatchArgs::until, "--until S", "State to wait for"},
    {"--timeout", CustomValue, &timeoutSeconds<WatchArgs>, "--timeout S", "Give up after S seconds"},
    {"--all", Flag, &WatchArgs::all, "--all --json", "Stream every backing"},
    {"--json", Flag, &WatchArgs::json, "", "", Listing::with_previous},
    {"--label", CustomValue, &watchLabel, "--label k=v", "Filter the stream (repeatable)"},
    {"-h", Flag, &WatchArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &WatchArgs::show_help, "", "", Listing::with_previous},
    {"--expect-backing", CustomValue, &expectBacking<WatchArgs>, "", "", Listing::unlisted},
    {"--local-only", Flag, &WatchArgs::local_only, "", "", Listing::unlisted},
};
constexpr auto kWatchInfo = describe(kWatchOptions);

using WaitOption = Option<WaitArgs>;
constexpr WaitOption kWaitOptions[] = {
    {"--timeout", CustomValue, &timeoutSeconds<WaitArgs>, "--timeout S", "Give up after S seconds"},
    {"-h", Flag, &WaitArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &WaitArgs::show_help, "", "", Listing::with_previous},
    {"--expect-backing", CustomValue, &expectBacking<WaitArgs>, "", "", Listing::unlisted},
    {"--local-only", Flag, &WaitArgs::local_only, "", "", Listing::unlisted},
};
constexpr auto kWaitInfo = describe(kWaitOptions);

}  // namespace

std::span<const OptionInfo> sendOptions() { return kSendInfo; }
std::span<const OptionInfo> historyOptions() { return kHistoryInfo; }
std::span<const OptionInfo> whichOptions() { return kWhichInfo; }
std::span<const OptionInfo> labelOptions() { return kLabelInfo; }
std::span<const OptionInfo> watchOptions() { return kWatchInfo; }
std::span<const OptionInfo> waitOptions() { return kWaitInfo; }

Result<SendArgs> parseSendArgs(Words words, ParseDiagnostics& diag) {
  SendWalk a;
  a.sep = splitAtSeparator(words);
  // Holds the words after "--" if there is one. Without it, the loop below sets the text from the
  // head.
  a.text = a.sep.tail;
  Words head = a.sep.head;
  optional<string_view> embedded;
  bool have_target = false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    string_view w = head[i];
    // The table is tried first, so an option-like word that gets past it is one the table does not
    // know.
    auto took = KEL_TRY(takeOption(kSendOptions, a, {head, i, words}, diag));
    if (took == Took::stop) break;
    if (took == Took::taken) continue;
    if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!have_target) {
      // Parts the target word into the handle and an expectation that may be written into it. A
      // line with no target raises no error in this parser; `handle` and `reference` then keep
      // their initial values.
      auto split = KEL_TRY(splitSendHandle(w));
      a.handle = split.handle;
      a.reference = shellReference(split.handle);
      embedded = split.expect_backing;
      have_target = true;
    } else if (a.sep.separated) {
      // With "--" present the text is already fixed, so a second plain word before it has no
      // place: `s1 foo -- bar` is refused, naming foo.
      return refuse(diag, Error::UnexpectedArgument, w);
    } else {
      // Without "--" the rest of the line, options included, is the text.
      a.text = head.subspan(i);
      // A --key in here would otherwise go out as plain words. Text that really contains it has to
      // follow "--", which this scan does not cover.
      if (findWord(a.text, "--key")) return refuse(diag, Error::UnexpectedArgument, "--key");
      break;
    }
  }
  SendArgs out = a;
  // A failure here is returned even when help was asked for; the answer checks below are skipped
  // in that case.
  out.expect_backing = KEL_TRY(reconcileTargetExpectation(a.flagged, embedded, diag));
  if (!out.show_help) {
    // Answer and screen hash are accepted as a pair or not at all. With neither, `intent` keeps
    // its initial value.
    if (a.answer && !a.have_screen) return fail(Error::AnswerNeedsScreen);
    if (a.have_screen && !a.answer) return fail(Error::ScreenNeedsAnswer);
    if (a.answer) out.intent = {SendIntent::Kind::answer_from_human, a.hash};
  }
  return out;
}

Result<HistoryArgs> parseHistoryArgs(Words words, ParseDiagnostics& diag) {
  HistoryWalk a;
  // A starting value that no successful read keeps: each of the three branches at the end sets its
  // own request or fails.
  a.read = history_tail::Request{65536, 1};
  optional<string_view> embedded;
  bool have_target = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    // The history handlers fail without passing a token, so the current word is stored before they
    // run.
    diag.token = w;
    auto took = KEL_TRY(takeOption(kHistoryOptions, a, {words, i, words}, diag));
    if (took == Took::stop) {
      // A fresh record keeps options read before the help flag out of the result: `s1 --tail 5 -h`
      // gives handle s1 and the starting request. Returning here also skips the later checks, the
      // one for a missing target included.
      HistoryArgs h;
      h.show_help = true;
      h.handle = a.handle;
      h.reference = a.reference;
      h.local_only = a.local_only;
      h.read = history_tail::Request{65536, 1};
      return h;
    }
    if (took == Took::taken) continue;
    if (isOption(w)) {
      return fail(Error::UnknownFlag);
    } else if (!have_target) {
      auto split = KEL_TRY(splitSendHandle(w));
      a.handle = split.handle;
      a.reference = shellReference(split.handle);
      embedded = split.expect_backing;
      have_target = true;
    } else {
      return fail(Error::UnexpectedArgument);
    }
  }
  const auto& schema = a.schema;
  // `--json --styles` without --screen fails here, while --json alone gets past this test to
  // HistoryJsonNeedsScreen.
  if ((schema || a.styles) && !(a.screen && a.json)) return fail(Error::HistorySchemaNeedsJson);
  // A missing version passes, since an empty optional does not equal "2". --styles then selects
  // schema 3 below.
  if (a.styles && schema == "2") return fail(Error::HistoryStylesNeedV3);
  if (a.json && !a.screen) return fail(Error::HistoryJsonNeedsScreen);
  optional<std::uint32_t> bytes;
  if (a.max_bytes) {
    // Later words may have replaced the token, so the value is put back before it is judged.
    diag.token = *a.max_bytes;
    // 100000 passes with --screen and fails without it. --all is held to the lower limit before it
    // is refused for having a limit: `--all --max-bytes 10` ends in InvalidHistoryBytes, `--all
    // --max-bytes 2000` in ConflictingHistoryRead.
    bytes = historyInteger(*a.max_bytes, 1024, a.screen ? 1048576 : 65536);
    if (!bytes) return fail(a.screen ? Error::InvalidScreenBytes : Error::InvalidHistoryBytes);
  }
  HistoryArgs out = a;
  if (a.screen) {
    if (a.all || a.tail_rows || a.format || a.timeout) return fail(Error::ConflictingScreenRead);
    history_screen::Request r{bytes.value_or(1048576), history_screen::Output::plain};
    if (a.json) {
      // --styles is tested first; the version is by now 3 or not given. Plain --json without a
      // version gives schema 2.
      r.output = a.styles ? history_screen::Output::styled_v3
                 : schema == "3" ? history_screen::Output::json_v3
                                 : history_screen::Output::json_v2;
    }
    out.read = r;
  } else if (a.all) {
    if (a.tail_rows || a.max_bytes) return fail(Error::ConflictingHistoryRead);
    out.read = HistoryAll{a.timeout, a.format.value_or(history_page::Format::plain)};
  } else {
    if (a.format || a.timeout) return fail(Error::HistoryOptionNeedsAll);
    // A tail read has no default length, so a bare `history s1` fails here.
    if (!a.tail_rows) return fail(Error::MissingHistoryTail);
    out.read = history_tail::Request{bytes.value_or(65536), static_cast<std::uint16_t>(*a.tail_rows)};
  }
  // Tested after the options, so a line with both a bad mix and no target reports the mix.
  if (!have_target) return fail(Error::MissingHistoryTarget);
  out.expect_backing = KEL_TRY(reconcileTargetExpectation(a.flagged, embedded, diag));
  return out;
}

Result<WhichArgs> parseWhichArgs(Words words, ParseDiagnostics& diag) {
  WhichArgs a;
  // A lone signed number is a pid for the verb to refuse ("not a pid"), not an unknown option.
  if (words.size() == 1 && words[0].size() > 1 && words[0][0] == '-' && words[0][1] >= '0' && words[0][1] <= '9') {
    a.pid = words[0];
    return a;
  }
  KEL_TRY_VOID(walkWords(kWhichOptions, a, words, diag, onePositional(a.pid, diag)));
  return a;
}

Result<LabelArgs> parseLabelArgs(Words words, ParseDiagnostics& diag) {
  LabelArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    // After the backing the first word that is no option starts the assignments.
    if (a.backing && !isOption(w)) {
      a.assignments = words.subspan(i);
      break;
    }
    auto took = KEL_TRY(takeOption(kLabelOptions, a, {words, i, words}, diag));
    if (took != Took::none) continue;
    if (isOption(w)) return refuse(diag, Error::UnknownFlag, w);
    a.backing = w;
  }
  return a;
}

Result<WatchArgs> parseWatchArgs(Words words, ParseDiagnostics& diag) {
  WatchArgs a;
  KEL_TRY_VOID(walkWords(kWatchOptions, a, words, diag, onePositional(a.backing, diag)));
  // Help skips the checks on combinations, though an error from the walk itself has already been
  // returned.
  if (a.show_help) return a;
  if (a.all) {
    // Options that fix one target or one state clash with the stream over all backings. --timeout
    // is not tested and passes in both modes.
    if (a.backing || a.until || a.expect_backing.kind != TargetExpectation::Kind::none ||
        a.local_only) {
      return fail(Error::WatchAllConflict);
    }
    if (!a.json) return fail(Error::WatchAllNeedsJson);
  } else if (a.labels.len > 0 || a.json) {
    return fail(Error::WatchStreamNeedsAll);
  }
  // A word that is neither a handle nor a backing id is refused here, as
  // the other shell verbs refuse it, before any daemon is asked.
  if (a.backing) KEL_TRY_VOID(splitSendHandle(*a.backing));
  return a;
}

Result<WaitArgs> parseWaitArgs(Words words, ParseDiagnostics& diag) {
  WaitArgs a;
  KEL_TRY_VOID(walkWords(kWaitOptions, a, words, diag, onePositional(a.backing, diag)));
  if (a.backing && !a.show_help) KEL_TRY_VOID(splitSendHandle(*a.backing));  // as watch refuses it
  return a;
}

}  // namespace kel::command
