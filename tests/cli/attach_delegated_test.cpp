// A create another party performed (the desktop app, or launchd for it),
// judged the way the attach client joins it: the test plays that party,
// leaving behind a real socket (answering, refusing or none), the daemon's
// state document and journaled deaths in a temporary home, and the client's
// judgement and endings are checked against them.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "cli/command.h"
#include "cli/attach_verb.h"
#include "session_host/socket.h"
#include "state/session_liveness.h"
#include "state/session_state.h"
#include "state/watch.h"
#include "support/fake_session_host.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace attach_delegated_test {

using attach_verb::CreateAttachMode;
using attach_verb::CreateStage;
using attach_verb::CreateTerminal;
using attach_verb::JoinRefusal;
using TKind = CreateTerminal::Kind;

// What stands at the backing's socket path when the client looks. The last two are kept apart
// because the judgement differs: with a materialized slot, a path that refuses ends in
// JoinRefusal::gone, no path at all in JoinRefusal::absent.
enum class Socket { answers, refuses, none };

struct Party {
  app_delegate::MintReport report{};
  Socket socket = Socket::none;
  bool slot = false;          // the state document holds the backing's slot
  bool materialized = false;  // ... materialized
  // Goes into the state document as the next generation to hand out. The cases for s1.g1 use 2,
  // one past the generation already taken.
  std::uint64_t next_generation = 1;
  std::optional<watch::ExitCode> death{};  // journaled for the backing
};

// Holds one create's whole world, so each case needs a fresh one. The policy and the leftovers
// share one home and one socket directory; that is how the judgement finds what leave wrote. Tests
// build it as a local object: it is not a gtest fixture, although the suite has the same name.
class DelegatedCreate {
 public:
  DelegatedCreate(std::string backing, CreateAttachMode mode = CreateAttachMode::managed_interactive)
      : backing_(std::move(backing)) {
    ::mkdir(home_.file("dod").c_str(), 0700);
    socket_dir_ = home_.file("dod");
    policy.home = home_.path();
    policy.socket_dir = socket_dir_;
    policy.attach_name = backing_;
    policy.session_name = backing_;
    policy.mode = mode;
  }
  ~DelegatedCreate() {
    // Stays -1 unless a case asked for a refusing socket. The descriptor is held until here so
    // that the bound socket lasts through the judgement.
    if (refusing_ >= 0) ::close(refusing_);
  }

  // What the party leaves behind once its create has run.
  void leave(const Party& p) {
    session_state::SessionState st;
    st.next_shell_backing_generation = p.next_generation;
    // Without a slot the document still exists but lists no shell, which is how a released
    // reservation looks to the client.
    if (p.slot) {
      session_state::ShellSlot slot;
      // The handle is the part before the dot: s1.g1 gives s1. A backing without a generation has
      // no dot, find returns npos, and the whole of s1 is kept.
      slot.handle = backing_.substr(0, backing_.find('.'));
      slot.backing_id = backing_;
      slot.materialized = p.materialized;
      st.shell_slots.push_back(slot);
    }
    auto doc = session_state::serializeDaemonDoc(st);
    // A failed ASSERT returns from the function it stands in, so leave has to return void. It does
    // not stop settle, which still goes on to judge.
    ASSERT_TRUE(doc);
    writeFile(home_.file("keld-state.json"), *doc);
    const std::string sock = socket_dir_ + "/" + backing_;
    if (p.socket == Socket::answers) host_ = std::make_unique<FakeSessionHost>(sock, FakeSessionHost::Options{});
    if (p.socket == Socket::refuses) refusing_ = FakeSessionHost::boundOnly(sock);
    if (p.death) {
      watch::ShellDied died{backing_, std::nullopt, 1, p.death};
      ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(socket_dir_, watch::LifecycleEvent{died}));
    }
  }

  // The order matters: the observation reads the disk and dials the socket, so everything the
  // party leaves must be in place before it starts.
  attach_verb::CreateSettlement settle(const Party& p) {
    leave(p);
    return attach_verb::settleDelegatedProbe(policy, attach_verb::observeDelegatedCreate(policy, p.report));
  }

  attach_verb::CreateAttachPolicy policy;

 private:
  // Declared before host_ and therefore destroyed after it, so the fake host ends while the home
  // that holds its socket is still there.
  TempHome home_;
  std::string backing_;
  std::string socket_dir_;
  std::unique_ptr<FakeSessionHost> host_;
  int refusing_ = -1;
};

