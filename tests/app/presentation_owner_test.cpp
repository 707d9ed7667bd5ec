// The presentation owner on an injected clock and world: operations through
// their states, replay and conflicts, capacities, subscriptions that fall
// behind, and parked waits answered by the timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/presentation.h"
#include "app/presentation_host.h"
#include "base/io_ctx.h"
#include "relay/client_metadata_storage.h"
#include "session_host/ipc.h"
#include "support/env_guard.h"
#include "support/fake_session_host.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::presentation {
namespace presentation_owner_test {

namespace w = presentation_wire;
namespace pm = presentation_membership;
using namespace std::chrono_literals;

// The owner is built with kInstance. kView is the view bound as the only viewer by default,
// kOtherView one that is not bound, and kInc the incarnation that membership answers report.
const std::string kInstance(32, 'a');
const std::string kView(32, 'd');
const std::string kOtherView(32, 'e');
const std::string kConn(32, 'f');
const std::string kInc(32, '9');

// Writes n in decimal into the last three places of a 32-digit id, so opId(50) ends in 050. Ids
// are distinct for n from 0 to 999; beyond that they repeat.
std::string opId(int n) {
  std::string s(32, '0');
  s[31] = static_cast<char>('0' + n % 10);
  s[30] = static_cast<char>('0' + n / 10 % 10);
  s[29] = static_cast<char>('0' + n / 100 % 10);
  return s;
}

// The world the owner sees: a clock that runs with the real one plus a
// shift the test moves, one membership answer, a roster, and the late
// answers it was given.
struct World {
  // Nanoseconds added to the real clock. It is atomic because the test moves it while the timer
  // thread reads the time; the members below are guarded by mu instead.
  std::atomic<std::int64_t> shift{0};
  std::mutex mu;
  std::condition_variable cv;
  pm::Membership membership;
  std::set<std::string> live{"s1.g1", "s3.g2"};
  std::vector<std::pair<Connection, w::Answer>> answers;

  World() { bindViewer(kView); }
  std::int64_t now() const { return io_ctx::systemClock().monotonicNs() + shift.load(); }
  // Replaces the whole membership answer. Only the first client carries the view; the others are
  // connections without one, so a count of 2 makes the viewer ambiguous.
  void bindViewer(const std::string& view, std::uint32_t clients = 1) {
    std::lock_guard lk(mu);
    membership = pm::Membership{};
    membership.state = pm::State::available;
    membership.backing = "s1.g1";
    membership.incarnation = kInc;
    membership.client_count = clients;
    membership.capture.len = clients;
    membership.capture.count = clients;
    for (std::uint32_t i = 0; i < clients; ++i) {
      std::copy(kConn.begin(), kConn.end(), membership.capture.members[i].connection_id.begin());
      // The connection ids start as copies, and the first character is changed to the index to
      // keep them distinct.
      membership.capture.members[i].connection_id[0] = static_cast<char>('0' + i);
      if (i == 0) {
        std::array<char, 32> v{};
        std::copy(view.begin(), view.end(), v.begin());
        membership.capture.members[i].view_id = v;
      }
    }
  }
  // The callbacks hold a pointer to this World, so it must outlive the owner that calls them. They
  // run on the test thread and on the timer thread, which is why they take the lock.
  Environment env() {
    Environment e;
    e.now_ns = [this] { return now(); };
    e.read_membership = [this](const pm::Query& q, std::int64_t) {
      std::lock_guard lk(mu);
      pm::Membership m = membership;
      // Echoes whichever backing was asked for, so membership answers available for any source.
      // Whether the source still runs is a separate question, answered by backing_live from the
      // roster.
      m.backing = q.backing;
      return m;
    };
    e.backing_live = [this](std::string_view b) {
      std::lock_guard lk(mu);
      return live.count(std::string(b)) > 0;
    };
    // Receives the answers to parked waits with the connection each belongs to, and wakes
    // awaitAnswers.
    e.answer_parked = [this](Connection c, const w::Answer& a) {
      std::lock_guard lk(mu);
      answers.emplace_back(c, a);
      cv.notify_all();
    };
    return e;
  }
  // Waits (with a deadline) until `n` late answers arrived.
  bool awaitAnswers(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    // The predicate is checked before sleeping, so answers that came in before this call count as
    // well.
    return cv.wait_for(lk, limit, [&] { return answers.size() >= n; });
  }
};

class OwnerTest : public ::testing::Test {
 protected:
  // The order of these members matters: world is built before owner, which takes its callbacks,
  // and is destroyed after it.
  World world;
  Owner owner{world.env(), kInstance};
  std::thread timer;

