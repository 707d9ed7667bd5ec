// The client side of the watch stream: the subscription over a real socket,
// the durable client id, and the watcher driven by a scripted transport and
// by this home's real daemon server.
#include <sys/socket.h>
#include <sys/stat.h>

#include <deque>

#include "daemon/shell_watch.h"
#include "rpc_test_client.h"
#include "support/thread_stack.h"
#include "watch_support.h"

namespace kel::test {
namespace shell_watch_test {

using namespace kel::shell_watch;

// A socket pair: the client end as an RpcClient, the other end written and
// read by the test as the daemon.
struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto c = rpc_client::RpcClient::fromTcpStream(sv[0], rpc_client::ReadBudget::callerControlled("test"));
    EXPECT_TRUE(c.has_value());
    client = std::move(*c);
    daemon = sv[1];
    // Ten seconds at most for each read on the daemon's end, so a frame the client never sends
    // turns into a failed comparison instead of a hang.
    timeval tv{10, 0};
    ::setsockopt(daemon, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Closes only the test's own end; sv[0] was handed to the client.
  ~Pair() { ::close(daemon); }
  // Sends one frame as the daemon, with a length that counts the method byte as well as the
  // payload. A failed ASSERT_EQ returns from this helper only, and the calling test carries on.
  void frame(std::uint8_t method, std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string f = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
    f += payload;
    ASSERT_EQ(::send(daemon, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  }
  // Reads one frame from the client and returns its payload without the method byte. A timeout or
  // a closed socket gives "", the same as a frame with no payload, so compare the result with the
  // text you expect.
  std::string readFrame() {
    char h[5];
    if (::recv(daemon, h, 5, MSG_WAITALL) != 5) return "";
    // Each byte goes through uint8_t first. Where char is signed, a byte of 0x80 or more would
    // otherwise be sign-extended and spoil the higher bits of the length.
    std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                      (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint8_t(h[3]);
    std::string p(n - 1, '\0');
    if (n > 1 && ::recv(daemon, p.data(), n - 1, MSG_WAITALL) != ssize_t(n - 1)) return "";
    return p;
  }
  rpc_client::RpcClient client;
  int daemon = -1;
};

// Unset members are left out, but prefix and since are written even when they are "" and 0. The
// comparison is on exact text, so moving a member in the encoder fails here.
TEST(WatchSubscription, RequestsEncodeTheirMembersInWireOrder) {
  WatchRequest plain{"", "s", {}, 0, {}, {}, false, false};
  EXPECT_EQ(encodeSubscribeRequest(plain), R"({"op":"watch","prefix":"","subscriber":"s","since":0})");
  WatchRequest full{"p", "s", "id", 7, std::string(32, 'a'), "0011", true, true};
  EXPECT_EQ(encodeSubscribeRequest(full),
            R"({"op":"watch","prefix":"p","subscriber":"s","ack_client":"id","since":7,"liveness":1,)"
            R"("presentation":{"version":1,"app_run_id":")" +
                std::string(32, 'a') + R"("},"bootstrap":"snapshot","stream_instance":"0011"})");
}

TEST(WatchSubscription, ProbesAreAnsweredWithTheirSequenceAndOtherHeartbeatsAreNot) {
  Pair p;
  WatchRequest req{"", "s", {}, 0, {}, {}, true, false};
  auto sub = Subscription::open(p.client, req, 65000);
  ASSERT_TRUE(sub);
  // open() has already sent the request. It has to be read off the socket first, so that the next
  // readFrame() returns the pong.
  EXPECT_EQ(p.readFrame(), encodeSubscribeRequest(req));
  // Only a positive integer seq makes a heartbeat a probe. A missing one, a zero and a quoted "5"
  // are handed to the caller and get no answer.
  for (const char* not_probe : {R"({"t":"heartbeat"})", R"({"t":"heartbeat","seq":0})", R"({"t":"heartbeat","seq":"5"})"}) {
    p.frame(11, not_probe);
    auto f = sub->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, not_probe);
  }
  EXPECT_FALSE(sub->probed());
  p.frame(11, R"({"t":"heartbeat","seq":5})");
  auto f = sub->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, R"({"t":"heartbeat","seq":5})");
  // The pong was sent from inside next(), while the caller still received the heartbeat itself.
  // Because this is the first frame read since the request, it also proves that the three earlier
  // heartbeats were not answered.
  EXPECT_EQ(p.readFrame(), R"({"t":"pong","seq":5})");
  EXPECT_TRUE(sub->probed());
  ASSERT_TRUE(sub->acknowledgeAppliedSnapshot(42));
  EXPECT_EQ(p.readFrame(), R"({"t":"snapshot_applied","cursor":42})");
  // Headers the stream does not accept.
  p.frame(1, "{}");
  // Method 1 is refused on a stream that carries its frames under method 11.
  EXPECT_EQ(sub->next().error(), Error::MethodMismatch);
}