// The desktop app's side of the report. With accepts_death a journaled death counts as the
// create's receipt; unknown_app stands for an app that could not be identified, which leaves the
// outcome unknown.
app_delegate::MintReport app(bool created, bool unknown_app = false, bool accepts_death = false) {
  app_delegate::MintReport r;
  r.mint = app_delegate::AppJoin{};
  r.created = created;
  r.unknown_app = unknown_app;
  r.accepts_death = accepts_death;
  return r;
}

// The launchd side, reached after the app may have declined. The decline matters only for wording:
// its reason ends up behind app_declined: in the logged warning.
app_delegate::MintReport launchd(std::optional<app_delegate::AppDecline> decline, bool accepts_death = false) {
  app_delegate::MintReport r;
  r.mint = app_delegate::LaunchdJoin{std::move(decline), 100017, true};
  r.created = true;
  r.accepts_death = accepts_death;
  return r;
}

// Null means the create was joined. The pointer reaches into the settlement, so the caller must
// keep that in a variable for as long as it uses the result.
const CreateTerminal* terminal(const attach_verb::CreateSettlement& s) { return std::get_if<CreateTerminal>(&s.value); }

TEST(DelegatedCreate, EachJudgementOfWhatThePartyLeftBehind) {
  struct Case {
    const char* what = "";
    std::string backing{};
    CreateAttachMode mode = CreateAttachMode::managed_interactive;
    Party party{};
    std::optional<TKind> ending{};  // none: joined
    // Stage and error are read only for a failure ending, refusal only for gate_refused. Rows that
    // spell out ensure and Unexpected before a refusal do so just to reach the later member.
    CreateStage stage = CreateStage::ensure;
    Error error = Error::Unexpected;
    JoinRefusal refusal = JoinRefusal::gone;
    // Matched as a substring. The row with a refusal of 60 letters expects 48 of them and then a
    // newline; without the newline an uncut reason would match too.
    std::string log{};  // a mint-route warning that must be logged
  };
  const auto M = CreateAttachMode::managed_interactive;
  const auto L = CreateAttachMode::legacy_interactive;
  const auto D = CreateAttachMode::detached;
  // A party reads as report, socket, slot, materialized, next generation, death. So {app(true),
  // Socket::none, false, false, 2} is a create the app reports as done, with no socket and no slot
  // in the document.
  const std::vector<Case> cases = {
      {"an answering host is joined", "s1.g1", M, {app(true), Socket::answers, true, false, 2}, std::nullopt},
      {"launchd's answering host is joined", "s1.g1", L, {launchd(std::nullopt), Socket::answers, true, false, 2},
       std::nullopt},
      {"an app's created backing with a generation is joined before it answers", "s1.g1", L,
       {app(true), Socket::none, true, false, 2}, std::nullopt},
      {"an app's created backing without a generation is a failed attach", "s1", L,
       {app(true), Socket::none, true, false, 2}, TKind::failure, CreateStage::ensure, Error::AppMintAttachFailed,
       JoinRefusal::gone, "mint route=app session=s1 reason=AppMintAttachFailed"},
      {"an app nobody could identify leaves the outcome unknown", "s1.g1", L,
       {app(false, true), Socket::none, true, false, 2}, TKind::failure, CreateStage::ensure,
       Error::AppMintOutcomeUnknown, JoinRefusal::gone, "mint route=app session=s1.g1 reason=AppMintOutcomeUnknown"},
      {"launchd's unproven backing names the app's decline", "s1.g1", L,
       {launchd(app_delegate::AppDecline::undelivered(app_delegate::Undelivered::unanswered)), Socket::none, true,
        false, 2},
       TKind::failure, CreateStage::mint_outcome_unknown, Error::LaunchdMintOutcomeUnknown, JoinRefusal::gone,
       "mint route=launchd session=s1.g1 reason=backing_unproved app_declined:unanswered"},
      {"launchd's unproven backing with the app's own refusal", "s1.g1", L,
       {launchd(app_delegate::AppDecline::refused(std::string(60, 'r'))), Socket::refuses, true, false, 2},
       TKind::failure, CreateStage::mint_outcome_unknown, Error::LaunchdMintOutcomeUnknown, JoinRefusal::gone,
       "reason=backing_unproved app_declined:" + std::string(48, 'r') + "\n"},
      {"a materialized slot whose host refuses is refused gone", "s1.g1", L,
       {app(false), Socket::refuses, true, true, 2}, TKind::gate_refused, CreateStage::ensure, Error::Unexpected,
       JoinRefusal::gone},
      {"a materialized slot without a socket is refused absent", "s1.g1", L,
       {app(false), Socket::none, true, true, 2}, TKind::gate_refused, CreateStage::ensure, Error::Unexpected,
       JoinRefusal::absent},
      {"a journaled death that is the receipt ends the create", "s1.g1", M,
       {app(true, false, true), Socket::refuses, true, false, 2, watch::ExitCode{watch::ExitCode::Kind::code, 3}},
       TKind::death},
      {"a managed refusal finds the death without a receipt", "s1.g1", M,
       {launchd(std::nullopt), Socket::refuses, true, false, 2, watch::ExitCode{watch::ExitCode::Kind::signal, 9}},
       TKind::death},
      {"a detached create takes the death as its receipt", "s1.g1", D,
       {app(true, false, true), Socket::none, true, false, 2, watch::ExitCode{watch::ExitCode::Kind::code, 0}},
       TKind::detached_receipt},
      {"a released reservation", "s1.g1", L, {app(true), Socket::none, false, false, 2}, TKind::released},
      {"a released reservation's death still decides", "s1.g1", L,
       {app(true, false, true), Socket::none, false, false, 2, watch::ExitCode{watch::ExitCode::Kind::code, 5}},
       TKind::death},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DelegatedCreate create(c.backing, c.mode);
    // Must be in place before settle, since the mint-route warnings are written to stderr during
    // the judgement.
    FdCapture err(2);
    auto settled = create.settle(c.party);
    const std::string logged = err.finish();
    const CreateTerminal* t = terminal(settled);
    // A joined create must also be silent about its route. The loop moves on here because there is
    // no terminal to look into below.
    if (!c.ending) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(logged.find("mint route="), std::string::npos) << logged;
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, *c.ending);
    if (t->kind == TKind::failure) {
      EXPECT_EQ(t->failure.stage, c.stage);
      // For an unknown mint outcome the row's error is not compared; those rows are told apart by
      // the reason in their log text.
      if (c.stage != CreateStage::mint_outcome_unknown) {
        EXPECT_EQ(t->failure.error, c.error);
      }
    }
    if (t->kind == TKind::gate_refused) {
      EXPECT_EQ(t->refusal, c.refusal);
    }
    if (t->kind == TKind::death) {
      // Compared with the very value leave journaled, so it has to survive the trip through the
      // journal.
      EXPECT_EQ(t->exit_code, c.party.death);
    }
    if (!c.log.empty()) {
      EXPECT_THAT(logged, testing::HasSubstr(c.log));
    }
  }
}