  // runTimer returns only after stop, so stop has to come before the join. Some tests start no
  // timer or join it themselves, hence the check. A second stop after a test's own is allowed.
  void TearDown() override {
    owner.stop();
    if (timer.joinable()) timer.join();
  }
  void startTimer() {
    timer = std::thread([this] { owner.runTimer(); });
  }

  // For requests that must be answered at once. A parked outcome is recorded as a failure and
  // replaced by a refusal, so the caller still gets an answer to look at. Waits that should park
  // go to owner.serve directly.
  w::Answer ask(int n, w::Op op, Connection c = 7) {
    Outcome o = owner.serve(w::Request{std::move(op), kInstance, opId(n)}, c);
    EXPECT_FALSE(o.parked());
    return o.answer ? *o.answer : w::Answer(w::Refusal::invalidState());
  }
  // A refusal here records a failure and gives a default Reply, so the test goes on without
  // reading the wrong alternative of the variant.
  static w::Reply reply(const w::Answer& a) {
    EXPECT_TRUE(std::holds_alternative<w::Reply>(a));
    return std::holds_alternative<w::Reply>(a) ? std::get<w::Reply>(a) : w::Reply{};
  }
  // Calls with the same arguments make equal requests, which is what a replay needs; changing rdev
  // makes the same operation id a conflict.
  static w::op::Prepare prep(std::uint64_t rdev = 34816, std::string backing = "s1.g1") {
    return w::op::Prepare{rdev, w::Route{}, std::move(backing)};
  }
  std::string subscribe() {
    auto s = owner.subscribe(std::string(32, '1'), std::nullopt);
    EXPECT_TRUE(s);
    return s ? *s : std::string();
  }
  // Pulls every queued frame.
  std::vector<w::EventFrame> drain(const std::string& sub) {
    // Stops at empty and at closed alike, so an empty result does not prove that the subscription
    // is still open.
    std::vector<w::EventFrame> out;
    for (;;) {
      Next n = owner.nextEvent(sub);
      if (n.kind != Next::Kind::event) return out;
      out.push_back(*n.frame);
    }
  }
  w::Binder binder(const std::string& sub, const std::string& view = kView) { return w::Binder{sub, view}; }
  // A prepared operation won by (sub, kView).
  void claimed(int n, const std::string& sub) {
    // Needs an open subscription, or the prepare would be declined with no_viewer. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_EQ(reply(ask(n, prep())).state, w::State::pending);
    ASSERT_EQ(reply(ask(n, w::op::Claim{binder(sub)})).state, w::State::prepared);
  }
  // Walks the whole path: pending, prepared by the claim, placing by the present, authorized by
  // the authorize. The claim and the authorize name the winner through a binder; the present names
  // only the target.
  void authorized(int n, const std::string& sub) {
    claimed(n, sub);
    ASSERT_EQ(reply(ask(n, w::op::Present{*w::Target::of(kInstance, "s3.g2")})).state, w::State::placing);
    ASSERT_EQ(reply(ask(n, w::op::Authorize{binder(sub)})).state, w::State::authorized);
  }
};

// With no subscription there is nobody to ask, so the prepare is sealed as declined at once. The
// rest checks what the owner remembers about that id.
TEST_F(OwnerTest, PrepareWithoutSubscriberDeclinesAndReplays) {
  const w::Reply first = reply(ask(1, prep()));
  EXPECT_EQ(first.state, w::State::declined);
  EXPECT_EQ(first.reason, w::Reason::no_viewer);
  EXPECT_EQ(first.remaining_ms, 0u);
  // A repeat gets the stored reply, field for field. The same id with other contents is a
  // conflict, so an id cannot be reused for a second operation.
  EXPECT_EQ(reply(ask(1, prep())), first);
  EXPECT_EQ(std::get<w::Refusal>(ask(1, prep(99))), w::Refusal::conflict());
  // Another instance changes nothing; an unknown id is unknown.
  Outcome stale = owner.serve(w::Request{w::op::Get{}, std::string(32, 'b'), opId(1)}, 7);
  EXPECT_EQ(std::get<w::Refusal>(*stale.answer), w::Refusal::staleInstance());
  const w::Reply unknown = reply(ask(2, w::op::Get{}));
  // Get may ask about an id the owner does not hold and is told unknown, with no source backing. A
  // claim on such an id is refused, since there is nothing to win.
  EXPECT_EQ(unknown.state, w::State::unknown);
  EXPECT_FALSE(unknown.source_backing);
  EXPECT_EQ(std::get<w::Refusal>(ask(2, w::op::Claim{binder(std::string(32, '2'))})), w::Refusal::invalidState());
  // Sealed operations are forgotten 301 s later.
  world.shift += 301'000'000'000;
  // The shift is 301 s in nanoseconds. The id that answered declined before is now the same to the
  // owner as one it has not seen.
  EXPECT_EQ(reply(ask(1, w::op::Get{})).state, w::State::unknown);
}

TEST_F(OwnerTest, FullOperationQueuesEventsToTheWinner) {
  const std::string sub = subscribe();
  // The ready frame is taken out first, so the count below covers only what the operation itself
  // queued.
  ASSERT_EQ(drain(sub).size(), 1u) << "ready";
  authorized(1, sub);
  auto events = drain(sub);
  // Four steps queue two events, one for the prepare and one for the present; the claim and the
  // authorize queue nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<w::PrepareEvent>(events[0].event));
  EXPECT_TRUE(std::holds_alternative<w::PresentEvent>(events[1].event));
  // finish applied ends it; no cancel is queued for the app's own finish.
  const w::Placement place{std::string(32, '5'), std::string(32, '6'), false};
  const w::Reply done = reply(ask(1, w::op::Finish{binder(sub), {w::FinishResult::Kind::applied, place}}));
  EXPECT_EQ(done.state, w::State::applied);
  EXPECT_EQ(done.placement, place);
  // The incarnation is not in any request; it comes from the membership answer.
  EXPECT_EQ(done.source_incarnation, kInc);
  EXPECT_TRUE(drain(sub).empty());
  // Repeats answer the same; a different result conflicts.
  EXPECT_EQ(reply(ask(1, w::op::Finish{binder(sub), {w::FinishResult::Kind::applied, place}})), done);
  // A default FinishResult differs from the applied one stored, so it is not taken as a repeat.
  EXPECT_EQ(std::get<w::Refusal>(ask(1, w::op::Finish{binder(sub), {}})), w::Refusal::conflict());
}

TEST_F(OwnerTest, TransitionRefusals) {
  const std::string sub = subscribe();
  claimed(1, sub);
  // A second view after the first won conflicts; the winner repeats.
  EXPECT_EQ(std::get<w::Refusal>(ask(1, w::op::Claim{binder(sub, kOtherView)})), w::Refusal::conflict());
  // The first claim fixes the winner as subscription and view together. Repeating it is harmless,
  // while the same subscription with another view was refused above.
  EXPECT_EQ(reply(ask(1, w::op::Claim{binder(sub)})).state, w::State::prepared);
  EXPECT_EQ(std::get<w::Refusal>(ask(1, w::op::Decline{binder(sub), w::Reason::window_closed})),
            w::Refusal::conflict());
  // finish applied before authorize is refused; cancel of authorized is a repeat.
  EXPECT_EQ(std::get<w::Refusal>(ask(1, w::op::Finish{binder(sub), {w::FinishResult::Kind::applied, {}}})),
            w::Refusal::invalidState());
  authorized(2, sub);
  // After authorization a cancel no longer takes effect: the reply reports the state unchanged and
  // is not an error.
  EXPECT_EQ(reply(ask(2, w::op::Cancel{})).state, w::State::authorized);

  // A claim by a view that is not the sole viewer leaves it pending with the reason.
  ASSERT_EQ(reply(ask(3, prep())).state, w::State::pending);
  // This claim gets a reply and not a refusal: the operation stays open, and the reason tells this
  // caller why it did not win.
  const w::Reply refused = reply(ask(3, w::op::Claim{binder(sub, kOtherView)}));
  EXPECT_EQ(refused.state, w::State::pending);
  EXPECT_EQ(refused.reason, w::Reason::source_changed);
  EXPECT_EQ(std::get<w::Refusal>(ask(3, w::op::Decline{binder(sub, kOtherView), w::Reason::window_closed})),
            w::Refusal::conflict());
  // A decline is weighed like a claim: the view that is not bound conflicts, and the sole viewer's
  // decline ends the operation.
  const w::Reply declined = reply(ask(3, w::op::Decline{binder(sub), w::Reason::window_closed}));
  EXPECT_EQ(declined.state, w::State::declined);
  EXPECT_EQ(declined.reason, w::Reason::window_closed);

  // present on a source route checks the target's instance, then the roster.
  claimed(4, sub);
  // The target is well formed and its backing is on the roster, so only the foreign instance id
  // can cause target_changed.
  w::Target foreign = *w::Target::of(std::string(32, '7'), "s3.g2");
  const w::Reply changed = reply(ask(4, w::op::Present{foreign}));
  EXPECT_EQ(changed.state, w::State::failed);
  EXPECT_EQ(changed.reason, w::Reason::target_changed);
  claimed(5, sub);
  // Here the instance matches and s9.g9 is missing from the roster, which gives target_gone.
  const w::Reply gone = reply(ask(5, w::op::Present{*w::Target::of(kInstance, "s9.g9")}));
  EXPECT_EQ(gone.reason, w::Reason::target_gone);
  // finish failed while placing is accepted.
  claimed(6, sub);
  ASSERT_EQ(reply(ask(6, w::op::Present{*w::Target::of(kInstance, "s3.g2")})).state, w::State::placing);
  // Only an applied result has to wait for authorize; a failure may be reported earlier and keeps
  // the reason it was given.
  EXPECT_EQ(reply(ask(6, w::op::Finish{binder(sub), {w::FinishResult::Kind::failed, {}, w::Reason::window_closed}}))
                .reason,
            w::Reason::window_closed);
}

TEST_F(OwnerTest, MembershipVerdictsDecidePrepare) {
  // A subscription is needed first, or the prepare would stop at no_viewer.
  subscribe();
  world.bindViewer(kView, 2);
  EXPECT_EQ(reply(ask(1, prep())).reason, w::Reason::ambiguous_viewers);
  {
    std::lock_guard lk(world.mu);
    world.live.erase("s1.g1");
  }
  // Both problems hold now, two clients and a dead source, and the answer is source_gone: a source
  // that is not running outranks the ambiguous viewers.
  EXPECT_EQ(reply(ask(2, prep())).reason, w::Reason::source_gone);
}

TEST_F(OwnerTest, FourPendingPerSourceThenCapacity) {
  subscribe();
  // Ids 0 to 3 fill the limit for this source, and id 9 is the fifth.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(reply(ask(i, prep())).state, w::State::pending) << i;
  const w::Reply busy = reply(ask(9, prep()));
  EXPECT_EQ(busy.state, w::State::declined);
  EXPECT_EQ(busy.reason, w::Reason::capacity);
  ASSERT_EQ(reply(ask(0, w::op::Cancel{})).state, w::State::cancelled);
  // Unlike the no_viewer decline, a capacity decline is not remembered, so the same id may be
  // retried. Cancelling id 0 leaves three pending and makes room.
  EXPECT_EQ(reply(ask(9, prep())).state, w::State::pending) << "nothing was stored; the retry is new";
}

TEST_F(OwnerTest, UndrainedSubscriptionIsLostAndItsOperationFails) {
  const std::string sub = subscribe();
  claimed(1, sub);
  // ready and one prepare are queued; 30 more fill the ring; the 33rd loses it.
  for (int i = 0; i < 30; ++i) owner.enqueue(sub, w::CancelEvent{opId(50), w::Reason::expired});
  // With exactly 32 queued the subscription still stands, and the operation with it.
  EXPECT_EQ(reply(ask(1, w::op::Get{})).state, w::State::prepared);
  owner.enqueue(sub, w::CancelEvent{opId(50), w::Reason::expired});
  EXPECT_EQ(owner.nextEvent(sub).kind, Next::Kind::closed);
  // A prepared operation whose winner is lost ends as failed, because no tab was authorized yet.
  // The next test shows that an authorized one ends differently.
  const w::Reply lost = reply(ask(1, w::op::Get{}));
  EXPECT_EQ(lost.state, w::State::failed);
  EXPECT_EQ(lost.reason, w::Reason::subscriber_lost);
}

TEST_F(OwnerTest, ClosingStreamTurnsAuthorizedUnknown) {
  const std::string sub = subscribe();
  authorized(1, sub);
  owner.unsubscribe(sub);
  const w::Reply r = reply(ask(1, w::op::Get{}));
  // Once authorized, the app may already have opened the tab when its stream closes. The owner
  // cannot tell, so it reports unknown and not failed.
  EXPECT_EQ(r.state, w::State::unknown);
  EXPECT_EQ(r.reason, w::Reason::subscriber_lost);
}

TEST_F(OwnerTest, AuthorizedPastDeadlineIsUnknownAndTheWinnerIsCancelled) {
  const std::string sub = subscribe();
  authorized(1, sub);
  drain(sub);
  world.shift += 31'000'000'000;
  // No timer thread runs in this test, so the Get itself has to notice that the deadline has
  // passed and settle the operation.
  const w::Reply r = reply(ask(1, w::op::Get{}));
  EXPECT_EQ(r.state, w::State::unknown);
  EXPECT_EQ(r.reason, w::Reason::expired);
  auto events = drain(sub);
  // The winner is told through its own queue. The earlier drain makes this cancel the only frame
  // left.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<w::CancelEvent>(events[0].event), (w::CancelEvent{opId(1), w::Reason::expired}));
}

TEST_F(OwnerTest, WaitIsAnsweredAtTheDeadlineWithExpired) {
  subscribe();
  startTimer();
  // The preparation's deadline is counted from when it is asked, a little
  // after this reading on a slow machine.
  const std::int64_t before = world.now();
  ASSERT_EQ(reply(ask(1, prep())).state, w::State::pending);
  // Moving the clock leaves a short real wait, while the wait below asks for 1000 ms. Only an
  // answer at the preparation's deadline can meet both time limits at the end.
  world.shift += 700'000'000;  // at most 300 ms left
  const std::int64_t asked = world.now();
  Outcome o = owner.serve(w::Request{w::op::Wait{1000}, kInstance, opId(1)}, 42);
  ASSERT_TRUE(o.parked());
  // The answer arrives on the timer thread, so the test blocks until World has stored it and then
  // reads it under the lock.
  ASSERT_TRUE(world.awaitAnswers(1));
  std::lock_guard lk(world.mu);
  EXPECT_EQ(world.answers[0].first, 42);
  EXPECT_EQ(reply(world.answers[0].second).state, w::State::expired);
  EXPECT_GE(world.now() - before, kPrepareNs) << "answered at the deadline, not before it";
  EXPECT_LT(world.now() - asked, 1'000'000'000) << "answered at the deadline, not at the wait's end";
}

TEST_F(OwnerTest, WaitIsAnsweredWhenAClaimChangesTheState) {
  const std::string sub = subscribe();
  startTimer();
  ASSERT_EQ(reply(ask(1, prep())).state, w::State::pending);
  // The wait asks for 1000 ms on a connection of its own, 5, while the claim comes over the
  // default one. The change of state has to release it.
  ASSERT_TRUE(owner.serve(w::Request{w::op::Wait{1000}, kInstance, opId(1)}, 5).parked());
  ASSERT_EQ(reply(ask(1, w::op::Claim{binder(sub)})).state, w::State::prepared);
  ASSERT_TRUE(world.awaitAnswers(1));
  std::lock_guard lk(world.mu);
  EXPECT_EQ(reply(world.answers[0].second).state, w::State::prepared);
}

TEST_F(OwnerTest, NinthWaitIsAnsweredAtOnceAndStopAnswersTheRest) {
  const std::string sub = subscribe();
  startTimer();
  claimed(1, sub);
  // Connections 100 to 107 take all the wait places. The operation is already prepared, so being
  // past pending does not by itself answer a wait.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(owner.serve(w::Request{w::op::Wait{1000}, kInstance, opId(1)}, 100 + i).parked()) << i;
  Outcome ninth = owner.serve(w::Request{w::op::Wait{1000}, kInstance, opId(1)}, 200);
  ASSERT_FALSE(ninth.parked());
  // With no place left the wait is not refused: it gets the current state at once, as a Get would,
  // and the client can ask again.
  EXPECT_EQ(reply(*ninth.answer).state, w::State::prepared);
  owner.stop();
  ASSERT_TRUE(world.awaitAnswers(8));
  // stop has let runTimer return, so the join ends here, and TearDown then finds nothing to join.
  timer.join();
  // A stopped owner takes no new subscription and says so with Capacity, the same error as when
  // the slots are full.
  EXPECT_EQ(owner.subscribe(std::string(32, '1'), std::nullopt).error(), Error::Capacity);
  EXPECT_EQ(owner.nextEvent(sub).kind, Next::Kind::event) << "queued frames are still drained";
}

// Linux lists one entry per thread in /proc/self/task. Skipping names that begin with a dot leaves
// out . and .. from the count; if the directory cannot be opened the result is 0.
std::size_t threads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The timer thread is started by the first request and not by building the host. Eight first
// requests at once must still start only one.
TEST(PresentationHost, RacingFirstRequestsStartOneTimer) {
  presentation_host::Host host("/nonexistent");
  const std::size_t before = threads();
  std::vector<std::thread> racers;
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] {
      // The racers spin until all are created, so their requests overlap as closely as possible.
      while (!go.load()) {
      }
      // A get for an unknown id is answered at once, so no descriptor is needed and -1 will do.
      auto r = host.handle(-1, R"({"version":1,"daemon_instance_id":")" + std::string(host.instance()) +
                                   R"(","operation_id":")" + opId(i) + R"(","op":"get"})");
      EXPECT_TRUE(r && !r->parked());
    });
  }
  go = true;
  for (auto& t : racers) t.join();
  EXPECT_TRUE(host.timerStarted());
  // A joined racer may still be listed for a moment while the kernel lets
  // it go; the timer stays.
  EXPECT_TRUE(test::waitUntil([&] { return threads() == before + 1; })) << threads() << " threads, " << before << " before";
}

