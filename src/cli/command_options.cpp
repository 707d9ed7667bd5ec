// The option parsers of every verb (one function per verb word) and the
// shared option forms they use. Each parser walks its words once, left to
// right; refusals come in word order and combination checks run after the
// walk.
#include <algorithm>

#include "cli/command.h"
#include "state/shell_identity.h"

namespace kel::command {
namespace {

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

// `--exec -- argv...` shared by up and new: the head and the exec argv.
struct ExecSplit {
  Words head;
  optional<Words> argv;
};

Result<ExecSplit> splitExecArgv(Words words) {
  auto p = findWord(words, "--exec");
  if (!p) return ExecSplit{words, std::nullopt};
  if (*p + 1 >= words.size() || words[*p + 1] != "--") return fail(Error::ExecMissingSeparator);
  if (*p + 2 == words.size()) return fail(Error::ExecEmptyArgv);
  return ExecSplit{words.subspan(0, *p), words.subspan(*p + 2)};
}

struct Separated {
  Words head;
  Words tail;
  bool separated = false;
};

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
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

}  // namespace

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
  auto n = cli::decimal::readUnsigned(value, 32);
  if (!n || *n < 1000 || *n > 60000) return refuse(diag, Error::InvalidDeadlineMs, value);
  return optional<std::uint32_t>{static_cast<std::uint32_t>(*n)};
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

// ---- up, new, down ----

Result<UpArgs> parseUpArgs(Words words, ParseDiagnostics& diag) {
  UpArgs a;
  auto split = KEL_TRY(splitExecArgv(words));
  a.exec_argv = split.argv;
  Words head = split.head;
  std::size_t positionals = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    string_view w = head[i];
    if (w == "--env" || w == "--inherit") {
      KEL_TRY_VOID(addEnvForward(head, i, a.env_forwards, w == "--env"));
    } else if (w == "--forward-agent") {
      a.forward_agent = true;
    } else if (w == "--no-forward-agent") {
      a.forward_agent = false;
    } else if (w == "--no-attach") {
      a.no_attach = true;
    } else if (w == "--progress") {
      a.progress_stream = true;
    } else if (w == "--no-progress") {
      a.progress_stream = false;
    } else if (w == "--log-json") {
      a.log_json = true;
    } else if (w == "--log-file") {
      // The value comes from the whole word list, so it may be `--exec` itself.
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      a.log_file = *v;
      ++i;
    } else if (w == "--verbose") {
      a.verbose = true;
    } else if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (positionals++ == 0) {
      if (!w.empty() && (w[0] == '/' || w[0] == '~')) {
        a.project_root = w;
      } else if (w.find(':') != string_view::npos && w != "::1") {
        return refuse(diag, Error::RetiredUpTarget, w);
      } else {
        a.host = w;
      }
    } else if (!a.project_root) {
      a.project_root = w;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (a.no_attach && a.exec_argv) return fail(Error::NoAttachExecOnUp);
  return a;
}

Result<NewArgs> parseNewArgs(Words words, ParseDiagnostics& diag) {
  NewArgs a;
  auto split = KEL_TRY(splitExecArgv(words));
  a.exec_argv = split.argv;
  Words head = split.head;
  if (head.empty()) return a;
  bool have_host = false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    string_view w = head[i];
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--no-attach") {
      a.no_attach = true;
    } else if (w == "--no-grant-agent") {
      a.agent_grant = cli::agent_grant::Mode::none;
    } else if (w == "--forward-agent") {
      a.forward_agent = true;
    } else if (w == "--no-forward-agent") {
      a.forward_agent = false;
    } else if (w == "--env" || w == "--inherit") {
      KEL_TRY_VOID(addEnvForward(head, i, a.env_forwards, w == "--env"));
    } else if (w == "--label") {
      KEL_TRY_VOID(addLabel(head, i, a.labels));
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!have_host) {
      a.host = w;
      have_host = true;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (a.agent_grant == cli::agent_grant::Mode::none && !a.no_attach) {
    return fail(Error::AgentGrantNeedsDetached);
  }
  return a;
}

Result<DownArgs> parseDownArgs(Words words, ParseDiagnostics& diag) {
  DownArgs a;
  for (string_view w : words) {
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!a.host) {
      a.host = w;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (!a.host && !a.show_help) return fail(Error::MissingHost);
  return a;
}

// ---- attach ----

namespace {

Result<void> pinExactBacking(AttachRequest& a, ParseDiagnostics& diag) {
  if (a.release_token.kind != ReleaseTokenSource::Kind::none || !a.create_cmd.empty() ||
      a.fallback_cwd || a.detached || a.agent_grant == cli::agent_grant::Mode::automatic) {
    return fail(Error::ExactBackingWithCreateAuthority);
  }
  if (!a.handle) return fail(Error::ExactBackingNeedsGeneration);
  auto split = KEL_TRY(splitSendHandle(*a.handle));
  a.handle = split.handle;
  a.expect_backing = KEL_TRY(reconcileTargetExpectation(a.expect_backing, split.expect_backing, diag));
  if (a.expect_backing.kind == TargetExpectation::Kind::none) {
    return fail(Error::ExactBackingNeedsGeneration);
  }
  auto expected_handle = shell_identity::handleForBackingId(a.expect_backing.id);
  if (!expected_handle) return fail(Error::InvalidShellName);
  if (*expected_handle != afterLastSlash(*a.handle)) {
    return refuse(diag, Error::ConflictingBackingExpectation, a.expect_backing.id);
  }
  a.no_create = true;
  return {};
}

}  // namespace

Result<AttachRequest> parseAttachArgs(Words words, ParseDiagnostics& diag) {
  AttachRequest a;
  auto sep = splitAtSeparator(words);
  a.create_cmd = sep.tail;
  a.replay_args = words;
  Words head = sep.head;
  for (std::size_t i = 0; i < head.size(); ++i) {
    string_view w = head[i];
    if (w == "--exec") {
      return fail(Error::ExecOnAttachVerb);
    } else if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--local-only") {
      a.local_only = true;
    } else if (w == "--no-create") {
      a.no_create = true;
    } else if (w == "--exact-backing") {
      a.exact_backing = true;
    } else if (w == "--kel-internal-presentation-view-v1") {
      auto v = valueAfter(head, i);
      if (!v) return fail(Error::MissingValue);
      auto id = cli::presentation_id::ViewId::parse(*v);
      if (a.presentation_view || !id) return fail(Error::InvalidPresentationView);
      a.presentation_view = id;
      ++i;
    } else if (w == "--kel-internal-presentation-notice-v1") {
      auto v = valueAfter(head, i);
      if (!v) return fail(Error::MissingValue);
      auto notice = cli::presentation_cli::parseNoticeToken(*v);
      if (a.presentation_notice || !notice) return fail(Error::InvalidPresentationNotice);
      a.presentation_notice = notice;
      ++i;
    } else if (w == "--detached") {
      a.detached = true;
    } else if (w.starts_with("--agent-grant=")) {
      string_view mode = w.substr(14);
      if (mode == "none") a.agent_grant = cli::agent_grant::Mode::none;
      else if (mode == "auto") a.agent_grant = cli::agent_grant::Mode::automatic;
      else return fail(Error::InvalidAgentGrantMode);
    } else if (w == "--expect-backing") {
      auto v = valueAfter(head, i);
      if (!v) return fail(Error::MissingValue);
      a.expect_backing = {TargetExpectation::Kind::generated, *v};
      ++i;
    } else if (w == "--release-token") {
      return fail(Error::RetiredReleaseTokenArgv);
    } else if (w == "--release-token-fd" || w == "--release-token-file") {
      if (a.release_token.kind != ReleaseTokenSource::Kind::none) {
        return fail(Error::RepeatedReleaseTokenSource);
      }
      auto v = valueAfter(head, i);
      if (!v) return fail(Error::MissingValue);
      if (w == "--release-token-fd") {
        auto n = historyInteger(*v, 3, INT32_MAX);
        if (!n) return fail(Error::InvalidReleaseTokenFd);
        a.release_token.kind = ReleaseTokenSource::Kind::fd;
        a.release_token.fd = static_cast<std::int32_t>(*n);
      } else {
        auto ref = cli::release_authority::Reference::parse(*v);
        if (!ref) return fail(Error::InvalidReleaseTokenFile);
        a.release_token.kind = ReleaseTokenSource::Kind::file;
        a.release_token.file = *ref;
      }
      a.release_token_option_index = i;
      ++i;
    } else if (w == "--fallback-cwd") {
      auto v = valueAfter(head, i);
      if (!v) return fail(Error::MissingValue);
      a.fallback_cwd = *v;
      ++i;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!a.handle) {
      if (!shell_identity::handleForBackingId(afterLastSlash(w))) {
        return fail(Error::InvalidShellName);
      }
      a.handle = w;
      a.handle_index = i;
    } else {
      return fail(Error::ExecMissingSeparator);
    }
  }
  if (sep.separated && sep.tail.empty()) return fail(Error::ExecEmptyArgv);
  if (a.exact_backing && !a.show_help) {
    KEL_TRY_VOID(pinExactBacking(a, diag));
  } else if (a.detached && a.no_create) {
    return fail(Error::DetachedWithNoCreate);
  }
  if (a.agent_grant == cli::agent_grant::Mode::automatic && !a.detached) {
    return fail(Error::AgentGrantNeedsDetached);
  }
  return a;
}

// ---- send, history ----

Result<SendArgs> parseSendArgs(Words words, ParseDiagnostics& diag) {
  SendArgs a;
  auto sep = splitAtSeparator(words);
  a.text = sep.tail;
  Words head = sep.head;
  optional<string_view> embedded;
  TargetExpectation flagged;
  bool have_target = false, answer = false, have_screen = false, have_refusal_host = false;
  cli::snapshot::ScreenHash hash{};
  for (std::size_t i = 0; i < head.size(); ++i) {
    string_view w = head[i];
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--enter") {
      a.enter = true;
    } else if (w == "--local-only") {
      a.local_only = true;
    } else if (w == "--answer") {
      return fail(Error::AnswerRemoved);
    } else if (w == "--answer-from-human") {
      if (answer) return fail(Error::RepeatedAnswerOption);
      answer = true;
    } else if (w == "--expect-screen") {
      if (have_screen) return fail(Error::RepeatedAnswerOption);
      auto v = valueAfter(head, i);
      auto h = v ? parseScreenHash(*v) : std::nullopt;
      if (!h) return fail(Error::InvalidScreenHash);
      hash = *h;
      have_screen = true;
      ++i;
    } else if (w == "--relay-provenance-v1") {
      if (a.relay_provenance) return refuse(diag, Error::UnexpectedArgument, w);
      auto v = valueAfter(head, i);
      if (!v || v->empty()) return fail(Error::MissingValue);
      a.relay_provenance = *v;
      ++i;
    } else if (w == "--send-refusal-host") {
      if (have_refusal_host) return fail(Error::UnexpectedArgument);
      auto v = valueAfter(head, i);
      if (!v || v->empty()) return fail(Error::MissingValue);
      a.refusal_host = *v;
      have_refusal_host = true;
      ++i;
    } else if (w == "--attention-guard") {
      // accepted and ignored
    } else if (w == "--key") {
      // The key block runs to the end of the head: --key NAME [--key NAME ...].
      Words block = head.subspan(i);
      for (std::size_t k = 0; k < block.size(); k += 2) {
        if (block[k] != "--key") return fail(Error::UnknownFlag);
        if (k + 1 >= block.size()) return fail(Error::MissingValue);
        string_view name = block[k + 1];
        if (name.empty() || isOption(name)) return fail(Error::MissingValue);
      }
      if (a.enter) return refuse(diag, Error::UnexpectedArgument, "--enter");
      if (sep.separated) return refuse(diag, Error::UnexpectedArgument, "--");
      if (a.relay_provenance) return refuse(diag, Error::UnexpectedArgument, "--relay-provenance-v1");
      a.keys = block;
      break;
    } else if (w == "--expect-backing" || w == "--expect-fg" || w == "--expect-label") {
      auto v = valueAfter(head, i);
      if (!v) return fail(Error::MissingValue);
      if (w == "--expect-backing") flagged = {TargetExpectation::Kind::generated, *v};
      else if (w == "--expect-fg") a.expect_fg = *v;
      else a.expect_label = *v;
      ++i;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!have_target) {
      auto split = KEL_TRY(splitSendHandle(w));
      a.handle = split.handle;
      embedded = split.expect_backing;
      have_target = true;
    } else if (sep.separated) {
      return refuse(diag, Error::UnexpectedArgument, w);
    } else {
      // Without "--" the rest of the line, options included, is the text.
      a.text = head.subspan(i);
      if (findWord(a.text, "--key")) return refuse(diag, Error::UnexpectedArgument, "--key");
      break;
    }
  }
  a.expect_backing = KEL_TRY(reconcileTargetExpectation(flagged, embedded, diag));
  if (!a.show_help) {
    if (answer && !have_screen) return fail(Error::AnswerNeedsScreen);
    if (have_screen && !answer) return fail(Error::ScreenNeedsAnswer);
    if (answer) a.intent = {SendIntent::Kind::answer_from_human, hash};
  }
  return a;
}

Result<HistoryArgs> parseHistoryArgs(Words words, ParseDiagnostics& diag) {
  HistoryArgs a;
  a.read = cli::history_tail::Request{65536, 1};
  optional<string_view> embedded;
  TargetExpectation flagged;
  optional<std::uint32_t> tail_rows, timeout;
  optional<string_view> max_bytes;
  optional<string_view> schema;
  optional<cli::history_page::Format> format;
  bool screen = false, json = false, styles = false, all = false, local_seen = false;
  bool expect_seen = false, have_target = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    diag.token = w;
    if (isHelpFlag(w)) {
      HistoryArgs h;
      h.show_help = true;
      h.handle = a.handle;
      h.local_only = a.local_only;
      h.read = cli::history_tail::Request{65536, 1};
      return h;
    }
    auto once = [&](bool& seen) -> Result<void> {
      if (seen) return fail(Error::RepeatedHistoryOption);
      seen = true;
      return {};
    };
    auto value = [&]() -> Result<string_view> {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      ++i;
      diag.token = *v;
      return *v;
    };
    if (w == "--tail") {
      if (tail_rows) return fail(Error::RepeatedHistoryOption);
      auto v = KEL_TRY(value());
      tail_rows = historyInteger(v, 1, 200);
      if (!tail_rows) return fail(Error::InvalidHistoryRows);
    } else if (w == "--max-bytes") {
      if (max_bytes) return fail(Error::RepeatedHistoryOption);
      max_bytes = KEL_TRY(value());
    } else if (w == "--screen") {
      KEL_TRY_VOID(once(screen));
    } else if (w == "--json") {
      KEL_TRY_VOID(once(json));
    } else if (w == "--schema-version") {
      if (schema) return fail(Error::RepeatedHistoryOption);
      auto v = KEL_TRY(value());
      if (v != "2" && v != "3") return fail(Error::InvalidHistorySchema);
      schema = v;
    } else if (w == "--styles") {
      KEL_TRY_VOID(once(styles));
    } else if (w == "--all") {
      KEL_TRY_VOID(once(all));
    } else if (w == "--vt" || w == "--html") {
      if (format) return fail(Error::RepeatedHistoryOption);
      format = w == "--vt" ? cli::history_page::Format::vt : cli::history_page::Format::html;
    } else if (w == "--timeout") {
      if (timeout) return fail(Error::RepeatedHistoryOption);
      auto v = KEL_TRY(value());
      timeout = historyInteger(v, 1, 86400);
      if (!timeout) return fail(Error::InvalidHistoryTimeout);
    } else if (w == "--expect-backing") {
      KEL_TRY_VOID(once(expect_seen));
      flagged = {TargetExpectation::Kind::generated, KEL_TRY(value())};
    } else if (w == "--local-only") {
      KEL_TRY_VOID(once(local_seen));
      a.local_only = true;
    } else if (isOption(w)) {
      return fail(Error::UnknownFlag);
    } else if (!have_target) {
      auto split = KEL_TRY(splitSendHandle(w));
      a.handle = split.handle;
      embedded = split.expect_backing;
      have_target = true;
    } else {
      return fail(Error::UnexpectedArgument);
    }
  }
  if ((schema || styles) && !(screen && json)) return fail(Error::HistorySchemaNeedsJson);
  if (styles && schema == "2") return fail(Error::HistoryStylesNeedV3);
  if (json && !screen) return fail(Error::HistoryJsonNeedsScreen);
  optional<std::uint32_t> bytes;
  if (max_bytes) {
    diag.token = *max_bytes;
    bytes = historyInteger(*max_bytes, 1024, screen ? 1048576 : 65536);
    if (!bytes) return fail(screen ? Error::InvalidScreenBytes : Error::InvalidHistoryBytes);
  }
  if (screen) {
    if (all || tail_rows || format || timeout) return fail(Error::ConflictingScreenRead);
    cli::history_screen::Request r{bytes.value_or(1048576), cli::history_screen::Output::plain};
    if (json) {
      r.output = styles ? cli::history_screen::Output::styled_v3
                 : schema == "3" ? cli::history_screen::Output::json_v3
                                 : cli::history_screen::Output::json_v2;
    }
    a.read = r;
  } else if (all) {
    if (tail_rows || max_bytes) return fail(Error::ConflictingHistoryRead);
    a.read = HistoryAll{timeout, format.value_or(cli::history_page::Format::plain)};
  } else {
    if (format || timeout) return fail(Error::HistoryOptionNeedsAll);
    if (!tail_rows) return fail(Error::MissingHistoryTail);
    a.read = cli::history_tail::Request{bytes.value_or(65536), static_cast<std::uint16_t>(*tail_rows)};
  }
  if (!have_target) return fail(Error::MissingHistoryTarget);
  a.expect_backing = KEL_TRY(reconcileTargetExpectation(flagged, embedded, diag));
  return a;
}

