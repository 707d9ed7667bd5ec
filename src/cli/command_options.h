// The option tables of the verb parsers: one small constexpr table per verb
// (`{"--no-attach", Flag, &UpArgs::no_attach, ...}`). A verb's parser loop
// looks every word up in its table before it judges positionals, and the help
// text's "Options:" block is printed from the same rows, so an option cannot
// be accepted without being listed or listed without being accepted (rows
// marked `unlisted` are the deliberate exceptions: internal options and those
// the usage lines show).
//
// Private to the command module's parser files and the verbs' rows; client
// main thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/command.h"

namespace kel::command {

// What a row does with its word.
enum class Form : std::uint8_t {
  Flag,         // bool member = true
  On,           // optional<bool> member = true
  Off,          // optional<bool> member = false
  Value,        // optional<string_view> member = the next word (else MissingValue)
  Custom,       // the row's function, no value word
  CustomValue,  // the row's function, which takes the next word as its value
};

// The words a row's function reads: `words` is being walked and `i` points at
// the option word; `whole` is the full line of which `words` is a prefix.
struct Cursor {
  Words words;
  std::size_t& i;
  Words whole;

  std::string_view word() const { return words[i]; }
  // The next word of `words`, consumed; none at the end.
  std::optional<std::string_view> take() {
    if (i + 1 >= words.size()) return std::nullopt;
    return words[++i];
  }
  std::optional<std::string_view> peek() const {
    if (i + 1 >= words.size()) return std::nullopt;
    return words[i + 1];
  }
};

// How the walk goes on after a row: with the next word, not at all (the row
// took the rest of the line), or as if the table had no such row.
enum class Step : std::uint8_t { next, stop, decline };

template <class A>
struct Option {
  using Custom = Result<Step> (*)(A&, Cursor&, ParseDiagnostics&);
  using Target = std::variant<std::monostate, bool A::*, std::optional<bool> A::*,
                              std::optional<std::string_view> A::*, Custom>;

  std::string_view name = {};  // the word; a name ending in '=' matches as a prefix
  Form form = Form::Flag;
  Target target = {};
  std::string_view column = {};   // the help's left column; empty: the name
  std::string_view summary = {};  // the help's right column
  Listing listing = Listing::own_line;
};

template <class A>
constexpr bool optionMatches(const Option<A>& o, std::string_view w) {
  if (o.name.ends_with('=')) return w.starts_with(o.name);
  return w == o.name;
}

// Never defined: called only while a table is checked at compile time, where
// the call is not a constant expression and so stops the build.
void optionRowDoesNotFitItsForm();

// The outcome of looking one word up: not a row of the table (the parser
// judges it), taken, or taken with the rest of the line.
enum class Took : std::uint8_t { none, taken, stop };

template <class A, std::size_t N>
Result<Took> takeOption(const Option<A> (&table)[N], A& a, Cursor c, ParseDiagnostics& diag) {
  const Option<A>* o = nullptr;
  for (const auto& row : table) {
    if (optionMatches(row, c.word())) {
      o = &row;
      break;
    }
  }
  if (o == nullptr) return Took::none;
  switch (o->form) {
    case Form::Flag: a.*std::get<bool A::*>(o->target) = true; break;
    case Form::On: a.*std::get<std::optional<bool> A::*>(o->target) = true; break;
    case Form::Off: a.*std::get<std::optional<bool> A::*>(o->target) = false; break;
    case Form::Value: {
      auto v = c.take();
      if (!v) return fail(Error::MissingValue);
      a.*std::get<std::optional<std::string_view> A::*>(o->target) = *v;
      break;
    }
    case Form::Custom:
    case Form::CustomValue: {
      auto step = std::get<typename Option<A>::Custom>(o->target)(a, c, diag);
      if (!step) return fail(step.error());
      if (*step == Step::decline) return Took::none;
      if (*step == Step::stop) return Took::stop;
      break;
    }
  }
  return Took::taken;
}

// Whether each row's target is the one its form writes through.
template <class A, std::size_t N>
constexpr bool formsFit(const Option<A> (&table)[N]) {
  for (const auto& o : table) {
    bool fits = false;
    switch (o.form) {
      case Form::Flag: fits = std::holds_alternative<bool A::*>(o.target); break;
      case Form::On:
      case Form::Off: fits = std::holds_alternative<std::optional<bool> A::*>(o.target); break;
      case Form::Value:
        fits = std::holds_alternative<std::optional<std::string_view> A::*>(o.target);
        break;
      case Form::Custom:
      case Form::CustomValue:
        fits = std::holds_alternative<typename Option<A>::Custom>(o.target);
        break;
    }
    if (!fits) return false;
  }
  return true;
}

// The help's view of a table, built at compile time; a table whose rows do
// not fit their forms does not build.
template <class A, std::size_t N>
constexpr std::array<OptionInfo, N> describe(const Option<A> (&table)[N]) {
  static_assert(N > 0);
  if (!formsFit(table)) optionRowDoesNotFitItsForm();
  std::array<OptionInfo, N> out{};
  for (std::size_t k = 0; k < N; ++k) {
    const auto& o = table[k];
    out[k] = OptionInfo{o.name, o.column.empty() ? o.name : o.column, o.summary, o.listing,
                        o.form == Form::Value || o.form == Form::CustomValue};
  }
  return out;
}

// ---- helpers shared by the parser files ----

std::unexpected<Error> refuse(ParseDiagnostics& diag, Error e, std::string_view token);

// The walk every verb parser makes: each word of `words` is looked up in the
// table; a word that starts like an option but is no row is UnknownFlag; any
// other word goes to `positional` (w) -> Result<void>, which takes it or
// refuses it. `whole` is the full line of which `words` is a part.
template <class A, std::size_t N, class Positional>
Result<void> walkWords(const Option<A> (&table)[N], A& a, Words words, Words whole, ParseDiagnostics& diag,
                       Positional&& positional) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    auto took = KEL_TRY(takeOption(table, a, {words, i, whole}, diag));
    if (took != Took::none) continue;
    if (isOption(w)) return refuse(diag, Error::UnknownFlag, w);
    KEL_TRY_VOID(positional(w));
  }
  return {};
}
template <class A, std::size_t N, class Positional>
Result<void> walkWords(const Option<A> (&table)[N], A& a, Words words, ParseDiagnostics& diag,
                       Positional&& positional) {
  return walkWords(table, a, words, words, diag, std::forward<Positional>(positional));
}