TEST(PresentationHost, AnAnswerToAClosedClientIsLoggedAndItsDescriptorClosed) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  test::FdCapture err(STDERR_FILENO);
  {
    // Stands in for the real sender. MSG_NOSIGNAL turns a write to the closed peer into an error;
    // without it SIGPIPE would end the test process.
    presentation_host::Host host("/nonexistent", [](int fd, std::string_view payload, std::int64_t) -> Result<void> {
      if (::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) < 0) return fail(Error::BrokenPipe);
      return {};
    });
    // The host takes over sv[0] and closes it even when sending fails, so the test must not close
    // it again.
    host.answerParked(sv[0], w::Answer(w::Observation::absent));
  }
  EXPECT_NE(err.finish().find("presentation wait answer not delivered err=BrokenPipe"), std::string::npos);
  // F_GETFD fails on a number that is no longer an open descriptor.
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1) << "the descriptor is closed";
}

// The daemon's membership read asks a session host's endpoint twice on one
// connection (Info, then the query). A host that closes it after the Info
// is reported as a closure, and never asked again on a fresh connection.
TEST(PresentationHostReads, AMembershipReadClosedAfterItsInfoIsReportedAsAClosure) {
  // closed is how many connections the fake host closes after their Info. connections is how many
  // it should have seen in the end: 1 in both runs, since a retry would make it 2.
  struct Case {
    int closed;
    int connections;
    pm::State state;
  };
  const std::string incarnation(32, 'a');
  for (const Case c : {Case{0, 1, pm::State::available}, Case{1, 1, pm::State::unavailable}}) {
    SCOPED_TRACE(c.closed);
    test::TempDir ns;
    test::EnvGuard env{"DOD_DIR"};
    env.set("DOD_DIR", ns.path());
    test::TempHome home;
    const std::string dod = home.path() + "/dod";
    ASSERT_EQ(::mkdir(dod.c_str(), 0700), 0);
    // The metadata storage has to be provisioned before the endpoint path for s1.g1 is asked for,
    // and the fake host then listens on that path.
    ASSERT_TRUE(client_metadata_storage::provision(home.path(), dod, ns.path()));
    auto path = client_metadata_storage::endpointPath(home.path(), "s1.g1");
    ASSERT_TRUE(path);
    // The reply callback holds this by reference, so it is declared before the endpoint and
    // outlives it.
    pm::Responder responder;
    responder.backing = "s1.g1";
    responder.incarnation = incarnation;
    responder.capture = [](pm::Capture& capture) -> Result<void> {
      capture.sampled_at_ms = 1;
      return {};
    };
    test::FakeSessionHost::Options o;
    o.close_after_info = c.closed;
    o.reply = [&](ipc::Tag tag, std::string_view payload) -> std::optional<std::string> {
      // Only the membership query is answered here, by the real responder code; for other tags the
      // callback has no answer of its own.
      if (tag != ipc::Tag::Membership) return std::nullopt;
      return pm::encodeReply(pm::answer(responder, payload));
    };
    test::FakeSessionHost endpoint(*path, o);
    presentation_host::Host host(home.path());
    // The deadline is a point on the host's own clock, 5 s from now, not a length of time.
    const pm::Membership m =
        host.readMembership(pm::Query{std::nullopt, "s1.g1", std::nullopt}, presentation_host::Host::nowNs() + 5'000'000'000);
    // The fake is stopped before its connection count is read, so the count can no longer change.
    endpoint.stop();
    EXPECT_EQ(endpoint.connections(), c.connections);
    EXPECT_EQ(m.state, c.state) << (m.failure ? pm::failureName(*m.failure) : "");
    if (c.state == pm::State::available) {
      EXPECT_EQ(m.incarnation, incarnation);
    } else {
      // The failure has to say eof, so that a closed connection can be told from other reasons for
      // being unavailable.
      EXPECT_EQ(m.failure, pm::Failure::eof);
    }
  }
}

}  // namespace
}  // namespace kel::presentation
