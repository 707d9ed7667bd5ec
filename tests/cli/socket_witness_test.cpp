// A verb that gives up on a socket's deadline says what it saw: which
// process did not answer within how long, how many connections hold its
// socket, and a remedy only where one applies (`kill -CONT` for a stopped
// process alone, no older peer nor dialog guessed). The sentences come from
// the builders every verb calls, fed each kind of silence; the facts come
// from real sockets and a real stopped child.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/attach_verb.h"
#include "cli/history_verb.h"
#include "cli/kill_verb.h"
#include "cli/owning_daemon.h"
#include "cli/remote_runner.h"
#include "cli/send_verb.h"
#include "cli/silent_refusal.h"
#include "cli/shell_inventory.h"
#include "state/socket_witness.h"
#include "state/pid_registration.h"
#include "support/temp_home.h"

namespace socket_witness_test {

using namespace kel;
using socket_witness::Silence;
using std::string;

// Plain case-sensitive substring search. That is why the checks below try both "its session host"
// and "Its session host", and list "older" beside "Older".
bool has(const string& text, const string& part) { return text.find(part) != string::npos; }

// Runs each builder against each kind of silence, eleven by five, so a sentence that drops a fact
// or adds a guess in just one combination still fails. The exact wordings after the loops pin what
// substring checks cannot: order, punctuation and the closing advice.
TEST(SilentSocketWords, EveryVerbSaysWhatItSawAndOffersOnlyTheRemedyThatApplies) {
  // Each row gives the process, its pid, the milliseconds waited, the connection count and whether
  // it is stopped. An empty pid or count means that fact could not be had, which is not the same
  // as zero. Keep the first two rows in place: the exact-word checks at the end pick them as
  // seen[0] and seen[1].
  const Silence seen[] = {
      {"its session host", 4242, 3000, 301, true},              // stopped, crowded
      {"its session host", 4242, 1000, 301, false},             // running, crowded
      {"its session host", 4242, 1000, std::nullopt, false},    // /proc/net/unix unreadable
      {"its session host", std::nullopt, 1000, 1, false},       // not in the ledger
      {"its session host", 4242, 5000, std::nullopt, true},     // stopped, uncounted
  };
  // The builders take different arguments, so each is wrapped in a function of the silence alone,
  // which lets one loop drive them all. The name serves only to label a failure.
  struct Verb {
    const char* name;
    std::function<string(const Silence&)> words;
  };
  // A new sentence about an unanswered socket gets the whole set of checks below by adding a row
  // here. The shell names are fixed, because only the silence varies between runs.
  const Verb verbs[] = {
      {"history --tail", [](const Silence& s) { return history_verb::noHistoryReplySentence("s0", s); }},
      {"history --all", [](const Silence& s) { return history_verb::noHistoryPageSentence("s0", s); }},
      {"kill, probe unanswered", [](const Silence& s) { return kill_verb::probeUnansweredSentence("s0", s, "s0"); }},
      {"kill not delivered", [](const Silence& s) { return kill_verb::notDeliveredSentence("s0", "s0", s); }},
      {"send", [](const Silence& s) { return send_verb::silentHostRefusal("s0.g1", s); }},
      {"send, its host silent at the socket", [](const Silence& s) { return send_verb::unansweredSendSentence("s0.g1", s); }},
      {"send, its delivery unacknowledged", [](const Silence& s) { return send_verb::unacknowledgedSendSentence(s); }},
      {"history --screen", [](const Silence& s) { return history_verb::screenUnansweredSentence("s0.g1", s); }},
      {"attach", [](const Silence& s) { return attach_verb::probeTimeoutSentence("backing probe", "s0.g1", s); }},
      {"a verb's daemon request", [](Silence s) {
         // The silence is taken by value here, so renaming the process changes a copy and leaves
         // the shared row as it is for the next verb. The pid, count and stopped flag carry over,
         // and the same expectations hold for a daemon as for a session host.
         s.process = "this home's daemon";
         return owning_daemon::daemonTimeoutSentence("shell_list", s);
       }},
      {"kill-all, its daemon silent", [](Silence s) {
         s.process = "this home's daemon";
         return kill_verb::batchUnansweredSentence("localhost", s, Error::DaemonRpcTimeout, 3);
       }},
  };
  for (const auto& verb : verbs) {
    for (const auto& s : seen) {
      const string m = verb.words(s);
      // Puts the verb and its full sentence into each failure message; the checks below report
      // only true or false and would not show which words were wrong.
      SCOPED_TRACE(string(verb.name) + ": " + m);
      EXPECT_TRUE(has(m, "its session host") || has(m, "Its session host") || has(m, "this home's daemon"))
          << "names the process";
      EXPECT_TRUE(has(m, "within " + std::to_string(s.waited_ms) + " ms")) << "says how long";
      // Compared as an equality so that it holds both ways: a known pid must appear, and the row
      // without one must not show 4242 anywhere in that form.
      EXPECT_EQ(has(m, "(pid 4242)"), s.pid.has_value());
      // The count decides the grammar as well as the number: 1 gives "1 connection holds its
      // socket", 301 gives "301 connections hold its socket".
      if (s.connections) {
        EXPECT_TRUE(has(m, std::to_string(*s.connections) + (*s.connections == 1 ? " connection holds its socket"
                                                                                 : " connections hold its socket")));
      } else {
        // With no count the sentence must leave connections out altogether. Printing 0 would claim
        // a fact nobody observed.
        EXPECT_FALSE(has(m, "connection"));
      }
      EXPECT_EQ(has(m, "is stopped"), s.stopped);
      // The command needs both facts: a stopped process, because resuming a running one cures
      // nothing, and a pid to type. Row one must offer it; row two, the same pid but running, must
      // not.
      EXPECT_EQ(has(m, "kill -CONT 4242"), s.stopped && s.pid.has_value());
      EXPECT_FALSE(has(m, "kill -CONT <pid>"));
      // Words that would put a cause forward without evidence. A silence shows only that no answer
      // came in time, so none of them may appear for any row.
      for (const char* guess : {"may be old", "older", "Older", "permission dialog", "unknown", "may be stopped"}) {
        EXPECT_FALSE(has(m, guess)) << guess;
      }
    }
  }
  // The exact words, once for a running and once for a stopped host.
  EXPECT_EQ(history_verb::noHistoryReplySentence("s0", seen[1]),
            "ReadUnavailable: shell 's0' sent no history reply: its session host (pid 4242) did not answer within "
            "1000 ms, and 301 connections hold its socket");
  // A full sentence for a stopped host: the refusal first, then what was seen, then the resume
  // command, and last the kill to repeat. The order matters to the reader, since repeating the
  // kill before resuming would meet the same silence.
  EXPECT_EQ(kill_verb::probeUnansweredSentence("s0", seen[0], "s0"),
            "kill refused: shell 's0' did not answer on its socket in time, so kel cannot tell whether it is gone, "
            "and nothing was removed. Its session host (pid 4242) is stopped, so it did not answer within 3000 ms, "
            "and 301 connections hold its socket: resume it with `kill -CONT 4242`, then run: kel kill s0");
  // For a running host there is no command to offer, so the sentence ends by telling the user to
  // send again once it answers. That advice is sound here because nothing was delivered.
  EXPECT_EQ(send_verb::silentHostRefusal("s0.g1", seen[1]),
            "send refused: s0.g1's foreground could not be sampled: its session host (pid 4242) did not answer "
            "within 1000 ms, and 301 connections hold its socket; nothing was delivered. Send again once it "
            "answers.");
  // Unlike the refusal above, this one does not say to send again. The input may already have
  // reached the shell, and a second send could deliver it twice.
  EXPECT_EQ(send_verb::unacknowledgedSendSentence(seen[0]),
            "send acknowledgement failed: its session host (pid 4242) is stopped, so it did not answer within 3000 "
            "ms, and 301 connections hold its socket; delivery is indeterminate and was not retried; resume it with "
            "`kill -CONT 4242`");
  // Nothing seen of the daemon: its words as before.
  EXPECT_EQ(owning_daemon::daemonTimeoutSentence("shell_list", {"this home's daemon", std::nullopt, 5000, std::nullopt, false}),
            "DaemonRpcTimeout: this home's daemon did not answer shell_list within 5000 ms; no input was delivered. "
            "Check the daemon log; this operation was not retried");
  // Once the daemon is seen to be stopped, the resume command takes the place of "Check the daemon
  // log" from the case above, while the statements that no input was delivered and nothing was
  // retried stay.
  EXPECT_EQ(owning_daemon::daemonTimeoutSentence("shell_list", {"this home's daemon", 77, 5000, 2, true}),
            "DaemonRpcTimeout: this home's daemon (pid 77) is stopped, so it did not answer shell_list within 5000 "
            "ms, and 2 connections hold its socket; no input was delivered. Resume it with `kill -CONT 77`; this "
            "operation was not retried");
  // A kill relayed from another host keeps the words that name no pid of it.
  EXPECT_EQ(kill_verb::notDeliveredSentence("s0", "<host>/s0"),
            "kill not delivered: shell 's0' did not answer within its probe budget, so nothing was killed. It may be "
            "blocked on a durable write; retry: kel kill <host>/s0");
}

// The send guard names an older daemon only when its listing has no pid
// facts, and a busy host is no dialog.
TEST(SilentSocketWords, TheSendGuardTellsAMissingPidByWhatKeptItAway) {
  using send_verb::NoPid;
  // Nothing was observed and the foreground was not sampled, so the guard has to refuse. The three
  // calls that share these facts differ only in the NoPid argument, which isolates what that
  // argument does to the wording.
  const send_verb::SendGuardFacts unsampled{send_verb::SendObservation::none,
                                             send_verb::SendForegroundClass::unsampled, std::nullopt};
  const Silence busy{"its session host", 4242, 1000, 301, false};
  // NoPid carries two facts: whether the daemon predates pid facts, and the host's silence if one
  // was met. Here only the silence is given, so the refusal must be the very sentence
  // silentHostRefusal builds, with its own exit code.
  auto silent = send_verb::sendGuardRefusal("s0.g1", unsampled, NoPid{false, busy});
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->exit_code, 46);
  EXPECT_EQ(silent->message, send_verb::silentHostRefusal("s0.g1", busy));
  // The opposite case: the daemon's listing lacks pid facts and no silence was met. Only the
  // ending is compared, because the older-daemon sentence is appended to a more general refusal.
  auto predates = send_verb::sendGuardRefusal("s0.g1", unsampled, NoPid{true, std::nullopt});
  ASSERT_TRUE(predates);
  EXPECT_TRUE(predates->message.ends_with(send_verb::kNoPidSentence)) << predates->message;
  // With neither cause known the send is still refused, but the message may not blame an older
  // daemon.
  auto plain = send_verb::sendGuardRefusal("s0.g1", unsampled, NoPid{});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(has(plain->message, "Older daemons")) << plain->message;
  // A blocked shell is refused as blocked whatever its host does.
  auto blocked = send_verb::sendGuardRefusal(
      "s0.g1", {send_verb::SendObservation::blocked, send_verb::SendForegroundClass::unsampled, std::nullopt},
      NoPid{false, busy});
  ASSERT_TRUE(blocked);
  // The silence is passed here too, yet the blocked observation wins. Exit code 45 against 46 lets
  // a caller tell a blocked shell from one whose foreground could not be sampled.
  EXPECT_EQ(blocked->exit_code, 45);
}

