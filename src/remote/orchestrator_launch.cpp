// Launch command rendering: the text builders every attach launch is made
// of (the local launcher and its rendering, the remote attach environment,
// the capability, program-resume and pane-open timing assignments, the mint
// forwards, the $HOME-relative path expression and the release-token
// argument). Pure text; only the program-resume switch is read.
#include <fmt/format.h>
#include <unistd.h>

#include "base/env_vars.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/keld_launcher.h"
#include "remote/orchestrator.h"
#include "rpc/shell_escape.h"
#include "ssh/ssh_command.h"
#include "state/shell_identity.h"

namespace kel::orchestrator {
namespace {

// kAssignmentMax, kForwardValueMax and kPathExpressionMax size the buffer a quoted word is written
// into, so they count escaped bytes; the others are compared with text already built. Text over a
// limit is refused rather than cut, because a cut shell word could lose its closing quote and
// swallow what follows.
constexpr std::size_t kAssignmentMax = 20482;
constexpr std::size_t kForwardValueMax = 4096;
constexpr std::size_t kForwardsMax = 8192;
constexpr std::size_t kPathExpressionMax = 2048;
constexpr std::size_t kTimingValueMax = 80;
constexpr std::size_t kTimingMax = 112;
constexpr std::size_t kRemoteEnvMax = 768;
constexpr std::size_t kZdotPieceMax = 256;
constexpr std::size_t kZdotPathMax = 4096;

// "na" holds the place of a missing number, so the comma-separated fields of timingAssignment keep
// their positions; a measured zero still prints as "0".
std::string number(const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : "na"; }

std::string_view sourceWord(ClientTiming::Source source) {
  switch (source) {
    case ClientTiming::Source::cli: return "cli";
    case ClientTiming::Source::gui: return "gui";
    case ClientTiming::Source::ios: return "ios";
    case ClientTiming::Source::android: return "android";
    case ClientTiming::Source::unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace

// The limit bounds the escaped word, quoting included, so a value shorter than the limit can still
// fail. The word is copied into its own string, so nothing returned depends on the local buffer.
Result<std::string> quoteWord(std::string_view value, std::size_t limit) {
  std::string buffer(limit, '\0');
  auto word = KEL_TRY(shell_escape::shellEscape(value, buffer));
  return std::string(word);
}

namespace {

// The buffer allows five output bytes for each byte of the host plus two: a 10-byte host gets 52.
Result<std::string> noInstalledDaemonSentenceOf(std::string_view host) {
  std::string buffer(host.size() * 5 + 2, '\0');
  return keld_launcher::noInstalledDaemonSentence(KEL_TRY(shell_escape::shellWord(host, buffer)));
}

}  // namespace

// There are two layers of quoting: the host is a shell word within the sentence, and the whole
// sentence is then one word for the shell that runs the launch, which strips only the outer layer.
Result<std::string> noInstalledDaemonWord(std::string_view host) {
  return quoteWord(KEL_TRY(noInstalledDaemonSentenceOf(host)), 4 * 1024);
}

// Quoting comes before the first append, so a value that cannot be quoted leaves the command
// untouched. The closing space lets callers join pieces without separators.
Result<void> LocalLauncher::appendAssignment(std::string& command, std::string_view name, std::string_view value) {
  auto quoted = KEL_TRY(quoteWord(value, kAssignmentMax));
  command += name;
  command += '=';
  command += quoted;
  command += ' ';
  return {};
}

// A forward without a value is skipped, so whatever the launch already assigns or inherits under
// that name stands; a present but empty value is still assigned.
Result<std::string> mintForwardEnvironment(const std::vector<MintForward>& forwards) {
  std::string out;
  for (const auto& f : forwards) {
    if (!f.value) continue;
    auto quoted = KEL_TRY(quoteWord(*f.value, kForwardValueMax));
    out += f.name + "=" + quoted + " ";
    // A forwarded TERM follows the launcher's own and wins.
    if (f.name == "TERM") out += "KEL_TERM_PREFERENCE=" + quoted + " ";
  }
  // Each value has its own bound above; this one holds for all forwards together, names included.
  if (out.size() > kForwardsMax) return fail(Error::BufferTooSmall);
  return out;
}

// Without a timing the assignment is left out altogether. A gui source with 12 ms, 30 ms, 2 rounds
// and no mint time gives "KEL_PANE_OPEN_TIMING=v1,gui,12,30,2,na ". The value needs no quoting
// because it is made of digits, fixed words and commas.
Result<std::string> timingAssignment(const std::optional<ClientTiming>& timing) {
  if (!timing) return std::string();
  std::string value = "v1," + std::string(sourceWord(timing->source)) + "," + number(timing->gui_request_ms) + "," +
                      number(timing->rpc_tunnel_verify_ms) + "," +
                      number(timing->rpc_verify_rounds ? std::optional<std::uint32_t>(*timing->rpc_verify_rounds)
                                                       : std::nullopt) +
                      "," + number(timing->mint_ms);
  if (value.size() > kTimingValueMax) return fail(Error::BufferTooSmall);
  std::string out = "KEL_PANE_OPEN_TIMING=" + value + " ";
  if (out.size() > kTimingMax) return fail(Error::BufferTooSmall);
  return out;
}

// Every form but the absent one ends in a space, so the next word can follow directly: descriptor
// 7 gives "--release-token-fd 7 ".
Result<std::string> formatTokenArgument(const TokenArgument& source) {
  switch (source.kind) {
    case TokenArgument::Kind::absent: return std::string();
    case TokenArgument::Kind::fd: return fmt::format("--release-token-fd {} ", source.fd);
    // Hex digits mean nothing special to a shell, so the reference goes in unquoted, two digits
    // for each byte.
    case TokenArgument::Kind::file:
      return "--release-token-file " + hex::lower(source.reference.data(), source.reference.size()) + " ";
    // This is the option word alone; the text placed after it becomes its value.
    case TokenArgument::Kind::reference_slot: return std::string("--release-token-file ");
  }
  return std::string();
}

// "$HOME" stays in double quotes so that the shell running the command expands it, while the rest
// is escaped and stays literal. Only "~", "~/" and a leading "~/" are treated this way: "~name/x"
// is quoted whole and names a literal path.
std::optional<std::string> shellPathExpression(std::string_view path) {
  if (path == "~" || path == "~/") return std::string("\"$HOME\"");
  std::optional<std::string> out;
  if (path.starts_with("~/")) {
    auto rest = quoteWord(path.substr(2), kPathExpressionMax);
    if (rest) out = "\"$HOME\"/" + *rest;
  } else if (auto quoted = quoteWord(path, kPathExpressionMax)) {
    out = *quoted;
  }
  // The prefix counts too: it takes 8 bytes, so a quoted rest of 2045 bytes passes quoteWord but
  // makes 2053 in all and yields none.
  if (!out || out->size() > kPathExpressionMax) return std::nullopt;
  return out;
}

// The result is one env command: assignments first, then the program, then its arguments. env
// applies assignments from left to right, so a later piece overrides an earlier one of the same
// name.
Result<std::string> LocalLauncher::render(const LocalAttachWords& words) const {
  std::string out;
  out.reserve(197);
  out += "/usr/bin/env TERM=" + term + " KEL_TERM_PREFERENCE=" + term + " ";
  // There are three cases: no declaration leaves the inherited agent socket alone, an empty one
  // assigns SSH_AUTH_SOCK an empty value, and any other is assigned quoted.
  if (agent_declaration) {
    if (agent_declaration->empty()) {
      out += "SSH_AUTH_SOCK= ";
    } else {
      KEL_TRY_VOID(appendAssignment(out, "SSH_AUTH_SOCK", *agent_declaration));
    }
  }
  out += caps;
  out += KEL_TRY(timingAssignment(words.timing));
  if (home) KEL_TRY_VOID(appendAssignment(out, "HOME", *home));
  if (shell) KEL_TRY_VOID(appendAssignment(out, "SHELL", *shell));
  KEL_TRY_VOID(appendAssignment(out, "KEL_HOME", kel_home));
  // This names the launcher by its path even when exec_image is what runs below.
  KEL_TRY_VOID(appendAssignment(out, "KEL_ATTENTION_BIN", keld));
  KEL_TRY_VOID(appendAssignment(out, "KEL_ATTENTION_HOME", kel_home));
  if (words.zdotdir) {
    const std::string zdot = kel_home + "/" + std::string(home_dirs::kZdot.name);
    if (zdot.size() > kZdotPathMax) return fail(Error::BufferTooSmall);
    KEL_TRY_VOID(appendAssignment(out, "ZDOTDIR", zdot));
  }
  // The forwards follow the launcher's own assignments so that a forwarded value replaces them;
  // moved earlier, they would lose.
  out += KEL_TRY(mintForwardEnvironment(words.forwards));
  out += program_resume;
  out += KEL_TRY(quoteWord(exec_image.value_or(keld), kAssignmentMax));
  if (app_digest) {
    out += " _app-backend-v1 " + KEL_TRY(quoteWord(kel_home, kAssignmentMax)) + " " + *app_digest;
  }
  // The tail is appended verbatim, so its words must already be quoted, as shellReconnectWords
  // does.
  out += " " + words.tail;
  out.shrink_to_fit();
  return out;
}

// A detached launch declares no capabilities. Otherwise the two flags combine into one
// comma-separated value, history first, or no assignment when neither is set.
std::string SessionOrchestrator::capsAssignment(bool detached) const {
  if (detached) return {};
  if (attach_history_apc && attach_operator_presence) return "KEL_ATTACH_CAPS=history-apc-v1,operator-presence-v1 ";
  if (attach_operator_presence) return "KEL_ATTACH_CAPS=operator-presence-v1 ";
  if (attach_history_apc) return "KEL_ATTACH_CAPS=history-apc-v1 ";
  return {};
}

// The reader's text is spliced in as it stands and the program follows at once, so it must bring
// its own closing space, as the default does.
std::string SessionOrchestrator::programResumeAssignment() const {
  if (program_resume_reader) return std::string(program_resume_reader(kel_home));
  return "KEL_PROGRAM_RESUME=on ";
}

Result<LocalLauncher> SessionOrchestrator::localLauncher(bool detached) {
  if (!host_run_target) {
    traceLocalPlatformMiss();
    return fail(Error::NoBinaryForArch);
  }
  LocalLauncher l;
  l.term = term;
  if (auto agent = ssh_pool->selectedAgent()) {
    switch (agent->env) {
      // A "set" agent without a socket becomes an empty declaration, the same as "remove".
      // "inherit" declares nothing unless the agent says that this side has none.
      case ssh_command::AgentEnv::Kind::set: l.agent_declaration = agent->socket.value_or(""); break;
      case ssh_command::AgentEnv::Kind::remove: l.agent_declaration = std::string(); break;
      case ssh_command::AgentEnv::Kind::inherit:
        if (agent->local_declares_none) l.agent_declaration = std::string();
        break;
    }
  }
  l.caps = capsAssignment(detached);
  l.program_resume = programResumeAssignment();
  l.home = launcher_home;
  l.shell = launcher_shell;
  l.kel_home = kel_home;
  l.keld = *host_run_target;
  // A detached child runs while this process waits for it, so the file this
  // process holds is there to be run; an attach that replaces this process
  // would close it first.
  if (detached && checked_run_target) {
    // Process 4321 holding the file as descriptor 9 gives /proc/4321/fd/9, which reaches the
    // opened file even if its path has since been replaced.
    l.exec_image = fmt::format("/proc/{}/fd/{}", ::getpid(), checked_run_target->handle());
  }
  return l;
}

// The home is spliced into several assignments without quoting, so isSafeHome has to accept it
// first. The text ends in a space, ready for the next assignment or the command.
Result<std::string> SessionOrchestrator::remoteAttachEnvironment(std::string_view target_home) const {
  if (!isSafeHome(target_home)) return fail(Error::InvalidRemoteHome);
  const std::string zdot = "ZDOTDIR=" + std::string(target_home) + "/" + std::string(home_dirs::kZdot.name) + " ";
  if (zdot.size() > kZdotPieceMax) return fail(Error::BufferTooSmall);
  const std::string home(target_home);
  // TERM carries the wanted terminal only when it was given explicitly; otherwise it is
  // xterm-256color, while KEL_TERM_PREFERENCE still carries the wanted one.
  std::string out = "TERM=" + (term_explicit ? term : std::string("xterm-256color")) + " KEL_TERM_PREFERENCE=" + term +
                    " TERMINFO=\"$HOME/.terminfo\" KEL_HOME=" + home + " KEL_ATTENTION_BIN=" + keld_launcher::of(home) +
                    " KEL_ATTENTION_HOME=" + home + " " + zdot;
  if (out.size() > kRemoteEnvMax) return fail(Error::BufferTooSmall);
  return out;
}

// The attach names a shell by its handle but expects the full backing name. A split backing id is
// turned into its handle, a plain name serves as both, and any other name with a dot is refused.
Result<std::string> SessionOrchestrator::shellReconnectWords(
    std::string_view name, const std::optional<presentation_cli::Ineligible>& notice) const {
  std::string_view target = name;
  if (auto split = shell_identity::parseSplitBackingId(name)) {
    target = KEL_TRY(shell_identity::handleForBackingId(name));
  } else if (name.find('.') != std::string_view::npos) {
    return fail(Error::InvalidShellIdentity);
  }
  std::string words = "attach ";
  if (is_local) words += "--local-only ";
  words += privateWords(notice);
  words += "--no-create --expect-backing " + KEL_TRY(quoteWord(name, 512)) + " " + KEL_TRY(quoteWord(target, 512));
  if (words.size() > 1300) return fail(Error::BufferTooSmall);
  return words;
}

Result<std::string> SessionOrchestrator::buildDaemonAttachInvocation(
    std::string_view words, bool detached, std::optional<std::string_view> diagnostics_assignment) {
  // The agent is selected first because localLauncher reads the selection to decide on
  // SSH_AUTH_SOCK.
  KEL_TRY_VOID(selectAgent());
  if (is_local) {
    // A local launch carries no diagnostics assignment.
    auto launcher = KEL_TRY(localLauncher(detached));
    LocalAttachWords attach;
    attach.tail = std::string(words);
    return launcher.render(attach);
  }
  // The invocation runs the admitted target's daemon, in its home.
  const AdmittedTarget target = KEL_TRY(admitTarget());
  // The admitted home belongs to one pool and host; were either different here, the command would
  // carry another host's home.
  if (target.pool != ssh_pool.get() || target.host != host) return fail(Error::TargetHomeRefused);
  std::string out = KEL_TRY(remoteAttachEnvironment(target.home));
  out += KEL_TRY(hostQualifierAssignment());
  out += capsAssignment(detached);
  out += programResumeAssignment();
  if (diagnostics_assignment) out += *diagnostics_assignment;
  // A host whose launcher was removed says what `ls` says of it, not the
  // remote shell's "No such file or directory"; the launcher, when it is
  // there, still takes the shell's place.
  out += "exec " + keld_launcher::of(target.home) + " " + std::string(words);
  out = keld_launcher::whenInstalled(keld_launcher::of(target.home), out, KEL_TRY(noInstalledDaemonWord(host)));
  if (out.size() > 16384) return fail(Error::BufferTooSmall);
  return out;
}

// Without a qualifier neither variable is assigned. With one, both are, and KEL_HOST_REACH becomes
// an explicit empty word when no ssh words can be given, so a value already in the remote
// environment does not show through.
Result<std::string> SessionOrchestrator::hostQualifierAssignment() const {
  if (!host_qualifier) return std::string();
  std::string out = std::string(env_vars::name(env_vars::Var::KEL_HOST_QUALIFIER)) + "=" +
                    KEL_TRY(quoteWord(*host_qualifier, 1024)) + " ";
  // The ssh words that reach the host from here (empty when they print
  // escaped): the attach there closes a refusal of its home's files with
  // its fields for this side to word, and in a terminal, whose words no
  // relay of this side reads, types its remedy through them.
  std::optional<std::string_view> config;
  if (ssh_pool && ssh_pool->ssh_config) config = *ssh_pool->ssh_config;
  const auto reach = ssh_command::sshWordsFor(config, host);
  out += std::string(env_vars::name(env_vars::Var::KEL_HOST_REACH)) + "=" +
         (reach ? KEL_TRY(quoteWord(*reach, 4096)) : std::string("''")) + " ";
  return out;
}

Result<std::string> SessionOrchestrator::remoteStageCommand(std::string_view target,
                                                            std::optional<std::string_view> expect_backing) const {
  std::string out = KEL_TRY(remoteAttachEnvironment(remote_home));
  const std::string quoted = KEL_TRY(quoteWord(target, 512));
  std::string expected;
  if (expect_backing) {
    expected = " --expect-backing " + KEL_TRY(quoteWord(*expect_backing, 600));
    // The option text counts toward the limit: it takes 18 bytes, so a quoted name of 590 bytes
    // makes 608 and is refused.
    if (expected.size() > 600) return fail(Error::BufferTooSmall);
  }
  const std::string keld = keld_launcher::of(remote_home);
  out += keld + " " + std::string(keld_launcher::kReleaseTransferStage) + expected + " " + quoted;
  // A host whose launcher was removed says what it says to every other
  // verb, not the remote shell's "No such file or directory": the stage's
  // standard error is read rather than shown, so the sentence rides as the
  // fields that close its line, for the attach to tell.
  const std::string sentence = KEL_TRY(noInstalledDaemonSentenceOf(host));
  const std::string refusal =
      name_refusal::withFields(sentence, name_refusal::worded(Error::NoInstalledDaemon, keld, sentence));
  out = keld_launcher::whenInstalled(keld, out, KEL_TRY(quoteWord(refusal, 4 * 1024)));
  if (out.size() > 8192) return fail(Error::BufferTooSmall);
  return out;
}

name_refusal::Refused<release_authority::Reference> SessionOrchestrator::stageRemoteRelease(
    std::string_view target, std::optional<std::string_view> expect_backing,
    const release_authority::ReleaseAuthority& authority) {
  KEL_ASSERT(!is_local);
  const std::string command = KEL_TRY(remoteStageCommand(target, expect_backing));
  auto* socket = KEL_TRY(ssh_pool->controlSocketFor(host));
  // The channel lock is a local held until this function returns, so it covers the whole stage run
  // and not just the building of the command.
  auto channel = KEL_TRY(ssh_pool->lockSessionChannel(host));
  auto riding = KEL_TRY(ssh_pool->buildMasterExecCommand(host, *socket, command, ssh::ExecPty::default_));
  KEL_TRY_VOID(ssh_command::verifyCreator(*socket, std::nullopt));
  auto argv = KEL_TRY(ssh_command::renderStart(riding.words, riding.control_at, host, *socket,
                                               riding.riding.role));
  std::uint32_t budget = ssh_pool->budgets.exec_default_ms;
  // When a cold wake is declined, the stage gets the shorter of the two budgets: 30000 and 10000
  // ms would give 10000.
  if (ssh_pool->decline_cold_wake) budget = std::min(budget, ssh_pool->budgets.master_establish_ms);
  return ssh::runReleaseTransferStage(argv, authority, budget, host, ssh::StageRefusalSource::caller, nullptr,
                                      riding.caller_env, host);
}

}  // namespace kel::orchestrator