// ---- kill, which, label, watch, wait ----

Result<KillArgs> parseKillArgs(Words words, ParseDiagnostics& diag) {
  KillArgs a;
  optional<string_view> positional;
  TargetExpectation flagged;
  bool home_given = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--all") {
      a.all = true;
    } else if (w == "--yes") {
      a.yes = true;
    } else if (w == "--home") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      a.home = *v;
      home_given = true;
      ++i;
    } else if (w.starts_with("--home=")) {
      a.home = w.substr(7);
      home_given = true;
    } else if (w == "--expect-backing") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      flagged = {TargetExpectation::Kind::generated, *v};
      ++i;
    } else if (w == "--prove-gone") {
      a.prove_gone = true;
    } else if (w == "--local-only") {
      a.local_only = true;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!positional) {
      positional = w;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (a.all) {
    if (!positional && !a.show_help) return fail(Error::MissingHost);
    if (flagged.kind != TargetExpectation::Kind::none || a.prove_gone || a.local_only) {
      return fail(Error::ConflictingKillAllOptions);
    }
    a.host = positional;
    return a;
  }
  if (a.yes || home_given) return fail(Error::KillAssentWithoutAll);
  a.expect_backing = flagged;
  if (positional) {
    auto split = KEL_TRY(splitSendHandle(*positional));
    a.host = split.handle;
    a.expect_backing = KEL_TRY(reconcileTargetExpectation(flagged, split.expect_backing, diag));
  }
  return a;
}

