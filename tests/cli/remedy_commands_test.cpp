// A command that a message tells the user to run is one kel takes when it is
// typed: every `kel …` a message names (quoted in backticks or single
// quotes, or after "run", "with", "retry:" and the like) is read by the real
// command-line parser and by the checks a verb makes of its words before it
// asks any daemon (a raw backing id for attach, a bare handle for send). The
// messages come from the functions that build them, called with sample
// values, so a reworded message is checked as it now reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_grant.h"
#include "app/attach_refusal.h"
#include "app/presentation_cli.h"
#include "base/error.h"
#include "base/keld_launcher.h"
#include "cli/attach_verb.h"
#include "cli/attention_verb.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/history_verb.h"
#include "cli/host_table.h"
#include "cli/host_verb.h"
#include "cli/kill_verb.h"
#include "cli/ls_verb.h"
#include "cli/label_verb.h"
#include "cli/ledger_refusal.h"
#include "cli/new_verb.h"
#include "cli/owning_daemon.h"
#include "cli/remote_runner.h"
#include "cli/send_verb.h"
#include "cli/shell_inventory.h"
#include "cli/silent_refusal.h"
#include "cli/wait_verb.h"
#include "cli/which_verb.h"
#include "daemon/daemon.h"
#include "daemon/daemon_build_order.h"
#include "daemon/daemon_lines.h"
#include "doctor/doctor.h"
#include "manager/session_manager.h"
#include "remote/orchestrator.h"
#include "ssh/host_target.h"
#include "ssh/launch_diagnostics_wire.h"
#include "ssh/mux_transport.h"
#include "ssh/ssh_owner_wire.h"
#include "ssh/ssh_pool.h"
#include "state/session_state.h"
#include "state/shell_birth_claim.h"
#include "support/remedy_rows.h"
#include "support/remedy_words.h"
#include "support/temp_home.h"

