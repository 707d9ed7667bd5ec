// The pieces of the remote verbs that judge bytes from another host: the
// kill-hint rewriter, the session-log classifier, the `ssh -V` probe with
// the session-log pipe and its stale sweep, the launcher-refusal parser,
// the history validators and the remote command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io_ctx.h"
#include "cli/attach_verb.h"
#include "cli/attention_verb.h"
#include "cli/command.h"
#include "cli/kill_verb.h"
#include "cli/ledger_refusal.h"
#include "cli/owning_daemon.h"
#include "cli/remote_runner.h"
#include "cli/history_verb.h"
#include "cli/send_verb.h"
#include "cli/cli_verbs.h"
#include "shell_workload/shell_workload.h"
#include "state/session_state.h"
#include "cli/ssh_entry_verb.h"
#include "session_host/crowded_sentence.h"
#include "ssh/ssh_command.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::remote_runner {
namespace remote_verbs_test {

using test::TempDir;
using test::writeFile;

// ---- kill hints ----

std::string fed(RemoteKillStderrRewriter& r, std::string_view bytes) {
  // feedText hands back the bytes it can release at once, and finishText releases whatever is
  // still held, such as a last line with no newline. A check that left out the second call would
  // lose that line. The stream is ended here, so a caller that goes on feeding the same rewriter
  // starts a new stream.
  std::string out = r.feedText(bytes);
  return out + r.finishText();
}

// The table pairs a line as the other host prints it with the line a user here should see. A
// target arrives either as the placeholder <host>/s3 or as the bare name s3, and both must come
// out as work/s3, which is how this client addresses that shell.
TEST(RemoteKillRewriter, EachRuleComesOutInTheCurrentFormNamingTheHost) {
  // These constants stop just before the target, so a case can append different spellings of it to
  // one sentence. This one opens with two spaces and no kel: prefix, so the rule for it cannot
  // rely on that prefix.
  const std::string cold = "  cold shell: if its processes are gone, remove the row in the app or run: kel kill "
                           "--prove-gone ";
  // Two orders of the closing command are tried on this sentence: --prove-gone <host>/s3 and s3
  // --prove-gone. Both must come out as --prove-gone work/s3, so the rule rebuilds the command
  // rather than patching the name inside it.
  const std::string r2 = "kel: kill refused: shell 's3' has no positive gone proof. Its socket is absent but this "
                         "home's epoch has not turned over, which is also what a daemon rebinding its socket looks "
                         "like. If the process was killed outside kel, assert it: kel kill ";
  const std::string r3 = "kel: kill not delivered: shell 's3' did not answer within its probe budget, so nothing was "
                         "killed. It may be blocked on a durable write; retry: kel kill ";
  const std::string r4 = "kel: kill refused: shell 's3' answered its socket, so --prove-gone does not apply. A "
                         "reachable shell is killed by a plain: kel kill ";
  // The expected text for the daemon wording in r5_older is built from this constant as well, so
  // that line is reworded throughout and not merely given a host name.
  const std::string r5 = "kel: kill refused: shell 's3' has no socket, but its session host (pid 42) still runs, so "
                         "--prove-gone does not apply. End the programs running in that shell, then its session host "
                         "(pid 42), and assert it: kel kill --prove-gone ";
  // An older host's words for it.
  const std::string r5_older = "kel: kill refused: shell 's3' has no socket, but its daemon (pid 42) still runs, so "
                               "--prove-gone does not apply. End the programs running in that shell, then its daemon "
                               "(pid 42), and assert it: kel kill --prove-gone ";
  // The three escaped bytes are the UTF-8 form of a long dash. Fed one byte at a time, that
  // character is split across calls, so matching must work on the gathered line and not on single
  // chunks.
  const std::string retired = "kel: generation ended: s3.g2 is retired. Handle s3 is live as s3.g4 \xE2\x80\x94 "
                              "attach it with ";
  struct Case {
    std::string in, out;
  };
  // The shell a line quotes is the host's, quoted as typed from here.
  auto onWork = [](std::string line) {
    // This replaces the first quoted 's3', four characters with its quotes, by 'work/s3'. The line
    // is taken by value, so the shared constant is left as it was, and a line without the quoted
    // name comes back unchanged.
    const std::size_t at = line.find("'s3'");
    return at == std::string::npos ? line : line.replace(at, 4, "'work/s3'");
  };
  // The sentence stops right after the opening of the pid, so that a case can supply a number or
  // the word unknown. With 42 the remedy becomes a full command, ssh work kill -CONT 42; with no
  // pid there is nothing to type, so the remedy turns into words naming the host.
  const std::string probe = "kel: kill refused: shell 's3' did not answer on its socket in time, so kel cannot tell "
                            "whether it is gone, and nothing was removed. Its session host (pid ";
  // The later rows matter as much as the rewritten ones. A name that starts with a dash, a name of
  // 129 characters, a cold-shell target that is not a backing and a plain kel: killed line must
  // all pass byte for byte, so a rule that matches too widely fails here.
  const std::vector<Case> cases = {
      // The pid to resume is the host's, so the resume is run there.
      {probe + "42, still running) may be stopped: resume it with `kill -CONT 42`, then run: kel kill <host>/s3\n",
       onWork(probe) + "42, still running) may be stopped: resume it with `ssh work kill -CONT 42`, then run: kel "
                       "kill work/s3\n"},
      {probe + "unknown) may be stopped: resume it with `kill -CONT <pid>`, then run: kel kill <host>/s3\n",
       onWork(probe) + "unknown) may be stopped: if it is, resume it on work, then run: kel kill work/s3\n"},
      {cold + "<host>/s3.g2\n", cold + "work/s3.g2\n"},
      {r2 + "--prove-gone <host>/s3\n", onWork(r2) + "--prove-gone work/s3\n"},
      {r2 + "s3 --prove-gone\n", onWork(r2) + "--prove-gone work/s3\n"},
      {r3 + "<host>/s3\n", onWork(r3) + "work/s3\n"},
      {r3 + "s3\n", onWork(r3) + "work/s3\n"},
      {r4 + "<host>/s3\n", onWork(r4) + "work/s3\n"},
      {r4 + "s3\n", onWork(r4) + "work/s3\n"},
      {r5 + "<host>/s3\n", onWork(r5) + "work/s3\n"},
      {r5_older + "<host>/s3\n", onWork(r5) + "work/s3\n"},
      {"kel: no shell '<host>/s3'. `kel ls` lists each host's shells.\n",
       "kel: no shell 'work/s3'. `kel ls` lists each host's shells.\n"},
      {"kel: no shell 's3' on this host. A shell on another host is addressed as <host>/s3; `kel ls` prints each one "
       "that way.\n",
       "kel: no shell 'work/s3'. `kel ls` lists each host's shells.\n"},
      {retired + "'kel attach s3'\n", retired + "'kel attach work/s3'\n"},
      {retired + "'kel attach <host>/s3'\n", retired + "'kel attach work/s3'\n"},
      {"kel: wait refused: s3.g2 runs a login shell, not a task, so there is no exit to wait for. Mint a task with "
       "'kel new --no-attach --exec -- <argv>'\n",
       "kel: wait refused: s3.g2 runs a login shell, not a task, so there is no exit to wait for. Mint a task with "
       "'kel new work --no-attach --exec -- <argv>'\n"},
      // A retired line whose names are not backings is not reworded.
      {"kel: generation ended: s3 is retired. Handle s3 is live as s3 \xE2\x80\x94 attach it with 'kel attach s3'\n",
       "kel: generation ended: s3 is retired. Handle s3 is live as s3 \xE2\x80\x94 attach it with 'kel attach s3'\n"},
      // The last line of the stream keeps its missing newline.
      {r4 + "s3", onWork(r4) + "work/s3"},
      // Names the rules do not accept, and unrelated text, pass unchanged.
      {r4 + "-s3\n", r4 + "-s3\n"},
      {"kel: kill refused: shell '" + std::string(129, 'a') + "' answered its socket, so --prove-gone does not "
       "apply. A reachable shell is killed by a plain: kel kill " + std::string(129, 'a') + "\n",
       "kel: kill refused: shell '" + std::string(129, 'a') + "' answered its socket, so --prove-gone does not "
       "apply. A reachable shell is killed by a plain: kel kill " + std::string(129, 'a') + "\n"},
      {cold + "<host>/not-a-backing\n", cold + "<host>/not-a-backing\n"},
      {"kel: killed s3\nother\n", "kel: killed s3\nother\n"},
  };
  // A rewriter carries held bytes and line state from call to call, so both passes over a case
  // start from a fresh object. The two passes differ in how the input is cut and in nothing else.
  for (const auto& c : cases) {
    RemoteKillStderrRewriter whole("work");
    EXPECT_EQ(fed(whole, c.in), c.out) << c.in;
    // Byte by byte gives the same.
    RemoteKillStderrRewriter split("work");
    std::string out;
    // The view points at the loop variable, which changes on the next turn. A rewriter that kept
    // the view instead of copying its bytes would later read the wrong character, and this loop
    // would show it.
    for (char ch : c.in) out += split.feedText(std::string_view(&ch, 1));
    out += split.finishText();
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// `text` with the millisecond a move-aside name is stamped with taken out:
// two wordings of one refusal a millisecond apart name the same remedy.
std::string unstamped(std::string text) {
  static constexpr std::string_view kAside = ".aside-";
  // For x.aside-1712 the mark is found at 1, the digits run from 8 up to 12, and those four
  // characters become N, giving x.aside-N. The next search begins one past the last match, so the
  // loop moves forward even when no digits follow the mark and N is simply inserted.
  for (std::size_t at = text.find(kAside); at != std::string::npos; at = text.find(kAside, at + 1)) {
    std::size_t end = at + kAside.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(at + kAside.size(), end - at - kAside.size(), "N");
  }
  return text;
}

// Every sentence another host's kel prints for a shell addressed from here
// (its retries written "<host>/<name>"), however many fields it has, comes
// out naming the host wherever it names a shell or a process to end there,
// whole and byte by byte.
TEST(RemoteKillRewriter, EveryRelayedSentenceNamesTheHostWhateverItsFields) {
  using kill_verb::ProcessLimit;
  // The list holds kMaxPids numbers: 4000000, 4000007, 4000014 and so on. It makes a very long
  // relayed line on purpose. A line longer than the rewriter's kLineMax is passed on unchanged, so
  // raising the pid limit without room for the longer line would leave <host> in the output and
  // fail the checks below.
  std::vector<std::int32_t> many;
  for (std::int32_t p = 4000000; many.size() < shell_workload::kMaxPids; p += 7) many.push_back(p);
  std::string many_words;
  // The numbers are joined with single spaces and no leading one, as they stand in the kill
  // command of the sentence, so the whole list can be looked for as one piece of text.
  for (std::int32_t p : many) many_words += (many_words.empty() ? "" : " ") + std::to_string(p);
  struct Case {
    std::string line;            // as the other host words it
    std::vector<std::string> in;  // what the line shown must hold
  };
  // Most lines come from the functions that print them, so a change of wording there without a
  // matching change in the rewriter fails here. Some arguments test the sentence itself: pids
  // given as 4243, 4242 are listed in ascending order, and a child count of 4300 is printed as
  // 4,300 while exactly 4096 is worded as more than 4,096.
  const std::vector<Case> cases = {
      {kill_verb::coldShellLine("<host>/s3.g2"), {"--prove-gone work/s3.g2"}},
      {kill_verb::noGoneProofSentence("s3", "s3.g2", true), {"--prove-gone work/s3.g2"}},
      {kill_verb::noGoneProofSentence("s3", "s3.g2", false), {"--prove-gone work/s3\n"}},
      {kill_verb::notDeliveredSentence("s3", "<host>/s3"), {"retry: kel kill work/s3"}},
      // An older host's words for a stopped host it could name.
      {"kill not delivered: shell 's3' did not answer within its probe budget, so nothing was killed. Its session "
       "host (pid 42, still running) may be stopped or blocked on a durable write: if it is stopped, resume it with "
       "`kill -CONT 42`, then retry: kel kill <host>/s3",
       {"resume it with `ssh work kill -CONT 42`", "retry: kel kill work/s3"}},
      {kill_verb::relayedNotDeliveredSentence("s3", "<host>/s3", 42),
       {"resume it with `ssh work kill -CONT 42`", "retry: kel kill work/s3"}},
      {kill_verb::reachableSentence("s3", "<host>/s3"), {"plain: kel kill work/s3"}},
      {kill_verb::daemonAliveSentence("s3", "42", "<host>/s3"), {"--prove-gone work/s3"}},
      {kill_verb::probeUnansweredSentence("s3", {"its session host", 42, 1000, 7, true}, "<host>/s3"),
       {"resume it with `ssh work kill -CONT 42`", "and 7 connections hold its socket", "run: kel kill work/s3"}},
      {kill_verb::probeUnansweredSentence("s3", {"its session host", 42, 1000, std::nullopt, true}, "<host>/s3"),
       {"resume it with `ssh work kill -CONT 42`", "run: kel kill work/s3"}},
      {kill_verb::probeUnansweredSentence("s3", {"its session host", 42, 1000, 301, false}, "<host>/s3"),
       {"(pid 42) did not answer within 1000 ms, and 301 connections hold its socket", "run: kel kill work/s3"}},
      {kill_verb::probeUnansweredSentence("s3", {"its session host", std::nullopt, 1000, 1, false}, "<host>/s3"),
       {"host did not answer within 1000 ms, and 1 connection holds its socket", "run: kel kill work/s3"}},
      // An older host's words.
      {"kill refused: shell 's3' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
       "nothing was removed. Its session host (pid 42, still running) may be stopped: resume it with `kill -CONT "
       "42`, then run: kel kill <host>/s3",
       {"resume it with `ssh work kill -CONT 42`", "run: kel kill work/s3"}},
      {kill_verb::proofOverBudgetSentence("s3", {4243}, "<host>/s3.g2"),
       {"end it (`ssh work kill 4243`)", "end the shell: kel kill work/s3.g2"}},
      {kill_verb::proofOverBudgetSentence("s3", {4243, 4242}, "<host>/s3.g2"),
       {"end them (`ssh work kill 4242 4243`)", "end the shell: kel kill work/s3.g2"}},
      {kill_verb::proofOverBudgetSentence("s3", many, "<host>/s3.g2"),
       {"end them (`ssh work kill " + many_words + "`)", "end the shell: kel kill work/s3.g2"}},
      {kill_verb::processLimitSentence("s3", ProcessLimit::children, 13783, 4300, "<host>/s3.g2"),
       {"process 13783 has 4,300 children", "End some of them (`ssh work pkill -P 13783` ends every child of process "
        "13783), then run: kel kill work/s3.g2"}},
      {kill_verb::processLimitSentence("s3", ProcessLimit::children, 13783, 4096, "<host>/s3.g2"),
       {"has more than 4,096 children", "then run: kel kill work/s3.g2"}},
      {kill_verb::processLimitSentence("s3", ProcessLimit::threads, 13783, 5000, "<host>/s3.g2"),
       {"End that process (`ssh work kill 13783`), then run: kel kill work/s3.g2"}},
      {kill_verb::processLimitSentence("s3", ProcessLimit::processes, 13783, 12345, "<host>/s3.g2"),
       {"it runs 12,345 processes", "End some of them on work, then run: kel kill work/s3.g2"}},
      {kill_verb::processLimitSentence("s3", ProcessLimit::adopted, 13783, 4300, "<host>/s3.g2"),
       {"end them yourself (`ssh work pkill -P 13783`"}},
      {kill_verb::workloadRunsSentence("s3", {4242}, 4240, "<host>/s3.g2"),
       {"End it (`ssh work pkill -s 4240`", "--prove-gone work/s3.g2"}},
      {kill_verb::workloadRunsSentence("s3", many, std::nullopt, "<host>/s3.g2"),
       {"and 4080 more", "End them (`ssh work kill " + many_words + "`)", "--prove-gone work/s3.g2"}},
      {kill_verb::workloadEndedSentence("s3", "<host>/s3.g2"), {"run again: kel kill --prove-gone work/s3.g2"}},
      {session_state::retiredSlotReoccupiedMessage("s3.g2", "s3", "s3.g4"), {"'kel attach work/s3'"}},
      {history_verb::coldShellSentence("s3", "s3.g2"), {"`kel attach work/s3` revives it"}},
      {cli_verbs::noShellOnThisHostSentence("s3"), {"no shell 'work/s3'."}},
      {kill_verb::noShellThereSentence("<host>", "s3"), {"no shell 'work/s3'."}},
      {kill_verb::coldRefusalSentence("s3"), {"kill refused: shell 'work/s3' is cold: its session host ended"}},
      {kill_verb::reservationSentence("s3"), {"kill refused: shell 'work/s3' is a reservation"}},
      {kill_verb::ledgerUnverifiedSentence("s3", "unreadable when the daemon checked"),
       {"ledger (unreadable when the daemon checked)", "whether shell 'work/s3' still",
        "The ledger is under ~/.local/state/kel/birth-ledger/ on work."}},
      {kill_verb::ledgerUnverifiedSentence("s3", "PrivateFileNotRegular"),
       {"ledger (PrivateFileNotRegular)", "birth-ledger/ on work."}},
      {crowded_sentence::of("kill refused: ", "s3", "nothing was killed"), {"the session host of 'work/s3' refused"}},
      {history_verb::crowdedReadSentence("s3"), {"ReadUnavailable: the session host of 'work/s3' refused"}},
      {history_verb::closedBeforePageSentence("s3"), {"shell 'work/s3' closed the history read before its first"}},
      {"ReadUnavailable: shell 's3' closed the history read before its reply; try again",
       {"shell 'work/s3' closed the history read before its reply"}},
      {"ReadUnavailable: history read of 's3' did not finish within --timeout 5 s; the pages read are on stdout",
       {"history read of 'work/s3' did not finish within --timeout 5 s"}},
      {"shell 's3' sent an invalid history reply", {"shell 'work/s3' sent"}},
      {"newest history row of 's3' does not fit --max-bytes 4096", {"row of 'work/s3' does not fit --max-bytes 4096"}},
      {kill_verb::replacedSocketSentence("s3", {Error::KillNoGoneProof, "/r/.kel/dod/s3.g2.sock", Error::IsDir},
                                         {session_liveness::ShellDaemon::Tag::running, 4242}, "<host>/s3.g2"),
       {"its socket's name /r/.kel/dod/s3.g2.sock on work holds a directory (IsDir)", "(`ssh work kill 4242`)",
        "`kel kill --prove-gone work/s3.g2`"}},
      {"ScreenUnavailable: screen evidence for 's3.g2' is unavailable: /r/.kel/peek/view/s3.g2 is not the socket its "
       "shell's host made there (PrivateFileNotRegular), so this shell serves no screen; it keeps running, and `kel "
       "attach s3` shows it. Move /r/.kel/peek/view/s3.g2 aside (`mv /r/.kel/peek/view/s3.g2 "
       "/r/.kel/peek/view/s3.g2.aside-17`): a shell started after that serves its screen",
       {"for 'work/s3.g2'", "/r/.kel/peek/view/s3.g2 on work is not", "`kel attach work/s3` shows it",
        "(`ssh work mv /r/.kel/peek/view/s3.g2 /r/.kel/peek/view/s3.g2.aside-17`)"}},
      // With no host left, what lies at the name is told on that host from
      // the fields the line closes with.
      {cli_verbs::relayedRefusalLine(
           kill_verb::replacedSocketSentence("s3", name_refusal::atSocket("/r/.kel/dod/s3.g2", Error::IsDir), {},
                                             "<host>/s3.g2"),
           name_refusal::atSocket("/r/.kel/dod/s3.g2", Error::IsDir), true),
       {"kill refused: shell 'work/s3' could not be reached: on work, /r/.kel/dod/s3.g2", "(`ssh work mv "}},
      // A failed kill's receipt lists that host's processes.
      {"kill failed: RpcError " + std::string(shell_workload::kPendingMarker),
       {"kill failed on work: RpcError KillProcessesRemain:inspection-incomplete"}},
      // A verb's own last line after what it saw of that host's daemon.
      {"label daemon refused backing 's3.g2': Timeout ", {"label daemon refused backing 'work/s3.g2': Timeout"}},
      {"label got no answer from the daemon for backing 's3.g2': Timeout",
       {"label got no answer from the daemon for backing 'work/s3.g2': Timeout"}},
      {attention_verb::dismissFailedSentence("s3", Error::Timeout), {"dismiss for 'work/s3' failed: Timeout;"}},
      {"dismiss for 's3' is indeterminate; no retry was made. Inspect `kel ls --json` before a fresh command",
       {"dismiss for 'work/s3' is indeterminate"}},
      {"wait timed out after 5s: the daemon that owns s3.g2 did not answer (Timeout), so its exit receipt could not "
       "be read",
       {"the daemon that owns work/s3.g2 did not answer (Timeout)"}},
      {"stale shell handle: s3", {"stale shell handle: work/s3"}},
      {"lineage retired: s3.g2", {"lineage retired: work/s3.g2"}},
      {"shell expectation mismatch: s3 is live, but --expect-backing names another shell's backing",
       {"mismatch: work/s3 is live"}},
  };
  for (const auto& c : cases) {
    // The cold-shell line is printed with its two leading spaces and no prefix, while the others
    // follow kel: on standard error. The rewriter judges a line from its opening, so a wrong
    // prefix here would test a line that is not printed.
    const std::string printed = (c.line.starts_with("  ") ? "" : "kel: ") + c.line + "\n";
    RemoteKillStderrRewriter whole("work");
    const std::string shown = fed(whole, printed);
    // The output is cut to 600 characters in the failure message because the cases with the full
    // pid list are very long. The check itself searches the whole line.
    EXPECT_EQ(shown.find("<host>"), std::string::npos) << shown.substr(0, 600);
    // No shell of that host is quoted as if it were this one's.
    EXPECT_EQ(shown.find("'s3"), std::string::npos) << shown.substr(0, 600);
    for (const auto& part : c.in) EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown.substr(0, 600);
    RemoteKillStderrRewriter split("work");
    std::string bytewise;
    for (char ch : printed) bytewise += split.feedText(std::string_view(&ch, 1));
    bytewise += split.finishText();
    // The table holds fragments and not whole lines, so the split pass is compared with the output
    // of the whole pass. Together with the fragment checks above, that covers the split output
    // too. The aside stamps are removed because the two passes may word the move at different
    // milliseconds.
    EXPECT_EQ(unstamped(bytewise), unstamped(shown)) << c.line.substr(0, 200);
  }
}

// What a kill there prints on its standard output names its shell, its
// home's disk and the kill that removes the row as typed from here; the
// other lines, and the refusals only its standard error carries, pass as
// they came.
TEST(RemoteKillRewriter, AKillsStandardOutputThereNamesTheHost) {
  struct Case {
    std::string line;  // as the other host prints it
    std::string shown;
  };
  // The loop below adds the line feed itself, so the case built from this note drops the last
  // character of the text. Keeping it would feed an extra empty line.
  const std::string note = kill_verb::fullDiskNote("/r/.kel", {}, {"s3.g2"});
  const name_refusal::Refusal journal(Error::AccessDenied, "/r/.kel/dod/deaths.jsonl", Error::PrivateFileNotRegular);
  // The sentence of the refusal stands inside the note, and withFields then appends the facts it
  // was made from. The client drops the sentence and words the refusal again from those facts,
  // which is why the expected text is built with thereSentence for ssh work.
  const std::string journal_note =
      "note: kel could not journal the end of shell 's3', so no wait or watch learns of it: " + journal.sentence();
  // The last row is the counterpart of the standard error test: there kel: stale shell handle: s3
  // becomes work/s3, here it stays as it is. The two streams have separate rule sets, and a rule
  // added to one must not leak into the other.
  const std::vector<Case> cases = {
      {kill_verb::killAcceptedSentence("s3"),
       "kill accepted: shell 'work/s3' received the kill and has not exited yet; it may be finishing a durable "
       "write. `kel ls` lists it until it exits."},
      {note.substr(0, note.size() - 1),
       "note: the disk under /r/.kel on work is full, so kel could not record the kill of shell 'work/s3.g2'; its "
       "processes have ended. Free some space on work: `kel ls` then drops it once its end is recorded, and `kel "
       "kill --prove-gone work/s3.g2` removes a row that stays."},
      {"killed: s3", "killed: work/s3"},
      // A note naming a file of that host's home is told there from its fields.
      {name_refusal::withFields(journal_note, journal), "note: kel could not journal the end of shell 'work/s3', so "
       "no wait or watch learns of it: on work, " + name_refusal::thereSentence(journal, "ssh work")},
      {"kel: stale shell handle: s3", "kel: stale shell handle: s3"},
  };
  for (const auto& c : cases) {
    // forStdout selects the rules for standard output. An object made with the plain constructor
    // would use the standard error rules and fail the rows above that are specific to this stream.
    auto whole = RemoteKillStderrRewriter::forStdout("work");
    EXPECT_EQ(unstamped(fed(whole, c.line + "\n")), unstamped(c.shown + "\n"));
    auto split = RemoteKillStderrRewriter::forStdout("work");
    std::string bytewise;
    // The temporary string made by the concatenation lives for the whole loop, because the range
    // is bound to a reference. The view of ch is good for a single call.
    for (char ch : c.line + "\n") bytewise += split.feedText(std::string_view(&ch, 1));
    EXPECT_EQ(unstamped(bytewise + split.finishText()), unstamped(c.shown + "\n"));
  }
}

// A command to run on the host is written as the ssh command that runs it
// there from here: the destination and config file kel's own ssh used.
TEST(RemoteKillRewriter, ACommandForTheHostIsTheSshThatRunsItThere) {
  // The first argument is the name the user types in kel commands, the second the ssh command line
  // used for everything else on that host. They differ here on purpose: the retry says kel kill
  // work/s3.g2, while the resume goes through the config file and work.example.org. Without the
  // second argument the rewriter falls back to ssh work, as the earlier tests show.
  RemoteKillStderrRewriter r("work", *ssh_command::sshWordsFor("/c f/ssh config", "work.example.org"));
  const std::string shown = fed(r, "kel: " + kill_verb::relayedNotDeliveredSentence("s3", "<host>/s3.g2", 42) + "\n");
  EXPECT_NE(shown.find("resume it with `ssh -F '/c f/ssh config' work.example.org kill -CONT 42`, then retry: kel "
                       "kill work/s3.g2\n"),
            std::string::npos)
      << shown;
  // With no config file the words are just the program and the destination. The result is
  // optional, and the two checks after this one show the empty result, so a caller has to test it
  // before using it as done above with plain input.
  EXPECT_EQ(ssh_command::sshWordsFor(std::nullopt, "work"), "ssh work");
  // Words the printed line would show escaped cannot be typed back.
  EXPECT_EQ(ssh_command::sshWordsFor("/c\x01", "work"), std::nullopt);
  EXPECT_EQ(ssh_command::sshWordsFor(std::nullopt, "wo\\rk"), std::nullopt);
}

// A host's line closed by the fields of what lay at a name of its home is
// told from the fields: the verb's words, the host, and each form's remedy
// typed through the ssh that reaches it; the fields never show. An attach's
// rewriter tells only those lines.
TEST(RemoteKillRewriter, AFileOfTheHostsHomeIsToldOnTheHostWithItsRemedyTypedThere) {
  const std::string ssh = "ssh -F /c/ssh_config lo";
  // The refusal carries the error of the failed action, the path at fault and the cause found at
  // that path. The text shown to the user quotes the cause, PrivateFileNotRegular, and not the
  // outer error.
  name_refusal::Refusal pipe(Error::DaemonUnreachable, "/r/.kel/kel.pid", Error::PrivateFileNotRegular);
  RemoteKillStderrRewriter r("lo", ssh);
  // A second, unrelated line follows the refusal so that the end check can show two things: the
  // fields are removed up to the line end, and the next line is neither swallowed nor changed.
  const std::string shown =
      fed(r, name_refusal::withFields("kel: kill failed: " + pipe.sentence(), pipe) + "\nkel: other\n");
  // The prefix stops at .aside- because the digits that follow depend on the time of the call. The
  // rest of the line is covered by the check on its end.
  EXPECT_TRUE(shown.starts_with("kel: kill failed: on lo, /r/.kel/kel.pid is not a regular file of this account "
                                "that kel may use (PrivateFileNotRegular): move it aside (`" + ssh +
                                " mv /r/.kel/kel.pid /r/.kel/kel.pid.aside-"))
      << shown;
  EXPECT_TRUE(shown.ends_with("`), then retry\nkel: other\n")) << shown;
  EXPECT_EQ(shown.find("refusal="), std::string::npos) << shown;
  // A directory's two commands both run there.
  const auto dir = name_refusal::atDirectory("/r/.kel/dod", Error::NotDir);
  // The remedy for a directory is two commands joined by &&, and the user's own shell splits them
  // there. Each half therefore needs its own ssh prefix; with a single one, the mkdir would run on
  // the local machine after the remote mv.
  const std::string told = name_refusal::thereSentence(dir, ssh);
  EXPECT_NE(told.find("(`" + ssh + " mv /r/.kel/dod /r/.kel/dod.aside-"), std::string::npos) << told;
  EXPECT_NE(told.find(" && " + ssh + " mkdir -m 700 /r/.kel/dod`)"), std::string::npos) << told;
  // A path the remote shell would read again is not shown as a command.
  name_refusal::Refusal spaced(Error::DaemonUnreachable, "/r a/kel.pid", Error::PrivateFileNotRegular);
  // ssh joins its arguments into one string which the remote shell splits again, so /r a/kel.pid
  // would arrive as two words, /r and a/kel.pid. Instead of printing a command that acts on other
  // paths, thereSentence returns the ordinary sentence.
  EXPECT_EQ(name_refusal::thereSentence(spaced, ssh), spaced.sentence());
  // An attach's rewriter passes the hints it does not own.
  RemoteKillStderrRewriter attach("lo", ssh, true);
  const std::string hint = "kel: " + kill_verb::relayedNotDeliveredSentence("s3", "<host>/s3.g2", 42) + "\n";
  // The third constructor argument limits the rewriter to lines that carry fields. The hint
  // therefore keeps its <host> placeholder here, though the same sentence is rewritten in the
  // default mode. The object is used again in the next check, so finishText must leave it ready
  // for another stream.
  EXPECT_EQ(fed(attach, hint), hint);
  EXPECT_TRUE(fed(attach, name_refusal::withFields("kel: " + pipe.sentence(), pipe) + "\n")
                  .starts_with("kel: on lo, /r/.kel/kel.pid is not"));
}

// An attach a client on another host runs here names the shell its
// refusal is about as that client types it, and the directory a start
// needs as this host's; run for no client it says them as before.
TEST(RefusalTelling, AnAttachsRefusalOfAShellThereNamesTheHost) {
  // The first member says whether a refusal is closed with its fields for a client to read. It is
  // false here, so the text is worded on this side, using the host name lo and, for commands, the
  // ssh line in the third member.
  const cli_verbs::RefusalTelling there{false, "lo", "ssh -F /c/ssh_config lo"};
  struct Case {
    std::string line, told;
  };
  // Names are prefixed in both quoted and bare positions. The last row also gains the words on lo
  // after the directory, because a path without a host would be read as one on the user's own
  // machine; the row before it names no path and gets no such ending.
  const std::vector<Case> cases = {
      {owning_daemon::staleShellHandleSentence("s3"), "stale shell handle: lo/s3"},
      {owning_daemon::lineageRetiredSentence("s3.g2"), "lineage retired: lo/s3.g2"},
      {owning_daemon::rawBackingIdSentence("s3.g2"), "raw backing id requires --expect-backing: lo/s3.g2"},
      {owning_daemon::shellExpectationMismatchSentence("s3"),
       "shell expectation mismatch: lo/s3 is live, but --expect-backing names another shell's backing"},
      {cli_verbs::noShellOnThisHostSentence("s3"), "no shell 'lo/s3'. `kel ls` lists each host's shells."},
      {"shell 's3.g2' records an unusable start directory: PrivateFileNotRegular",
       "shell 'lo/s3.g2' records an unusable start directory: PrivateFileNotRegular"},
      {"ShellCwdUnavailable: shell 's3.g2' cannot start in its recorded directory /r/gone",
       "ShellCwdUnavailable: shell 'lo/s3.g2' cannot start in its recorded directory /r/gone on lo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_verbs::toldThere(c.line, there), c.told);
    // An empty telling stands for a run with no client behind it, and the line must then come back
    // unchanged.
    EXPECT_EQ(cli_verbs::toldThere(c.line, {}), c.line);
    // What the client's attach relay reads of it passes as it is.
    RemoteKillStderrRewriter client("lo", there.through, true);
    // The told line passes through the client's relay as well, so the relay must recognise nothing
    // in it. If both sides added the host, the user would see lo/lo/s3.
    EXPECT_EQ(fed(client, "kel: " + c.told + "\n"), "kel: " + c.told + "\n");
  }
}

// A verb a client on another host runs here tells a refusal of a file of
// this home as the client reads it: closed by its fields for a client that
// reads a piped standard error, and in that client's terminal in the very
// words the client gives those fields; anything else as it is.
TEST(RefusalTelling, InATerminalTheHostSaysWhatItsClientWouldSay) {
  const std::string ssh = "ssh -F /c/ssh_config lo";
  const name_refusal::Refusal pipe(Error::DaemonUnreachable, "/r/.kel/kel.pid", Error::PrivateFileNotRegular);
  const name_refusal::Refusal logs = name_refusal::atLogs("/r/.kel/dod/logs", Error::AccessDenied,
                                                          name_refusal::LogsState::closed);
  const name_refusal::Refusal spaced(Error::DaemonUnreachable, "/r a/kel.pid", Error::PrivateFileNotRegular);
  const name_refusal::Refusal bare(Error::DaemonUnreachable);
  // The four refusals cover different branches: an ordinary path with a cause, a log directory
  // with its own state, a path with a space that cannot be typed through ssh, and a refusal with
  // no path. The same equality has to hold for each of them.
  for (const auto* r : {&pipe, &logs, &spaced, &bare}) {
    SCOPED_TRACE(r->path);
    const std::string line = "attach failed: " + r->sentence();
    RemoteKillStderrRewriter client("lo", ssh, true);
    // This is the piped road: the host closes the line with its fields and the client words them.
    // The next check takes the terminal road, where the host words the line itself, and demands
    // equal text once the time stamps are removed. A change to one wording must therefore be made
    // to the other.
    const std::string worded = fed(client, "kel: " + name_refusal::withFields(line, *r) + "\n");
    EXPECT_EQ(unstamped("kel: " + cli_verbs::toldLine(line, *r, {false, "lo", ssh}) + "\n"), unstamped(worded));
    // With the first member set the fields are appended, and the host name and ssh line are not
    // needed. With an empty telling the line stays as the verb wrote it.
    EXPECT_EQ(cli_verbs::toldLine(line, *r, {true, {}, {}}), name_refusal::withFields(line, *r));
    EXPECT_EQ(cli_verbs::toldLine(line, *r, {}), line);
  }
  EXPECT_TRUE(cli_verbs::toldLine("x: " + pipe.sentence(), pipe, {false, "lo", ssh})
                  .starts_with("x: on lo, /r/.kel/kel.pid is not a regular file of this account that kel may use "
                               "(PrivateFileNotRegular): move it aside (`" + ssh + " mv /r/.kel/kel.pid "))
      << cli_verbs::toldLine("x: " + pipe.sentence(), pipe, {false, "lo", ssh});
}

// A host's birth ledger that refused a start, for each thing found there:
// the host's line closes with its fields, the client words them for that
// host with its commands typed through the ssh that reaches it, the host in
// a terminal says the very same, and no field reaches the user.
TEST(RefusalTelling, AHostsBirthLedgerIsToldAsItsClientTellsIt) {
  using birth_ledger::Fault;
  const std::string ssh = "ssh -F /c/ssh_config lo";
  const std::string path = "/r/.local/state/kel/birth-ledger/b/ledger.log";
  // A new fault needs its own remedy worded for both roads, and it is tested only if it is added
  // to this list. The path and the error are the same for each fault, so the differences in the
  // text come from the fault alone.
  for (const Fault fault : {Fault::damaged, Fault::doubled_root, Fault::too_many_roots, Fault::lock_not_file,
                            Fault::shut_out, Fault::dir_shut_out}) {
    SCOPED_TRACE(static_cast<int>(fault));
    const birth_ledger::Diagnosis found{fault, path, Error::PrivateFileNotPrivate};
    // Here the host closes the line with fields, although a host name and an ssh line are given
    // too. The client below supplies its own copies of both, and the result must match what the
    // host prints when the first member is false.
    const std::string relayed = ledger_refusal::toldLine(found, {true, "lo", ssh});
    RemoteKillStderrRewriter client("lo", ssh, true);
    const std::string worded = fed(client, "kel: " + relayed + "\n");
    EXPECT_TRUE(worded.starts_with("kel: on lo, the birth ledger")) << worded;
    EXPECT_EQ(worded.find(std::string(ledger_refusal::kFieldsMark)), std::string::npos) << worded;
    // The opening backtick followed by the ssh words shows that a typed command is offered, and
    // not just a mention of the host. It must hold for each fault in the list.
    EXPECT_NE(worded.find("`" + ssh + " "), std::string::npos) << worded;
    EXPECT_EQ(unstamped(worded), unstamped("kel: " + ledger_refusal::toldLine(found, {false, "lo", ssh}) + "\n"));
    EXPECT_EQ(unstamped(ledger_refusal::toldLine(found, {})), unstamped(ledger_refusal::refusalSentence(found)));
  }
  // The damaged file's shells are ended from here, the file moved there.
  const std::string damaged = ledger_refusal::sentenceThere({{Fault::damaged, path, Error::BirthLedgerDamaged}, false}, "lo", ssh);
  // The move target is the plain path with .aside and no time stamp, so the text can be compared
  // exactly. The order in the sentence matters: the shells are ended first and the ledger file is
  // moved afterwards.
  EXPECT_NE(damaged.find("(`kel kill --all lo` for the one kel reaches there from here), then move the file aside (`" +
                         ssh + " mv " + path + " " + path + ".aside`)"),
            std::string::npos)
      << damaged;
  // A path the host's shell would read again is not typed there.
  const std::string spaced =
      ledger_refusal::sentenceThere({{Fault::lock_not_file, "/r a/ledger.lock", Error::IsDir}, false}, "lo", ssh);
  // The path holds a space, so no command may be offered through ssh. The search is for the bare
  // ssh words, which also rules out a partly built command.
  EXPECT_EQ(spaced.find(ssh), std::string::npos) << spaced;
  // Fields of a fault or an error this build does not know are no refusal.
  EXPECT_FALSE(ledger_refusal::fromFieldsText(R"({"fault":"gone","path":"/p","error":"IsDir","own":false})"));
  // These checks spoil a single field at a time: here the error name is unknown, in the next line
  // the own field is absent, and in the last the path is empty. The parser returns nothing instead
  // of filling in a default, so a half-understood record is not worded as a refusal.
  EXPECT_FALSE(ledger_refusal::fromFieldsText(R"({"fault":"damaged","path":"/p","error":"NoSuch","own":false})"));
  EXPECT_FALSE(ledger_refusal::fromFieldsText(R"({"fault":"damaged","path":"/p","error":"IsDir"})"));
  EXPECT_FALSE(ledger_refusal::fromFieldsText(R"({"fault":"damaged","path":"","error":"IsDir","own":false})"));
}

// These checks look at the return value of single feedText calls, because the timing is what
// counts. Holding back text that cannot be a hint would delay prompts and progress output from the
// other host.
TEST(RemoteKillRewriter, UnrelatedAndLongLinesAreNotHeldBack) {
  RemoteKillStderrRewriter r("work");
  // Text that cannot open a hint is passed on at once, before its newline.
  EXPECT_EQ(r.feedText("warning: x"), "warning: x");
  // The rest of the line follows the choice made for its beginning. Once the first part has been
  // passed on, the remainder up to the line feed must go out as well, since a rewrite could no
  // longer take back what was printed.
  EXPECT_EQ(r.feedText(" y\n"), " y\n");
  // A line that may still be a hint waits for its end.
  EXPECT_EQ(r.feedText("kel: kill refused: shell '"), "");
  // The stream ends while a possible hint is still open. The held text matches no complete rule,
  // so it comes out as it was received and nothing is lost.
  EXPECT_EQ(r.finishText(), "kel: kill refused: shell '");
  // Past the longest line held a line goes through unchanged, the rest of it too.
  const std::string long_line =
      "kel: kill refused: shell '" + std::string(RemoteKillStderrRewriter::kLineMax + 100, 'x');
  RemoteKillStderrRewriter l("work");
  // The line opens like a hint and is therefore held until it outgrows kLineMax. At that point the
  // whole held text is released in one piece, which keeps memory use bounded for a line that may
  // have no end.
  EXPECT_EQ(l.feedText(long_line), long_line);
  // The rewriter must remember across calls that it is inside a line it gave up on. Otherwise this
  // tail would be judged as the start of a new line.
  EXPECT_EQ(l.feedText("' tail\n"), "' tail\n");
}

// ---- the session log ----

TEST(RemoteSessionLog, DebugChatterIsHiddenAndTheEndIsLearned) {
  using K = ssh::SessionOutcome::Kind;
  struct Case {
    std::string log;
    std::string visible;
    K kind;
    int code;
  };
  // Visible text of 600 characters must survive whole, so the classifier may not cut a line at a
  // small fixed buffer.
  const std::string line600(600, 'w');
  // Three kinds of input are mixed here: debug lines that change the outcome, chatter that is
  // dropped without effect, and text meant for the user. A status of -1 is not an exit code and
  // gives ended_without_status with code 0. The look-alikes matter too: debugger says hi lacks the
  // level and colon of a debug line, and a lone de is held as a possible prefix until finishLog
  // releases it.
  const std::vector<Case> cases = {
      {"debug1: clientloop.c:client_loop():1320: Entering interactive session.\r\n", "", K::established, 0},
      {"debug2: mux.c:mux_client_request_session():2010: master session id: 2\r\n", "", K::established, 0},
      {"debug2: mux.c:mux_client_request_session():2080: Received exit status from master 3\r\n", "", K::remote_exit,
       3},
      {"debug1: clientloop.c:client_loop():1500: Exit status 255\r\n", "", K::remote_exit, 255},
      {"debug1: clientloop.c:client_loop():1500: Exit status -1\r\n", "", K::ended_without_status, 0},
      {"debug1: mux.c:mux_client_request_session():2070: Control master terminated unexpectedly\r\n", "",
       K::transport_lost, 0},
      {"debug3: clientloop.c:client_loop():1: anything else\n", "", K::unknown, 0},
      {"clientloop.c:client_loop():1510: Transferred: sent 10, received 20 bytes, in 0.1 seconds\r\n"
       "clientloop.c:client_loop():1512: Bytes per second: sent 1.0, received 2.0\r\n",
       "", K::unknown, 0},
      {"clientloop.c:client_loop(): the remote closed\n", "the remote closed\n", K::unknown, 0},
      {"ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n",
       "ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n", K::unknown, 0},
      {"debugger says hi\n", "debugger says hi\n", K::unknown, 0},
      {line600 + "\n", line600 + "\n", K::unknown, 0},
      {"de", "de", K::unknown, 0},
  };
  for (const auto& c : cases) {
    // The split run proves that a mark cut across two reads is still recognised. Visible text is
    // gathered from both classifyLog and finishLog, as the last line may lack its line feed.
    for (bool split : {false, true}) {
      RemoteStderr capture;
      std::string visible;
      if (split) {
        for (char ch : c.log) visible += capture.classifyLog(std::string_view(&ch, 1));
      } else {
        visible = capture.classifyLog(c.log);
      }
      visible += capture.finishLog();
      EXPECT_EQ(visible, c.visible) << c.log;
      EXPECT_EQ(capture.session.kind, c.kind) << c.log;
      EXPECT_EQ(capture.session.remote_code, c.code) << c.log;
    }
  }
}

TEST(RemoteSessionLog, TheRemoteOwnExitPassesThroughAndTheTailKeepsTheLastBytes) {
  RemoteStderr capture;
  // ssh itself exits with 255 when the connection fails, so the code alone does not say who ended.
  // It is refused as the remote command's own result until the log has reported that exit.
  EXPECT_FALSE(capture.passThrough(255));
  capture.classifyLog("debug2: mux.c:mux_client_request_session():2080: Received exit status from master 255\n");
  EXPECT_TRUE(capture.passThrough(255));
  // 3003 bytes are appended in two calls, more than kTailMax. The tail must hold exactly kTailMax
  // bytes and end with the second piece joined to the first, which shows that the oldest bytes are
  // the ones dropped.
  capture.append(std::string(3000, 'a'));
  capture.append("end");
  EXPECT_EQ(capture.tail().size(), RemoteStderr::kTailMax);
  EXPECT_TRUE(capture.tail().ends_with("aaend"));
}

TEST(RemoteSessionLog, OnlyOpenSsh85AndLaterGetThePipe) {
  struct Case {
    std::string text;
    bool supported;
  };
  // The version is compared as numbers: 10.0 must count as later than 8.5, although as text it
  // sorts before it. Leading blanks are skipped, and another product name or missing digits mean
  // no support instead of an error.
  const std::vector<Case> cases = {
      {"OpenSSH_8.4p1 Debian-5, OpenSSL 1.1.1n", false}, {"OpenSSH_8.5p1, LibreSSL 3.3.6", true},
      {"OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15", true}, {"  OpenSSH_10.0\n", true},
      {"OpenSSH_7.9", false}, {"Sun_SSH_1.1", false}, {"OpenSSH_", false}, {"OpenSSH_x.y", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionLogSupported(c.text), c.supported) << c.text;

  TempDir home;
  for (const auto& [version, wanted] : {std::pair{"OpenSSH_8.4p1 Debian-5", false}, {"OpenSSH_8.5p1", true}}) {
    const std::string fake = home.file("ssh");
    // The script answers on standard error, which is where ssh -V prints its version. It ignores
    // its arguments, so the probe sees a fixed answer whatever it passes.
    writeFile(fake, std::string("#!/bin/sh\necho '") + version + "' >&2\n");
    ::chmod(fake.c_str(), 0755);
    RemoteStderr capture;
    capture.init(home.path(), fake);
    // The pipe is made only when the probe accepts the version. With 8.4 the path stays empty and
    // the rest of the loop is skipped, since there is no file to look at.
    ASSERT_EQ(capture.logPath().has_value(), wanted) << version;
    if (!wanted) continue;
    const std::string path = *capture.logPath();
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link to a pipe would not pass as one. The mask
    // 07777 also covers the special mode bits, and the result must be exactly 0600: the owner
    // reads and writes, others have no access.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The process id in the name is what lets a later sweep tell a pipe left behind by a dead
    // process from one still in use. A change to this pattern has to be made in the sweep as well.
    EXPECT_TRUE(path.starts_with(home.path() + "/.ssh-events-" + std::to_string(::getpid()) + "-")) << path;
    capture.closeLog();
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(capture.logPath());
  }
}

// The version question asked before the executable is pinned answers for
// the pinned executable only when that is the very file that ran; any other
// file is asked itself, so the answer is the one the in-line road gives.
TEST(RemoteSessionLog, AnEarlyVersionAnswerStandsOnlyForTheFileThatRan) {
  TempDir dir;
  const std::string bin = dir.file("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  const std::string runs = dir.file("runs");
  // Each fake ssh notes its run, then prints its version.
  auto fake = [&](const std::string& path, const std::string& version) {
    // The script is written under a second name and then renamed over the path. Writing into the
    // existing file would keep the same file identity, and the case of a replaced executable would
    // no longer test anything.
    const std::string tmp = path + ".new";
    writeFile(tmp, "#!/bin/sh\necho \"$0\" >> " + runs + "\necho '" + version + "' >&2\n");
    ::chmod(tmp.c_str(), 0755);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);  // a new file in the old one's place
  };
  auto ranCount = [&] {
    std::size_t n = 0;
    // Each run of a fake appends one line, so counting line feeds counts runs. The wait further
    // down relies on getting zero while the notes file does not exist yet.
    for (char c : test::readFile(runs)) n += c == '\n';
    return n;
  };
  const std::string on_path = bin + "/ssh";
  const std::string other = dir.file("other-ssh");
  test::EnvGuard env;
  // PATH holds just the test's own directory, so the early probe finds the fake or nothing, and an
  // ssh installed on the machine cannot answer. The fakes name their shell by full path and use
  // its builtin echo, so they still work.
  env.set("PATH", bin);
  enum class Pinned { the_file_that_ran, that_path_replaced, another_file, nothing_on_path };
  struct Case {
    Pinned pinned;
    bool supported;   // the pinned file's own answer
    std::size_t runs;  // ssh runs in all
  };
  // The early run finds 9.2 on PATH and the other file says 8.4. Where the pinned file is the one
  // that ran, a single run gives true. After a replacement, or with another file pinned, the early
  // answer is dropped and a second run gives false. With nothing on PATH there is no early run, so
  // asking the pinned file is the only one.
  const std::vector<Case> cases = {
      {Pinned::the_file_that_ran, true, 1},
      {Pinned::that_path_replaced, false, 2},
      {Pinned::another_file, false, 2},
      {Pinned::nothing_on_path, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pinned));
    ::unlink(runs.c_str());
    ::unlink(on_path.c_str());
    if (c.pinned != Pinned::nothing_on_path) fake(on_path, "OpenSSH_9.2p1");
    fake(other, "OpenSSH_8.4p1");
    EarlySessionLogProbe early;
    early.start();
    const bool elsewhere = c.pinned == Pinned::another_file || c.pinned == Pinned::nothing_on_path;
    const std::string pinned_path = elsewhere ? other : on_path;
    if (c.pinned == Pinned::that_path_replaced) {
      // Replaced once the early run has begun.
      const auto end = io_ctx::MonotonicMs::now().plus(10000);
      while (ranCount() == 0 && !io_ctx::MonotonicMs::now().reached(end)) io_ctx::sleepMs(5);
      // The replacement must come after the first script has started, or the early probe would run
      // the new file and the case would turn into the first one. The wait above gives up after 10
      // seconds, and this check then stops the test instead of going on with a wrong setup.
      ASSERT_EQ(ranCount(), 1u);
      fake(on_path, "OpenSSH_8.4p1");
    }
    auto pinned = ssh_executable::Image::capture(pinned_path);
    ASSERT_TRUE(pinned);
    // This call comes before the count because it is where the pinned file may be run a second
    // time. Reading the count first would miss that run.
    EXPECT_EQ(early.supportedBy(*pinned), c.supported);
    EXPECT_EQ(ranCount(), c.runs);
  }
}

TEST(RemoteSessionLog, TheSweepRemovesOnlyDeadProcessesPipesOfThisUser) {
  TempDir home;
  // A pid that is surely gone: a child that has been reaped.
  const pid_t dead = ::fork();
  // The child leaves through _exit, so it does not run the exit handlers or flush the buffers it
  // inherited from the test program. The parent then reaps it; until that is done the id still
  // belongs to a zombie process and would look alive.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Only this entry meets all the conditions: the name fits the pattern, the process is gone, and
  // the entry is a pipe. Each of the entries below breaks one of them, so a dropped check in the
  // sweep removes a file that must stay.
  const std::string gone = home.file(".ssh-events-" + std::to_string(dead) + "-1f");
  const std::string live = home.file(".ssh-events-" + std::to_string(::getpid()) + "-2e");
  const std::string regular = home.file(".ssh-events-" + std::to_string(dead) + "-3d");
  const std::string link = home.file(".ssh-events-" + std::to_string(dead) + "-4c");
  const std::string odd = home.file(".ssh-events-" + std::to_string(dead) + "-5b-x");
  // The link points at a real pipe that lies under an unrelated name. A sweep that followed links
  // would take the link for a stale pipe, so the type has to be read from the link itself.
  const std::string target = home.file("target");
  ASSERT_EQ(::mkfifo(gone.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  writeFile(regular, "x");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  sweepStaleSessionLogs(home.path());
  auto exists = [](const std::string& p) {
    // lstat is used so that the link is tested as an entry of its own; stat would report on its
    // target instead.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  EXPECT_FALSE(exists(gone));
  EXPECT_TRUE(exists(live));
  EXPECT_TRUE(exists(regular));
  EXPECT_TRUE(exists(link));
  EXPECT_TRUE(exists(odd));
  EXPECT_TRUE(exists(target));
}

// ---- launcher refusals ----

std::string unknownFlagLine(std::string_view verb, std::string_view option) {
  // The line is made by the same parser code that prints it in a launcher, so the refusal parser
  // is tested against the present wording and not a copy that could drift from it.
  command::ParseDiagnostics d;
  d.verb = verb;
  d.token = option;
  return "kel: " + command::parseErrorMessage(Error::UnknownFlag, d) + "\n";
}

TEST(RemoteLauncherRefusals, OnlyAnUnknownOptionTheClientSentGetsARemedy) {
  using R = RemoteLauncherRefusal;
  struct Case {
    std::uint8_t code;
    std::string verb;
    std::string tail;
    std::optional<R> refusal;
  };
  // A remedy needs three things to agree: exit code 1, an unknown-option line for the verb that
  // was sent, and an option known for that verb. Code 2 fails the first, a history message in
  // answer to wait the second, and --attention-guard on label the third. Other output may come
  // before the line, and two different options share the human_answer result.
  const std::vector<Case> cases = {
      {1, "history", "noise\r\n" + unknownFlagLine("history", "--local-only"), R::local_only},
      {2, "history", unknownFlagLine("history", "--local-only"), std::nullopt},
      {1, "send", unknownFlagLine("send", "--attention-guard"), R::send_guard},
      {1, "label", unknownFlagLine("label", "--attention-guard"), std::nullopt},
      {1, "send", unknownFlagLine("send", "--expect-screen"), R::human_answer},
      {1, "send", unknownFlagLine("send", "--answer-from-human"), R::human_answer},
      {1, "send", unknownFlagLine("send", "--relay-provenance-v1"), R::relay_provenance},
      {1, "send", unknownFlagLine("send", "--send-refusal-host"), R::send_refusal_host},
      {1, "wait", unknownFlagLine("history", "--local-only"), std::nullopt},
      {1, "wait", "kel: something else\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLauncherRefusal(c.code, c.verb, c.tail), c.refusal) << c.tail;
  EXPECT_EQ(launcherRemedy(R::local_only, "lo"),
            "kel: lo's launcher predates this client. Refresh it with `kel up lo`, or by opening a session to it from "
            "the updated Kel.app\n");
  EXPECT_EQ(launcherRemedy(R::send_guard, "work"),
            "kel: work's launcher predates the send guard. Refresh it with `kel up work`.\n");
}

TEST(RemotePtyDiagnostics, TheRejectionNamesTheHostAndHowToRefreshIt) {
  using launch_diagnostics_wire::Verb;
  // The ending is shared by the named and the unnamed form, so it is kept apart from the part that
  // changes with the host.
  const std::string app = ", or open a session to it from the updated Kel.app.\n";
  EXPECT_EQ(remotePtyRejection("lo", Verb::watch, false),
            "kel: lo's launcher rejected 'watch --local-only' before the command started.\nRefresh it with `kel up "
            "lo`" + app);
  EXPECT_EQ(remotePtyRejection("my box", Verb::attach, true),
            "kel: my box's launcher rejected 'attach --local-only' during a read-only check; the requested command "
            "was not started.\nRefresh it with `kel up 'my box'`" + app);
  // A single quote inside a shell word is written by closing the quotes, adding the quote in
  // double quotes and opening them again, so it's becomes 'it'"'"'s'. The command can then be
  // pasted as it is.
  EXPECT_TRUE(remotePtyRejection("it's", Verb::attach, false).ends_with("\nRefresh it with `kel up 'it'\"'\"'s'`" + app));
  const std::string configured =
      "On a computer where this host is configured, run `kel up <configured-host>`" + app;
  // These hosts cannot stand in a command to be typed: one would be read as an option, one is
  // empty and one holds a terminal control sequence. The text then gives a placeholder and tells
  // the user where to run the command, and the host's bytes do not reach the terminal through it.
  for (const std::string& host : {std::string("-oX"), std::string(""), std::string("a\x1b[2Jb")}) {
    const std::string text = remotePtyRejection(host, Verb::watch, false);
    EXPECT_TRUE(text.ends_with(configured)) << text;
  }
  // A host of 2000 characters is replaced by the placeholder in the opening words as well, which
  // keeps the message short.
  EXPECT_TRUE(remotePtyRejection(std::string(2000, 'h'), Verb::watch, false)
                  .starts_with("kel: <configured-host>'s launcher rejected"));

  // Disabled diagnostics carry no assignment and draw no reference.
  RemotePtyDiagnostics off;
  kel::test::TempHome home;
  kel::orchestrator::InitOptions opts;
  // The orchestrator is made for localhost without an identity of its own, which is enough here
  // because both objects below are expected to leave it without an assignment.
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
  auto orch = std::move(*kel::orchestrator::SessionOrchestrator::init("localhost", opts));
  off.init(*orch, "lo", Verb::watch, false);
  EXPECT_EQ(off.assignment(), std::nullopt);
  EXPECT_EQ(off.reference(), std::string(32, '0'));
  // A local orchestrator arms nothing even when asked.
  RemotePtyDiagnostics local;
  // Diagnostics are asked for this time, so a reference is drawn, in contrast to the case above.
  // The host is the local one, however, so the phase stays at prepared and there is no assignment
  // to send.
  local.init(*orch, "localhost", Verb::watch, true);
  EXPECT_EQ(local.phase(), RemotePtyDiagnostics::Phase::prepared);
  EXPECT_EQ(local.assignment(), std::nullopt);
  EXPECT_NE(local.reference(), std::string(32, '0'));
}

// ---- history staging ----

TEST(RemoteHistory, EscapingAndTailChecks) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The valid form is strict: lower-case \x with two lower-case hex digits, so each byte has a
  // single spelling. The rejected rows include a raw tab and DEL, a C1 control written as the
  // valid UTF-8 pair c2 85, a lead byte without its continuation, and ed a0 80, which encodes a
  // surrogate and is not legal UTF-8.
  const std::vector<Case> cases = {
      {"plain\n", true},         {"a\\x1b[0m\n", true},      {"caf\xc3\xa9\n", true},   {"\\x5c\n", true},
      {"a\\X1b\n", false},       {"a\\x1B\n", false},        {"a\\\n", false},          {"a\\x1\n", false},
      {"tab\there\n", false},    {"\x7f\n", false},          {"\xc2\x85\n", false},     {"\xc3(\n", false},
      {"\xed\xa0\x80\n", false}, {"back\\slash\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(historyEscapingValid(c.text), c.valid) << c.text;

  // The request allows 1024 bytes and 2 lines. Empty output is accepted, since a shell may have no
  // history to show.
  history_tail::Request req{1024, 2};
  EXPECT_TRUE(tailOutputValid("", req));
  EXPECT_TRUE(tailOutputValid("a\nb\n", req));
  EXPECT_FALSE(tailOutputValid("a\nb", req));        // no final line feed
  EXPECT_FALSE(tailOutputValid("a\nb\nc\n", req));   // a line more than asked
  // The text is 1026 bytes on one line and the line limit is raised to 200, so the byte limit is
  // the one that must refuse it.
  EXPECT_FALSE(tailOutputValid(std::string(1025, 'a') + "\n", history_tail::Request{1024, 200}));
}

TEST(RemoteHistory, ChunkBoundariesInsideAnEscapeOrACharacterAreNotMalformed) {
  // The text is 19 bytes long and mixes escapes with characters of three and four bytes. Cutting
  // it at each position from 0 to 19 puts the boundary inside all of them, including the empty
  // first and last chunks.
  const std::string text = "x\\x1by\xe2\x82\xac\xf0\x9f\x98\x80z\\x5c\n";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::string pending, written;
    for (std::string_view chunk : {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
      pending.append(chunk);
      const std::size_t ready = historyCompletePrefix(pending);
      // The longest unfinished unit is three bytes: an escape lacking its last digit or a
      // four-byte character lacking its last byte. With cut 3 the first chunk ends in a backslash
      // and x, so one byte is ready and two wait for the next chunk. A larger remainder would mean
      // that finished text is held back.
      ASSERT_LE(pending.size() - ready, 3u) << cut;
      ASSERT_TRUE(historyEscapingValid(std::string_view(pending).substr(0, ready))) << cut;
      // The ready part is copied out before it is erased, and the remainder stays at the front of
      // pending so that the next chunk completes it. At the end nothing may be left over.
      written.append(pending, 0, ready);
      pending.erase(0, ready);
    }
    EXPECT_TRUE(pending.empty()) << cut;
    EXPECT_EQ(written, text) << cut;
  }
}

TEST(RemoteHistory, PlainScreensAndTheScreenLimit) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line\n";
  // Two hundred lines are the most a screen may have, and one more is refused. The later checks
  // show what else counts as malformed: a blank before the line end, an escape in upper case, an
  // escape for a printable character and a missing final line feed. Empty lines are accepted.
  EXPECT_TRUE(plainScreenValid(lines));
  EXPECT_FALSE(plainScreenValid(lines + "line\n"));
  EXPECT_TRUE(plainScreenValid("a\\x1b\n\n"));
  EXPECT_FALSE(plainScreenValid("trailing \n"));
  EXPECT_FALSE(plainScreenValid("a\\X1b\n"));
  EXPECT_FALSE(plainScreenValid("a\\x1B\n"));
  EXPECT_FALSE(plainScreenValid("a\\x41\n"));  // an escape where the byte is printed as itself
  EXPECT_FALSE(plainScreenValid("no end"));

  std::string stage;
  EXPECT_TRUE(appendScreenChunk(stage, 1024, std::string(1000, 'a')));
  // 1000 and 24 bytes fill the limit of 1024 exactly, which is still accepted. The next byte fails
  // with ScreenLimit and leaves the stage at 1024 bytes, so a refused chunk is not partly added.
  EXPECT_TRUE(appendScreenChunk(stage, 1024, std::string(24, 'a')));
  EXPECT_EQ(appendScreenChunk(stage, 1024, "b").error(), Error::ScreenLimit);
  EXPECT_EQ(stage.size(), 1024u);
  // The backslash is escaped along with the control byte; left alone, text that already contained
  // \x1b could not be told apart from a real escape byte. The line feed stays as it is because it
  // separates the lines.
  EXPECT_EQ(escapedLines("a\x1b\nb\\"), "a\\x1b\nb\\x5c");
  // A line's closing CR goes (also when the chunk ends between CR and LF);
  // a CR inside a line is still shown escaped.
  EXPECT_EQ(escapedLines("Shared connection to 127.0.0.1 closed.\r\n"), "Shared connection to 127.0.0.1 closed.\n");
  EXPECT_EQ(escapedLines("one\r\ntwo\r"), "one\ntwo");
  EXPECT_EQ(escapedLines("a\rb\n"), "a\\x0db\n");
}

// ---- the remote command line ----

TEST(RemoteCommandLine, WordsAreQuotedAndTheHomesPinned) {
  const std::vector<std::string> words = {"send", "--local-only", "it's", "s1.g1"};
  // The fourth argument adds KEL_ATTENTION_HOME to the command, as the two expected texts show.
  // The words are quoted one by one, while the leading ~/ stays outside the quotes, since the
  // remote shell would not expand it inside them.
  auto text = remoteVerbCommandText("~/.kel-t", "lo", words, true, std::nullopt);
  ASSERT_TRUE(text);
  // Run only when the launcher can be: else the host says it has no kel.
  const std::string no_kel = "else printf '%s\\n' 'NoInstalledDaemon: this host'\"'\"'s home has no kel installed; "
                             "run `kel up lo --no-attach` to install it' >&2; exit 1; fi";
  // The file test has two halves because -e follows a symbolic link and is false for one whose
  // target is gone, while -h still sees the link. A broken link therefore counts as installed, and
  // the message about a missing kel is kept for a name that is not there at all.
  EXPECT_EQ(*text, "if test -e ~/.kel-t/bin/keld || test -h ~/.kel-t/bin/keld; then KEL_HOME=~/.kel-t KEL_ATTENTION_HOME=~/.kel-t "
                   "~/.kel-t/bin/keld 'send' '--local-only' 'it'\"'\"'s' 's1.g1'; " + no_kel);
  auto spaced = remoteVerbCommandText("~/my kel", "lo", std::vector<std::string>{"wait"}, false, std::nullopt);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, "if test -e ~/'my kel'/bin/keld || test -h ~/'my kel'/bin/keld; then KEL_HOME=~/'my kel' ~/'my kel'/bin/keld 'wait'; " + no_kel);
  // The two quotes count towards the limit: 8190 characters make 8192 bytes, which fits, and 8191
  // make 8193, which does not. An overlong word gives an error and is not shortened, and the check
  // after it shows that the full command line passes that error on.
  EXPECT_TRUE(quoteRemoteWord(std::string(8190, 'a')));
  EXPECT_EQ(quoteRemoteWord(std::string(8191, 'a')).error(), Error::BufferTooSmall);
  EXPECT_EQ(remoteVerbCommandText("~/.kel-t", "lo", std::vector<std::string>{std::string(9000, 'a')}, false,
                                  std::nullopt)
                .error(),
            Error::BufferTooSmall);
}

TEST(RemoteCommandLine, AdapterWordsAndBounds) {
  // The wait of 10 seconds becomes 10000 ms plus 30000 ms of allowance for the transport. For the
  // largest 32-bit value the sum would overflow, so the bound stays at that maximum instead of
  // wrapping to a short time.
  EXPECT_EQ(remoteWaitBoundMs(10), 40000u);
  EXPECT_EQ(remoteWaitBoundMs(4294967295u), 4294967295u);
  EXPECT_EQ(remoteWaitRequest("s1.g1", 10).words,
            (std::vector<std::string>{"wait", "--expect-backing", "s1.g1", "s1.g1", "--timeout", "10"}));
  // The words are still unquoted at this stage, so the id a b remains one element with its space.
  // Quoting belongs to the step that builds the command line; doing it here too would quote the
  // word twice.
  auto dismiss = remoteDismissRequest("s1", "a b", true);
  EXPECT_EQ(dismiss.words, (std::vector<std::string>{"attention", "dismiss", "s1", "--id", "a b", "--json"}));
  EXPECT_EQ(dismiss.bound_ms, 10000u);
  EXPECT_EQ(dismiss.timeout_sentence, "dismiss transport lost; inspect the exact target before issuing a fresh command");
  EXPECT_FALSE(dismiss.allocate_pty || dismiss.pin_attention_home);
  EXPECT_EQ(remoteDismissRequest("s1", std::nullopt, false).words, (std::vector<std::string>{"attention", "dismiss", "s1"}));
  command::SendArgs send;
  send.enter = true;
  // The text to send travels as standard input and is absent from the words, so it does not appear
  // on the remote command line and is not bound by the word limit.
  auto plain = send_verb::remoteSendRequest("lo", "s1.g1", send, "hi");
  EXPECT_EQ(plain.words, (std::vector<std::string>{"send", "--send-refusal-host", "lo", "--enter", "--attention-guard",
                                                   "s1.g1"}));
  EXPECT_EQ(plain.stdin_bytes, "hi");
  // With an expectation set, the generated backing comes directly after the verb, while the target
  // stays the handle s1. The staged send then takes s1.g2 as its backing, so the expectation wins
  // over the name that was typed.
  send.expect_backing = {command::TargetExpectation::Kind::generated, "s1.g2"};
  auto expected = send_verb::remoteSendRequest("lo", "s1", send, "hi");
  EXPECT_EQ(expected.words[1], "--expect-backing");
  EXPECT_EQ(expected.words[2], "s1.g2");
  EXPECT_EQ(send_verb::stagedSendBacking("s1", send), "s1.g2");
  command::KillArgs kill;
  kill.expect_backing = {command::TargetExpectation::Kind::generated, "s4.g9"};
  EXPECT_EQ(kill_verb::remoteKillRequest("lo", "s4", kill).words,
            (std::vector<std::string>{"kill", "--expect-backing", "s4.g9", "s4"}));

  RemoteHandle remote{HostRoute{}, "s1"};
  // The project directory is set before either request is built, so the difference between the two
  // results comes from the flags. The first request forbids creating a shell and therefore carries
  // no fallback directory; the second may create one and passes /srv/p.
  remote.target.project_root = "/srv/p";
  command::AttachRequest a;
  a.detached = true;
  a.no_create = true;
  EXPECT_EQ(*attach_verb::remoteAttachWords(remote, a, std::nullopt),
            "attach --local-only --no-create --detached 's1'");
  command::AttachRequest b;
  EXPECT_EQ(*attach_verb::remoteAttachWords(remote, b, std::nullopt),
            "attach --local-only --fallback-cwd '/srv/p' 's1'");
}

TEST(RemoteSendDiagnostics, OlderRefusalsNameTheHostAndDropsAreCounted) {
  StagedSendStderr s;
  // Only the history command gains the host, because that is the part the user types from here.
  // The earlier mention of s1.g1 and the unrelated second line stay as they were sent.
  s.add("kel: send refused: ScreenMismatch: s1.g1 no longer shows the expected screen; nothing was delivered. Run "
        "kel history s1.g1 --screen --json, relay the current question to the human, and obtain the human's answer "
        "again before sending with that screen hash.\nother\n");
  EXPECT_EQ(s.render("lo", "s1.g1"),
            "kel: send refused: ScreenMismatch: s1.g1 no longer shows the expected screen; nothing was delivered. Run "
            "kel history lo/s1.g1 --screen --json, relay the current question to the human, and obtain the human's "
            "answer again before sending with that screen hash.\nother\n");
  StagedSendStderr big;
  // 70000 bytes are added and 65536 kept, which leaves 4464 to be reported as dropped. The count
  // goes at the end of the rendered text, so the user can tell that the output was cut.
  big.add(std::string(70000, 'x'));
  EXPECT_EQ(big.bytes.size(), StagedSendStderr::kMax);
  EXPECT_TRUE(big.render("lo", "s1.g1").ends_with("kel: 4464 more bytes of remote send stderr were dropped\n"));
}

}  // namespace
}  // namespace kel::remote_runner