TEST(WatchSubscription, MalformedHeadersAreRefused) {
  // The three lengths are 0, which leaves no room for the method byte; 0x100001, one byte more
  // than 1 MiB; and a valid 1 with method 0x63. The explicit size of 5 is needed because the
  // literals contain zero bytes.
  for (std::string header : {std::string("\0\0\0\0\x0b", 5), std::string("\0\x10\0\x01\x0b", 5), std::string("\0\0\0\x01\x63", 5)}) {
    Pair p;
    auto sub = Subscription::open(p.client, WatchRequest{"", "s", {}, 0, {}, {}, false, false}, std::nullopt);
    // Opening succeeds before the daemon has said anything, so a bad header shows up only at
    // next().
    ASSERT_TRUE(sub);
    ASSERT_EQ(::send(p.daemon, header.data(), header.size(), 0), 5);
    EXPECT_EQ(sub->next().error(), Error::ResponseMalformed);
  }
}

// An id already on file is used with its surrounding whitespace trimmed, whatever its length. A
// file with nothing but whitespace gets a new 32 character id, and the second call must return
// that same id, which shows that it was stored.
TEST(WatchClientId, TheIdIsCreatedOnceAndWhitespaceOnlyFilesAreReplaced) {
  TempDir dir;
  writeFile(dir.file("client-id"), " 0123\n");
  EXPECT_EQ(*durableClientId(dir.path()), "0123");
  writeFile(dir.file("client-id"), " \n\t");
  auto id = durableClientId(dir.path());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(*durableClientId(dir.path()), *id);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("client-id").c_str(), &st), 0);
  // Only the owner may read or write the stored id.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the watcher ----------------------------------------------------------------------------

// A manager's state, and a transport whose streams play scripted frames.
struct Manager {
  // Guards the state that the view exposes; the watcher's calls that end in Locked expect it to be
  // held.
  std::mutex mu;
  std::condition_variable cond;
  ShellMap live;
  WatchStatus status = WatchStatus::reconnecting;
  // What the snapshot hook answers. While it is false the watcher has to hold its acknowledgement
  // back.
  bool applied = false;
  std::vector<std::uint64_t> acks;
  std::vector<std::string> died;

  // The view holds pointers into this Manager, and its callbacks capture it, so the Manager must
  // outlive any Watcher built from it. Declaring it first in a test is enough.
  StateView view() {
    StateView v;
    v.mutex = &mu;
    v.live_shells = &live;
    v.watch_status = &status;
    v.state_cond = &cond;
    // Accepts every backing, so these tests never lose a row to an admission check.
    v.backing_authority = [](std::optional<std::string_view>, std::string_view, BackingQuestion) {
      return AdmissionVerdict::accept;
    };
    v.on_shell_died = [this](std::string_view name, std::optional<ExitCode>, std::uint64_t) -> Result<void> {
      died.emplace_back(name);
      return {};
    };
    LifecycleHooks hooks;
    hooks.snapshot_applied_locked = [this](std::uint64_t) { return applied; };
    v.lifecycle = hooks;
    return v;
  }
};