Result<WhichArgs> parseWhichArgs(Words words, ParseDiagnostics& diag) {
  WhichArgs a;
  for (string_view w : words) {
    if (isHelpFlag(w)) a.show_help = true;
    else if (isOption(w)) return refuse(diag, Error::UnknownFlag, w);
    else if (!a.pid) a.pid = w;
    else return refuse(diag, Error::UnexpectedArgument, w);
  }
  return a;
}

Result<LabelArgs> parseLabelArgs(Words words, ParseDiagnostics& diag) {
  LabelArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (a.backing && !isHelpFlag(w) && w != "--expect-backing" && w != "--local-only" &&
        !isOption(w)) {
      a.assignments = words.subspan(i);
      break;
    }
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--expect-backing") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      a.expect_backing = {TargetExpectation::Kind::generated, *v};
      ++i;
    } else if (w == "--local-only") {
      a.local_only = true;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else {
      a.backing = w;
    }
  }
  return a;
}

namespace {
Result<std::uint32_t> timeoutValue(Words words, std::size_t& i, ParseDiagnostics& diag) {
  auto v = valueAfter(words, i);
  if (!v) return fail(Error::MissingValue);
  ++i;
  auto n = cli::decimal::readUnsigned(*v, 32);
  if (!n || *n == 0) return refuse(diag, Error::InvalidTimeout, *v);
  return static_cast<std::uint32_t>(*n);
}
}  // namespace

