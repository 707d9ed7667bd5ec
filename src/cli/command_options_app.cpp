// The option parser of the app verb: `list` with its own few options, and
// the subcommands that address one app, each admitting a subset of the
// options of one table.
#include "base/decimal.h"
#include "cli/command_options.h"

namespace kel::command {
namespace {

using enum Form;
using std::optional;
using std::string_view;

// Each bit marks an option that only some subcommands admit. The option's parser ORs its bit into
// `given`, a row of kAppSubs holds the admitted bits, and parseAppArgs compares the two once all
// words are read. `--home`, `--host`, `--app`, `--json` and help have no bit, so every addressed
// subcommand accepts them.
enum AppOpt : unsigned {
  kContents = 1u << 0, kNoWait = 1u << 1, kPane = 1u << 2, kDirection = 1u << 3,
  kTimeout = 1u << 4, kWindow = 1u << 5, kOutput = 1u << 6, kSince = 1u << 7,
};

// `positional` says whether the subcommand takes one bare word, and `options` is the mask of
// AppOpt bits it admits. A mask of 0 still leaves the options without a bit usable.
struct AppSubRow {
  string_view word;
  AppArgs::Sub sub;
  bool positional;
  unsigned options;
};

// `list` has no row because parseAppArgs handles it before searching here. An option with an
// AppOpt bit is refused for a subcommand until the bit is added to that subcommand's mask.
constexpr AppSubRow kAppSubs[] = {
    {"inspect", AppArgs::Sub::inspect, false, kContents},
    {"split", AppArgs::Sub::split, false, kPane | kDirection | kTimeout | kNoWait},
    {"detach", AppArgs::Sub::detach, false, kPane | kTimeout | kNoWait},
    {"plan", AppArgs::Sub::plan, true, kPane | kDirection},
    {"apply", AppArgs::Sub::apply, true, kTimeout | kNoWait},
    {"operation", AppArgs::Sub::operation, true, 0},
    {"wait", AppArgs::Sub::wait, true, kTimeout},
    {"cancel", AppArgs::Sub::cancel, true, 0},
    {"watch", AppArgs::Sub::watch, false, kSince | kTimeout},
    {"capture", AppArgs::Sub::capture, false, kWindow | kOutput},
    {"accessibility", AppArgs::Sub::accessibility, false, kWindow},
    {"disconnect", AppArgs::Sub::disconnect, false, 0},
};

// ---- list ----

using ListOption = Option<AppBaseArgs>;
// This table writes straight into AppBaseArgs, so `--app`, `--timeout-ms` and the options with
// AppOpt bits are unknown to `list`.
constexpr ListOption kListOptions[] = {
    {"--home", Value, &AppBaseArgs::home},
    {"--host", Value, &AppBaseArgs::host},
    {"--json", Flag, &AppBaseArgs::json},
    {"-h", Flag, &AppBaseArgs::show_help},
    {"--help", Flag, &AppBaseArgs::show_help},
};
static_assert(formsFit(kListOptions));

// ---- the addressed subcommands ----

struct AppWalk : AppArgs {
  // It records presence, not a count, since repeating an option sets the same bit again. It lives
  // in the walk type, so the conversion to AppArgs at the end drops it.
  unsigned given = 0;  // AppOpt bits of the options on the line
};

// The shared options sit in the nested `base` member, which a member pointer of AppWalk cannot
// name directly, so this adapter takes the field as a template argument. A repeated option
// overwrites the earlier value.
template <optional<string_view> AppBaseArgs::* M>
Result<Step> baseValue(AppWalk& a, Cursor& c, ParseDiagnostics&) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  a.base.*M = *v;
  return Step::next;
}

template <bool AppBaseArgs::* M>
Result<Step> baseFlag(AppWalk& a, Cursor&, ParseDiagnostics&) {
  a.base.*M = true;
  return Step::next;
}

// The bit is recorded along with the field because the table accepts the option for any
// subcommand; whether it belongs is decided only after the walk.
template <bool AppArgs::* M, unsigned Bit>
Result<Step> subFlag(AppWalk& a, Cursor&, ParseDiagnostics&) {
  a.*M = true;
  a.given |= Bit;
  return Step::next;
}

// The bit is set only once a value was taken, so a missing value fails before anything is stored.
template <optional<string_view> AppArgs::* M, unsigned Bit>
Result<Step> subValue(AppWalk& a, Cursor& c, ParseDiagnostics&) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  a.*M = *v;
  a.given |= Bit;
  return Step::next;
}