// Ignores the subscribe arguments and plays frames from a shared queue. All streams made from the
// same queue consume it together, so a test can add frames and open another stream to continue. An
// empty queue reads as the end of the stream.
Transport scripted(std::shared_ptr<std::deque<std::string>> frames, Manager& m) {
  Transport t;
  t.subscribe = [frames, &m](std::string_view, std::string_view, std::uint64_t) -> Result<Stream> {
    Stream s;
    s.next = [frames]() -> Result<std::string> {
      if (frames->empty()) return fail(Error::EndOfStream);
      std::string f = frames->front();
      frames->pop_front();
      return f;
    };
    s.close = [] {};
    // Records the cursor instead of sending it, which lets a test count acknowledgements.
    s.acknowledge_snapshot = [&m](std::uint64_t c) -> Result<void> {
      m.acks.push_back(c);
      return {};
    };
    return s;
  };
  return t;
}

TEST(ShellWatcher, ASnapshotIsCommittedInOneStepAndAcknowledgedOnceApplied) {
  Manager m;
  auto frames = std::make_shared<std::deque<std::string>>(std::deque<std::string>{
      R"({"t":"snapshot_begin","sub_id":"sub-1","journal_schema":{"major":2,"minor":9},"high_water":42,"start":"snapshot"})",
      R"({"t":"shell","name":"s1.g1","pid":10,"clients":0,"created_at":1,"start_dir":"/","cmd":"sh"})",
      R"({"t":"shell","name":"s2","pid":11,"clients":1,"created_at":2,"start_dir":"/","cmd":"sh"})",
      R"({"t":"snapshot_end","sub_id":"sub-1"})",
      R"({"t":"heartbeat","seq":1})",
  });
  Watcher w(m.view(), scripted(frames, m), "test");
  std::uint32_t failures = 3;
  // The stream is opened by hand and pumped on this thread, so no watcher thread runs and the
  // results can be read straight afterwards.
  Stream first = *scripted(frames, m).subscribe("", "", 0);
  EXPECT_EQ(w.pumpStream(first, failures), PumpResult::disconnected);
  EXPECT_EQ(m.live.size(), 2u);
  EXPECT_TRUE(m.live.contains("s1.g1"));
  {
    std::lock_guard lock(m.mu);
    // The cursor comes from the snapshot's high_water, as none of its shell rows carries one.
    EXPECT_EQ(w.lastCursorLocked(), 42u);
  }
  EXPECT_EQ(m.status, WatchStatus::connected);
  // A snapshot that arrived whole clears the count of failures, which started at 3.
  EXPECT_EQ(failures, 0u);
  // Not applied yet: nothing acknowledged, the heartbeat sent nothing either.
  EXPECT_TRUE(m.acks.empty());
  // The acknowledgement stays with the watcher, not with the stream, so it survives the
  // disconnect.
  EXPECT_EQ(*w.snapshotAckPending(), 42u);

  // From here the hook reports the snapshot as applied. The first heartbeat on the next stream
  // must send the pending cursor, and the second must send nothing, which leaves exactly one 42.
  m.applied = true;
  frames->push_back(R"({"t":"heartbeat","seq":2})");
  frames->push_back(R"({"t":"heartbeat","seq":3})");
  Stream again = *scripted(frames, m).subscribe("", "", 0);
  (void)w.pumpStream(again, failures);
  EXPECT_EQ(m.acks, (std::vector<std::uint64_t>{42}));
  EXPECT_FALSE(w.snapshotAckPending());
}