Result<WatchArgs> parseWatchArgs(Words words, ParseDiagnostics& diag) {
  WatchArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--until") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      a.until = *v;
      ++i;
    } else if (w == "--timeout") {
      a.timeout_s = KEL_TRY(timeoutValue(words, i, diag));
    } else if (w == "--expect-backing") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      a.expect_backing = {TargetExpectation::Kind::generated, *v};
      ++i;
    } else if (w == "--local-only") {
      a.local_only = true;
    } else if (w == "--all") {
      a.all = true;
    } else if (w == "--json") {
      a.json = true;
    } else if (w == "--label") {
      KEL_TRY_VOID(addLabel(words, i, a.labels));
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!a.backing) {
      a.backing = w;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (a.show_help) return a;
  if (a.all) {
    if (a.backing || a.until || a.expect_backing.kind != TargetExpectation::Kind::none ||
        a.local_only) {
      return fail(Error::WatchAllConflict);
    }
    if (!a.json) return fail(Error::WatchAllNeedsJson);
  } else if (a.labels.len > 0 || a.json) {
    return fail(Error::WatchStreamNeedsAll);
  }
  return a;
}

Result<WaitArgs> parseWaitArgs(Words words, ParseDiagnostics& diag) {
  WaitArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--timeout") {
      a.timeout_s = KEL_TRY(timeoutValue(words, i, diag));
    } else if (w == "--expect-backing") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      a.expect_backing = {TargetExpectation::Kind::generated, *v};
      ++i;
    } else if (w == "--local-only") {
      a.local_only = true;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!a.backing) {
      a.backing = w;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  return a;
}