Result<Step> appTimeout(AppWalk& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  auto n = decimal::readUnsigned(*v, 32);
  // Both ends are admitted: 0 and 300000 pass, 300001 is refused with the word itself in the
  // diagnostics. The bound also keeps the narrowing cast below lossless.
  if (!n || *n > 300000) return refuse(diag, Error::InvalidAppTimeout, *v);
  a.timeout_ms = static_cast<std::uint32_t>(*n);
  a.given |= kTimeout;
  return Step::next;
}

using AppOption = Option<AppWalk>;
// This is the union of the options of all addressed subcommands. Acceptance here means only that
// the word is known and well formed.
constexpr AppOption kAppOptions[] = {
    {"--home", CustomValue, &baseValue<&AppBaseArgs::home>, "--home HOME", "The app's home (absolute; ~/... with --host)"},
    {"--host", CustomValue, &baseValue<&AppBaseArgs::host>, "--host HOST", "Reach the endpoint over SSH"},
    {"--app", CustomValue, &baseValue<&AppBaseArgs::app>, "--app UUID", "The app instance"},
    {"--timeout-ms", CustomValue, &appTimeout, "--timeout-ms N", "0 to 300000"},
    {"--json", Custom, &baseFlag<&AppBaseArgs::json>, "", "JSON output"},
    {"-h", Custom, &baseFlag<&AppBaseArgs::show_help>, "-h, --help", "Show this help"},
    {"--help", Custom, &baseFlag<&AppBaseArgs::show_help>, "", "", Listing::with_previous},
    // The options of single subcommands, shown by the usage lines.
    {"--contents", Custom, &subFlag<&AppArgs::contents, kContents>, "", "", Listing::unlisted},
    {"--no-wait", Custom, &subFlag<&AppArgs::no_wait, kNoWait>, "", "", Listing::unlisted},
    {"--pane", CustomValue, &subValue<&AppArgs::pane, kPane>, "", "", Listing::unlisted},
    {"--direction", CustomValue, &subValue<&AppArgs::direction, kDirection>, "", "",
     Listing::unlisted},
    {"--window", CustomValue, &subValue<&AppArgs::window, kWindow>, "", "", Listing::unlisted},
    {"--output", CustomValue, &subValue<&AppArgs::output, kOutput>, "", "", Listing::unlisted},
    {"--since", CustomValue, &subValue<&AppArgs::since, kSince>, "", "", Listing::unlisted},
};
constexpr auto kAppInfo = describe(kAppOptions);

}  // namespace

// The span views a table with static storage, so callers may keep it for the life of the program.
std::span<const OptionInfo> appOptions() { return kAppInfo; }

// Refusals come in a fixed order: bad options and surplus words during the walk, then an unknown
// subcommand, then an option the subcommand does not admit. The help flag is stored like any other
// and skips none of these checks.
Result<AppArgs> parseAppArgs(Words words, ParseDiagnostics& diag) {
  AppWalk a;
  if (words.empty()) return fail(Error::MissingSubcommand);
  if (words[0] == "list") {
    a.sub = AppArgs::Sub::list;
    KEL_TRY_VOID(walkWords(kListOptions, a.base, words.subspan(1), words, diag, noPositional(diag)));
    return AppArgs(a);
  }
  string_view sub_word = words[0];
  const AppSubRow* row = nullptr;
  for (const auto& r : kAppSubs) {
    if (r.word == sub_word) row = &r;
  }
  // An unknown subcommand does not stop the walk yet. It admits no positional, so a bare word
  // after it is refused as unexpected before the subcommand itself is.
  bool takes_positional = row != nullptr && row->positional;
  bool have_positional = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i];
    auto took = KEL_TRY(takeOption(kAppOptions, a, {words, i, words}, diag));
    if (took != Took::none) continue;
    // This test comes before the positional one so that an unknown option is never stored as a
    // mutation or operation word.
    if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (takes_positional && !have_positional) {
      (row->sub == AppArgs::Sub::plan ? a.mutation : a.operation) = w;
      have_positional = true;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (row == nullptr) return refuse(diag, Error::InvalidAppArgument, sub_word);
  // For `wait --pane P`, `given` is kPane (4) and the row admits kTimeout (16), so 4 & ~16 leaves
  // 4 and the line is refused. With `--timeout-ms 5` instead, nothing is left over and it passes.
  if ((a.given & ~row->options) != 0) return fail(Error::InvalidAppArgument);
  a.sub = row->sub;
  return AppArgs(a);
}

}  // namespace kel::command