namespace remedy_commands_test {

using namespace kel;

// What a verb may have seen of a silent session host: stopped, running under
// many connections, of an unknown pid, uncounted.
std::vector<socket_witness::Silence> silences() {
  // Only the pid, the count and the last flag differ between the four samples, and each makes a
  // sentence take another form. Both optional fields are left empty once: the pid in the third,
  // the count in the fourth.
  socket_witness::Silence stopped{"its session host", 4242, 1000, 3, true};
  socket_witness::Silence crowded{"its session host", 4242, 1000, 301, false};
  socket_witness::Silence unknown_pid{"its session host", std::nullopt, 1000, 1, false};
  socket_witness::Silence uncounted{"its session host", 4242, 1000, std::nullopt, true};
  // The order is part of the contract, because messages() picks samples by index: [0] stopped, [1]
  // running under 301 connections, [2] no pid, [3] no count. A new sample goes at the end, or the
  // kill rows would get texts that no longer fit their names.
  return {stopped, crowded, unknown_pid, uncounted};
}
using std::string;
using std::string_view;

// Expected texts below spell this value out, as in `kel up box1 --no-attach`, and remediesIn puts
// the same word in place of <host>. Changing it here alone makes those comparisons fail.
constexpr string_view kHost = "box1";
// Some rows write paths below this home as literals, such as /tmp/kel-home-1/kel.sock, so the
// constant and those literals have to change together.
constexpr string_view kHome = "/tmp/kel-home-1";

using test::remediesIn;

// Why kel refuses these words when they are typed, or none when it takes
// them: the parse, then what the verb refuses before it asks any daemon.
std::optional<string> refusal(const std::vector<string>& words) {
  // The views borrow the caller's strings, which outlive this call. Any answer is returned as an
  // owned string, so nothing handed back depends on them.
  std::vector<string_view> views(words.begin(), words.end());
  // The parser fills this on failure, and parseErrorMessage needs it next to the error to word the
  // refusal. It therefore has to be the same object in both calls.
  command::ParseDiagnostics diag;
  auto parsed = command::parseCommand(command::Words(views), diag);
  // The parser's own message is returned, so a failed expectation shows what a user would see
  // after typing the remedy, not only that it was refused.
  if (!parsed) return "kel: " + command::parseErrorMessage(parsed.error(), diag);
  // A successful parse is not yet an accepted command. An unknown word can come back as a parsed
  // request with its own tag, and some verbs refuse forms that the grammar allows.
  switch (parsed->tag()) {
    case command::Tag::unknown: return "unknown command";
    case command::Tag::attach:
      // For example `attach box1/s1.g2` parses but is refused here, while `attach --exact-backing
      // box1/s1.g2` and `attach box1/s1` pass. The verb's own predicate is called, so this check
      // follows any change to the rule.
      if (attach_verb::refusesRawBackingId(parsed->as<command::AttachRequest>())) {
        return "raw backing id requires --expect-backing";
      }
      break;
    case command::Tag::send:
      // The reverse of attach: `send box1/s1 -- hi` is refused because it names no generation, and
      // `send box1/s1.g2 -- hi` passes.
      if (send_verb::refusesBareHandle(parsed->as<command::SendArgs>())) return "send refuses a bare handle";
      break;
    // For the other verbs the parse alone decides. A verb that gains a check of its words before
    // it asks a daemon needs a case above, or remedies that it refuses would pass this test.
    default: break;
  }
  // None means taken. The tests compare against std::nullopt, so any string returned from here,
  // whatever it says, counts as a refusal.
  return std::nullopt;
}

// The words hold no leading "kel"; the joined form puts it in front. Quotes are not put back, so a
// home '/tmp/a b' reads /tmp/a b, and the result serves for comparing and for failure output, not
// for a shell.
string joined(const std::vector<string>& words) { return test::joinedCommand(words); }

// ---- the messages, from the functions that build them ----

struct Message {
  // The key that rowOf looks up in the remedy table. It need not be unique: several wordings of
  // one situation share a name and so share one row.
  string what;
  // The whole sentence as the user reads it. The command is searched for in this text and never
  // stored apart from it, so a rewording cannot leave a stale command behind.
  string text;
};

// Every parse refusal's message: each error, for each verb, with the tokens
// that pick a message of their own (a retired option names its replacement).
void parseRefusals(std::vector<Message>& out) {
  // Crossing these tokens with each error and verb reaches the branches of parseErrorMessage that
  // depend on more than the error. An option whose message names a replacement of its own has to
  // be listed here to be covered.
  constexpr string_view kTokens[] = {"", "x", "--detach", "-CC", "--saved", "--keep-shells", "--yes", "--home"};
  std::vector<string_view> verbs = {""};
  // The verbs come from the parser's own table, so a new verb is covered without an edit here.
  // Retired words are left out; messages() adds a row for those that have a replacement.
  for (const auto& row : command::verbTable()) {
    if (row.retired.empty()) verbs.push_back(row.word);
  }
  // Every combination is tried, possible or not: the error count times the verbs times eight
  // tokens. That is cheaper to maintain than a list of which verb can raise which error.
  for (std::size_t e = 0; e < kErrorCount; ++e) {
    for (string_view verb : verbs) {
      for (string_view token : kTokens) {
        command::ParseDiagnostics diag;
        diag.verb = verb;
        // An empty token leaves the field as it was constructed, which exercises the wording used
        // when the parser had no token to blame.
        if (!token.empty()) diag.token = token;
        const Error error = kErrorTable[e].error;
        string text = command::parseErrorMessage(error, diag);
        // Many refusals only state what is wrong. They have to be dropped here, because a later
        // test fails any listed message in which no command is found.
        if (remediesIn(text).empty()) continue;
        bool seen = false;
        // Duplicates are judged by text alone, against everything already in the list and not just
        // the parse refusals. Of several combinations with one text, the first stays: an error
        // whose wording ignores the verb keeps the name of the first verb tried.
        for (const auto& m : out) seen |= m.text == text;
        // Error and verb go after a fixed beginning, so a single family row can match all these
        // names while a failure still tells which combination produced the text.
        if (!seen) out.push_back({"parse refusal " + string(errorName(error)) + " verb=" + string(verb), text});
      }
    }
  }
}

// One row per sentence that names a command, built by the function that
// words it; a new remedy sentence gets its row here.
std::vector<Message> messages() {
  // The list is built afresh on each call, and both tests that walk all messages call this
  // function. The builders therefore have to give the same result when run again.
  std::vector<Message> out;
  auto add = [&](string what, string text) { out.push_back({std::move(what), std::move(text)}); };

  add("agent refused by the live shell of up", new_verb::agentRefusedLiveShellSentence(kHost, "s1.g2"));
  add("agent not forwarded", new_verb::unforwardedConnectionSentence(kHost));
  // A builder that may answer none gets a fallback, so its row stays in the list and still goes
  // through the checks. Skipping it would hide that the sentence is no longer produced.
  add("ssh executable changed", new_verb::creatorFailureMessage(Error::SshExecutableChanged, kHost).value_or(""));
  using Refusal = remote_runner::RemoteLauncherRefusal;
  for (Refusal r : {Refusal::local_only, Refusal::send_guard, Refusal::human_answer, Refusal::relay_provenance,
                    Refusal::send_refusal_host}) {
    // The enumerator's number is part of the name, so these names change if the enumerators are
    // reordered, and rows that spell the number must follow.
    add("launcher remedy " + std::to_string(static_cast<int>(r)), remote_runner::launcherRemedy(r, kHost));
  }
  for (auto verb : {launch_diagnostics_wire::Verb::attach, launch_diagnostics_wire::Verb::watch}) {
    add("remote pty rejection", remote_runner::remotePtyRejection(kHost, verb, false));
    // The space in the host tests quoting: the command has to be printed so that "box 1" is read
    // back as one word. Unquoted it would split into two arguments, and the parser would see
    // another command.
    add("remote pty rejection, host that needs quotes", remote_runner::remotePtyRejection("box 1", verb, true));
  }
  const send_verb::QualifiedHandle qualified{kHost, "s1"}, bare{"", "s1"};
  // The first refusal knows the shell's current generation, so the sentence can offer s1.g2 as a
  // target. The second knows none, and its sentence must still name a command that can be typed.
  const send_verb::SendRefusal current{send_verb::CurrentBacking{"s1.g2", std::nullopt, std::nullopt, std::nullopt},
                                       std::nullopt},
      none{};
  add("send bare handle on a host", send_verb::sendRefusalMessage(qualified, "s1", current));
  add("send bare handle here", send_verb::sendRefusalMessage(bare, "s1", current));
  add("send bare handle, no backing named", send_verb::sendRefusalMessage(qualified, "s1", none));
  add("stale generation", attach_verb::staleGenerationSentence("s1.g2", {"s1", "s1.g3"}));
  add("unstarted successor", attach_verb::unstartedSuccessorSentence("s1.g3"));
  add("history of a cold shell", history_verb::coldShellSentence("s1", "s1.g2"));
  add("screen socket taken", history_verb::screenSocketSentence("s1.g2", string(kHome) + "/peek/view/s1.g2",
                                                               "PrivateFileNotRegular"));
  // The same trouble told about another host's shell. It shares the name of the local row above,
  // so one table row answers for both wordings, but each text is parsed by itself.
  add("screen socket taken",
      silent_refusal::sentence({silent_refusal::Form::screen_socket, "s1.g2", {}, string(kHome),
                                string(kHome) + "/peek/view/s1.g2", "PrivateFileNotRegular"},
                               kHost, "ssh box1"));
  add("host disconnected by down", shell_inventory::connectReason(kHost, Error::OwnerDisconnected, std::nullopt));
  for (Error e : {Error::DaemonPredatesShellPids, Error::VersionMismatch}) {
    add("which, daemon " + string(errorName(e)), which_verb::whichRefusalSentence(kHome, 4242, e, {}));
  }
  // The stopped and the uncounted host share one name, since both lead to the same row. The
  // crowded one and the one with no pid are told apart by name in the two rows after them.
  add("kill of a host that did not answer", kill_verb::probeUnansweredSentence("s1", silences()[0], "s1"));
  add("kill of a host that did not answer", kill_verb::probeUnansweredSentence("s1", silences()[3], "s1"));
  add("kill of a running host that did not answer", kill_verb::probeUnansweredSentence("s1", silences()[1], "s1"));
  add("kill of a host not in the ledger", kill_verb::probeUnansweredSentence("s1", silences()[2], "s1"));
  add("kill whose proofs ran out of budget", kill_verb::proofOverBudgetSentence("s1", {4243, 4242}, "s1"));
  // (The adopted form names no kel command: the host ends by itself.)
  for (auto limit : {kill_verb::ProcessLimit::children, kill_verb::ProcessLimit::threads,
                     kill_verb::ProcessLimit::processes}) {
    add("kill past the census's limit " + std::to_string(static_cast<int>(limit)),
        kill_verb::processLimitSentence("s1", limit, 4242, 4300, "s1"));
  }
  add("kill of a cold shell", kill_verb::coldShellLine("s1.g2"));
  // Here the sentence carries the placeholder <host>, which a host prints when it does not know
  // what the client calls it. remediesIn fills it in before parsing, so `kel kill <host>/s1.g2` is
  // checked as `kel kill box1/s1.g2`.
  add("kill of a cold shell, local only", kill_verb::coldShellLine("<host>/s1.g2"));
  for (bool local_only : {false, true}) {
    add("kill with no gone proof", kill_verb::noGoneProofSentence("s1", "s1.g2", local_only));
  }
  add("kill-all of a host whose ssh was replaced", kill_verb::replacedSshSentence(kHost));
  for (bool yes : {false, true}) {
    // The flag and the count change the command that is offered. The row for localhost follows
    // because a kill on this machine may be worded without the host.
    add("kill-all ended before the answer", kill_verb::batchEndedSentence(kHost, Error::ConnectionResetByPeer, 2, yes));
    add("kill-all here ended before the answer", kill_verb::batchEndedSentence("localhost", Error::ConnectionResetByPeer, 1, yes));
  }
  add("prove-gone of a shell whose daemon runs", kill_verb::daemonAliveSentence("s1", "4242", "s1.g2"));
  {
    // Tag and pid are enough for this sentence. The remote form of it, further down, builds the
    // same two values in place.
    session_liveness::ShellDaemon host;
    host.tag = session_liveness::ShellDaemon::Tag::running;
    host.pid = 4242;
    add("kill of a shell whose socket was replaced",
        kill_verb::replacedSocketSentence("s1", name_refusal::atSocket("/tmp/kel-home-1/dod/s1.g2", Error::IsDir), host,
                                          "s1.g2"));
  }
  add("prove-gone of a shell whose workload outlived its host", kill_verb::workloadRunsSentence("s1", {4243}, 4242, "s1.g2"));
  add("prove-gone of a shell whose workload outlived its host, sessions apart",
      kill_verb::workloadRunsSentence("s1", {4243, 4244}, std::nullopt, "s1.g2"));
  add("prove-gone of a shell whose workload ended meanwhile", kill_verb::workloadEndedSentence("s1", "s1.g2"));
  add("kill not delivered", kill_verb::notDeliveredSentence("s1", "<host>/s1"));
  add("kill not delivered, host running", kill_verb::notDeliveredSentence("s1", "s1", silences()[0]));
  add("kill not delivered, host running and silent", kill_verb::notDeliveredSentence("s1", "s1", silences()[1]));
  add("kill not delivered, host not in the ledger", kill_verb::notDeliveredSentence("s1", "s1", silences()[2]));
  add("prove-gone of a shell that answered", kill_verb::reachableSentence("s1", "s1"));
  // Another host's kel words these for a local-only kill; this side names the host in them.
  const remote_runner::RemoteKillStderrRewriter rewriter{string(kHost)};
  // These are the raw sentences, before any rewriting. Some carry <host> and some a bare s1,
  // because the rewriter has to turn both into a target that works when typed on this side.
  const string remote_lines[] = {
      kill_verb::coldShellLine("<host>/s1.g2"),
      kill_verb::noGoneProofSentence("s1", "s1", true),
      kill_verb::noGoneProofSentence("s1", "s1", false),
      kill_verb::notDeliveredSentence("s1", "<host>/s1"),
      kill_verb::notDeliveredSentence("s1", "s1"),
      kill_verb::reachableSentence("s1", "<host>/s1"),
      kill_verb::reachableSentence("s1", "s1"),
      kill_verb::daemonAliveSentence("s1", "4242", "<host>/s1"),
      kill_verb::probeUnansweredSentence("s1", silences()[0], "<host>/s1"),
      kill_verb::probeUnansweredSentence("s1", silences()[1], "<host>/s1"),
      kill_verb::probeUnansweredSentence("s1", silences()[2], "<host>/s1"),
      kill_verb::probeUnansweredSentence("s1", silences()[3], "<host>/s1"),
      kill_verb::proofOverBudgetSentence("s1", {4243, 4242}, "<host>/s1"),
      kill_verb::processLimitSentence("s1", kill_verb::ProcessLimit::children, 4242, 4300, "<host>/s1"),
      kill_verb::processLimitSentence("s1", kill_verb::ProcessLimit::threads, 4242, 4300, "<host>/s1"),
      kill_verb::processLimitSentence("s1", kill_verb::ProcessLimit::processes, 4242, 4300, "<host>/s1"),
      kill_verb::workloadRunsSentence("s1", {4243}, 4242, "<host>/s1"),
      kill_verb::workloadRunsSentence("s1", {4243, 4244}, std::nullopt, "<host>/s1"),
      kill_verb::workloadEndedSentence("s1", "<host>/s1"),
      kill_verb::replacedSocketSentence("s1", name_refusal::atSocket("/tmp/kel-home-1/dod/s1.g2", Error::IsDir),
                                        {session_liveness::ShellDaemon::Tag::running, 4242}, "<host>/s1.g2"),
      session_state::retiredSlotReoccupiedMessage("s1.g2", "s1", "s1.g3"),
      cli_verbs::noShellOnThisHostSentence("s1"),
  };
  // Lines that begin with two spaces continue a message and are printed without the "kel: "
  // prefix. The rewriter works on printed lines, so the prefix is added just where the other side
  // would have printed it.
  for (const auto& line : remote_lines) {
    // As the other side's standard error carries it.
    const string printed = line.starts_with("  ") ? line : "kel: " + line;
    // The rewriter answers none for a line it does not recognise. Such a line stays in the list
    // under this name, so a sentence reworded without its rewriting rule shows up in the checks.
    add("remote kill refusal, host named", rewriter.rewriteLine(printed).value_or(""));
  }
  // A send holds back what the other side printed and renders it once, with the host and backing
  // known here. Each refusal gets its own object, so one row's text never mixes two refusals.
  remote_runner::StagedSendStderr staged;
  staged.add("kel: " + send_verb::screenUnavailableSentence("s1.g2") + "\n");
  add("remote send screen unavailable, host named", staged.render(kHost, "s1.g2"));
  // The same refusals as a send relays them.
  remote_runner::StagedSendStderr staged_refusals;
  // The stage takes raw output, so prefix and line end are both supplied, unlike the calls to
  // rewriteLine, which get a single line without its end.
  staged_refusals.add("kel: " + session_state::retiredSlotReoccupiedMessage("s1.g2", "s1", "s1.g3") + "\n");
  add("remote send of a retired generation, host named", staged_refusals.render(kHost, "s1.g2"));
  add("daemon downgrade refused", string(daemon::kDowngradeRemedy));
  add("two daemon builds of one order", string(daemon::kSameOrderRemedy));
  add("old install started again", string(daemon::kOldInstallRemedy));
  // Walking the whole error table means that a new error with a recovery hint is picked up by
  // itself and then needs a row in the remedy table.
  for (std::size_t e = 0; e < kErrorCount; ++e) {
    auto hint = daemon::startupRecovery(kErrorTable[e].error, kHome);
    // The hint is tested before it is read, as most of the logic here relies on it being present.
    // A hint without a command is left out for the same reason as a parse refusal without one.
    if (hint && !remediesIn(*hint).empty()) add("daemon start recovery " + string(kErrorTable[e].name), *hint);
  }
  add("read-only daemon unreachable",
      owning_daemon::readOnlyDaemonFailureMessage(kHome, "kill", Error::DaemonUnreachable, "ConnectionRefused"));
  add("read-only daemon of another build",
      owning_daemon::readOnlyDaemonFailureMessage(kHome, "kill", Error::DaemonBuildSkew, "0123abc"));
  // As this side tells another host's daemon out of reach.
  {
    // The same two failures as above, but told by this side about another host's daemon. The
    // remedy then has to act on box1, hence the host name and the "ssh box1" prefix passed with
    // it.
    silent_refusal::Refusal unreachable{silent_refusal::Form::daemon_unreachable, "kill", {}, string(kHome), "ConnectionRefused"};
    add("read-only daemon unreachable on a host", silent_refusal::sentence(unreachable, kHost, "ssh box1"));
    silent_refusal::Refusal skew{silent_refusal::Form::daemon_build_skew, "kill", {}, string(kHome), "0123abc"};
    add("read-only daemon of another build on a host", silent_refusal::sentence(skew, kHost, "ssh box1"));
  }
  // At 1101 characters this home makes the builders shorten their sentences. A cut through the
  // command would leave something that cannot be typed, so the remedy has to survive whole.
  const string long_home = "/" + string(1100, 'h');
  add("create build skew, cut short", owning_daemon::createBuildSkewMessage(long_home, "s1.g2", "0123abc"));
  add("running shell build skew, cut short",
      owning_daemon::runningShellBuildSkewMessage(long_home, "s1.g2", "0123abc"));
  add("create build skew on a host, cut short",
      owning_daemon::createBuildSkewMessage(long_home, "s1.g2", "0123abc", {kHost, "ssh box1"}));
  add("running shell build skew on a host, cut short",
      owning_daemon::runningShellBuildSkewMessage(long_home, "s1.g2", "0123abc", {kHost, "ssh box1"}));
  add("unusable configured route",
      host_table::unusableRouteSentence(kHome, kHost, host_config::Unusable{host_config::Unusable::Kind::leading_dash}));
  add("qualifier of two configured hosts", host_table::twoHostsSentence(kHost, "a.example.org", "b.example.org"));
  add("host rm of no configured host", host_verb::noConfiguredHostSentence(kHost));
  add("remote history screen unsupported", history_verb::remoteScreenUnsupportedSentence(kHost));
  add("cold restart, directory gone", attach_verb::cwdUnavailableSentence("s1.g2", "/tmp/gone", "s1"));
  // As a host words it for the client that runs its attach.
  for (string_view host : {kHost, string_view("<host>")}) {
    // Both spellings matter: the client's name for the host when it is known, and the placeholder
    // when it is not. Either has to end in a command that parses.
    add("cold restart, directory gone", attach_verb::cwdUnavailableSentence("s1.g2", "/tmp/gone", "s1", host));
  }
  add("handle resolver unanswered", attach_verb::resolverUnansweredSentence(kHome, "ConnectionRefused"));
  add("creator unanswered", attach_verb::creatorUnansweredSentence(kHome, "ConnectionRefused"));
  add("attach with a create argv, no shell", attach_verb::noShellForCreateArgvSentence("s1"));
  add("attach with a create argv, no shell", attach_verb::noShellForCreateArgvSentence("s1", kHost));
  add("handle resolver of another build", attach_verb::resolverOtherBuildSentence(kHome, "0123abc"));
  add("reservation released", attach_verb::releasedReservationSentence("s1.g2"));
  add("send screen unavailable", send_verb::screenUnavailableSentence("s1.g2"));
  add("send foreground unsampled",
      send_verb::foregroundUnsampledSentence("vim", "s1.g2", send_verb::NoPid{true, std::nullopt}));
  add("send foreground without a pid", string(send_verb::kNoPidSentence));
  add("send foreground unsampled on a host",
      silent_refusal::sentence({silent_refusal::Form::foreground_unsampled, "s1.g2", {}, string(kHome), "vim"}, kHost,
                               "ssh box1"));
  add("send foreground without a pid on a host",
      silent_refusal::sentence({silent_refusal::Form::send_no_pid, "s1.g2", {}, string(kHome), "codex", "no sample"},
                               kHost, "ssh box1"));
  add("history screen unsupported", string(history_verb::kScreenUnsupported));
  add("ls of an unconfigured host", ls_verb::unconfiguredHostSentence(kHost));
  add("agent refusal not recorded", new_verb::agentRefusalUnrecordedSentence("box1/s1.g2", Error::NoSpaceLeft, true));
  // Start failures are handled like daemon recovery above: each error is tried, and only a text
  // with a command becomes a row, named after the error.
  for (std::size_t e = 0; e < kErrorCount; ++e) {
    const auto failure = new_verb::startFailure(kErrorTable[e].error, std::nullopt, std::nullopt, kHost);
    if (!remediesIn(failure.text).empty()) add("start failure " + string(kErrorTable[e].name), failure.text);
  }
  add("label of a handle", label_verb::handleNotBackingSentence("s1"));
  add("help of no command", command::noHelpSentence("frob"));
  add("no shell on this host", cli_verbs::noShellOnThisHostSentence("s1"));
  // A name of 1100 characters checks that a long word in the sentence does not push out or cut the
  // command that follows from it.
  add("no shell on this host, long name", cli_verbs::noShellOnThisHostSentence(string(1100, 's')));
  add("unknown command", cli_verbs::unknownCommandSentence("frob"));
  add("attach of a shell with no socket path", attach_refusal::noSocketPathSentence("s1.g2"));
  add("local start, state needs an upgrade", orchestrator::foreignSchemaUpgradeSentence(kHome));
  // A newline, a backslash and a delete character: homes that the printed line would not show as
  // they are. This row asks only that the remaining command parses; the exact wording has its own
  // test below.
  for (string_view home : {"/tmp/a\nb", "/tmp/a\\b", "/tmp/a\x7f"}) {
    add("local start, state needs an upgrade, home that cannot be quoted",
        orchestrator::foreignSchemaUpgradeSentence(home));
  }
  add("damaged birth ledger", ledger_refusal::refusalSentence({birth_ledger::Fault::damaged,
                                                               "/home/u/.local/state/kel/birth-ledger/b/l",
                                                               Error::BirthLedgerDamaged}));
  // Another host's, told from here: its shells ended by the kill of that host.
  add("damaged birth ledger",
      ledger_refusal::sentenceThere({{birth_ledger::Fault::damaged, "/home/u/.local/state/kel/birth-ledger/b/l",
                                      Error::BirthLedgerDamaged},
                                     false},
                                    kHost, "ssh box1"));
  // The refusal of a lock name names a `mv`, not a kel command; the start
  // tests type it as it reads.
  for (const auto fault : {birth_ledger::Fault::damaged, birth_ledger::Fault::doubled_root,
                           birth_ledger::Fault::too_many_roots, birth_ledger::Fault::shut_out}) {
    // Four faults with two paths give eight texts but only four names, since the name holds just
    // the fault. The second path has a space, so the sentence has to quote it for a shell.
    for (const string_view path : {"/home/u/.local/state/kel/birth-ledger/b/ledger.lock", "/home/a b/ledger.lock"}) {
      add("birth ledger refusal " + std::to_string(static_cast<int>(fault)),
          ledger_refusal::refusalSentence({fault, string(path), Error::PrivateFileNotRegular}));
    }
  }
  // This note is given a home because it speaks of this machine. The next two speak of a host,
  // once with one shell and once with two, to cover singular and plural wording.
  add("kill --all here, disk full", kill_verb::fullDiskNote(kHome, kHost, {"s1.g2"}));
  add("kill --all on a host, disk full", kill_verb::fullDiskNote("", kHost, {"s1.g2"}));
  add("kill --all on a host, disk full, shells", kill_verb::fullDiskNote("", kHost, {"s1.g2", "s2.g3"}));
  add("replaced ssh", orchestrator::resolutionFailure(kHost, "/home/u/.kel", Error::SshExecutableChanged, true));
  add("a transport of another context",
      mux_transport::remainsText(kHost, kHost, "/tmp/kel-home-1/ssh/o2/x.sock", mux_transport::State::live,
                                 mux_transport::Provenance{})
          .value_or(""));
  add("create build skew", owning_daemon::createBuildSkewMessage(kHome, "s1.g2", "0123abc"));
  add("running shell build skew", owning_daemon::runningShellBuildSkewMessage(kHome, "s1.g2", "0123abc"));
  // As a host words them for the client on another host that runs its attach.
  const owning_daemon::DaemonThere there{kHost, "ssh box1"};
  // The home is passed as ~/.kel, unexpanded, because only the other host's shell knows what the
  // tilde means there. Expanding it here would name a directory of this machine.
  add("create build skew on a host", owning_daemon::createBuildSkewMessage("~/.kel", "s1.g2", "0123abc", there));
  add("running shell build skew on a host",
      owning_daemon::runningShellBuildSkewMessage("~/.kel", "s1.g2", "0123abc", there));
  add("retired slot reoccupied", session_state::retiredSlotReoccupiedMessage("s1.g2", "s1", "s1.g3"));
  add("owner unsupported", ssh_owner_wire::FailureText::connectionError(kHome, Error::OwnerUnsupported).text);

  // A host that is configured but refused because of its name. The origin and its path are set
  // because the refusal tells the user where the entry comes from.
  host_target::HostTarget target;
  target.name = target.display_name = string(kHost);
  target.origin = host_target::HostTarget::Origin::host_config;
  target.origin_path = string(kHome);
  target.unusable = host_config::Unusable{host_config::Unusable::Kind::reserved_name};
  add("unusable registry host", host_target::unusableRefusal(target));

  // Alias and dialled address differ on purpose. The remedy has to use box1, the word kel accepts,
  // even though the connection went to box1.example.org.
  const ssh_endpoint::Endpoint endpoint{.alias = kHost, .dial = "box1.example.org",
                                        .source = ssh_endpoint::Endpoint::Source::host_config, .path = kHome};
  ssh::EstablishFailed timed_out;
  timed_out.reason = "Connection timed out";
  timed_out.kind = ssh::FailureKind::timed_out;
  add("unreachable registry host", session_manager::establishRefusal(endpoint, timed_out, std::nullopt).value_or(""));
  // A host typed directly has no registry entry, so alias and address are the same and the source
  // says so. The failure is the one used above, which leaves the origin as the only reason for
  // other wording.
  const ssh_endpoint::Endpoint typed_endpoint{.alias = kHost, .dial = kHost,
                                              .source = ssh_endpoint::Endpoint::Source::alias, .path = ""};
  add("unreachable typed host", session_manager::establishRefusal(typed_endpoint, timed_out, std::string_view("/tmp/kel-home-1/ssh_config")).value_or(""));

  // These functions write into a string they are given and return no text. Each gets a string of
  // its own, so that a command found in one message cannot hide its absence in another.
  string inspect, attach_recovery, creation_unknown;
  presentation_cli::writeInspect(inspect, kHost, false);
  presentation_cli::writeAttachRecovery(attach_recovery, {.host = string(kHost), .backing = "s1.g2",
                                                          .is_local = false});
  presentation_cli::writeCreationUnknown(creation_unknown, kHost, false, "req-1");
  add("presentation inspect", inspect);
  add("presentation attach recovery", attach_recovery);
  add("presentation creation unknown", creation_unknown);
  // The same three for this machine. The local flag is passed beside the name "localhost", and the
  // commands offered may then differ from those for a host.
  string inspect_here, attach_recovery_here, creation_unknown_here;
  presentation_cli::writeInspect(inspect_here, "localhost", true);
  presentation_cli::writeAttachRecovery(attach_recovery_here, {.host = "localhost", .backing = "s1.g2",
                                                               .is_local = true});
  presentation_cli::writeCreationUnknown(creation_unknown_here, "localhost", true, "req-1");
  add("presentation inspect here", inspect_here);
  add("presentation attach recovery here", attach_recovery_here);
  add("presentation creation unknown here", creation_unknown_here);
  add("no installed daemon", string(keld_launcher::kNoInstalledDaemon));
  add("no installed daemon on a host", keld_launcher::noInstalledDaemonSentence(kHost));
  // The version sentence has three forms, chosen by its last two arguments: another build selected
  // here, a daemon on another host, and neither. The three rows that follow take them in that
  // order.
  const orchestrator::SelectedBuild other_build{"/tmp/kel-0.0.9", "0.0.9"};
  add("daemon of another version here", orchestrator::versionMismatchSentence("/tmp/kel-home-1/kel.sock", "0.0.9",
                                                                                "0.1.0", std::nullopt, other_build));
  add("daemon of another version on a host",
      orchestrator::versionMismatchSentence("127.0.0.1:4000", "0.0.9", "0.1.0",
                                            orchestrator::RemoteDaemon{kHost, "~/.kel"}));
  add("daemon of another version here, this kel selected",
      orchestrator::versionMismatchSentence("/tmp/kel-home-1/kel.sock", "0.0.9", "0.1.0", std::nullopt));
  add("send screen mismatch", send_verb::screenMismatchSentence("s1.g2"));
  remote_runner::StagedSendStderr staged_mismatch;
  staged_mismatch.add("kel: " + send_verb::screenMismatchSentence("s1.g2") + "\n");
  add("remote send screen mismatch, host named", staged_mismatch.render(kHost, "s1.g2"));
  // With 9000 characters the name itself is past what a message may hold. The sentence must fall
  // back to a command that can still be typed, not print a shortened name that fits no shell.
  add("send bare handle, name past the cut",
      send_verb::sendRefusalMessage(send_verb::QualifiedHandle{kHost, string(9000, 's')}, string(9000, 's'), current));
  add("wait for a login shell", wait_verb::loginShellSentence("s1.g2"));
  add("history of a cold shell",
      rewriter.rewriteLine("kel: " + history_verb::coldShellSentence("s1", "s1.g2")).value_or(""));
  add("remote wait for a login shell, host named",
      rewriter.rewriteLine("kel: " + wait_verb::loginShellSentence("s1.g2")).value_or(""));
  add("host ls of no hosts", string(host_verb::kNoHostsLine));
  add("shell spelling with two slashes", host_table::twoSlashesSentence("box1/s1/g2"));
  add("host word of no configured host", host_table::notConfiguredHostSentence(kHost));
  add("kill accepted, not yet exited", kill_verb::killAcceptedSentence("s1"));
  // A kill there prints these on its standard output; this side names the host in them.
  const auto stdout_rewriter = remote_runner::RemoteKillStderrRewriter::forStdout(string(kHost));
  // The note is built without a host, as the machine that runs the kill would print it. Putting
  // the host in is the rewriter's work, and that is what the row checks.
  const string full_note = kill_verb::fullDiskNote(kHome, {}, {"s1.g2"});
  // The last character is dropped because rewriteLine is given a single line without its end, as
  // in the other calls.
  add("kill on a host, disk full",
      stdout_rewriter.rewriteLine(string_view(full_note).substr(0, full_note.size() - 1)).value_or(""));
  add("kill accepted on a host", stdout_rewriter.rewriteLine(kill_verb::killAcceptedSentence("s1")).value_or(""));
  add("kill of no shell there", kill_verb::noShellThereSentence(kHost, "s1"));
  add("local-only kill of no shell, host named",
      rewriter.rewriteLine("kel: " + kill_verb::noShellThereSentence("<host>", "s1")).value_or(""));
  for (std::size_t count : {1, 2}) {
    // Taken by value because the next line changes it. Two counts with four samples give eight
    // texts under one name, each parsed separately.
    for (socket_witness::Silence daemon : silences()) {
      // The samples are worded for a session host. The sentence prints this field, so it has to
      // name the daemon for the text to read as it would in use.
      daemon.process = "the daemon";
      add("kill-all unanswered", kill_verb::batchUnansweredSentence(kHost, daemon, Error::DaemonRpcTimeout, count));
    }
  }
  for (string_view fmt : {"vt", "html"}) add("raw history on a terminal", history_verb::rawOnTerminalSentence(fmt));
  add("no scrollback", string(history_verb::kNoScrollbackLine));
  add("dismiss failed", attention_verb::dismissFailedSentence("box1/s1", Error::DaemonUnreachable));
  add("dismiss indeterminate", attention_verb::dismissIndeterminateSentence("box1/s1"));
  // The index serves both as position in the name table and as enumerator, so the two must keep
  // the same order and length. Otherwise a refusal would be filed under another one's name.
  for (std::size_t r = 0; r < std::size(shell_birth::kAgentRefusalNames); ++r) {
    const string line = agent_grant::refusalLine(static_cast<agent_grant::Refusal>(r));
    if (!remediesIn(line).empty()) add("agent grant refused " + string(shell_birth::kAgentRefusalNames[r]), line);
  }
  {
    // A registration that names a running process of no daemon: this test's.
    test::TempDir stranger;
    // The test's own pid is certain to belong to a running process that is no daemon, which a
    // made-up number could not promise. Both names are tried because the sentence prints the file
    // it speaks of.
    for (string_view name : {"kel.pid", "hub.pid"}) {
      add("registration naming a stranger",
          daemon::strangerRecordSentence(stranger.path(), name, static_cast<std::int32_t>(::getpid())));
    }
  }
  add("doctor, terminal-notification switch unreadable", string(doctor::kTerminalInvalidText));
  {
    // The remote home's remedy is typed on that host (see below).
    machine_name::Observed observed;
    // An unreadable record beside a name known from the system is what leads to the remedy. Only
    // the local home is listed here, since the remote form names a command for the other host.
    observed.recorded.state = machine_name::Recorded::State::invalid;
    observed.os = "box1";
    add("doctor, machine name record invalid",
        doctor::machineNameCheck(observed, "/tmp/kel-home-1/host-name", doctor::MachineNameHome::local)
            .details.value_or(""));
  }
  add("doctor, no local socket", doctor::localRpcFail("/tmp/kel-home-1/kel.sock", Error::FileNotFound, 0).details.value_or(""));

  for (const auto& row : command::verbTable()) {
    // Words without a replacement have to be skipped before the lookup, because its result is
    // dereferenced without a check.
    if (row.retired.empty() || row.retired.starts_with("no replacement")) continue;
    // As the unknown-word refusal offers it.
    add("retired verb " + string(row.word), "Use '" + string(*command::retiredVerbReplacement(row.word)) + "'.");
  }
  // This runs last so that its duplicate check sees every message built above. A parse refusal
  // whose text is already listed then needs no second row.
  parseRefusals(out);
  return out;
}

// The row of the remedy table a message belongs to: its own, else the
// family its name starts with.
const test::RemedyRow* rowOf(const string& what) {
  // Exact names are searched through the whole table first. In a single pass, a family row placed
  // higher would take a message that has a row of its own further down.
  for (const auto& row : test::kRemedyRows) {
    if (row.what == what) return &row;
  }
  for (const auto& row : test::kRemedyRows) {
    // A trailing space marks a family row: one spelled "start failure " would match "start failure
    // NotDir". The first match wins, so overlapping families are decided by table order. The
    // result points into the table and is not owned by the caller.
    if (row.what.ends_with(' ') && what.starts_with(row.what)) return &row;
  }
  return nullptr;
}

// Every message has its row in the table the run table reads, and every row
// a message: a new remedy sentence is run through the binary or says why not.
TEST(RemedyCommands, EveryMessageHasItsRowInTheRunTable) {
  // The views refer to the table's strings, not to the messages, so they stay valid after the
  // temporary message list is gone.
  std::set<string_view> used;
  for (const auto& m : messages()) {
    const auto* row = rowOf(m.what);
    // The test goes on after a missing row, so one run reports all of them; the pointer is checked
    // again before use for that reason.
    EXPECT_NE(row, nullptr) << "no row in tests/support/remedy_rows.h for: " << m.what;
    if (row) used.insert(row->what);
  }
  // The other direction: a row that no message reached is left over from a sentence that was
  // removed or renamed, and would otherwise stay in the table unnoticed.
  for (const auto& row : test::kRemedyRows) EXPECT_TRUE(used.contains(row.what)) << "no message for row: " << row.what;
}

TEST(RemedyCommands, EveryCommandAMessageNamesIsTakenAsTyped) {
  for (const auto& m : messages()) {
    const auto remedies = remediesIn(m.text);
    // Without this check a message whose command is no longer recognised would pass, because the
    // loop below would have nothing to examine.
    EXPECT_FALSE(remedies.empty()) << m.what << " names no command: " << m.text;
    for (const auto& words : remedies) {
      // One sentence may offer several commands, and each must be accepted. On failure the
      // refusal, the command and the full sentence are printed together, which is enough to find
      // the builder.
      EXPECT_EQ(refusal(words), std::nullopt) << m.what << ": `" << joined(words) << "` from: " << m.text;
    }
  }
}

// A remedy that stops or replaces another host's daemon names the command
// typed on that host, never `kel daemon --stop` or `kel daemon --ensure`,
// which typed here stop or replace this machine's.
TEST(RemedyCommands, AnotherHostsDaemonIsStoppedThereNotHere) {
  // The same invalid record as in the local row of messages(). Here it is paired with remote
  // homes, so only the place the remedy is meant for differs.
  machine_name::Observed observed;
  observed.recorded.state = machine_name::Recorded::State::invalid;
  observed.os = "box1";
  // Each row asks for a fragment, not the whole sentence, so other words may change. The home is
  // taken from the record's path: /srv/kel/host-name must give KEL_HOME=/srv/kel and
  // /srv/kel/bin/keld. For "/srv/a b" the step is told in words instead.
  const struct {
    string text;
    string_view there;
  } rows[] = {
      {doctor::machineNameCheck(observed, "/srv/kel/host-name", doctor::MachineNameHome::remote).details.value_or(""),
       "(there: KEL_HOME=/srv/kel /srv/kel/bin/keld daemon --stop)"},
      {doctor::machineNameCheck(observed, "~/.kel-t/host-name", doctor::MachineNameHome::remote).details.value_or(""),
       "(there: KEL_HOME=~/.kel-t ~/.kel-t/bin/keld daemon --stop)"},
      {doctor::machineNameCheck(observed, "/srv/a b/host-name", doctor::MachineNameHome::remote).details.value_or(""),
       "(there, its bin/keld daemon --stop with KEL_HOME set to that home)"},
      {orchestrator::versionMismatchSentence("127.0.0.1:4000", "0.0.9", "0.1.0",
                                             orchestrator::RemoteDaemon{kHost, "~/.kel"}),
       "Stop it on box1 (there: KEL_HOME=~/.kel ~/.kel/bin/keld daemon --stop) and start it again from here: `kel up "
       "box1 --no-attach`."},
      {orchestrator::versionMismatchSentence("127.0.0.1:4000", "0.0.9", "0.1.0",
                                             orchestrator::RemoteDaemon{kHost, "~/.kel"},
                                             orchestrator::SelectedBuild{"/tmp/kel-0.0.9", "0.0.9"}),
       "then stop it on box1 (there: KEL_HOME=~/.kel ~/.kel/bin/keld daemon --stop) and start it again from here: "
       "`kel up box1 --no-attach`."},
      {owning_daemon::createBuildSkewMessage("~/.kel", "s1.g2", "0123abc", {kHost, "ssh box1"}),
       "nothing was started for 'box1/s1.g2'. The daemon answered at ~/.kel/kel.sock"},
      {owning_daemon::createBuildSkewMessage("~/.kel", "s1.g2", "0123abc", {kHost, "ssh box1"}),
       "Replace the daemon: stop it (`ssh box1 KEL_HOME=~/.kel ~/.kel/bin/keld daemon --stop`) and start it again "
       "from here: `kel up box1 --no-attach` -- the shells"},
      {owning_daemon::runningShellBuildSkewMessage("~/.kel", "s1.g2", "0123abc", {kHost, "ssh box1"}),
       "shell 'box1/s1.g2' is running"},
      {owning_daemon::runningShellBuildSkewMessage("~/.kel", "s1.g2", "0123abc", {kHost, "ssh box1"}),
       "replace the daemon (stop it (`ssh box1 KEL_HOME=~/.kel ~/.kel/bin/keld daemon --stop`) and start it again "
       "from here: `kel up box1 --no-attach`) and its start sweep completes the row"},
      {owning_daemon::createBuildSkewMessage("/" + string(1100, 'h'), "s1.g2", "0123abc", {kHost, "ssh box1"}),
       "Start it again from here: `kel up box1 --no-attach`, then create again"},
      {owning_daemon::runningShellBuildSkewMessage("/" + string(1100, 'h'), "s1.g2", "0123abc", {kHost, "ssh box1"}),
       "start it again from here: `kel up box1 --no-attach`"},
  };
  for (const auto& r : rows) {
    // This proves that the right instruction is present. The loop after it proves that the wrong
    // one is absent, and neither follows from the other.
    EXPECT_NE(r.text.find(r.there), string::npos) << r.text;
    for (const auto& words : remediesIn(r.text)) {
      // Leading assignments are not part of the words found, so `KEL_HOME=/x kel daemon --stop`
      // would be caught too. The `keld` commands meant for the other host do not match, and `kel
      // up box1 --no-attach` passes.
      EXPECT_NE(joined(words), "kel daemon --stop") << r.text;
      EXPECT_NE(joined(words), "kel daemon --ensure") << r.text;
    }
  }
}

// A home the printed line would show escaped is not spelled in the
// upgrade remedy; any other home is, quoted as a shell reads it back.
TEST(RemedyCommands, TheUpgradeRemedySpellsOnlyAHomeItCanPrintAsIs) {
  // The whole sentence is compared, so no part of the home can slip into it in any spelling. The
  // command stays typable because the home is left for the user to set.
  const string unspelled = "Set KEL_HOME to this home and run `kel daemon --ensure` on this machine, then retry.";
  // The last home holds the terminal sequence that clears the screen, which must not reach the
  // user's terminal raw. An escaped spelling would be no better, since a shell would read it as
  // another directory.
  for (string_view home : {"/tmp/a\nb", "/tmp/a\\b", "/tmp/a\x7f", "/tmp/a\x1b[2Jb"}) {
    EXPECT_EQ(orchestrator::foreignSchemaUpgradeSentence(home), unspelled) << home;
  }
  const struct {
    string_view home, word;
  } spelled[] = {{"/tmp/h", "'/tmp/h'"}, {"/tmp/a b", "'/tmp/a b'"}, {"/tmp/it's", "'/tmp/it'\"'\"'s'"}};
  // Quotes are used even where they are not needed, as for /tmp/h. For /tmp/it's the quoted part
  // closes, an apostrophe in double quotes follows, and a new quoted part opens; a shell joins
  // them back into /tmp/it's.
  for (const auto& c : spelled) {
    // The search includes the opening backtick and the start of the command, so the assignment has
    // to stand directly before `kel daemon`. Elsewhere in the sentence it would not take effect
    // when pasted.
    EXPECT_NE(orchestrator::foreignSchemaUpgradeSentence(c.home).find("`KEL_HOME=" + string(c.word) + " kel daemon"),
              string::npos)
        << c.home;
  }
}

// The check itself: what it must find in prose, and what it must refuse.
TEST(RemedyCommands, TheCheckFindsCommandsAndRefusesWhatKelRefuses) {
  // These rows fix how usage text becomes a command: <host> turns into box1, <target> and
  // <new-target> into s1.g2, N into 5, and a part in square brackets is dropped. Alternatives
  // split by / or | become separate commands. Prose that only mentions kel yields none, or the
  // tests above would parse ordinary words.
  const struct {
    string_view message;
    std::vector<string> commands;
  } found[] = {
      {"attach it with `kel attach box1/s1`; retry: kel kill <host>/s1.g2",
       {"kel attach box1/s1", "kel kill box1/s1.g2"}},
      {"Use 'kel ls / kel doctor'.", {"kel ls", "kel doctor"}},
      {"then run kel history <new-target> --screen --json on that new shell", {"kel history s1.g2 --screen --json"}},
      {"the remote kel daemon did not respond; check kel daemon log", {}},
      {"spell it 'kel watch --all --json [--label k=v]'", {"kel watch --all --json"}},
      {"\n  kel down box1\n  kel up box1", {"kel down box1", "kel up box1"}},
      {"Replace it: kel daemon --ensure --home '/tmp/a b'", {"kel daemon --ensure --home /tmp/a b"}},
      {"release it with: env -u KEL_AGENT KEL_SSH_CONFIG=/c kel down 'box1', or", {"kel down box1"}},
      {"run `KEL_HOME='/tmp/h' kel daemon --ensure`, then retry", {"kel daemon --ensure"}},
      {"kel or its daemon may open no more files", {}},
      {"Usage: kel history <target> --tail N | --all.", {"kel history s1.g2 --tail 5", "kel history s1.g2 --all"}},
  };
  for (const auto& f : found) {
    std::vector<string> got;
    for (const auto& words : remediesIn(f.message)) got.push_back(joined(words));
    // The lists are compared as a whole, so a command that is missed, invented or out of order
    // fails alike.
    EXPECT_EQ(got, f.commands) << f.message;
  }
  // These lines guard refusal() itself. If it took everything, the test of all messages would pass
  // without proving anything, so accepted and refused forms of the same verb stand side by side.
  const struct {
    std::vector<string> words;
    bool taken;
  } lines[] = {
      {{"attach", "box1/s1.g2"}, false},
      {{"attach", "--exact-backing", "box1/s1.g2"}, true},
      {{"attach", "box1/s1"}, true},
      {{"attach", "--expect-backing", "s1.g2", "box1/s1.g2"}, true},
      {{"send", "box1/s1", "--", "hi"}, false},
      {{"send", "box1/s1.g2", "--", "hi"}, true},
      {{"list"}, false},
      {{"kill", "--frob"}, false},
      {{"daemon", "--ensure", "--home", string(kHome)}, true},
  };
  // No refusal means taken, hence the negation before the comparison with the expected flag.
  for (const auto& l : lines) EXPECT_EQ(!refusal(l.words).has_value(), l.taken) << joined(l.words);
}

}  // namespace remedy_commands_test