// A listing whose daemon's probe of a host ran out of time shows the shell
// busy in the text listing; other outcomes keep their words.
TEST(SilentSocketWords, TheListingShowsAShellWhoseHostIsSilentAsBusy) {
  struct Case {
    const char* probe;  // the daemon's "shell_probe" word, none: answered
    const char* text_status;
  } cases[] = {{"Timeout", "busy"}, {"SocketProbeTimeout", "busy"}, {"ObservationIndeterminate", "unknown"},
               {nullptr, "live"}};
  // Builds the smallest daemon reply that lists one shell. For "Timeout" it is
  // {"shells":["s0.g1"],"shell_probe":{"s0.g1":"Timeout"}}; for the null case the probe object
  // stays empty, which is how an answered probe looks.
  for (const auto& c : cases) {
    string reply = "{\"shells\":[\"s0.g1\"],\"shell_probe\":{";
    if (c.probe) reply += string("\"s0.g1\":\"") + c.probe + "\"";
    reply += "}}";
    std::vector<shell_inventory::SurfaceRosterEntry> rows;
    ASSERT_TRUE(shell_inventory::appendDaemonRosterRows(rows, {}, reply)) << reply;
    // Has to stop the test on failure, since the next lines read rows[0].
    ASSERT_EQ(rows.size(), 1u);
    // The text status separates a silent host from other failures: both timeout words read "busy",
    // while "ObservationIndeterminate" stays "unknown". The JSON status below folds all three into
    // "unknown", so a change to one listing must not leak into the other.
    EXPECT_EQ(shell_inventory::surfaceRosterTextStatus(rows, rows[0]), c.text_status) << reply;
    // The JSON listing keeps its word.
    EXPECT_EQ(shell_inventory::surfaceRosterStatus(rows, rows[0]), c.probe ? "unknown" : "live") << reply;
  }
}

