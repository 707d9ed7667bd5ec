// What `kel send` decides before anything is delivered: key tokens, the
// foreground sample of a real terminal session, the attention observation
// from real store and hook-log files, the guard's verdicts and texts, the
// bare-handle refusal, the ancestry walk, and the kill reply reader.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/cli_verbs.h"
#include "cli/kill_verb.h"
#include "cli/send_verb.h"
#include "cli/shell_inventory.h"
#include "cli/shell_program.h"
#include "support/env_guard.h"
#include "support/fake_rpc_daemon.h"
#include "support/temp_home.h"

namespace kel::cli_verbs {
namespace send_guard_test {

using namespace send_verb;

using attention::Absent;
using attention::Lifecycle;
using attention::LifecycleSlots;
using attention::State;
using attention::Unreadable;
using shell_inventory::AncestryVerdict;
using shell_inventory::walkAncestry;
using shell_program::combineProgramLifecycle;
using shell_program::ProgramObservation;
using shell_program::readOwnProgram;
using O = SendObservation;
using C = SendForegroundClass;

// The expected ids show one run of numbers for letters and one for digits: ctrl-a is 13, so ctrl-C
// is 13 + 2 = 15 and ctrl-Z is 13 + 25 = 38, then "0" is 39 and "9" is 48, with y and N following
// at 49 and 50.
TEST(SendKeys, TokensMatchCaseInsensitivelyAndByExactLength) {
  struct Case {
    const char* token;
    // Empty means the token is no key. A longer word that merely starts with a key does not match
    // ("upp", "yes"), and ctrl- takes exactly one letter, so "ctrl-", "ctrl-1" and "ctrl-ab" all
    // miss.
    std::optional<std::uint8_t> id;
  } cases[] = {
      {"ctrl-C", 15}, {"Up", 1},      {"PAGEDOWN", 12}, {"ctrl-a", 13}, {"CTRL-Z", 38}, {"0", 39},
      {"9", 48},      {"y", 49},      {"N", 50},        {"Backspace", 8}, {"ctrl-1", {}}, {"ctrl-", {}},
      {"upp", {}},    {"", {}},       {"ctrl-ab", {}},  {"yes", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyTokenId(c.token), c.id) << c.token;
}

TEST(SendGuard, VerdictForEachObservationAndForegroundClass) {
  // Observations that leave the attention state in doubt. Only the foreground class decides these.
  const O unknownish[] = {O::unreadable, O::undelivered_submit, O::none, O::no_state};
  const O settled[] = {O::working, O::done, O::idle, O::error};
  // The class is crossed with every listed observation, because blocked must refuse and a settled
  // state must deliver whatever the terminal runs.
  for (C c : {C::harness, C::plain, C::unsampled}) {
    SendGuardFacts f{O::blocked, c, std::nullopt};
    EXPECT_EQ(sendAttentionVerdict(f), SendAttentionVerdict::refuse_blocked);
    for (O o : unknownish) {
      f.observation = o;
      // An unsampled foreground is treated like a harness: not knowing what runs refuses as well.
      // Only a foreground positively seen as plain lets an unknown state through.
      EXPECT_EQ(sendAttentionVerdict(f), c == C::plain ? SendAttentionVerdict::deliver
                                                       : SendAttentionVerdict::refuse_unknown);
    }
    for (O o : settled) {
      f.observation = o;
      EXPECT_EQ(sendAttentionVerdict(f), SendAttentionVerdict::deliver);
    }
  }
}

TEST(SendGuard, RefusalTextsAndExitStatuses) {
  // The NoPid fact is passed here although the foreground is known. The exact comparison below
  // proves that a blocked refusal does not pick up the daemon hint.
  auto blocked = sendGuardRefusal("s1.g1", {O::blocked, C::harness, Harness::claude}, NoPid{true, std::nullopt});
  ASSERT_TRUE(blocked);
  // Blocked exits with 45 and unknown with 46, so a calling script can tell the two refusals apart
  // without reading the text.
  EXPECT_EQ(blocked->exit_code, 45);
  EXPECT_EQ(blocked->message,
            "send refused: s1.g1 is blocked on an open question; nothing was delivered. Only its owner answers it: "
            "relay the question, and the owner attaches to the shell to answer.");

  auto unknown = sendGuardRefusal("s1.g1", {O::none, C::harness, Harness::claude}, std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->exit_code, 46);
  EXPECT_EQ(unknown->message,
            "send refused: s1.g1 is running claude and its attention state is unknown (no attention state); nothing "
            "was delivered. It may be at a startup or permission dialog, where typed input picks the default. Do "
            "not type; have the human use kel attach to inspect and answer it.");

  // An unsampled foreground together with a NoPid fact is the combination that adds the
  // explanation of why no sample could be taken.
  auto unsampled = sendGuardRefusal("s1.g1", {O::unreadable, C::unsampled, std::nullopt}, NoPid{true, std::nullopt});
  ASSERT_TRUE(unsampled);
  EXPECT_NE(unsampled->message.find("is running an unsampled foreground and its attention state is unknown "
                                    "(attention store unreadable)"),
            std::string::npos);
  // The expected text starts with a space because the hint is appended to the finished refusal
  // sentence and must stay its last part.
  EXPECT_TRUE(unsampled->message.ends_with(
      " The owning daemon supplied no shell PID for a live foreground sample. Older daemons may omit PID facts; "
      "run 'kel daemon --ensure' from this binary."));
  auto submit = sendGuardRefusal("s1.g1", {O::undelivered_submit, C::harness, Harness::codex}, std::nullopt);
  EXPECT_NE(submit->message.find("running codex and its attention state is unknown (attention submit undelivered)"),
            std::string::npos);
  // An empty result means deliver. A plain foreground passes with no attention state, and the
  // NoPid fact alone does not cause a refusal.
  EXPECT_FALSE(sendGuardRefusal("s1.g1", {O::none, C::plain, std::nullopt}, NoPid{true, std::nullopt}));

  // Names too long for the buffer fall back to fixed texts.
  std::string huge(800, 's');
  // With 800 bytes of name, the fallback drops the name and also the advice to relay the question,
  // but it still says that nothing was delivered.
  EXPECT_EQ(sendGuardRefusal(huge, {O::blocked, C::plain, std::nullopt}, std::nullopt)->message,
            "send refused: the target is blocked on an open question; nothing was delivered.");
  EXPECT_TRUE(sendGuardRefusal(huge, {O::no_state, C::harness, Harness::grok}, std::nullopt)
                  ->message.starts_with("send refused: the target is running grok and its attention state is unknown "
                                        "(no attention state)"));
  // The arguments are the target, the program that was expected and the program found. This check
  // compares names only and takes no attention state.
  EXPECT_EQ(expectForegroundRefusal("s1.g1", "vim", "claude"),
            "send refused: --expect-fg vim, but s1.g1 is running claude");
  // Here the target is short and the found program is 600 bytes long, so an overlong value in any
  // position can trigger the fixed text, not just the target.
  EXPECT_EQ(expectForegroundRefusal("s1.g1", "vim", std::string(600, 'x')), "send refused: --expect-fg did not hold");
}

TEST(SendGuard, ObservationOfTheStoredLifecycleAndSubmitFailures) {
  struct Case {
    attention::StoredLifecycle stored;
    // Time of the last failed submit, compared with the stored entry's time. The entry must be
    // strictly later to clear the failure: with a failure at 9, a plugin entry at 9 still gives
    // undelivered_submit, while one at 10 gives working. A blocked entry at 5 stays blocked even
    // though it is older.
    std::int64_t failure;
    // Says whether a failure was found at all. It is separate from the time because 0 is a usable
    // time: an absent store with failure 0 gives undelivered_submit when this is true and none
    // when it is false.
    bool failed;
    O want;
  } cases[] = {
      {Unreadable{}, 0, true, O::unreadable},
      {LifecycleSlots{Lifecycle{5, State::blocked}, std::nullopt}, 9, true, O::blocked},
      {LifecycleSlots{Lifecycle{5, State::working}, std::nullopt}, 9, true, O::undelivered_submit},
      {LifecycleSlots{Lifecycle{9, State::working}, std::nullopt}, 9, true, O::undelivered_submit},
      // A plugin entry after the failure clears it.
      {LifecycleSlots{Lifecycle{10, State::working}, std::nullopt}, 9, true, O::working},
      // A program entry does not.
      {LifecycleSlots{std::nullopt, Lifecycle{10, State::idle}}, 9, true, O::undelivered_submit},
      {Absent{}, 0, true, O::undelivered_submit},
      {Absent{}, 0, false, O::none},
      {LifecycleSlots{Lifecycle{1, std::nullopt}, std::nullopt}, 0, false, O::no_state},
      {LifecycleSlots{Lifecycle{1, State::done}, std::nullopt}, 0, false, O::done},
      {LifecycleSlots{Lifecycle{1, State::idle}, std::nullopt}, 0, false, O::idle},
      {LifecycleSlots{Lifecycle{1, State::error}, std::nullopt}, 0, false, O::error},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The rows have no names, so a mismatch is reported by its index in the table.
    EXPECT_EQ(observeHome(c.stored, c.failure, c.failed), c.want) << i;
  }
}

// What the daemon says of the shell's program joins the stored slots: the
// more urgent of the two wins, and a daemon that cannot say keeps only a
// blocked store (anything else reads as no entry, which a watch calls working).
// A row with a method-38 reply reads the daemon's word from a fake daemon
// that gives it: a reply about another surface is no word about this one.
TEST(ProgramLifecycle, TheDaemonsWordJoinsTheStoredSlots) {
  using K = ProgramObservation::Kind;
  using R = attention::ResolvedLifecycle;
  // The first slot holds the plugin's entry and the second the program's. These stores fill only
  // the first, so a program state in a result can only have come from the observation.
  const LifecycleSlots plugin_working{Lifecycle{5, State::working}, std::nullopt};
  const LifecycleSlots plugin_blocked{Lifecycle{5, State::blocked}, std::nullopt};
  const LifecycleSlots plugin_done{Lifecycle{5, State::done}, std::nullopt};
  // A well-formed method-38 answer about `key`: its program is blocked.
  auto answer = [](const std::string& key) {
    // The key is pasted in unescaped, which works for names like s1.g1 but not for one holding a
    // quote or a backslash. The time 6 is later than the stored 5, so a result shows which side it
    // came from.
    return "{\"surface_key\":\"" + key + "\",\"broker_instance\":\"" + std::string(32, 'b') +
           "\",\"status\":\"available\",\"instance\":\"" + std::string(32, 'a') +
           "\",\"program\":{\"state\":\"blocked\",\"ts\":6}}";
  };
  struct Case {
    const char* what;
    attention::StoredLifecycle stored;
    ProgramObservation program;
    R want;
    // Left empty, the row uses its `program` value directly. When set, `program` is ignored and
    // the observation is read from the fake daemon.
    std::string reply = {};
  } cases[] = {
      {"plugin working, program blocked", plugin_working, {K::entry, Lifecycle{6, State::blocked}},
       Lifecycle{6, State::blocked}},
      {"plugin blocked, program done", plugin_blocked, {K::entry, Lifecycle{6, State::done}},
       Lifecycle{5, State::blocked}},
      {"unavailable, store blocked", plugin_blocked, {K::unavailable, std::nullopt}, Lifecycle{5, State::blocked}},
      {"unavailable, store done", plugin_done, {K::unavailable, std::nullopt}, Absent{}},
      {"a daemon without program status", plugin_done, {K::legacy, std::nullopt}, Lifecycle{5, State::done}},
      {"no program entry, nothing stored", Absent{}, {K::entry, std::nullopt}, Absent{}},
      {"a program entry, nothing stored", Absent{}, {K::entry, Lifecycle{7, State::done}}, Lifecycle{7, State::done}},
      {"an unreadable store", Unreadable{}, {K::entry, Lifecycle{7, State::done}}, Unreadable{}},
      {"a reply naming this surface", plugin_done, {}, Lifecycle{6, State::blocked}, answer("s1.g1")},
      {"a reply naming another surface", plugin_done, {}, Absent{}, answer("s2.g1")},
  };
  test::TempDir home;
  // Guards `reply`, which the test rewrites for each row and the daemon's handler reads. Both are
  // declared before the daemon so that they outlive the handler that captures them by reference.
  std::mutex mu;
  std::string reply;
  test::FakeRpcDaemon daemon(
      home.file("kel.sock"),
      [&](std::uint8_t method, const std::string&) -> std::optional<std::string> {
        std::lock_guard g(mu);
        // Only method 38 gets the row's reply, so a reader that asked with another method would
        // not see the blocked program and its row would fail.
        if (method != 38) return std::nullopt;
        return reply;
      },
      R"({"version":"0.0.0","program_status_v1":true,"program_attention_read_v1":true})");
  ASSERT_TRUE(daemon.bound());
  for (const auto& c : cases) {
    {
      // The lock ends with this block, before the read below. Held across that call, it would keep
      // the handler from answering while the test waits for the answer.
      std::lock_guard g(mu);
      reply = c.reply;
    }
    // The reader is asked about s1.g1 in both daemon rows. The reply for s2.g1 is well formed, yet
    // it has to act like an unavailable daemon: the stored done is dropped and the result is
    // Absent.
    const ProgramObservation program = c.reply.empty() ? c.program : readOwnProgram(home.path(), "s1.g1", 2000);
    const R got = attention::resolved(combineProgramLifecycle(c.stored, program));
    // Stops the test on a different alternative, because the std::get below would throw if `want`
    // did not hold a Lifecycle too.
    ASSERT_EQ(got.index(), c.want.index()) << c.what;
    if (const auto* l = std::get_if<Lifecycle>(&got)) {
      EXPECT_EQ(*l, std::get<Lifecycle>(c.want)) << c.what;
    }
  }
}

TEST(SendGuard, HookFailureLogIsReadForTheBackingOnly) {
  test::TempDir home;
  const std::string log = home.file("attention-hook-failures.log");
  // No log file exists yet, and that reads as no failure, not as an error.
  EXPECT_FALSE(readSubmitFailure(home.path(), "s1.g1").found);
  test::writeFile(log,
                  "100\ts1.g1\tstate\t1\tsubmit_failed\n"
                  "300\ts1.g1\tprogress\t1\tsubmit_failed\n"  // progress does not count
                  "250\ts2.g1\tstate\t1\tsubmit_failed\n"     // another backing
                  "not a record\n"
                  "200\ts1.g1\tclear\t2\tbin_unresolved\n"
                  "400\ts1.g1\tstate\t1\tsubmit_failed");  // still being written
  auto f = readSubmitFailure(home.path(), "s1.g1");
  EXPECT_TRUE(f.found);
  // The newest record that counts wins, by time. 300 is progress, 250 belongs to s2.g1 and 400 has
  // no closing newline, which leaves 100 and 200. The record at 200 also shows that a clear counts
  // as well as a state.
  EXPECT_EQ(f.time, 200);
  // A log of 8193 bytes that holds nothing but empty lines yields no failure.
  test::writeFile(log, std::string(8193, '\n'));
  EXPECT_FALSE(readSubmitFailure(home.path(), "s1.g1").found);
}

TEST(SendGuard, BlockedInTheAttentionHomeWinsOverTheHome) {
  test::TempDir home, other;
  test::EnvGuard env{"KEL_ATTENTION_HOME"};
  test::writeFile(home.file("attention.json"),
                  "{\"version\":1,\"envelopes\":{\"s1.g1\":{\"state\":\"working\",\"ts\":5}}}");
  // A value inherited from the environment would add a second store to the first observation, so
  // it is removed before anything is read.
  env.unset("KEL_ATTENTION_HOME");
  EXPECT_EQ(observeAttention(home.path(), "s1.g1"), O::working);
  test::writeFile(other.file("attention.json"),
                  "{\"version\":1,\"envelopes\":{\"s1.g1\":{\"state\":\"blocked\",\"ts\":6}}}");
  env.set("KEL_ATTENTION_HOME", other.path());
  EXPECT_EQ(observeAttention(home.path(), "s1.g1"), O::blocked);
  test::writeFile(other.file("attention.json"),
                  "{\"version\":1,\"envelopes\":{\"s1.g1\":{\"state\":\"done\",\"ts\":6}}}");
  // The other store's done has time 6 and the home's working has time 5, yet working is reported.
  // The attention home overrides the home only when it says blocked, not because it is newer.
  EXPECT_EQ(observeAttention(home.path(), "s1.g1"), O::working);
}

// A session on its own pseudo-terminal whose leader runs `program` (a link
// to sleep under the given name), as a shell runs its foreground job.
class TerminalSession {
 public:
  explicit TerminalSession(const std::string& program) {
    int master = -1;
    // forkpty makes the child the leader of a new session with the pseudo-terminal as its
    // controlling terminal, which is what the sampler needs to find a foreground. If the fork
    // fails, pid_ is -1 and the master stays -1, so the destructor has nothing to undo.
    pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
    // The child must not return into the test. If exec fails it leaves through _exit, which skips
    // the exit handlers and buffered output copied from the parent.
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    master_ = master;
  }
  ~TerminalSession() {
    // The check matters for more than tidiness: kill with -1 would signal every process this user
    // may signal. After the kill, waitpid reaps the child so that no zombie outlives the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

TEST(SendGuard, ForegroundSampleNamesTheProgramOfTheTerminal) {
  test::TempDir dir;
  // The second name begins with a harness name but is not one, which checks that the whole name is
  // compared and not a prefix.
  const std::string claude = dir.file("claude"), other = dir.file("claude-code");
  // Running sleep through a link gives the process the link's name, so the test needs no real
  // harness installed.
  ASSERT_EQ(::symlink("/bin/sleep", claude.c_str()), 0);
  ASSERT_EQ(::symlink("/bin/sleep", other.c_str()), 0);
  {
    TerminalSession s(claude);
    SendGuardFacts f;
    // Sampling is repeated because the child may not have reached exec yet, and until then it
    // still carries the test program's name.
    ASSERT_TRUE(test::waitUntil([&] {
      f = sampleForeground(s.pid());
      return f.foreground_class == C::harness;
    }));
    EXPECT_EQ(f.harness, Harness::claude);
  }
  {
    TerminalSession s(other);
    SendGuardFacts f;
    ASSERT_TRUE(test::waitUntil([&] {
      f = sampleForeground(s.pid());
      return f.foreground_class != C::unsampled;
    }));
    EXPECT_EQ(f.foreground_class, C::plain);
  }
  // A process that leads no terminal session is not sampled.
  EXPECT_EQ(sampleForeground(::getpid()).foreground_class, C::unsampled);
  // With no PID there is nothing to sample. The class is then unsampled, not plain, and the guard
  // refuses an unknown state for it.
  EXPECT_EQ(sampleForeground(std::nullopt).foreground_class, C::unsampled);
  // Harness names match by exact case, unlike key tokens: "Claude" counts as a plain program.
  EXPECT_EQ(classifyForeground("Claude").foreground_class, C::plain);
  EXPECT_EQ(classifyForeground("codex").harness, Harness::codex);
}

TEST(SendSender, AncestryWalkFindsTheEnclosingShellOrPidOne) {
  const std::int32_t parent = static_cast<std::int32_t>(::getppid());
  // 0 and -3 stand for shells without a usable PID. The walk has to pass over them and still
  // report the parent's position in the list as given, which is 2.
  const std::int32_t pids[] = {0, -3, parent};
  auto v = walkAncestry(static_cast<std::int32_t>(::getpid()), pids);
  EXPECT_EQ(v.kind, AncestryVerdict::Kind::shell);
  EXPECT_EQ(v.index, 2u);
  // With no shells to match, the walk climbs from this process to the top of the tree and reports
  // outside. Starting from PID 0 is a failure instead, so a bad start is not taken for a sender
  // outside every shell.
  EXPECT_EQ(walkAncestry(static_cast<std::int32_t>(::getpid()), {}).kind, AncestryVerdict::Kind::outside);
  EXPECT_EQ(walkAncestry(0, {}).kind, AncestryVerdict::Kind::failed);
}

TEST(SendBareHandle, RefusalNamesWhatTheHandleBacksNow) {
  // Only the backing and the working directory are filled in, and the message shows just those two
  // facts.
  SendRefusal now{CurrentBacking{"s3.g7", std::nullopt, std::string("/work"), std::nullopt}, std::nullopt};
  EXPECT_EQ(sendRefusalMessage({"", "s3"}, "s3", now),
            "send refuses 's3': a handle is lineage-blind and now backs s3.g7 (cwd /work). Name the backing: kel "
            "send s3.g7 ...");
  // The first part of the target is carried into the advice as "box/". With no backing known, the
  // generation is left as the placeholder <N> for the user to look up.
  EXPECT_EQ(sendRefusalMessage({"box", "s3"}, "s3", SendRefusal{}),
            "send refuses 'box/s3': a handle is lineage-blind and the daemon that owns it named no backing. Run "
            "'kel ls', then name the backing: kel send box/s3.g<N> ...");
  // A working directory can contain control bytes. Printed raw, the escape sequence here would
  // recolour the user's terminal, so no ESC byte may reach the message.
  SendRefusal odd{CurrentBacking{"s3.g7", std::nullopt, std::string("/a\x1b[31mb"), std::nullopt}, std::nullopt};
  EXPECT_EQ(sendRefusalMessage({"", "s3"}, "s3", odd).find('\x1b'), std::string::npos);
}

TEST(KillReply, NamedRefusalsOkAndEverythingElse) {
  struct Case {
    const char* reply;
    // Empty means the kill succeeded, which takes "ok" being true. Recognised error texts map to
    // their own errors. An unknown text, an error that is not a string, a reply that is not an
    // object and broken JSON all become RpcError, so no odd reply passes for a finished kill.
    std::optional<Error> error;
  } cases[] = {
      {"{\"ok\":true}", std::nullopt},
      {"{\"ok\":false}", Error::RpcError},
      {"{\"error\":\"KillNotConfirmed\"}", Error::KillNotConfirmed},
      {"{\"error\":\"KillNoGoneProof\"}", Error::KillNoGoneProof},
      {"{\"error\":\"stale shell handle\"}", Error::StaleShellHandle},
      {"{\"error\":\"generation ended; handle reoccupied\"}", Error::LineageRetiredSlotReoccupied},
      {"{\"error\":\"pid=7 vim stays\"}", Error::RpcError},
      {"{\"error\":7}", Error::RpcError},
      {"[]", Error::RpcError},
      {"not json", Error::RpcError},
  };
  for (const auto& c : cases) {
    std::string text;
    auto r = kill_verb::parseKillReply(c.reply, text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.reply;
    } else {
      // Stops here if the reply was accepted, since reading error() from a successful result is
      // not valid.
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), *c.error) << c.reply;
    }
  }
  std::string text;
  (void)kill_verb::parseKillReply("{\"error\":\"pid=7 vim stays\"}", text);
  // RpcError alone would lose the daemon's reason, so an unrecognised error text is handed back
  // word for word through the second argument.
  EXPECT_EQ(text, "pid=7 vim stays");
}

}  // namespace
}  // namespace kel::cli_verbs