// An event takes effect only if its cursor is beyond the last one seen. The death of s2 repeats
// cursor 6 and is ignored, so s2 stays. The client count has no cursor and applies anyway. The
// unknown event ends the stream but does not undo what came before it.
TEST(ShellWatcher, EventsApplyByCursorAndBadFramesEndTheStream) {
  Manager m;
  auto frames = std::make_shared<std::deque<std::string>>(std::deque<std::string>{
      R"({"t":"snapshot_begin","sub_id":"sub-1"})",
      R"({"t":"shell","name":"s1","pid":10,"clients":0,"created_at":1,"start_dir":"/","cmd":"sh"})",
      R"({"t":"snapshot_end","sub_id":"sub-1"})",
      R"({"t":"shell_created","name":"s2","pid":11,"clients":0,"created_at":2,"start_dir":"/","cmd":"sh","cursor":5})",
      R"({"t":"shell_died","name":"s1","exit_code":137,"cursor":6})",
      R"({"t":"shell_died","name":"s2","cursor":6})",  // a replayed cursor changes nothing
      R"({"t":"shell_clients_changed","name":"s2","clients":4})",
      R"({"t":"no_such_event"})",
  });
  Watcher w(m.view(), scripted(frames, m), "test");
  std::uint32_t failures = 0;
  Stream s = *scripted(frames, m).subscribe("", "", 0);
  EXPECT_EQ(w.pumpStream(s, failures), PumpResult::response_error);
  ASSERT_EQ(m.live.size(), 1u);
  EXPECT_EQ(m.live.at("s2").clients, 4u);
  // Just one death is reported; the replayed one must not reach the callback.
  EXPECT_EQ(m.died, (std::vector<std::string>{"s1"}));
  {
    std::lock_guard lock(m.mu);
    EXPECT_EQ(w.lastCursorLocked(), 6u);
  }

  // An unsupported major schema, an unknown start, a resume and an unknown exit kind each end the
  // stream. The death carries cursor 9, beyond the 6 already reached, so it cannot be skipped as a
  // replay before its exit code is read.
  for (const char* bad : {R"({"t":"snapshot_begin","journal_schema":{"major":3,"minor":0}})",
                          R"({"t":"snapshot_begin","start":"other"})", R"({"t":"snapshot_begin","start":"resume"})",
                          R"({"t":"shell_died","name":"s1","exit_code":{"kind":"core","value":1},"cursor":9})"}) {
    // Replaces the whole queue, so nothing left over from the previous case is played.
    frames->assign({bad});
    Stream b = *scripted(frames, m).subscribe("", "", 0);
    EXPECT_EQ(w.pumpStream(b, failures), PumpResult::response_error) << bad;
  }
}

// The first two frames are delivered as they arrive. The third is a ready frame with an
// operation_id, which belongs to cancel, so it is refused and ends the stream without reaching the
// consumer.
TEST(ShellWatcher, PresentationFramesReachTheConsumerOnlyInTheirExactShape) {
  Manager m;
  std::vector<presentation_wire::EventFrame> got;
  StateView v = m.view();
  // Has to be set before the watcher is built, since the view is handed over there.
  v.on_presentation = [&](const presentation_wire::EventFrame& f) { got.push_back(f); };
  const std::string ids = R"("daemon_instance_id":")" + std::string(32, 'a') + R"(","subscription_id":")" +
                          std::string(32, 'b') + "\"";
  auto frames = std::make_shared<std::deque<std::string>>(std::deque<std::string>{
      R"({"t":"presentation_ready","version":1,)" + ids + "}",
      R"({"t":"presentation_cancel","version":1,)" + ids + R"(,"operation_id":")" + std::string(32, 'c') +
          R"(","reason":"window_closed"})",
      R"({"t":"presentation_ready","version":1,)" + ids + R"(,"operation_id":")" + std::string(32, 'c') + "\"}",
  });
  Watcher w(v, scripted(frames, m), "test");
  std::uint32_t failures = 0;
  Stream s = *scripted(frames, m).subscribe("", "", 0);
  // The third frame carries a member its kind does not have.
  EXPECT_EQ(w.pumpStream(s, failures), PumpResult::response_error);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<presentation_wire::Ready>(got[0].event));
  EXPECT_EQ(got[0].subscription, std::string(32, 'b'));
  EXPECT_EQ(std::get<presentation_wire::CancelEvent>(got[1].event).reason, presentation_wire::Reason::window_closed);
}