// ---- ls, completions, doctor, host, config ----

Result<LsArgs> parseLsArgs(Words words, ParseDiagnostics& diag) {
  LsArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    auto deadline = KEL_TRY(parseDeadlineMsFlag(words, i, diag));
    if (deadline) {
      a.deadline_ms = deadline;
    } else if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--prefix") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      a.prefix = *v;
      ++i;
    } else if (w == "--backing-ids") {
      a.backing_ids = true;
    } else if (w == "--json") {
      a.json = true;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!a.host_filter) {
      a.host_filter = w;
    }
  }
  return a;
}

Result<CompletionsArgs> parseCompletionsArgs(Words words, ParseDiagnostics& diag) {
  CompletionsArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    auto deadline = KEL_TRY(parseDeadlineMsFlag(words, i, diag));
    if (deadline) a.deadline_ms = deadline;
    else if (isHelpFlag(w)) a.show_help = true;
    else if (isOption(w)) return refuse(diag, Error::UnknownFlag, w);
  }
  return a;
}

Result<CompletionsArgs> parseCompleteArgs(Words words, ParseDiagnostics&) {
  CompletionsArgs a;
  a.show_help = std::any_of(words.begin(), words.end(), isHelpFlag);
  return a;
}

Result<DoctorArgs> parseDoctorArgs(Words words, ParseDiagnostics& diag) {
  DoctorArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--json") {
      a.json = true;
    } else if (w == "--bundle") {
      a.bundle = true;
      auto v = valueAfter(words, i);
      if (v && !(v->size() > 0 && (*v)[0] == '-') && v->find(':') == string_view::npos) {
        a.bundle_path = *v;
        ++i;
      }
    } else if (w.starts_with("--bundle=")) {
      a.bundle = true;
      a.bundle_path = w.substr(9);
    } else if (w == "--log-file" || w == "--shell") {
      if (auto v = valueAfter(words, i)) {
        (w == "--shell" ? a.shell : a.log_file) = *v;
        ++i;
      }
    } else if (w.starts_with("--shell=")) {
      a.shell = w.substr(8);
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else {
      a.target = w;
    }
  }
  return a;
}

