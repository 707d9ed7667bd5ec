// The option parser of the daemon verb, with its option table.
#include "cli/command_options.h"

#include "base/keld_launcher.h"

namespace kel::command {
namespace {

using enum Form;
using std::optional;
using std::string_view;

// `from` is legal with one action only and may precede it on the line, so it is held here until
// parseDaemonArgs knows the action.
struct DaemonWalk : DaemonArgs {
  optional<string_view> from;
};

// One action per line.
Result<Step> daemonAction(DaemonWalk& a, Cursor& c, ParseDiagnostics& diag) {
  using Action = DaemonArgs::Action;
  string_view w = c.word();
  // The last arm has no test of its own: whatever is not matched above becomes `publish_launcher`.
  // A new action row in kDaemonOptions therefore needs its own arm here.
  Action action = w == keld_launcher::kEnsure         ? Action::ensure
                  : w == keld_launcher::kStartIfAbsent ? Action::start_if_absent
                  : w == "--stop"                      ? Action::stop
                  : w == keld_launcher::kCheckHome     ? Action::check_home
                                                       : Action::publish_launcher;
  // Even the same action given twice is refused, with the second word in the diagnostics.
  if (a.action) return refuse(diag, Error::UnexpectedArgument, w);
  a.action = action;
  return Step::next;
}

Result<Step> daemonFrom(DaemonWalk& a, Cursor& c, ParseDiagnostics&) {
  auto v = c.peek();
  // A repeated `--from` fails with the same error as one that lacks its value.
  if (!v || a.from) return fail(Error::MissingValue);
  a.from = *v;
  // Peeking leaves the index in place, so it is advanced by hand; otherwise the value would be met
  // again as a word of its own.
  ++c.i;
  return Step::next;
}

// An out-of-range budget is kept raw: the arm refuses it with its own status.
Result<Step> daemonBudget(DaemonWalk& a, Cursor& c, ParseDiagnostics&) {
  // The option word and its value are one word, so the value is whatever follows the option's own
  // length.
  string_view raw = c.word().substr(keld_launcher::kBudgetOption.size());
  // Among several budgets the last valid one is used, while the first invalid one is the one kept.
  // Both fields can be set at once, and parseDaemonArgs returns them without failing.
  if (auto budget = cli::daemon::parseBudgetMsArg(raw)) a.budget_ms = budget;
  else if (!a.invalid_budget_raw) a.invalid_budget_raw = raw;
  return Step::next;
}

Result<Step> daemonHomeEq(DaemonWalk& a, Cursor& c, ParseDiagnostics&) {
  // `--home=` is seven characters long, so `--home=/srv/k` gives `/srv/k`, and a bare `--home=`
  // gives an empty home rather than an unset one.
  a.home = c.word().substr(7);
  return Step::next;
}

// The help line names the range the parse holds a budget to.
constexpr string_view kBudgetSummary = "Readiness budget, 100 to 600000 milliseconds";
// The summary is written by hand, so this stops the build when its wording no longer contains the
// range words shared with the launcher.
static_assert(kBudgetSummary.find(keld_launcher::kBudgetRangeWords) != string_view::npos);

using DaemonOption = Option<DaemonWalk>;
// `--home` and `--home=` are separate rows with separate handling but fill the same field, so the
// later one on the line counts.
constexpr DaemonOption kDaemonOptions[] = {
    {keld_launcher::kEnsure, Custom, &daemonAction, "", "Make sure a daemon of this build serves the home"},
    {keld_launcher::kStartIfAbsent, Custom, &daemonAction, "",
     "Start one only when none answers; prints existing or started"},
    {"--stop", Custom, &daemonAction, "", "Stop the daemon and its watch hub; running shells keep running under their session hosts"},
    {keld_launcher::kCheckHome, Custom, &daemonAction, "", "Check that the home's state can be read"},
    {keld_launcher::kBudgetOption, Custom, &daemonBudget, "--budget-ms=N", kBudgetSummary},
    {keld_launcher::kHomeOption, Value, &DaemonArgs::home, "--home <path>", "Refuse unless the home is this path"},
    {"-h", Flag, &DaemonArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &DaemonArgs::show_help, "", "", Listing::with_previous},
    // The launcher publication and the foreign-home check of generated commands.
    {"--publish-launcher", Custom, &daemonAction, "", "", Listing::unlisted},
    {"--from", CustomValue, &daemonFrom, "", "", Listing::unlisted},
    {"--home=", Custom, &daemonHomeEq, "", "", Listing::unlisted},
    {keld_launcher::kForeignHome, Flag, &DaemonArgs::foreign_home, "", "", Listing::unlisted},
};
constexpr auto kDaemonInfo = describe(kDaemonOptions);

}  // namespace

std::span<const OptionInfo> daemonOptions() { return kDaemonInfo; }

Result<DaemonArgs> parseDaemonArgs(Words words, ParseDiagnostics& diag) {
  using Action = DaemonArgs::Action;
  DaemonWalk a;
  KEL_TRY_VOID(walkWords(kDaemonOptions, a, words, diag, noPositional(diag)));
  // Help is answered alone only when no action was named. With an action, the flag stays set in
  // the result and the action's checks still apply.
  if (a.show_help && !a.action) {
    // A fresh value is returned so that a home or budget from the same line does not travel with
    // the help request.
    DaemonArgs h;
    h.show_help = true;
    return h;
  }
  if (!a.action) return fail(Error::MissingDaemonAction);
  DaemonArgs out = a;
  // `--from` and the publishing action require each other: the action without a source is a
  // missing value, and a source with any other action is unexpected.
  if (*a.action == Action::publish_launcher) {
    if (!a.from) return fail(Error::MissingValue);
    out.publish_from = *a.from;
  } else if (a.from) {
    return fail(Error::UnexpectedArgument);
  }
  return out;
}

}  // namespace kel::command