// A `positional` for walkWords that takes one word into `slot` and refuses
// any further one as UnexpectedArgument.
inline auto onePositional(std::optional<std::string_view>& slot, ParseDiagnostics& diag) {
  return [&slot, &diag](std::string_view w) -> Result<void> {
    if (slot) return refuse(diag, Error::UnexpectedArgument, w);
    slot = w;
    return {};
  };
}
// A `positional` that refuses every word with `error`.
inline auto noPositional(ParseDiagnostics& diag, Error error = Error::UnexpectedArgument) {
  return [&diag, error](std::string_view w) -> Result<void> { return refuse(diag, error, w); };
}
// The value word after words[i], or none at the end.
std::optional<std::string_view> valueAfter(Words words, std::size_t i);
std::optional<std::size_t> findWord(Words words, std::string_view w);

// `--exec -- argv...` shared by up and new: the head and the exec argv.
struct ExecSplit {
  Words head;
  std::optional<Words> argv;
};
Result<ExecSplit> splitExecArgv(Words words);

struct Separated {
  Words head;
  Words tail;
  bool separated = false;
};
Separated splitAtSeparator(Words words);

// --env / --inherit into the shared forwards (value only from `head`).
Result<void> addEnvForward(Words head, std::size_t& i, MintEnvForwards& fw, bool assign);
Result<void> addLabel(Words head, std::size_t& i, NewLabels& labels);
bool allDigits(std::string_view s);
std::string_view afterLastSlash(std::string_view w);
std::optional<cli::snapshot::ScreenHash> parseScreenHash(std::string_view text);

// The help flag of a parser that takes it only while the frame routes help.
template <class A>
Result<Step> routedHelp(A&, Cursor& c, ParseDiagnostics& diag) {
  return takeHelpOption(c.word(), diag) ? Step::next : Step::decline;
}

// A help flag the frame answers before the parser runs: listed in the
// block, refused like any unknown option when it reaches the parser.
template <class A>
Result<Step> answeredByFrame(A&, Cursor&, ParseDiagnostics&) {
  return Step::decline;
}

// ---- the option tables, as the help reads them ----

std::span<const OptionInfo> upOptions();
std::span<const OptionInfo> newOptions();
std::span<const OptionInfo> downOptions();
std::span<const OptionInfo> attachOptions();
std::span<const OptionInfo> killOptions();
std::span<const OptionInfo> sendOptions();
std::span<const OptionInfo> historyOptions();
std::span<const OptionInfo> whichOptions();
std::span<const OptionInfo> labelOptions();
std::span<const OptionInfo> watchOptions();
std::span<const OptionInfo> waitOptions();
std::span<const OptionInfo> lsOptions();
std::span<const OptionInfo> completionsOptions();
std::span<const OptionInfo> doctorOptions();
std::span<const OptionInfo> hostOptions();
std::span<const OptionInfo> configOptions();
std::span<const OptionInfo> daemonOptions();
std::span<const OptionInfo> attentionOptions();
std::span<const OptionInfo> presenceOptions();
std::span<const OptionInfo> provenanceOptions();
std::span<const OptionInfo> pairOptions();
std::span<const OptionInfo> pushConfigOptions();
std::span<const OptionInfo> pushGatewayOptions();
std::span<const OptionInfo> appOptions();

}  // namespace kel::command
