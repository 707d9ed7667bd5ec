#include "cli/cli_verbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <type_traits>
#include <utility>
#include <ctime>

#include <cstdlib>
#include <variant>

#include "base/assert.h"
#include "base/build_hash.h"
#include "base/build_order_marker.h"
#include "base/env_vars.h"
#include "base/executable_order.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "cli/app_verb.h"
#include "cli/config_verb.h"
#include "cli/daemon_verb.h"
#include "cli/doctor_verb.h"
#include "cli/down_verb.h"
#include "cli/remote_runner.h"
#include "cli/attach_verb.h"
#include "cli/attention_verb.h"
#include "cli/completions_verb.h"
#include "cli/host_verb.h"
#include "cli/io_bridge.h"
#include "cli/kill_verb.h"
#include "cli/label_verb.h"
#include "cli/ls_verb.h"
#include "cli/main.h"
#include "cli/mobile_file_read_verb.h"
#include "cli/new_verb.h"
#include "cli/pair_verb.h"
#include "cli/presence_verb.h"
#include "cli/provenance_verb.h"
#include "cli/push_gateway_verb.h"
#include "cli/push_verb.h"
#include "cli/refusal_record.h"
#include "cli/history_verb.h"
#include "cli/send_verb.h"
#include "cli/ssh_entry_verb.h"
#include "cli/up_verb.h"
#include "cli/verbs.h"
#include "cli/wait_verb.h"
#include "cli/watch_verb.h"
#include "cli/which_verb.h"
#include "session_host/cfg.h"

// The build record loaded with this program (its section is defined by the
// build identity of the process base); only its bytes are read here.
extern "C" const std::uint8_t kel_build_order_record[];