// The looks at the deaths journal of `socket_dir`: each opens its lock file,
// counted from the watch set here. Its closes are watched too: the kernel
// folds an event into the one before it when they are alike, and an open
// never follows an open.
class JournalLooks {
 public:
  // Non-blocking, because taken reads until nothing is left and would otherwise hang on the last
  // read.
  explicit JournalLooks(std::string_view socket_dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    const std::string journal = watch::getDeathJournalPath(socket_dir);
    const std::string lock = journal.substr(0, journal.rfind('/')) + "/deaths.lock";
    // inotify can only watch a path that exists, so the journal needs an entry before this object
    // is made. If either call fails, watching() stays false.
    if (fd_ >= 0) watching_ = ::inotify_add_watch(fd_, lock.c_str(), IN_OPEN | IN_CLOSE) >= 0;
  }
  ~JournalLooks() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return watching_; }
  // The opens since the last count.
  int taken() {
    // Reading consumes the events, so each call starts again from zero. Closes are read as well
    // but add nothing.
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        opens += (e->mask & IN_OPEN) != 0;
        // Records vary in length: a fixed header followed by len bytes of name, so the step has to
        // include both.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return opens;
  }

 private:
  int fd_;
  bool watching_ = false;
};

// A wait for a death looks at the journal again and again until its
// deadline, however fast the machine; a ready probe looks once.
TEST(DelegatedCreate, AReadyProbeNeverWaitsForADeath) {
  DelegatedCreate create("s2.g1");
  // Another shell's death makes the journal and its lock.
  watch::ShellDied other{"s1.g1", std::nullopt, 1, watch::ExitCode{watch::ExitCode::Kind::code, 0}};
  // Done before the watch is set, so that the lock file exists and the opens of this append are
  // not counted.
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(create.policy.socket_dir, watch::LifecycleEvent{other}));
  JournalLooks looks(create.policy.socket_dir);
  ASSERT_TRUE(looks.watching());
  // Measures the price of one look in opens. Only s1.g1 has a death here, so this look for s2.g1
  // finds none, as the probe's own would.
  ASSERT_TRUE(session_liveness::lookupJournaledDeath(create.policy.socket_dir, "s2.g1"));
  const int one_look = looks.taken();
  // With a baseline of zero the final comparison would also pass if the journal were never looked
  // at.
  ASSERT_GE(one_look, 1);
  // The report accepts a death, which gives the client a reason to look, but the party has none:
  // leave then appends nothing, and the opens counted afterwards come from the judgement.
  auto settled = create.settle({app(true, false, true), Socket::answers, true, false, 2});
  EXPECT_EQ(terminal(settled), nullptr);
  // Equality checks both sides: if one look costs one open, two opens would mean a second look and
  // none would mean the journal was skipped.
  EXPECT_EQ(looks.taken(), one_look);
}