// Works from parsing to observation: first the socket table as text, then a live listener, then a
// stopped child, and last a whole home whose daemon is stopped, where the messages must be built
// from facts read off the system.
TEST(SilentSocketFacts, ConnectionsAtASocketAndAStoppedProcess) {
  // The listener is not counted, nor another path that shares a prefix.
  const string table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000040cb93d5: 00000002 00000000 00010000 0001 01 88806 /tmp/h/s0.g1\n"
      "00000000c2996e31: 00000003 00000000 00000000 0001 03 88817 /tmp/h/s0.g1\n"
      "00000000c8da899c: 00000003 00000000 00000000 0001 02     0 /tmp/h/s0.g1\n"
      "00000000c8da899d: 00000003 00000000 00000000 0001 02     0 /tmp/h/s0.g10\n"
      "00000000c8da899e: 00000003 00000000 00000000 0001 03 88818\n"
      "00000000c8da899f: 00000003 00000000 00000000 0001 03 88819 @/tmp/h/s0.g1\n";
  // Of the six rows two count: the accepted connection and the one still waiting, which has no
  // inode yet. The listener, the longer s0.g10, the row without a path and the abstract name
  // starting with @ are all left out.
  EXPECT_EQ(socket_witness::connectionsIn(table, "/tmp/h/s0.g1"), 2u);
  // The same table asked for the longer name gives only its own row, so paths are compared whole
  // in both directions.
  EXPECT_EQ(socket_witness::connectionsIn(table, "/tmp/h/s0.g10"), 1u);
  EXPECT_EQ(socket_witness::connectionsIn("", "/tmp/h/s0.g1"), 0u);
  // Lines too short to hold a path are passed over, not treated as an error, so a malformed table
  // gives zero.
  EXPECT_EQ(socket_witness::connectionsIn("garbage\n\n  \n", "/tmp/h/s0.g1"), 0u);

  // A real listener with connections waiting and one accepted.
  test::TempDir dir;
  // The file name is kept to one letter because sun_path is a small fixed array. The snprintf
  // below would cut a longer path without complaint, and the socket would then be bound somewhere
  // other than the path being queried.
  const string path = dir.file("s");
  const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nobody accepts while the clients connect, so the backlog must be larger than their number;
  // with a full queue a blocking connect would hang the test.
  ASSERT_EQ(::listen(l, 16), 0);
  // A listener with no clients gives a present zero, not an empty optional. Empty is kept for a
  // count that could not be taken, and the sentences treat the two differently.
  EXPECT_EQ(socket_witness::connectionsAt(path), std::optional<std::size_t>(0));
  std::vector<int> peers;
  for (int i = 0; i < 5; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A Unix stream connect completes as soon as the connection is queued, with no accept needed.
    // This is how connections pile up at a process that has stopped answering.
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    peers.push_back(c);
  }
  const int accepted = ::accept(l, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Accepting one moves it out of the queue but does not change the total: one accepted plus four
  // waiting is still five. The clients' own ends are unnamed, so they are not counted a second
  // time.
  EXPECT_EQ(socket_witness::connectionsAt(path), std::optional<std::size_t>(5));
  for (int c : peers) ::close(c);
  ::close(accepted);
  ::close(l);

  // A stopped child reads stopped; running, it does not.
  const pid_t child = ::fork();
  // The child must never return into the test framework, or the remaining tests would run twice.
  // The loop is there because pause returns after a handled signal.
  if (child == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  // A child asleep in pause is idle but not stopped; the two must not be confused, or the resume
  // command would be offered for any quiet process.
  EXPECT_FALSE(socket_witness::isStopped(child));
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int st = 0;
  // WUNTRACED makes waitpid return when the child stops, not only when it exits. The wait is
  // needed because kill may return before the stop has taken effect, and reading the state at once
  // would be a race.
  ASSERT_EQ(::waitpid(child, &st, WUNTRACED), child);
  EXPECT_TRUE(socket_witness::isStopped(child));
  // Gathers the facts into the same Silence that the word tests fill by hand. Only the stopped
  // flag is checked, since the sockets on this path were closed above.
  const Silence s = socket_witness::observe("its session host", path, child, 1000);
  EXPECT_TRUE(s.stopped);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Pid 0 names no particular process and must read as not stopped.
  EXPECT_FALSE(socket_witness::isStopped(0));

  // A home whose daemon took connections at kel.sock and is stopped: a
  // verb that waited out its answer window says so, and how to resume it.
  test::TempHome home;
  // The functions below are given only the home directory, so the socket must have the name they
  // look for inside it. Its full path also appears in the attach sentences.
  const string sock = home.file("kel.sock");
  const int dl = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Reuses the address from above: the family is still set, and the new terminated path replaces
  // the old one.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(dl, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(dl, 16), 0);
  // Three connections are left unaccepted, and they are the "3 connections" in the sentences
  // below. They must stay open until the last of those messages has been built.
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(waiting.back(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // An idle child plays the daemon; the listening socket itself belongs to the test. That suffices
  // because connections are counted by path and the pid is read from the home, so neither fact
  // depends on who serves the socket.
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(daemon, 0);
  // Registers the child as the home's daemon. Without this the messages would have no pid to name,
  // and so no process to examine or resume.
  ASSERT_TRUE(pid_registration::publish(home.path(), "kel.pid", daemon));
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  ASSERT_EQ(::waitpid(daemon, &st, WUNTRACED), daemon);
  const string d = std::to_string(daemon);
  // Nothing here actually waits: the function is told that the attempt ended in "Timeout" and
  // supplies the 5000 ms window itself. It looks up the pid, the stopped state and the count at
  // the moment of the call.
  EXPECT_EQ(owning_daemon::readOnlyDaemonFailureMessage(home.path(), "shell_resolve", Error::DaemonUnreachable, "Timeout"),
            "DaemonUnreachable: could not ensure or connect to this home's daemon for shell_resolve: this home's "
            "daemon (pid " + d + ") is stopped, so it did not answer within 5000 ms, and 3 connections hold its "
            "socket. Resume it with `kill -CONT " + d + "`; no shell was started or input delivered");
  // A request that timed out needs no detail word: the error code alone says the daemon was
  // silent, and the empty string must still lead to the same observed facts.
  EXPECT_EQ(owning_daemon::readOnlyDaemonFailureMessage(home.path(), "shell_list", Error::DaemonRpcTimeout, ""),
            "DaemonRpcTimeout: this home's daemon (pid " + d + ") is stopped, so it did not answer shell_list within "
            "5000 ms, and 3 connections hold its socket; no input was delivered. Resume it with `kill -CONT " + d +
            "`; this operation was not retried");
  // The attach sentence also names the socket path, so the expected text is put together from this
  // run's path and pid.
  EXPECT_EQ(attach_verb::resolverUnansweredSentence(home.path(), "Timeout"),
            "this home's daemon (pid " + d + ") is stopped, so it did not answer at " + sock +
                " within 5000 ms, and 3 connections hold its socket; shell handles are resolved by the daemon that "
                "owns them. Resume it with `kill -CONT " + d + "`");
  EXPECT_TRUE(attach_verb::creatorUnansweredSentence(home.path(), "Timeout")
                  .ends_with("; a shell is created only on its word, so nothing was started. Resume it with `kill "
                             "-CONT " + d + "`"));
  // A daemon that refused the connection is told as before.
  EXPECT_EQ(attach_verb::creatorUnansweredSentence(home.path(), "ConnectionRefused"),
            "this home's daemon did not answer at " + sock +
                " (ConnectionRefused); a shell is created only on its word, so nothing was started. Start it with "
                "'kel daemon --ensure'");
  ::kill(daemon, SIGCONT);
  // Running, it is told to be looked at and ensured, as before.
  EXPECT_TRUE(owning_daemon::readOnlyDaemonFailureMessage(home.path(), "shell_resolve", Error::DaemonUnreachable,
                                                           "Timeout")
                  .ends_with("(pid " + d + ") did not answer within 5000 ms, and 3 connections hold its socket. Check " +
                             home.path() + "/daemon-stderr.log and run 'kel daemon --ensure' from this binary; no "
                             "shell was started or input delivered"));
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  for (int fd : waiting) ::close(fd);
  ::close(dl);
  // Decides whether a failure word calls for the observed facts at all. A refused connection is an
  // immediate reply from the system, not a silence, so it keeps its own wording, as the creator
  // sentence above shows.
  EXPECT_TRUE(socket_witness::meansSilence("Timeout"));
  EXPECT_TRUE(socket_witness::meansSilence("SocketProbeTimeout"));
  EXPECT_FALSE(socket_witness::meansSilence("ConnectionRefused"));
}

// A host's verb whose standard error another kel relays closes these
// refusals with their facts; the relaying kel words them for that host: the
// shell as <host>/<name>, `kill -CONT` and the daemon's stop typed through
// the ssh that reaches it, the host's daemon started from here, and no field
// or command for this machine left. The host's own words, unrelayed, are
// the local sentence unchanged.
TEST(SilentSocketWords, AHostsRefusalCrossesAsFactsAndIsToldForThatHost) {
  using silent_refusal::Form;
  // The command prefix that reaches the host. Each remedy meant for it must come out behind this
  // text, so `kill -CONT 4242` becomes `ssh -F /c lo kill -CONT 4242`.
  const string ssh = "ssh -F /c lo";
  const Silence stopped{"its session host", 4242, 3000, 2, true};
  // The variants are copied and changed in one field each, so any difference in wording between
  // them comes from the process name or the stopped flag alone.
  Silence daemon_stopped = stopped;
  daemon_stopped.process = "this home's daemon";
  Silence daemon_running = daemon_stopped;
  daemon_running.stopped = false;
  // One refusal seen from both ends: the facts as they cross, the sentence the host prints for
  // itself, and the sentence the relaying side must print in its place.
  struct Row {
    const char* name;
    silent_refusal::Refusal refusal;
    string local;  // the host's own sentence
    string told;   // as this side tells it
  };
  // A refusal holds its form, a subject, the silence, the home and a detail. The subject is a
  // shell for the history and send forms and a request name for the daemon forms, so only the
  // former gains the "lo/" prefix. Most local sentences come from the verbs' own builders, which
  // ties the two sources of wording together.
  const Row rows[] = {
      {"history --tail", {Form::history_reply, "s0", stopped, "", ""},
       history_verb::noHistoryReplySentence("s0", stopped),
       "ReadUnavailable: shell 'lo/s0' sent no history reply: its session host (pid 4242) is stopped, so it did not "
       "answer within 3000 ms, and 2 connections hold its socket; resume it with `" + ssh + " kill -CONT 4242`"},
      {"history --all", {Form::history_page, "s0", stopped, "", ""},
       history_verb::noHistoryPageSentence("s0", stopped),
       "ReadUnavailable: shell 'lo/s0' sent no history page: its session host (pid 4242) is stopped, so it did not "
       "answer within 3000 ms, and 2 connections hold its socket; resume it with `" + ssh + " kill -CONT 4242`"},
      {"history --screen", {Form::screen, "s0.g1", stopped, "", ""},
       history_verb::screenUnansweredSentence("s0.g1", stopped),
       "ScreenTimeout: screen exchange for 'lo/s0.g1' exceeded 5 s: its session host (pid 4242) is stopped, so it did "
       "not answer within 3000 ms, and 2 connections hold its socket; resume it with `" + ssh + " kill -CONT 4242`"},
      {"send", {Form::send, "s0.g1", stopped, "", ""}, send_verb::unansweredSendSentence("s0.g1", stopped),
       "send refused: nothing was delivered to lo/s0.g1: its session host (pid 4242) is stopped, so it did not answer "
       "within 3000 ms, and 2 connections hold its socket. Resume it with `" + ssh + " kill -CONT 4242`, then send "
       "again."},
      {"send, the foreground unsampled", {Form::send_foreground, "s0.g1", stopped, "", ""},
       send_verb::silentHostRefusal("s0.g1", stopped),
       "send refused: lo/s0.g1's foreground could not be sampled: its session host (pid 4242) is stopped, so it did "
       "not answer within 3000 ms, and 2 connections hold its socket; nothing was delivered. Resume it with `" + ssh +
       " kill -CONT 4242`, then send again."},
      {"send, its delivery unacknowledged", {Form::send_unacknowledged, "s0.g1", stopped, "", ""},
       send_verb::unacknowledgedSendSentence(stopped),
       "send acknowledgement failed: its session host (pid 4242) is stopped, so it did not answer within 3000 ms, "
       "and 2 connections hold its socket; delivery is indeterminate and was not retried; resume it with `" + ssh +
       " kill -CONT 4242`"},
      {"send, its daemon without shell pids", {Form::send_no_pid, "s0.g1", {}, "/h/.kel", "codex", "no sample"},
       send_verb::unknownAttentionSentence("s0.g1", "codex", "no sample") + string(send_verb::kNoPidSentence),
       send_verb::unknownAttentionSentence("lo/s0.g1", "codex", "no sample") +
           " The owning daemon on lo supplied no shell PID for a live foreground sample. Older daemons may omit PID "
           "facts; stop it (`" + ssh + " KEL_HOME=/h/.kel /h/.kel/bin/keld daemon --stop`) and start it again from "
           "here: `kel up lo --no-attach`."},
      {"send --expect-fg, its daemon without foreground facts",
       {Form::foreground_unsampled, "s0.g1", {}, "/h/.kel", "vim"}, send_verb::foregroundUnsampledSentence("vim", "s0.g1", send_verb::NoPid{.daemon_predates = true, .host_silent = {}}),
       "send refused: --expect-fg vim, but lo/s0.g1's foreground command could not be sampled by the owning daemon on "
       "lo. Older daemons may omit foreground facts; stop it (`" + ssh + " KEL_HOME=/h/.kel /h/.kel/bin/keld daemon "
       "--stop`) and start it again from here: `kel up lo --no-attach`. No input was delivered"},
      {"its daemon's request", {Form::daemon_timeout, "shell_list", daemon_stopped, "/h/.kel", ""},
       owning_daemon::daemonTimeoutSentence("shell_list", daemon_stopped),
       "DaemonRpcTimeout: the kel daemon on lo (pid 4242) is stopped, so it did not answer shell_list within 3000 ms, "
       "and 2 connections hold its socket; no input was delivered. Resume it with `" + ssh + " kill -CONT 4242`; this "
       "operation was not retried"},
      {"its daemon silent, stopped", {Form::daemon_silent, "shell_resolve", daemon_stopped, "/h/.kel", ""},
       "DaemonUnreachable: could not ensure or connect to this home's daemon for shell_resolve: this home's daemon "
       "(pid 4242) is stopped, so it did not answer within 3000 ms, and 2 connections hold its socket. Resume it "
       "with `kill -CONT 4242`; no shell was started or input delivered",
       "DaemonUnreachable: could not ensure or connect to the kel daemon on lo for shell_resolve: the kel daemon on lo "
       "(pid 4242) is stopped, so it did not answer within 3000 ms, and 2 connections hold its socket. Resume it with "
       "`" + ssh + " kill -CONT 4242`; no shell was started or input delivered"},
      {"its daemon silent, running", {Form::daemon_silent, "shell_resolve", daemon_running, "/h/.kel", ""},
       "DaemonUnreachable: could not ensure or connect to this home's daemon for shell_resolve: this home's daemon "
       "(pid 4242) did not answer within 3000 ms, and 2 connections hold its socket. Check /h/.kel/daemon-stderr.log "
       "and run 'kel daemon --ensure' from this binary; no shell was started or input delivered",
       "DaemonUnreachable: could not ensure or connect to the kel daemon on lo for shell_resolve: the kel daemon on lo "
       "(pid 4242) did not answer within 3000 ms, and 2 connections hold its socket. Check "
       "/h/.kel/daemon-stderr.log on lo and start that host's daemon from here: `kel up lo --no-attach`; no shell "
       "was started or input delivered"},
      {"its daemon unreachable", {Form::daemon_unreachable, "kill", {}, "/h/.kel", "ConnectionRefused"},
       owning_daemon::readOnlyDaemonFailureMessage("/h/.kel", "kill", Error::DaemonUnreachable, "ConnectionRefused"),
       "DaemonUnreachable: could not ensure or connect to the kel daemon on lo for kill: ConnectionRefused. Check "
       "/h/.kel/daemon-stderr.log on lo and start that host's daemon from here: `kel up lo --no-attach`; no shell "
       "was started or input delivered"},
      {"its daemon another build", {Form::daemon_build_skew, "kill", {}, "/h/.kel", "0123abc"},
       owning_daemon::readOnlyDaemonFailureMessage("/h/.kel", "kill", Error::DaemonBuildSkew, "0123abc"),
       "DaemonBuildSkew: the kel daemon on lo answered at /h/.kel/kel.sock from commit 0123abc, but does not support "
       "kill. Stop it (`" + ssh + " KEL_HOME=/h/.kel /h/.kel/bin/keld daemon --stop`) and start it again from here: "
       "`kel up lo --no-attach`; existing shells survive the daemon restart"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(silent_refusal::sentence(row.refusal), row.local);
    // As the host's relayed standard error carries it, through each relay.
    const string line = "kel: " + silent_refusal::sentence(row.refusal) + string(silent_refusal::kFieldsMark) +
                        silent_refusal::fieldsJson(row.refusal);
    // Rewriting a line gives an empty result when there is nothing to change. Falling back to the
    // input makes a missed rewrite show up as a readable difference between the two texts.
    const remote_runner::RemoteKillStderrRewriter rewriter{"lo", ssh};
    EXPECT_EQ(rewriter.rewriteLine(line).value_or(line), "kel: " + row.told);
    // Feeds one character at a time, the hardest way a stream can be split. The rewriter may hold
    // text back until it has seen enough, so only the joined output including the final flush is
    // compared, and no part of the fields may slip out early.
    remote_runner::RemoteKillStderrRewriter streamed{"lo", ssh};
    string fed;
    for (char c : line + "\n") fed += streamed.feedText(string(1, c));
    EXPECT_EQ(fed + streamed.finishText(), "kel: " + row.told + "\n");
    // The staged path collects the output first and renders it later. It is given "s0.g1" for
    // every row, even those about "s0" or a daemon request, so the name in the result has to come
    // from the fields.
    remote_runner::StagedSendStderr staged;
    staged.add(line + "\n");
    EXPECT_EQ(staged.render("lo", "s0.g1", ssh), "kel: " + row.told + "\n");
  }
  // An older host's words for a stopped session host of no known pid name
  // no command: no pid can be typed in its place.
  const string older =
      "kel: kill refused: shell 's0' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
      "nothing was removed. Its session host (pid unknown) may be stopped: resume it with `kill -CONT <pid>`, then "
      "run: kel kill <host>/s0";
  // This line carries no fields, so it is rewritten from its words alone: 's0' becomes 'lo/s0',
  // and the <host> placeholder in the closing command becomes lo.
  EXPECT_EQ(remote_runner::RemoteKillStderrRewriter("lo", ssh).rewriteLine(older).value_or(older),
            "kel: kill refused: shell 'lo/s0' did not answer on its socket in time, so kel cannot tell whether it is "
            "gone, and nothing was removed. Its session host (pid unknown) may be stopped: if it is, resume it on lo, "
            "then run: kel kill lo/s0");
  // Fields that do not read as facts pass as the host's words: a shell named
  // by what no verb takes, a pid that is no number.
  const remote_runner::RemoteKillStderrRewriter rewriter{"lo", ssh};
  // Each entry spoils one thing: a subject with a semicolon, which would end up in a command the
  // user is invited to type; a pid given as a string; and a form that names no known refusal.
  for (const string bad : {
           R"({"form":"send","subject":"s0;rm","process":"p","waited_ms":1,"stopped":true,"home":"","detail":""})",
           R"({"form":"send","subject":"s0","process":"p","pid":"4242","waited_ms":1,"stopped":true,"home":"","detail":""})",
           R"({"form":"later","subject":"s0","process":"p","waited_ms":1,"stopped":true,"home":"","detail":""})",
       }) {
    // An empty result means the line passes through as it came. Bad fields must not be half used,
    // since a sentence built from some of them would state things the host never said.
    EXPECT_FALSE(rewriter.rewriteLine("kel: words silence=" + bad).has_value()) << bad;
  }
}

// The line a host's wait, label or dismiss writes of its daemon that did not
// answer, before the verb's own: the host's bare line is this machine's
// words; relayed, it crosses as its facts and reads as that host's daemon,
// resumed through the ssh that reaches it.
TEST(SilentSocketWords, AHostsUnansweredDaemonLineIsToldForThatHost) {
  const string ssh = "ssh -F /c lo";
  const Silence stopped{"this home's daemon", 4242, 3000, 2, true};
  // The subject here is the verb, and it shows in neither expected sentence; the line speaks only
  // of the daemon.
  const silent_refusal::Refusal told{silent_refusal::Form::daemon_unanswered, "label", stopped, "", ""};
  // The host's own sentence must equal the general account of the silence, so a change to that
  // account is carried into this form without a second copy of the words.
  EXPECT_EQ(silent_refusal::sentence(told), socket_witness::account(stopped, true));
  const string line = "kel: " + silent_refusal::line(told, true);
  // Written without the leading "kel: " that the other relayed refusals keep, and with a capital,
  // because this line stands by itself ahead of the verb's own.
  const string there =
      "The kel daemon on lo (pid 4242) is stopped, so it did not answer within 3000 ms, and 2 connections hold its "
      "socket; resume it with `" + ssh + " kill -CONT 4242`";
  EXPECT_EQ(remote_runner::RemoteKillStderrRewriter("lo", ssh).rewriteLine(line).value_or(line), there);
  // The same line split into single characters must give the same sentence and keep its newline,
  // so that the verb's own line starts on a fresh one.
  remote_runner::RemoteKillStderrRewriter streamed{"lo", ssh};
  string fed;
  for (char c : line + "\n") fed += streamed.feedText(string(1, c));
  EXPECT_EQ(fed + streamed.finishText(), there + "\n");
}

}  // namespace socket_witness_test