namespace kel::cli_verbs {
namespace {

using command::HelpForm;
using command::HomeForm;
using std::string_view;

// The help flag carried by a record, when it has one.
bool showHelp(const command::Payload& payload) {
  return std::visit(
      [](const auto& args) -> bool {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, command::AppArgs>) {
          return args.base.show_help;
        } else if constexpr (requires { args.show_help; }) {
          return args.show_help;
        } else {
          return false;
        }
      },
      payload);
}

void writeHelpText(string_view verb) {
  if (auto text = command::commandHelpText(verb)) io_bridge::writeAll(STDOUT_FILENO, *text);
}

#ifndef KEL_BUILD_MODE
#define KEL_BUILD_MODE "unknown"
#endif

std::string labelled(string_view label, string_view value) {
  std::string line(label);
  if (line.size() < 11) line.append(11 - line.size(), ' ');
  return line.append(value).append("\n");
}

// The build description fixed at build time: eight lines, the last without
// a newline of its own.
std::string buildDescription(const build_order_marker::Build& b) {
  std::string sha(b.shaText());
  std::string short_sha = sha.substr(0, 7);
  std::time_t t = static_cast<std::time_t>(b.commit_epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char built[32];
  std::strftime(built, sizeof built, "%Y-%m-%dT%H:%M:%SZ", &tm);
#if defined(__clang__)
  const std::string toolchain = labelled("clang:", __clang_version__);
#else
  const std::string toolchain = labelled("gcc:", __VERSION__);
#endif
  std::string out = "home-policy: release\n";
  out += labelled("build:", KEL_BUILD_MODE);
  out += labelled("commit:", sha);
  out += labelled("built:", built);
  out += toolchain;
  out += labelled("target:", "x86_64-linux");
  out += labelled("devivad:", short_sha);
  out += labelled("dod:", short_sha);
  out.pop_back();
  return out;
}

// The build description and the same facts as one JSON object, as the
// doctor bundle stores them.
std::string utcOf(std::uint64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// The running image must carry its own build's record, and the record loaded
// with this program must be the identity compiled into it.
Result<build_order_marker::Build> ownRecord() {
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + 5000;
  auto image = build_hash::CurrentImage::acquire(deadline);
  if (!image) return fail(image.error());
  const std::uint8_t* record = kel_build_order_record;
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(record[8 + i]) << (8 * i);
  if (len < 1 || len > build_order_marker::kMarkerMax) return fail(Error::BuildOrderUnreadable);
  auto loaded = executable_order::decode(std::span<const std::uint8_t>(record, 48 + len));
  if (!loaded || *loaded != build_order_marker::ownBuild()) return fail(Error::BuildOrderUnreadable);
  return *loaded;
}

// A verb's run from its function of the natural form: (home, args, target),
// (home, args), (args, context) or (args); the tag's payload is its args.
template <command::Tag tag, auto Run>
void runAs(const command::Command& cmd, const command::RunContext& context, VerbTarget& target) {
  using T = std::variant_alternative_t<static_cast<std::size_t>(tag), command::Payload>;
  const T& args = cmd.as<T>();
  if constexpr (std::is_invocable_v<decltype(Run), string_view, const T&, VerbTarget&>) {
    Run(context.home, args, target);
  } else if constexpr (std::is_invocable_v<decltype(Run), string_view, const T&>) {
    Run(context.home, args);
  } else if constexpr (std::is_invocable_v<decltype(Run), const T&, const command::RunContext&>) {
    Run(args, context);
  } else {
    Run(args);
  }
}

using VerbRun = void (*)(const command::Command& cmd, const command::RunContext& context, VerbTarget& target);

struct RunRow {
  command::Tag tag;
  VerbRun run;
};

// Each verb's work, once its row's help, home and target forms are dealt
// with; returning means exit 0, every failure ends the process inside it. A
// row whose run is null: this build does not carry the verb ("'<verb>' is not
// available"). The runs live here, apart from the rows, so that the command
// line's parsers and texts link without any verb's code; they stand in tag
// order, one per tag, which the compiler checks below.
constexpr RunRow kRuns[] = {
    {command::Tag::up, runAs<command::Tag::up, up_verb::runUp>},
    {command::Tag::down, runAs<command::Tag::down, down_verb::runDown>},
    {command::Tag::doctor, runAs<command::Tag::doctor, doctor_verb::runDoctor>},
    {command::Tag::ls, runAs<command::Tag::ls, ls_verb::runLs>},
    {command::Tag::attach, runAs<command::Tag::attach, attach_verb::runAttach>},
    {command::Tag::send, runAs<command::Tag::send, send_verb::runSend>},
    {command::Tag::history, runAs<command::Tag::history, history_verb::runHistory>},
    {command::Tag::new_, runAs<command::Tag::new_, new_verb::runNew>},
    {command::Tag::kill, runAs<command::Tag::kill, kill_verb::runKill>},
    {command::Tag::which, runAs<command::Tag::which, which_verb::runWhich>},
    {command::Tag::label, runAs<command::Tag::label, label_verb::runLabel>},
    {command::Tag::watch, runAs<command::Tag::watch, watch_verb::runWatch>},
    {command::Tag::wait, runAs<command::Tag::wait, wait_verb::runWait>},
    {command::Tag::completions, runAs<command::Tag::completions, completions_verb::runCompletions>},
    {command::Tag::host, runAs<command::Tag::host, host_verb::runHost>},
    {command::Tag::config, runAs<command::Tag::config, config_verb::runConfig>},
    {command::Tag::daemon, runAs<command::Tag::daemon, daemon_verb::runDaemon>},
    {command::Tag::attention, runAs<command::Tag::attention, attention_verb::runAttention>},
    {command::Tag::presence, runAs<command::Tag::presence, presence_verb::runPresence>},
    {command::Tag::provenance, runAs<command::Tag::provenance, provenance_verb::runProvenance>},
    {command::Tag::pair, runAs<command::Tag::pair, pair_verb::runPair>},
    {command::Tag::push_gateway, runAs<command::Tag::push_gateway, push_gateway_verb::runPushGateway>},
    {command::Tag::push, runAs<command::Tag::push, push_verb::runPushConfig>},
    {command::Tag::app, runAs<command::Tag::app, app_verb::run>},
    {command::Tag::version, runAs<command::Tag::version, runVersion>},
    {command::Tag::help, runAs<command::Tag::help, runHelp>},
    {command::Tag::mobile_file_read, runAs<command::Tag::mobile_file_read, mobile_file_read_verb::runMobileFileRead>},
    {command::Tag::release_transfer_stage,
     runAs<command::Tag::release_transfer_stage, ssh_entry_verb::runReleaseTransferStage>},
    {command::Tag::release_transfer_ssh, runAs<command::Tag::release_transfer_ssh, ssh_entry_verb::runReleaseTransferSsh>},
    {command::Tag::ssh_ride, runAs<command::Tag::ssh_ride, ssh_entry_verb::runSshRide>},
    {command::Tag::ssh_launch, runAs<command::Tag::ssh_launch, ssh_entry_verb::runSshLaunch>},
    {command::Tag::unknown, runAs<command::Tag::unknown, runUnknown>},
};

// One run per tag, in tag order: a missing or misplaced run fails to compile.
constexpr bool runsInTagOrder() {
  if (std::size(kRuns) != command::kTagCount) return false;
  for (std::size_t t = 0; t < command::kTagCount; ++t) {
    if (static_cast<std::size_t>(kRuns[t].tag) != t) return false;
  }
  return true;
}
static_assert(runsInTagOrder());

}  // namespace

// A target routed to this machine: the driver reads the reference's name,
// its qualifier gone, and the handle is that name.
void routedHere(std::optional<string_view>& handle, std::optional<command::ShellReference>& reference) {
  if (!reference) reference = command::shellReference(*handle);
  reference->qualifier = {};
  handle = reference->name;
}

void run(const command::Command& cmd, std::int64_t process_started_ms) {
  const command::VerbRow& row = command::verbRow(cmd.tag());

  // Help first: before the home is resolved and before anything is touched.
  if (row.help_form != HelpForm::none && showHelp(cmd.payload)) {
    if (row.help_form == HelpForm::command_help) command::printCommandHelp(row.word);
    else writeHelpText(row.word);
    return;
  }

  std::string home;
  if (row.home == HomeForm::or_fatal) {
    home = resolveKelHomeOrFatal();
  } else if (row.home == HomeForm::inline_) {
    auto r = resolveKelHome();
    if (!r.path) command::fatal(r.refusal);
    home = std::move(*r.path);
  }

  const VerbRun verb = kRuns[static_cast<std::size_t>(cmd.tag())].run;
  if (verb == nullptr) fatalUnavailable(row.word);
  VerbTarget target(row.target,
                    row.target == command::TargetForm::none ? std::nullopt : command::lineTargetWord(cmd.payload));
  verb(cmd, command::RunContext{home, process_started_ms}, target);
}

void runVersion(const command::VersionArgs& args) {
  if (!args.verbose) {
    io_bridge::writeAll(STDOUT_FILENO, versionLine());
    return;
  }
  auto build = ownRecord();
  if (!build) {
    io_bridge::writeAll(STDERR_FILENO, "executable build order unreadable: " +
                                           std::string(errorName(build.error())) + "\n");
    _exit(1);
  }
  std::array<char, build_order_marker::kMarkerMax> marker{};
  std::string out = versionLine();
  out.append(build->marker(marker));
  out += buildDescription(*build);
  out += "\nlauncher-diagnostics: 1\nnative-active-attach: 1\n";
  io_bridge::writeAll(STDOUT_FILENO, out);
}

void runHelp(const command::HelpArgs& args, const command::RunContext& context) {
  // `kel daemon --help` reaches here through help routing; the daemon verb
  // resolves its home first even then.
  if (main::entry_arg_count > 0 && main::entry_args[0] == "daemon") return daemon_verb::runHelp(context.process_started_ms);
  if (!args.command) {
    command::printUsage();
  } else if (command::commandHelpText(*args.command)) {
    writeHelpText(*args.command);
  } else {
    command::printHelpTopic(*args.command);
  }
}

std::string unknownCommandSentence(std::string_view word) {
  return "unknown command '" + std::string(word) + "'. Run 'kel help' for available commands.";
}

void runUnknown(const command::UnknownArgs& args) {
  const std::string word = terminalSafe(args.word);
  auto replacement = command::retiredVerbReplacement(args.word);
  if (!replacement) {
    command::fatal(unknownCommandSentence(word));
  }
  if (replacement->starts_with("no replacement")) {
    command::fatal("command '" + word + "' was removed: " + std::string(*replacement) + ".");
  }
  command::fatal("unknown command '" + word + "'. Use '" + std::string(*replacement) + "'.");
}

HomeResolution resolveKelHome() {
  auto r = io_bridge::resolveKelHome();
  return HomeResolution{std::move(r.path), std::move(r.refusal)};
}

std::string resolveKelHomeOrFatal() {
  auto r = resolveKelHome();
  if (!r.path) command::fatal(r.refusal);
  return *r.path;
}

std::string escapeHomePath(string_view path) {
  std::string out;
  auto hex = [&](unsigned char b) {
    out += "\\x";
    out += hex::kLowerDigits[b >> 4];
    out += hex::kLowerDigits[b & 15];
  };
  std::size_t i = 0;
  while (i < path.size()) {
    auto b = static_cast<unsigned char>(path[i]);
    if (b == '\t') { out += "\\t"; ++i; continue; }
    if (b == '\n') { out += "\\n"; ++i; continue; }
    if (b == '\r') { out += "\\r"; ++i; continue; }
    if (b == '"') { out += "\\\""; ++i; continue; }
    if (b == '\\') { out += "\\\\"; ++i; continue; }
    if (b < 0x20 || b == 0x7f) { hex(b); ++i; continue; }
    if (b < 0x80) { out += static_cast<char>(b); ++i; continue; }
    // A complete, valid UTF-8 sequence passes unless it encodes a character
    // that terminals treat as a line or format break (U+0085, U+2028,
    // U+2029, U+FEFF); anything else is written byte by byte.
    const std::size_t len = utf8::sequenceAt(path, i);
    const string_view seq = path.substr(i, len);
    if (len == 0) {
      hex(b);
      ++i;
      continue;
    }
    if (seq == "\xc2\x85" || seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9" || seq == "\xef\xbb\xbf") {
      for (char c : seq) hex(static_cast<unsigned char>(c));
    } else {
      out.append(seq);
    }
    i += len;
  }
  return out;
}

void printKelHomeHeader(string_view path) {
  auto def = kel_home::defaultHome();
  if (!def || kel_home::isDefaultHomePath(path, *def)) return;
  io_bridge::writeAll(STDOUT_FILENO, "KEL_HOME=" + escapeHomePath(path) + "\n");
}

void printLine(string_view text) { verbs::writeStdoutLine(text); }
void printErrLine(string_view text) { verbs::writeStderrLine(text); }

void fatalUnavailable(string_view verb) {
  command::fatal("'" + std::string(verb) + "' is not available in this build.");
}

std::string noShellOnThisHostSentence(string_view handle) {
  // The reference is quoted twice: a long one falls back to the sentence
  // without it, as the command line's messages that quote a word do.
  constexpr std::size_t kMessageBuffer = 1024;
  const std::string h = terminalSafe(handle);
  std::string m = "no shell '" + h + "' on this host. A shell on another host is addressed as <host>/" + h +
                  "; `kel ls` prints each one that way.";
  if (m.size() > kMessageBuffer) {
    m = "no shell by that name on this host. A shell on another host is addressed as <host>/<name>; `kel ls` "
        "prints each one that way.";
  }
  return m;
}

void fatalNoShellOnThisHost(string_view handle) { command::fatal(noShellOnThisHostSentence(handle)); }

std::string hostQualifierHere() {
  const auto given = env_vars::get(env_vars::Var::KEL_HOST_QUALIFIER);
  auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; };
  if (!given || given->empty() || given->size() > 128 || given->front() == '-' ||
      !std::all_of(given->begin(), given->end(), plain)) {
    return "<host>";
  }
  return std::string(*given);
}

bool relayedHere(bool local_only) { return local_only && ::isatty(STDERR_FILENO) != 1; }

std::string relayedRefusalLine(std::string line, const name_refusal::Refusal& r, bool relayed) {
  if (!relayed) return line;
  return name_refusal::withFields(std::move(line), r);
}

namespace {

// `line` (without "kel: ") in the words the client `telling` names gives
// it, from the rewriter that client's relay reads this verb with (one that
// words only a refusal's fields, or every sentence of this host's it
// knows); none where it keeps the line as it is.
std::optional<std::string> clientWords(const std::string& line, const RefusalTelling& telling, bool only_fields) {
  constexpr string_view kKel = "kel: ";
  const remote_runner::RemoteKillStderrRewriter there(telling.host, telling.through, only_fields);
  auto told = there.rewriteLine(std::string(kKel) + line);
  if (!told || !told->starts_with(kKel)) return std::nullopt;
  return told->substr(kKel.size());
}

}  // namespace

std::string toldLine(std::string line, const name_refusal::Refusal& r, const RefusalTelling& telling) {
  if (telling.relayed) return name_refusal::withFields(std::move(line), r);
  if (telling.through.empty()) return line;
  // The client's own wording of the fields, so both ends say one sentence.
  return clientWords(name_refusal::withFields(line, r), telling, true).value_or(line);
}

RefusalTelling tellingHere(bool local_only) {
  // The ssh words are a few words of the client's config path and host.
  constexpr std::size_t kReachMax = 4096;
  RefusalTelling telling;
  telling.relayed = relayedHere(local_only);
  if (!local_only) return telling;
  const std::string host = hostQualifierHere();
  const auto reach = env_vars::get(env_vars::Var::KEL_HOST_REACH);
  if (host == "<host>" || !reach || reach->empty() || reach->size() > kReachMax) return telling;
  telling.host = host;
  telling.through = std::string(*reach);
  return telling;
}

std::string toldThere(std::string line, const RefusalTelling& telling) {
  if (telling.host.empty()) return line;
  return clientWords(line, telling, false).value_or(line);
}

void fatalIfNamed(string_view lead, const name_refusal::Refusal& r, const RefusalTelling& telling) {
  const std::string said = r.sentence();
  if (said.empty()) return;
  // A worded one is some other step's own account.
  if (!r.worded) refusal_record::tell({refusal_record::Kind::name, r.error, r.path});
  command::fatal(toldLine(terminalSafe(std::string(lead) + said), r, telling));
}

void fatalIfNamed(string_view lead, const name_refusal::Refusal& r, bool relayed) {
  const std::string said = r.sentence();
  if (said.empty()) return;
  // A relayed line carries the refusal's fields itself, and a worded one is
  // some other step's own account.
  if (!relayed && !r.worded) refusal_record::tell({refusal_record::Kind::name, r.error, r.path});
  command::fatal(relayedRefusalLine(terminalSafe(std::string(lead) + said), r, relayed));
}

void refuseUnusableShellDirs(string_view home, bool relayed, std::span<const std::string_view> uses) {
  auto cfg = cfg::shellDirs(home, uses);
  if (!cfg) fatalIfNamed("", cfg.error(), relayed);
}

std::string versionLine() {
  string_view commit = io_bridge::commitHash();
  return "kel v" + std::string(io_bridge::version()) + " (" + std::string(commit.substr(0, 7)) +
         ")\n";
}

std::string buildIdentityText() { return buildDescription(build_order_marker::ownBuild()); }

std::string buildIdentityJson() {
  const auto& b = build_order_marker::ownBuild();
  const std::string sha(b.shaText());
  std::string out = "{\"version\":";
  strict_json::writeString(out, b.versionText(), strict_json::string_policy::kBytes);
  out += ",\"git_sha\":";
  strict_json::writeString(out, sha, strict_json::string_policy::kBytes);
  out += ",\"git_sha_short\":";
  strict_json::writeString(out, sha.substr(0, 7), strict_json::string_policy::kBytes);
  out += ",\"git_dirty\":false,\"build_mode\":";
  strict_json::writeString(out, KEL_BUILD_MODE, strict_json::string_policy::kBytes);
  out += ",\"build_timestamp\":";
  strict_json::writeString(out, utcOf(b.commit_epoch), strict_json::string_policy::kBytes);
#if defined(__clang__)
  out += ",\"clang_version\":";
  strict_json::writeString(out, __clang_version__, strict_json::string_policy::kBytes);
#else
  out += ",\"gcc_version\":";
  strict_json::writeString(out, __VERSION__, strict_json::string_policy::kBytes);
#endif
  out += ",\"target_os\":\"linux\",\"target_arch\":\"x86_64\",\"devivad_sha\":";
  strict_json::writeString(out, sha.substr(0, 7), strict_json::string_policy::kBytes);
  out += ",\"dod_sha\":";
  strict_json::writeString(out, sha.substr(0, 7), strict_json::string_policy::kBytes);
  out += ",\"home_policy\":\"release\"}";
  return out;
}

const HandleTarget& VerbTarget::routed(string_view home) {
  KEL_ASSERT(word_ && form_ != command::TargetForm::none);
  if (!routed_) {
    routed_ = host_table::routeTarget(home, word_->spelling,
                                      word_->reference.value_or(command::shellReference(word_->spelling)),
                                      word_->local_only);
  }
  return *routed_;
}

}  // namespace kel::cli_verbs