Result<HostArgs> parseHostArgs(Words words, ParseDiagnostics& diag) {
  HostArgs a;
  optional<string_view> sub;
  for (string_view w : words) {
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!sub) {
      if (w != "ls" && w != "rm") return refuse(diag, Error::UnknownSubcommand, w);
      sub = w;
      a.action = w == "rm" ? HostArgs::Action::rm : HostArgs::Action::ls;
    } else if (a.action == HostArgs::Action::rm && !a.name) {
      a.name = w;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (a.show_help) {
    a.action = HostArgs::Action::ls;
    return a;
  }
  if (!sub) return fail(Error::MissingSubcommand);
  if (a.action == HostArgs::Action::rm && !a.name) return fail(Error::MissingHost);
  return a;
}

Result<ConfigArgs> parseConfigArgs(Words words, ParseDiagnostics& diag) {
  ConfigArgs a;
  bool have_sub = false, have_value = false;
  for (string_view w : words) {
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (!have_sub) {
      if (w != "program-resume") return refuse(diag, Error::UnknownSubcommand, w);
      have_sub = true;
    } else if (!have_value) {
      a.value = cli::program_resume_switch::parseExact(w);
      if (!a.value) return refuse(diag, Error::InvalidProgramResumeValue, w);
      have_value = true;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (a.show_help) return a;
  if (!have_sub) return fail(Error::MissingSubcommand);
  return a;
}

// ---- daemon, _ssh-ride-v1 ----

Result<DaemonArgs> parseDaemonArgs(Words words, ParseDiagnostics& diag) {
  using Action = DaemonArgs::Action;
  DaemonArgs a;
  optional<string_view> from;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    optional<Action> action;
    if (w == "--ensure") action = Action::ensure;
    else if (w == "--start-if-absent") action = Action::start_if_absent;
    else if (w == "--stop") action = Action::stop;
    else if (w == "--check-home") action = Action::check_home;
    else if (w == "--publish-launcher") action = Action::publish_launcher;
    if (action) {
      if (a.action) return refuse(diag, Error::UnexpectedArgument, w);
      a.action = action;
    } else if (w == "--from") {
      auto v = valueAfter(words, i);
      if (!v || from) return fail(Error::MissingValue);
      from = *v;
      ++i;
    } else if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w.starts_with("--budget-ms=")) {
      string_view raw = w.substr(12);
      if (auto budget = cli::daemon::parseBudgetMsArg(raw)) a.budget_ms = budget;
      else if (!a.invalid_budget_raw) a.invalid_budget_raw = raw;
    } else if (w == "--home") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      a.home = *v;
      ++i;
    } else if (w.starts_with("--home=")) {
      a.home = w.substr(7);
    } else if (w == "--foreign-home") {
      a.foreign_home = true;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (a.show_help && !a.action) {
    DaemonArgs h;
    h.show_help = true;
    return h;
  }
  if (!a.action) return fail(Error::MissingDaemonAction);
  if (*a.action == Action::publish_launcher) {
    if (!from) return fail(Error::MissingValue);
    a.publish_from = *from;
  } else if (from) {
    return fail(Error::UnexpectedArgument);
  }
  return a;
}

Result<SshRideArgs> parseSshRideArgs(Words words, ParseDiagnostics&) {
  SshRideArgs a;
  if (words.size() < 8) return fail(Error::MissingValue);
  auto keyed = [&](std::size_t i, string_view key) -> Result<string_view> {
    if (words[i] != key) return fail(Error::UnexpectedArgument);
    if (words[i + 1].empty()) return fail(Error::MissingValue);
    return words[i + 1];
  };
  a.socket = KEL_TRY(keyed(0, "--socket"));
  a.digest_hex = KEL_TRY(keyed(2, "--digest"));
  auto role = KEL_TRY(keyed(4, "--role"));
  auto parsed = cli::ssh_command::parseRideWord(role);
  if (!parsed) return fail(Error::UnexpectedArgument);
  a.role = *parsed;
  std::size_t i = 6;
  if (words[i] == "--creator") {
    a.creator_json = words[i + 1];
    i += 2;
  }
  if (i >= words.size() || words[i] != "--") return fail(Error::UnexpectedArgument);
  a.ssh_words = words.subspan(i + 1);
  return a;
}

// ---- attention, presence, provenance ----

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
    d.local_only = leading_local;
    bool have_target = false;
    Words rest = words.subspan(dismiss_at);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      string_view w = rest[i];
      if (takeHelpOption(w, diag)) continue;
      if (w == "--id") {
        auto v = valueAfter(rest, i);
        if (!v) return fail(Error::MissingValue);
        if (d.id || !cli::program_status::validId(*v)) return fail(Error::UnexpectedArgument);
        d.id = *v;
        ++i;
      } else if (w == "--json") {
        d.json = true;
      } else if (w == "--local-only") {
        d.local_only = true;
      } else if (isOption(w)) {
        return refuse(diag, Error::UnknownFlag, w);
      } else if (!have_target) {
        d.target = w;
        have_target = true;
      } else {
        return refuse(diag, Error::UnexpectedArgument, w);
      }
    }
    KEL_TRY_VOID(finishHelpOptions(diag));
    if (!have_target) return fail(Error::MissingValue);
    a.dismiss = d;
    return a;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (takeHelpOption(w, diag)) continue;
    optional<string_view>* slot = nullptr;
    if (w == "--clear") a.clear = true;
    else if (w == "--doctor") a.doctor = true;
    else if (w == "--json") a.json = true;
    else if (w == "--state") slot = &a.state;
    else if (w == "--reason") slot = &a.reason;
    else if (w == "--native-session") slot = &a.native_session;
    else if (w == "--progress") slot = &a.progress;
    else return refuse(diag, isOption(w) ? Error::UnknownFlag : Error::UnexpectedArgument, w);
    if (slot) {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      *slot = *v;
      ++i;
    }
  }
  KEL_TRY_VOID(finishHelpOptions(diag));
  return a;
}