TEST(ShellWatcher, FailuresBackOffAndPublishTheirStatus) {
  std::vector<std::uint64_t> table;
  // The delay starts at 250 ms and doubles with each failure until the eighth, where 32000 is cut
  // to the 30000 ceiling.
  for (std::uint32_t f = 1; f <= 9; ++f) table.push_back(backoffDelayMs(f, 5));
  EXPECT_EQ(table, (std::vector<std::uint64_t>{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));

  Manager m;
  Transport t;
  t.subscribe = [](std::string_view, std::string_view, std::uint64_t) -> Result<Stream> {
    return fail(Error::ConnectionRefused);
  };
  Watcher w(m.view(), t, "test");
  std::vector<std::pair<std::uint64_t, WatchStatus>> seen;
  // Stands in for the real wait and ends run() by returning true, here at the sixth delay. run()
  // is called on this thread, so the status can be read without the mutex.
  w.sleep_override = [&](std::uint64_t delay) {
    seen.emplace_back(delay, m.status);
    return seen.size() == 6;
  };
  w.run();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], std::make_pair(std::uint64_t(250), WatchStatus::reconnecting));
  EXPECT_EQ(seen[3], std::make_pair(std::uint64_t(2000), WatchStatus::reconnecting));
  // The fifth failure in a row turns the status to degraded, and it is published before the wait
  // begins.
  EXPECT_EQ(seen[4], std::make_pair(std::uint64_t(4000), WatchStatus::degraded));
  EXPECT_EQ(seen[5].first, 8000u);
}

TEST(ShellWatcher, StopDuringABackoffReturnsPromptly) {
  Manager m;
  Transport t;
  t.subscribe = [](std::string_view, std::string_view, std::uint64_t) -> Result<Stream> {
    return fail(Error::ConnectionRefused);
  };
  Watcher w(m.view(), t, "test");
  w.degraded_threshold = 1;  // every wait is 30 s
  ASSERT_TRUE(w.start());
  // Degraded is published just before the wait, so seeing it means the watcher is at or about to
  // enter its 30 second backoff when stop() is called.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard l(m.mu);
    return m.status == WatchStatus::degraded;
  }));
  auto before = std::chrono::steady_clock::now();
  w.stop();
  // Well under 30 seconds, so a stop that sat out the backoff would fail, with plenty of room left
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

TEST(ShellWatcher, TheWatcherThreadRunsOnItsOwnStack) {
  Manager m;
  Transport t;
  ThreadStack seen;
  t.subscribe = [&](std::string_view, std::string_view, std::uint64_t) -> Result<Stream> {
    // Runs on the watcher's own thread, because the thread itself calls subscribe.
    seen.recordHere();
    return fail(Error::ConnectionRefused);
  };
  Watcher w(m.view(), t, "test");
  // Ends the loop after the first failed subscription, with no real waiting.
  w.sleep_override = [](std::uint64_t) { return true; };
  ASSERT_TRUE(w.start());
  EXPECT_TRUE(waitUntil([&] { return seen.recorded(); }));
  w.stop();
  // At least 16 MiB of stack, with a guard area of 4096 bytes below.
  EXPECT_GE(seen.stack.load(), std::size_t{16u << 20});
  EXPECT_EQ(seen.guard.load(), 4096u);
}

TEST(ShellWatcher, FollowsThisHomesDaemon) {
  WatchHome home({"s1.g1"});
  ServedHome served(home.home.path());
  served.server().watchHub().useImage(kelImage());
  Manager m;
  // Lets the watcher acknowledge the daemon's snapshot as soon as it is committed.
  m.applied = true;
  Watcher w(m.view(), localTransport(home.home.path(), {1, 2, 3, 4, 5, 6, 7, 8}), "test");
  ASSERT_TRUE(w.start());
  // Waits until s1.g1 is in the roster before its death is published. Otherwise its absence later
  // could mean that it had never arrived.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard l(m.mu);
    return m.status == WatchStatus::connected && m.live.contains("s1.g1");
  }));
  // A live death reaches the roster.
  watch::publishBestEffort(home.dod(), watch::ShellDied{"s1.g1", std::nullopt, std::nullopt, std::nullopt});
  // The mutex is taken on every poll, because the watcher thread changes the map while the test
  // looks at it.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard l(m.mu);
    return !m.live.contains("s1.g1");
  }));
  w.stop();
}

}  // namespace
}  // namespace kel::test
