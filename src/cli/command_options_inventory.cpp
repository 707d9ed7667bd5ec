// The option parsers of the inventory and local configuration verbs: ls,
// completions (and its `__complete` form), doctor, host and config, each with
// its option table.
#include <algorithm>

#include "cli/command_options.h"

#include "base/keld_launcher.h"

namespace kel::command {
namespace {

using enum Form;
using std::optional;
using std::string_view;

// The rows for `--deadline-ms N` and `--deadline-ms=N` both lead here, for ls and completions
// alike. The helper gets the word list and the index instead of a taken value, so one parser deals
// with both spellings.
template <class A>
Result<Step> deadlineMs(A& a, Cursor& c, ParseDiagnostics& diag) {
  a.deadline_ms = KEL_TRY(parseDeadlineMsFlag(c.words, c.i, diag));
  return Step::next;
}

// ---- ls, completions ----

using LsOption = Option<LsArgs>;
// The first and last rows are two spellings of one option; only the first is listed in the help.
constexpr LsOption kLsOptions[] = {
    {"--deadline-ms", CustomValue, &deadlineMs<LsArgs>, "--deadline-ms N",
     "Per-host deadline, 1000 to 60000 (default 10000)"},
    {"--prefix", Value, &LsArgs::prefix, "--prefix P", "Keep rows whose backing id starts with P"},
    {keld_launcher::kBackingIds, Flag, &LsArgs::backing_ids, "", "Print backing ids only"},
    {"--json", Flag, &LsArgs::json, "", "One JSON object per line, ending with a summary"},
    {"-h", Flag, &LsArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &LsArgs::show_help, "", "", Listing::with_previous},
    {"--deadline-ms=", Custom, &deadlineMs<LsArgs>, "", "", Listing::unlisted},
};
constexpr auto kLsInfo = describe(kLsOptions);

using CompletionsOption = Option<CompletionsArgs>;
constexpr CompletionsOption kCompletionsOptions[] = {
    {"--deadline-ms", CustomValue, &deadlineMs<CompletionsArgs>, "--deadline-ms N",
     "Per-host deadline, 1000 to 60000"},
    {"-h", Flag, &CompletionsArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &CompletionsArgs::show_help, "", "", Listing::with_previous},
    {"--deadline-ms=", Custom, &deadlineMs<CompletionsArgs>, "", "", Listing::unlisted},
};
constexpr auto kCompletionsInfo = describe(kCompletionsOptions);

// ---- doctor ----

// The bundle path is optional: a next word that is no option and no host
// target is the path.
Result<Step> doctorBundle(DoctorArgs& a, Cursor& c, ParseDiagnostics&) {
  // The flag is set before any path is looked for, since `--bundle` alone is a complete request.
  a.bundle = true;
  // This is the `--bundle=` spelling. Its prefix is nine characters, so `--bundle=/tmp/x` gives
  // `/tmp/x`. No test for a dash or colon applies here, which makes it the way to name a path that
  // contains a colon.
  if (c.word() != "--bundle") {
    a.bundle_path = c.word().substr(9);
    return Step::next;
  }
  auto v = c.peek();
  // `--bundle out.tgz` takes the path, while in `--bundle web:3` the colon marks the next word as
  // a target and in `--bundle --json` the dash marks it as an option. An empty word counts as a
  // path.
  if (v && !(v->size() > 0 && (*v)[0] == '-') && v->find(':') == string_view::npos) {
    a.bundle_path = *v;
    // The index moves only when the word was used. A word that was turned down stays in line and
    // is read next as a target or an option.
    ++c.i;
  }
  return Step::next;
}

// A missing value leaves the option unset.
template <optional<string_view> DoctorArgs::* M>
Result<Step> doctorText(DoctorArgs& a, Cursor& c, ParseDiagnostics&) {
  // A repeated option replaces the earlier value.
  if (auto v = c.take()) a.*M = *v;
  return Step::next;
}

Result<Step> doctorShellEq(DoctorArgs& a, Cursor& c, ParseDiagnostics&) {
  // `--shell=` is eight characters. With nothing after it the shell becomes an empty string,
  // whereas `--shell` as the last word leaves it unset.
  a.shell = c.word().substr(8);
  return Step::next;
}

using DoctorOption = Option<DoctorArgs>;
// `--bundle` and `--shell` have an additional `=` spelling in this table; `--log-file` has a row
// only for the separate value.
constexpr DoctorOption kDoctorOptions[] = {
    {"--json", Flag, &DoctorArgs::json, "", "Print the report as JSON"},
    {"--bundle", CustomValue, &doctorBundle, "--bundle [path]",
     "Also write a redacted bundle (default kel-doctor-bundle.tar.gz)"},
    {"--log-file", CustomValue, &doctorText<&DoctorArgs::log_file>, "--log-file <path>",
     "Include an NDJSON phase log in the bundle"},
    {"--shell", CustomValue, &doctorText<&DoctorArgs::shell>, "--shell <id>",
     "Report on one handle or backing id only"},
    {"-h", Flag, &DoctorArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &DoctorArgs::show_help, "", "", Listing::with_previous},
    {"--bundle=", Custom, &doctorBundle, "", "", Listing::unlisted},
    {"--shell=", Custom, &doctorShellEq, "", "", Listing::unlisted},
};
constexpr auto kDoctorInfo = describe(kDoctorOptions);

// ---- host, config: subcommands only ----

using HostOption = Option<HostArgs>;
// The subcommands are bare words and are read by parseHostArgs itself, so the table holds nothing
// but help.
constexpr HostOption kHostOptions[] = {
    {"-h", Flag, &HostArgs::show_help, "", "", Listing::unlisted},
    {"--help", Flag, &HostArgs::show_help, "", "", Listing::unlisted},
};
constexpr auto kHostInfo = describe(kHostOptions);

using ConfigOption = Option<ConfigArgs>;
constexpr ConfigOption kConfigOptions[] = {
    {"-h", Flag, &ConfigArgs::show_help, "", "", Listing::unlisted},
    {"--help", Flag, &ConfigArgs::show_help, "", "", Listing::unlisted},
};
constexpr auto kConfigInfo = describe(kConfigOptions);

}  // namespace

std::span<const OptionInfo> lsOptions() { return kLsInfo; }
std::span<const OptionInfo> completionsOptions() { return kCompletionsInfo; }
std::span<const OptionInfo> doctorOptions() { return kDoctorInfo; }
std::span<const OptionInfo> hostOptions() { return kHostInfo; }
std::span<const OptionInfo> configOptions() { return kConfigInfo; }

Result<LsArgs> parseLsArgs(Words words, ParseDiagnostics& diag) {
  LsArgs a;
  // Words after the host filter are ignored.
  KEL_TRY_VOID(walkWords(kLsOptions, a, words, diag, [&](string_view w) -> Result<void> {
    if (!a.host_filter) a.host_filter = w;
    return {};
  }));
  return a;
}

// Bare words are accepted and dropped, so only the option handling can make this fail.
Result<CompletionsArgs> parseCompletionsArgs(Words words, ParseDiagnostics& diag) {
  CompletionsArgs a;
  KEL_TRY_VOID(walkWords(kCompletionsOptions, a, words, diag, [](string_view) -> Result<void> { return {}; }));
  return a;
}

// The words are only scanned for a help flag at any position and are not matched against a table.
// An unknown or half-typed option therefore causes no failure here.
Result<CompletionsArgs> parseCompleteArgs(Words words, ParseDiagnostics&) {
  CompletionsArgs a;
  a.show_help = std::any_of(words.begin(), words.end(), isHelpFlag);
  return a;
}

Result<DoctorArgs> parseDoctorArgs(Words words, ParseDiagnostics& diag) {
  DoctorArgs a;
  // The last target word counts.
  KEL_TRY_VOID(walkWords(kDoctorOptions, a, words, diag, [&](string_view w) -> Result<void> {
    // A word that `--bundle` declined because of its colon also arrives here and becomes the
    // target.
    a.target = w;
    return {};
  }));
  return a;
}

// The words are judged one at a time from the left, and completeness is checked only at the end.
// So `host --help` succeeds without a subcommand, but `host --help bogus` is still refused for the
// bad word.
Result<HostArgs> parseHostArgs(Words words, ParseDiagnostics& diag) {
  HostArgs a;
  optional<string_view> sub;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    auto took = KEL_TRY(takeOption(kHostOptions, a, {words, i, words}, diag));
    if (took != Took::none) continue;
    if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!sub) {
      // Checking the word at once means the first bare word is always reported as a subcommand
      // problem, not as a surplus argument.
      if (w != "ls" && w != "rm") return refuse(diag, Error::UnknownSubcommand, w);
      sub = w;
      // The action also governs the words that follow: `rm` takes one name, while `ls` takes none,
      // so `host ls x` is refused as unexpected.
      a.action = w == "rm" ? HostArgs::Action::rm : HostArgs::Action::ls;
    } else if (a.action == HostArgs::Action::rm && !a.name) {
      a.name = w;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  // This precedes the completeness checks. The action is set back to `ls` so that `host rm --help`
  // does not return a removal that has no name.
  if (a.show_help) {
    a.action = HostArgs::Action::ls;
    return a;
  }
  if (!sub) return fail(Error::MissingSubcommand);
  if (a.action == HostArgs::Action::rm && !a.name) return fail(Error::MissingHost);
  return a;
}

// The value is optional: `config program-resume` alone succeeds with `value` unset, which callers
// can tell from a parsed setting.
Result<ConfigArgs> parseConfigArgs(Words words, ParseDiagnostics& diag) {
  ConfigArgs a;
  bool have_sub = false, have_value = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    auto took = KEL_TRY(takeOption(kConfigOptions, a, {words, i, words}, diag));
    if (took != Took::none) continue;
    if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!have_sub) {
      if (w != "program-resume") return refuse(diag, Error::UnknownSubcommand, w);
      have_sub = true;
    } else if (!have_value) {
      a.value = program_resume_switch::parseExact(w);
      // An unreadable value ends the parse here, so an unset `value` in a successful result means
      // that none was given.
      if (!a.value) return refuse(diag, Error::InvalidProgramResumeValue, w);
      have_value = true;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  // Help excuses a missing subcommand, but the loop has already refused any bad word on the line.
  if (a.show_help) return a;
  if (!have_sub) return fail(Error::MissingSubcommand);
  return a;
}

}  // namespace kel::command