Result<PresenceArgs> parsePresenceArgs(Words words, ParseDiagnostics& diag) {
  using Kind = PresenceAction::Kind;
  PresenceArgs a;
  optional<Kind> mode;
  optional<std::uint32_t> ttl, timeout;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (w == "--json") {
      a.json = true;
    } else if (w == "--for") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      if (ttl) return fail(Error::ConflictingPresenceOptions);
      ttl = parsePresenceDurationMs(*v);
      if (!ttl) return refuse(diag, Error::InvalidPresenceDuration, *v);
      ++i;
    } else if (w == "--wait") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      if (*v != "here") return refuse(diag, Error::InvalidPresenceWaitTarget, *v);
      if (mode) return fail(Error::ConflictingPresenceOptions);
      mode = Kind::wait_here;
      ++i;
    } else if (w == "--timeout") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      if (timeout) return fail(Error::ConflictingPresenceOptions);
      auto n = cli::decimal::readUnsigned(*v, 32);
      if (!n || *n < 1 || *n > 86400) return refuse(diag, Error::InvalidTimeout, *v);
      timeout = static_cast<std::uint32_t>(*n);
      ++i;
    } else if (w == "here" || w == "away") {
      if (mode) return fail(Error::ConflictingPresenceOptions);
      mode = w == "here" ? Kind::set_here : Kind::set_away;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (!mode) {
    if (ttl || timeout) return fail(Error::ConflictingPresenceOptions);
    a.action.kind = Kind::read;
  } else if (*mode == Kind::set_here) {
    if (timeout) return fail(Error::ConflictingPresenceOptions);
    a.action = {Kind::set_here, ttl.value_or(900'000), 0};
  } else if (*mode == Kind::set_away) {
    if (ttl || timeout) return fail(Error::ConflictingPresenceOptions);
    a.action.kind = Kind::set_away;
  } else {
    if (ttl) return fail(Error::ConflictingPresenceOptions);
    a.action = {Kind::wait_here, 0, timeout.value_or(60)};
    a.json = true;
  }
  return a;
}

Result<ProvenanceArgs> parseProvenanceArgs(Words words, ParseDiagnostics& diag) {
  ProvenanceArgs a;
  if (words.empty()) return refuse(diag, Error::MissingSubcommand, "provenance");
  if (isHelpFlag(words[0])) {
    a.show_help = true;
    return a;
  }
  if (words[0] != "match") return refuse(diag, Error::MissingSubcommand, words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i];
    if (isHelpFlag(w)) {
      a.show_help = true;
    } else if (w == "--pid") {
      if (a.pid) return refuse(diag, Error::UnexpectedArgument, w);
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      a.pid = *v;
      ++i;
    } else if (w == "--hook-output" || w == "--json") {
      if (a.output) return refuse(diag, Error::UnexpectedArgument, w);
      a.output = w == "--json" ? ProvenanceArgs::Output::json : ProvenanceArgs::Output::hook;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  return a;
}

// ---- pair, push config, push-gateway ----

Result<PairArgs> parsePairArgs(Words words, ParseDiagnostics& diag) {
  PairArgs a;
  bool have_fp = false, have_key = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (isHelpFlag(w)) { a.show_help = true; continue; }
    if (w == "--json") { a.json = true; continue; }
    optional<string_view>* text = nullptr;
    if (w == "--name") text = &a.name;
    else if (w == "--hostname") text = &a.hostname;
    else if (w == "--user") text = &a.user;
    else if (w == "--kel-home") text = &a.remote_kel_home;
    else if (w == "--sshd") text = &a.sshd;
    bool numeric = w == "--port" || w == "--ttl" || w == "--listen-port" || w == "--advertise-port";
    bool identity = w == "--expect-fingerprint" || w == "--host-key-pub";
    if (!text && !numeric && !identity) {
      if (isOption(w)) return refuse(diag, Error::UnknownFlag, w);
      return refuse(diag, Error::PairHostNotSupported, w);
    }
    auto v = valueAfter(words, i);
    if (!v) return fail(Error::MissingValue);
    ++i;
    if (text) {
      *text = *v;
    } else if (w == "--ttl") {
      auto n = cli::decimal::readUnsigned(*v, 32);
      if (!n) return fail(Error::InvalidTtl);
      a.ttl_s = static_cast<std::uint32_t>(*n);
    } else if (numeric) {
      auto n = cli::decimal::readUnsigned(*v, 16);
      if (!n || (*n == 0 && w != "--listen-port")) return fail(Error::InvalidPort);
      auto port = static_cast<std::uint16_t>(*n);
      if (w == "--port") a.port = port;
      else if (w == "--listen-port") a.listen_port = port;
      else a.advertise_port = port;
    } else if (w == "--expect-fingerprint") {
      if (have_fp || !cli::pair_identity::canonicalFingerprint(*v)) {
        return fail(Error::InvalidPairIdentityArgument);
      }
      a.expect_fingerprint = *v;
      have_fp = true;
    } else {
      if (isOption(*v)) return fail(Error::MissingValue);
      if (have_key || v->empty() || v->size() > 4095) {
        return fail(Error::InvalidPairIdentityArgument);
      }
      a.host_key_pub = *v;
      have_key = true;
    }
  }
  return a;
}

Result<PushConfigArgs> parsePushConfigArgs(Words words, ParseDiagnostics& diag) {
  PushConfigArgs a;
  if (words.empty()) return fail(Error::MissingSubcommand);
  if (words[0] != "config") return refuse(diag, Error::UnknownSubcommand, words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i];
    if (takeHelpOption(w, diag)) continue;
    if (w == "--token-stdin") {
      a.token_stdin = true;
    } else if (w == "--gateway" || w == "--terminal-notifications") {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      ++i;
      if (w == "--gateway") {
        a.gateway = *v;
      } else if (*v == "on" || *v == "off") {
        a.terminal_notifications = *v == "on";
      } else {
        return refuse(diag, Error::InvalidTerminalNotifications, *v);
      }
    } else {
      return refuse(diag, Error::UnknownFlag, w);
    }
  }
  KEL_TRY_VOID(finishHelpOptions(diag));
  return a;
}

Result<PushGatewayArgs> parsePushGatewayArgs(Words words, ParseDiagnostics& diag) {
  PushGatewayArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (isHelpFlag(w)) { a.show_help = true; continue; }
    bool known = w == "--bind" || w == "--port" || w == "--policy" || w == "--attestation" ||
                 w == "--attestation-replay" || w == "--trusted-proxy" || w == "--replicas";
    if (!known) return refuse(diag, Error::UnknownFlag, w);
    auto v = valueAfter(words, i);
    if (!v) return fail(Error::MissingValue);
    ++i;
    if (w == "--bind") {
      auto quad = parseIpv4DottedQuad(*v);
      if (!quad) return refuse(diag, Error::InvalidBindAddress, *v);
      a.bind_address = *quad;
    } else if (w == "--port") {
      auto n = cli::decimal::readUnsigned(*v, 16);
      if (!n) return fail(Error::InvalidPort);
      a.port = static_cast<std::uint16_t>(*n);
    } else if (w == "--policy") {
      if (*v == "all_delivered") a.policy = cli::push_gateway::StubPolicy::all_delivered;
      else if (*v == "all_drop") a.policy = cli::push_gateway::StubPolicy::all_drop;
      else if (*v == "all_retry") a.policy = cli::push_gateway::StubPolicy::all_retry;
      else return refuse(diag, Error::InvalidPolicy, *v);
    } else if (w == "--attestation") {
      if (*v != "off") return refuse(diag, Error::InvalidPushGatewayValue, *v);
      a.attestation_off = true;
    } else if (w == "--attestation-replay") {
      if (*v != "google") return refuse(diag, Error::InvalidPushGatewayValue, *v);
      a.attestation_replay_google = true;
    } else if (w == "--trusted-proxy") {
      auto cidr = cli::push_admission::parseExact(*v);
      if (!cidr || a.trusted_proxy_count == PushGatewayArgs::kMaxTrustedProxies) {
        return refuse(diag, Error::InvalidPushGatewayValue, *v);
      }
      a.trusted_proxy_storage[a.trusted_proxy_count++] = *cidr;
    } else {
      auto n = cli::decimal::readUnsigned(*v, 32);
      if (!n || *n == 0) return refuse(diag, Error::InvalidPushGatewayValue, *v);
      a.replicas = static_cast<std::uint32_t>(*n);
    }
  }
  return a;
}

