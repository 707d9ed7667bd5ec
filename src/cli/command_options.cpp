// The option forms shared by the verb parsers. The parsers themselves live
// in one file per verb family (command_options_<family>.cpp); each walks its
// words once, left to right, looking every word up in its verb's option
// table; refusals come in word order and combination checks run after the
// walk.
#include <algorithm>

#include "base/decimal.h"
#include "cli/command_options.h"
#include "base/hex.h"
#include "state/shell_identity.h"

namespace kel::command {

using std::optional;
using std::string_view;

std::unexpected<Error> refuse(ParseDiagnostics& diag, Error e, string_view token) {
  diag.token = token;
  return fail(e);
}

// The value word after words[i], or none at the end.
optional<string_view> valueAfter(Words words, std::size_t i) {
  if (i + 1 < words.size()) return words[i + 1];
  return std::nullopt;
}

optional<std::size_t> findWord(Words words, string_view w) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == w) return i;
  }
  return std::nullopt;
}

Result<ExecSplit> splitExecArgv(Words words) {
  auto p = findWord(words, "--exec");
  if (!p) return ExecSplit{words, std::nullopt};
  if (*p + 1 >= words.size() || words[*p + 1] != "--") return fail(Error::ExecMissingSeparator);
  if (*p + 2 == words.size()) return fail(Error::ExecEmptyArgv);
  return ExecSplit{words.subspan(0, *p), words.subspan(*p + 2)};
}

Separated splitAtSeparator(Words words) {
  auto p = findWord(words, "--");
  if (!p) return {words, {}, false};
  return {words.subspan(0, *p), words.subspan(*p + 1), true};
}

// --env / --inherit into the shared forwards (value only from the head).
Result<void> addEnvForward(Words head, std::size_t& i, MintEnvForwards& fw, bool assign) {
  auto v = valueAfter(head, i);
  if (!v) return fail(Error::MissingValue);
  if (assign && !cli::mint_env::parseEnvAssignment(*v)) return fail(Error::InvalidEnvAssignment);
  if (fw.len == MintEnvForwards::kCapacity) return fail(Error::TooManyEnvForwards);
  fw.entries[fw.len++] = {*v, assign ? MintEnvForwards::Kind::assign : MintEnvForwards::Kind::inherit};
  ++i;
  return {};
}

Result<void> addLabel(Words head, std::size_t& i, NewLabels& labels) {
  auto v = valueAfter(head, i);
  if (!v) return fail(Error::MissingValue);
  if (labels.len == NewLabels::kCapacity) return fail(Error::TooManyLabels);
  labels.items[labels.len++] = *v;
  ++i;
  return {};
}

bool allDigits(string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

string_view afterLastSlash(string_view w) {
  auto s = w.rfind('/');
  return s == string_view::npos ? w : w.substr(s + 1);
}

optional<cli::snapshot::ScreenHash> parseScreenHash(string_view text) {
  if (text.size() != 64) return std::nullopt;
  cli::snapshot::ScreenHash h{};
  auto nib = [](char c) -> int { return hex::lowerDigitValue(c); };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

// ---- shared forms ----

bool isOption(string_view word) { return word.size() >= 2 && word[0] == '-'; }
bool isHelpFlag(string_view word) { return word == "-h" || word == "--help"; }

bool takeHelpOption(string_view word, ParseDiagnostics& diag) {
  if (diag.help_routing == nullptr || !isHelpFlag(word)) return false;
  diag.help_routing->requested = true;
  return true;
}

Result<void> finishHelpOptions(const ParseDiagnostics& diag) {
  if (diag.help_routing != nullptr && diag.help_routing->requested) {
    return fail(Error::HelpRequested);
  }
  return {};
}

Result<optional<std::uint32_t>> parseDeadlineMsFlag(Words words, std::size_t& pos,
                                                    ParseDiagnostics& diag) {
  constexpr string_view kFlag = "--deadline-ms";
  string_view w = words[pos];
  string_view value;
  if (w == kFlag) {
    auto v = valueAfter(words, pos);
    if (!v) return fail(Error::MissingValue);
    value = *v;
    ++pos;
  } else if (w.size() >= kFlag.size() + 1 && w.starts_with("--deadline-ms=")) {
    value = w.substr(kFlag.size() + 1);
  } else {
    return optional<std::uint32_t>{};
  }
  auto n = decimal::readUnsigned(value, 32);
  if (!n || *n < 1000 || *n > 60000) return refuse(diag, Error::InvalidDeadlineMs, value);
  return optional<std::uint32_t>{static_cast<std::uint32_t>(*n)};
}

ShellReference shellReference(string_view word) {
  ShellReference r;
  const std::size_t slash = word.find('/');
  if (slash != string_view::npos) r.qualifier = word.substr(0, slash);
  r.name = slash == string_view::npos ? word : word.substr(slash + 1);
  r.handle = r.name;
  if (auto split = shell_identity::parseSplitBackingId(r.name)) {
    r.kind = ShellReference::Kind::backing;
    r.handle = split->handle;
  } else if (r.name == "s0" || (r.name.size() >= 2 && r.name[0] == 's' && r.name[1] != '0' &&
                                shell_identity::parseDurableShellOrdinal(r.name))) {
    r.kind = ShellReference::Kind::handle;
  }
  return r;
}

Result<SendHandle> splitSendHandle(string_view word) {
  string_view last = afterLastSlash(word);
  if (auto split = shell_identity::parseSplitBackingId(last)) {
    std::size_t prefix = word.size() - last.size();
    return SendHandle{word.substr(0, prefix + split->handle.size()), last};
  }
  if (last.find('.') != string_view::npos) return fail(Error::InvalidShellName);
  return SendHandle{word, std::nullopt};
}

Result<TargetExpectation> reconcileTargetExpectation(TargetExpectation flagged,
                                                     optional<string_view> embedded,
                                                     ParseDiagnostics& diag) {
  if (!embedded) return flagged;
  if (flagged.kind == TargetExpectation::Kind::none) {
    return TargetExpectation{TargetExpectation::Kind::named, *embedded};
  }
  if (flagged.id == *embedded) return flagged;
  return refuse(diag, Error::ConflictingBackingExpectation, *embedded);
}

bool isWatchState(string_view s) {
  return s == "done" || s == "blocked" || s == "gone" || s == "exited";
}

optional<std::uint32_t> parsePresenceDurationMs(string_view text) {
  constexpr std::uint64_t kMax = 86'400'000;
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint64_t v = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      auto d = static_cast<std::uint64_t>(text[i] - '0');
      if (v > (UINT64_MAX - d) / 10) overflow = true;
      else v = v * 10 + d;
      ++i;
    }
    if (i == start || i == text.size()) return std::nullopt;  // no digits, or no unit
    std::uint64_t unit = 0;
    switch (text[i]) {
      case 'h': unit = 3'600'000; break;
      case 'm': unit = 60'000; break;
      case 's': unit = 1'000; break;
      default: return std::nullopt;
    }
    ++i;
    if (overflow || v == 0) return std::nullopt;
    if (v > kMax / unit) return std::nullopt;
    total += v * unit;
    if (total > kMax) return std::nullopt;
  }
  if (total < 1000) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

optional<std::array<std::uint8_t, 4>> parseIpv4DottedQuad(string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0, i = 0;
  while (true) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    if (i == start || part == 4) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (i == text.size()) break;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
  if (part != 4) return std::nullopt;
  return out;
}

optional<std::uint32_t> historyInteger(string_view text, std::uint32_t min, std::uint32_t max) {
  if (!allDigits(text)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (v < min || v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace kel::command