// Writes straight to descriptor 2, so the line is out before the renderer ends the process. The
// prefix and newline added here are part of the patterns expected below.
void printLine(std::string_view line) {
  std::string out = "kel: " + std::string(line) + "\n";
  (void)!::write(2, out.data(), out.size());
}

// Most endings exit the process, so EXPECT_EXIT runs each in a child and searches its stderr for
// the pattern.
TEST(DelegatedCreate, EndingsAreWordedWithTheirStatuses) {
  TempHome home;
  attach_verb::CreateContext ctx;
  ctx.home = home.path();
  ctx.backing = "s7.g2";
  ctx.report = attach_refusal::Report{printLine, attach_refusal::Channel::pty};
  auto fail = [](CreateStage stage, bool released = false) {
    CreateTerminal t;
    t.failure = attach_verb::CreateStageFailure{stage, Error::Unexpected, released};
    return t;
  };
  EXPECT_EXIT(attach_verb::renderCreateTerminal(ctx, fail(CreateStage::mint_outcome_unknown)), testing::ExitedWithCode(44),
              "kel: creation outcome unknown for s7.g2; retry this identity\n");
  EXPECT_EXIT(attach_verb::renderCreateTerminal(ctx, fail(CreateStage::mint_refused, true)), testing::ExitedWithCode(48),
              "kel: mint refused for s7.g2 \\(reservation released, mint-refusal-v1\\)\n");
  // The newline right after the name is what rules out the reservation clause of the case above.
  EXPECT_EXIT(attach_verb::renderCreateTerminal(ctx, fail(CreateStage::mint_refused)), testing::ExitedWithCode(48),
              "kel: mint refused for s7.g2\n");
  CreateTerminal gone;
  gone.kind = TKind::gate_refused;
  EXPECT_EXIT(attach_verb::renderCreateTerminal(ctx, gone), testing::ExitedWithCode(42),
              "backing gone: shell 's7.g2' no longer accepts attaches");
  CreateTerminal died;
  died.kind = TKind::death;
  died.exit_code = watch::ExitCode{watch::ExitCode::Kind::code, 3};
  // The client's own status is 42 for a death, not the shell's exit code 3.
  EXPECT_EXIT(attach_verb::renderCreateTerminal(ctx, died), testing::ExitedWithCode(42), "s7.g2");
  CreateTerminal receipt;
  receipt.kind = TKind::detached_receipt;
  // Runs in the test process itself, so an exit here would end the whole test program.
  attach_verb::renderCreateTerminal(ctx, receipt);  // returns
}

}  // namespace
}  // namespace kel::test