// ---- app ----

namespace {

enum AppOpt : unsigned {
  kContents = 1u << 0, kNoWait = 1u << 1, kPane = 1u << 2, kDirection = 1u << 3,
  kTimeout = 1u << 4, kWindow = 1u << 5, kOutput = 1u << 6, kSince = 1u << 7,
};

struct AppSubRow {
  string_view word;
  AppArgs::Sub sub;
  bool positional;
  unsigned options;
};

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

}  // namespace

Result<AppArgs> parseAppArgs(Words words, ParseDiagnostics& diag) {
  AppArgs a;
  if (words.empty()) return fail(Error::MissingSubcommand);
  if (words[0] == "list") {
    a.sub = AppArgs::Sub::list;
    for (std::size_t i = 1; i < words.size(); ++i) {
      string_view w = words[i];
      if (w == "--home" || w == "--host") {
        auto v = valueAfter(words, i);
        if (!v) return fail(Error::MissingValue);
        (w == "--home" ? a.base.home : a.base.host) = *v;
        ++i;
      } else if (w == "--json") {
        a.base.json = true;
      } else if (isHelpFlag(w)) {
        a.base.show_help = true;
      } else {
        return refuse(diag, isOption(w) ? Error::UnknownFlag : Error::UnexpectedArgument, w);
      }
    }
    return a;
  }
  string_view sub_word = words[0];
  const AppSubRow* row = nullptr;
  for (const auto& r : kAppSubs) {
    if (r.word == sub_word) row = &r;
  }
  bool takes_positional = row != nullptr && row->positional;
  bool have_positional = false;
  unsigned given = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i];
    auto value = [&]() -> Result<string_view> {
      auto v = valueAfter(words, i);
      if (!v) return fail(Error::MissingValue);
      ++i;
      return *v;
    };
    if (w == "--home") a.base.home = KEL_TRY(value());
    else if (w == "--host") a.base.host = KEL_TRY(value());
    else if (w == "--app") a.base.app = KEL_TRY(value());
    else if (w == "--json") a.base.json = true;
    else if (isHelpFlag(w)) a.base.show_help = true;
    else if (w == "--contents") { a.contents = true; given |= kContents; }
    else if (w == "--no-wait") { a.no_wait = true; given |= kNoWait; }
    else if (w == "--pane") { a.pane = KEL_TRY(value()); given |= kPane; }
    else if (w == "--direction") { a.direction = KEL_TRY(value()); given |= kDirection; }
    else if (w == "--window") { a.window = KEL_TRY(value()); given |= kWindow; }
    else if (w == "--output") { a.output = KEL_TRY(value()); given |= kOutput; }
    else if (w == "--since") { a.since = KEL_TRY(value()); given |= kSince; }
    else if (w == "--timeout-ms") {
      auto v = KEL_TRY(value());
      auto n = cli::decimal::readUnsigned(v, 32);
      if (!n || *n > 300000) return refuse(diag, Error::InvalidAppTimeout, v);
      a.timeout_ms = static_cast<std::uint32_t>(*n);
      given |= kTimeout;
    } else if (isOption(w)) {
      return refuse(diag, Error::UnknownFlag, w);
    } else if (takes_positional && !have_positional) {
      (row->sub == AppArgs::Sub::plan ? a.mutation : a.operation) = w;
      have_positional = true;
    } else {
      return refuse(diag, Error::UnexpectedArgument, w);
    }
  }
  if (row == nullptr) return refuse(diag, Error::InvalidAppArgument, sub_word);
  if ((given & ~row->options) != 0) return fail(Error::InvalidAppArgument);
  a.sub = row->sub;
  return a;
}

}  // namespace kel::command
