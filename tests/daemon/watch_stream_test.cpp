// The shell_watch stream served by a real in-process RPC server on a
// temporary home, with a real hub process behind it.
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>

#include "app/presentation_host.h"
#include "daemon/watch_hub.h"
#include "daemon/watch_stream.h"
#include "rpc_test_client.h"
#include "state/epoch.h"
#include "state/watch.h"
#include "support/env_guard.h"
#include "support/json.h"
#include "support/stderr_capture.h"
#include "watch_support.h"

namespace kel::test {
namespace watch_stream_test {

using nlohmann::json;

// The home is built first because the server takes its path, and the server goes first on the way
// out, while the home still exists. The pool size only matters to the test that opens more streams
// than the pool holds.
struct Served {
  explicit Served(const std::vector<std::string>& names = {}, std::uint32_t pool = 16)
      : home(names), served(home.home.path(), pool) {
    // Set before a client can connect, so the hub behind the first stream is already the kel
    // executable under test.
    served.server().watchHub().useImage(kelImage());
  }
  // Sends the request as method 11 and returns without reading, so the caller has to read up to
  // the frame it needs before acting on the stream's state.
  std::unique_ptr<RpcClient> watch(const std::string& request) {
    auto c = std::make_unique<RpcClient>(served.sock());
    c->send(11, request);
    return c;
  }
  // Journals a creation and a death in the deaths journal, as session hosts
  // do before they reach the hub.
  void journal(const std::string& name) {
    watch::ShellMeta meta{name, 1000, "/tmp", "/bin/sh", 42, 0};
    // The creation goes in first and so gets the lower cursor, an order the replay test compares.
    // A failed ASSERT here leaves only this helper: the calling test is marked failed but runs on.
    ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(home.dod(), watch::ShellCreated{meta, {}}));
    ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(
        home.dod(), watch::ShellDied{name, {}, 5000, watch::ExitCode{watch::ExitCode::Kind::code, 3}}));
  }
  WatchHome home;
  ServedHome served;
};

std::vector<std::string> readUntil(RpcClient& c, std::string_view last) { return c.readUntil(last); }

// The frame's type, or an empty string when the object has no "t". Text that is not JSON throws
// and fails the test.
std::string t(const std::string& frame) { return json::parse(frame).value("t", ""); }

TEST(ShellWatchStream, ALegacyStreamReplaysTheJournalInsideItsSnapshot) {
  Served s({"s1.g1"});
  s.journal("s7.g1");
  auto c = s.watch(R"({"op":"watch","prefix":"","subscriber":"t"})");
  auto frames = readUntil(*c, "snapshot_end");
  // Five frames: the begin, one row for the slot s1.g1, the creation and death journaled for
  // s7.g1, and the end. s7.g1 has no slot, so it shows up only as history.
  ASSERT_EQ(frames.size(), 5u);
  auto begin = json::parse(frames[0]);
  EXPECT_EQ(begin["t"], "snapshot_begin");
  EXPECT_EQ(begin["sub_id"], "sub-1");
  EXPECT_EQ(begin["journal_schema"], json({{"major", 2}, {"minor", 0}}));
  EXPECT_EQ(begin["live_epoch"], s.home.stamp);
  // These two keys mark a negotiated stream; a request without a bootstrap must get a begin frame
  // free of them.
  EXPECT_FALSE(begin.contains("high_water"));
  EXPECT_FALSE(begin.contains("start"));
  EXPECT_EQ(t(frames[1]), "shell");
  EXPECT_EQ(json::parse(frames[1])["name"], "s1.g1");
  EXPECT_EQ(t(frames[2]), "shell_created");
  EXPECT_EQ(t(frames[3]), "shell_died");
  EXPECT_EQ(t(frames[4]), "snapshot_end");
  EXPECT_LT(json::parse(frames[2])["cursor"].get<int>(), json::parse(frames[3])["cursor"].get<int>());
}

TEST(ShellWatchStream, ALiveDeathArrivesInItsReplayFormWithItsJournalCursor) {
  Served s;
  auto c = s.watch(R"({"op":"watch","prefix":"","subscriber":"t"})");
  // Reading to the end of the snapshot first makes the death below a live one. Published earlier,
  // it could be replayed inside the snapshot instead.
  readUntil(*c, "snapshot_end");
  watch::publishBestEffort(s.home.dod(), watch::ShellDied{"s4.g1", std::nullopt, std::nullopt,
                                                          watch::ExitCode{watch::ExitCode::Kind::signal, 15}});
  auto frames = readUntil(*c, "shell_died");
  ASSERT_FALSE(frames.empty());
  const std::string& died = frames.back();
  // The hub's own frame puts the cursor right after the name. Here the exit code follows the name
  // and the cursor comes after the time, so this prefix tells the replay form from a hub frame
  // passed on unchanged.
  EXPECT_TRUE(died.starts_with(R"({"t":"shell_died","name":"s4.g1","exit_code":{"kind":"signal","value":15},"ts":)"))
      << died;
  // The cursor is the death's record in events.jsonl.
  std::string journal = readFile(s.home.dod() + "/watch/events.jsonl");
  auto cursor = json::parse(died)["cursor"].get<std::uint64_t>();
  // The match covers the cursor and the start of the event together, so a cursor that belongs to
  // some other kind of record would not pass.
  EXPECT_NE(journal.find("{\"cursor\":" + std::to_string(cursor) + ",\"event\":{\"t\":\"shell_died\""),
            std::string::npos)
      << journal;
}

TEST(ShellWatchStream, ANegotiatedStreamProbesAndRecordsTheAppliedSnapshot) {
  // Liveness may be given as the number 1 or as true. Each round builds its own home, so no
  // acknowledgement record of the first round can satisfy the second.
  for (const char* liveness : {"1", "true"}) {
    Served s({"s1.g1"});
    s.journal("s7.g1");
    auto c = s.watch(std::string(R"({"op":"watch","prefix":"","subscriber":"sub","ack_client":"app","since":0,"liveness":)") +
                     liveness + R"(,"bootstrap":"snapshot","stream_instance":"i1"})");
    auto frames = readUntil(*c, "snapshot_end");
    // The same slot and journal give a legacy stream five frames. With the snapshot bootstrap the
    // two journaled events are left out, and high_water, above zero because of them, is the cursor
    // to acknowledge.
    ASSERT_EQ(frames.size(), 3u) << liveness;
    auto begin = json::parse(frames[0]);
    ASSERT_TRUE(begin.contains("high_water"));
    auto high = begin["high_water"].get<std::uint64_t>();
    EXPECT_GT(high, 0u);
    EXPECT_EQ(begin["start"], "snapshot");
    // The snapshot row carries its slot's metadata.
    auto row = json::parse(frames[1]);
    EXPECT_EQ(row["prefix"], "pre-s1");
    EXPECT_EQ(row["creation_epoch"], s.home.stamp);
    auto probe = c->read();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->payload, R"({"t":"heartbeat","seq":1})");
    // The pong repeats the seq of the probe just read, and the acknowledgement repeats the begin
    // frame's high_water.
    c->send(11, R"({"t":"pong","seq":1})");
    c->send(11, R"({"t":"snapshot_applied","cursor":)" + std::to_string(high) + "}");
    std::string record = s.home.dod() + "/watch/acked/" + epoch::ackRecordName("app", "sub");
    // The record is written some time after the send, so it is polled for. It holds the decimal
    // cursor and a newline: a high_water of 2 would read "2\n".
    EXPECT_TRUE(waitUntil([&] { return readFile(record) == std::to_string(high) + "\n"; })) << readFile(record);
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A link at the acknowledgement records' directory to a directory holding
// a stale record: the acknowledgement is refused, and neither writes a
// record there nor sweeps the stale one away.
TEST(ShellWatchStream, AnAcknowledgementNeverWritesOrSweepsThroughALinkAtItsDirectory) {
  WatchHome home;
  TempDir pointed;
  const std::string stale = pointed.file(epoch::ackRecordName("other", "sub"));
  writeFile(stale, "7\n");
  // Three days back, 3 * 86400 = 259200 seconds. The age matters: a fresh record would outlive a
  // sweep anyway and prove nothing.
  const timeval old[2] = {{::time(nullptr) - 3 * 86400, 0}, {::time(nullptr) - 3 * 86400, 0}};
  ASSERT_EQ(::utimes(stale.c_str(), old), 0);
  // The watch directory has to exist before the link can be made inside it, in the place where the
  // records' directory would be.
  ASSERT_TRUE(epoch::ensureWatchDir(home.home.path()));
  ASSERT_EQ(::symlink(pointed.path().c_str(), (home.dod() + "/watch/acked").c_str()), 0);
  auto r = watch_stream::recordSubscriberAck(home.home.path(), "app", "sub", 5);
  EXPECT_FALSE(r);
  EXPECT_EQ(readFile(stale), "7\n");
  EXPECT_FALSE(std::filesystem::exists(pointed.file(epoch::ackRecordName("app", "sub"))));
}

TEST(ShellWatchStream, BadRequestsAreRefusedWithTheirErrorFrames) {
  Served s;
  struct Case {
    std::string request;
    std::string error;
  };
  // A subscriber of 257 characters is refused under the ack client's error, although that request
  // carries no ack_client.
  const std::string sub257(257, 'x');
  for (const Case& k : {
           Case{R"({"op":"watch","prefix":"","subscriber":"t","liveness":2})", "InvalidWatchLiveness"},
           Case{R"({"op":"watch","prefix":"","subscriber":")" + sub257 + "\"}", "InvalidWatchAckClient"},
           Case{R"({"op":"watch","prefix":"","subscriber":"t","bootstrap":"x"})", "InvalidWatchBootstrap"},
           Case{R"({"op":"watch","prefix":"","subscriber":"t","since":-1})", "InvalidNumber"},
           Case{R"({"op":"watch","prefix":"","subscriber":"t","ack_client":""})", "InvalidWatchAckClient"},
           Case{R"({"op":"watch","subscriber":"t"})", "MissingPrefix"},
           Case{R"([1])", "InvalidWatchRequest"},
           Case{R"({"op":"watch","prefix":"","subscriber":"t","presentation":{"version":2}})", "InvalidWatchPresentation"},
           Case{R"({"op":"watch","prefix":"","subscriber":"t","presentation":true})", "InvalidWatchPresentation"},
           Case{R"({"op":"watch","prefix":"","subscriber":"t","presentation":{"version":1,"app_run_id":"A"}})",
                "InvalidWatchPresentation"},
       }) {
    // Each case has its own connection but all share one server, so a refusal that harmed the
    // server would show in the cases after it.
    auto c = s.watch(k.request);
    auto f = c->read();
    ASSERT_TRUE(f) << k.request;
    EXPECT_EQ(f->method, 11);
    EXPECT_EQ(f->payload, "{\"error\":\"" + k.error + "\"}") << k.request;
  }
}

TEST(ShellWatchStream, AStreamOfTheSameIdentitySupersedesTheOlderOne) {
  Served s;
  std::string req = R"({"op":"watch","prefix":"","subscriber":"sub","ack_client":"app","since":0,"liveness":1})";
  auto first = s.watch(req);
  readUntil(*first, "snapshot_end");
  auto second = s.watch(req);
  readUntil(*second, "snapshot_end");
  // The older stream ends; the newer one goes on probing.
  std::optional<RpcFrame> f;
  // Probes may still be queued on the older stream, so it is drained until a read gives nothing.
  while ((f = first->read())) {
  }
  EXPECT_FALSE(f);
  EXPECT_EQ(s.served.server().watchStreams().size(), 1u);
}

TEST(ShellWatchStream, OpenWatchersNeverMakeAShortRequestBusy) {
  // Twenty streams against a pool of 4. If an open stream kept a pool place, the fifth would
  // already find none and the short call below would be refused.
  Served s({}, 4);
  std::vector<std::unique_ptr<RpcClient>> watchers;
  for (int i = 0; i < 20; ++i) {
    watchers.push_back(s.watch(R"({"op":"watch","prefix":"","subscriber":"w"})"));
    // Waiting for each snapshot's end makes sure the stream is being served, not merely connected,
    // before the next one opens.
    ASSERT_FALSE(readUntil(*watchers.back(), "snapshot_end").empty()) << i;
  }
  std::string reply = s.served.call(7, "{}");
  EXPECT_EQ(reply.find("server-busy"), std::string::npos) << reply;
  // An empty reply would also lack "server-busy", so the reply must hold real content too.
  EXPECT_NE(reply.find("lifecycle_restore_v1"), std::string::npos) << reply;
}

TEST(ShellWatchStream, AnUnansweredProbeEndsTheStreamWithItsLine) {
  // The answer window is two seconds instead of thirty.
  EnvGuard window{"KEL_TEST_WATCH_PROBE_ACK_MS"};
  // Set before the server is built, so the short window is in place by the time a stream reads it.
  window.set("KEL_TEST_WATCH_PROBE_ACK_MS", "2000");
  FdCapture err(2);
  LogLevelGuard level(log_sink::Level::info);
  Served s;
  auto c = s.watch(R"({"op":"watch","prefix":"","subscriber":"quiet","liveness":1})");
  // The probe is read and deliberately left without a pong.
  readUntil(*c, "heartbeat");
  std::optional<RpcFrame> f;
  while ((f = c->read())) {
  }
  EXPECT_TRUE(waitUntil([&] { return err.text().find("watch stream probe unanswered subscriber=quiet seq=1 ack_ms=2000") !=
                                      std::string::npos; },
                        std::chrono::seconds(40)))
      << err.text();
}

// A stream served straight from the stream module on one end of a socket
// pair, with a presentation host the server would own.
struct DirectStream {
  // The environment holds pointers to this object's own members and to the caller's host. The
  // caller's host must therefore be declared before the stream, so that it outlives the threads.
  explicit DirectStream(presentation_host::Host* presentation) : sup(home.home.path()) {
    sup.useImage(kelImage());
    host.home = home.home.path();
    host.shutting_down = &stop;
    host.connect_hub = watch_stream::supervisedHub(&sup);
    host.registry = &registry;
    host.presentation = presentation;
  }
  ~DirectStream() {
    // The flag has to be raised before the joins: a stream whose client is still connected would
    // otherwise keep its thread, and the join, waiting.
    stop = true;
    for (auto& t : threads) t.join();
  }
  std::unique_ptr<RpcClient> watch(const std::string& request) {
    int sv[2];
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The request is handed over as an argument instead of being sent as a frame, and is copied
    // because the thread can outlive the caller's string. The thread owns sv[1], and closing it is
    // what gives the client its end of stream.
    threads.emplace_back([this, fd = sv[1], request] {
      (void)watch_stream::handleShellWatchStream(host, fd, request);
      ::close(fd);
    });
    return std::make_unique<RpcClient>(sv[0]);
  }
  WatchHome home;
  watch_hub::Supervisor sup;
  watch_stream::Registry registry;
  // Atomic because the test's thread sets it while the stream threads read it.
  std::atomic<bool> stop{false};
  watch_stream::Environment host;
  std::vector<std::thread> threads;
};

TEST(ShellWatchStream, AnOptedInStreamRelaysPresentationEventsAfterItsSnapshotBegins) {
  presentation_host::Host presentation("/nonexistent");
  DirectStream s(&presentation);
  // A run id of 32 characters; the one-character "A" is among the refused requests above.
  const std::string run(32, '7');
  auto c = s.watch(R"({"op":"watch","prefix":"","subscriber":"app","presentation":{"version":1,"app_run_id":")" + run +
                   R"("}})");
  auto frames = readUntil(*c, "presentation_ready");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(t(frames[0]), "snapshot_begin");
  auto ready = json::parse(frames.back());
  EXPECT_EQ(ready["t"], "presentation_ready");
  EXPECT_EQ(ready["daemon_instance_id"], std::string(presentation.instance()));
  const std::string sub = ready["subscription_id"];
  // An event queued later wakes the stream and goes out as it is.
  presentation.owner().enqueue(sub, presentation_wire::CancelEvent{std::string(32, 'c'), presentation_wire::Reason::expired});
  auto cancel = readUntil(*c, "presentation_cancel");
  ASSERT_FALSE(cancel.empty());
  EXPECT_EQ(cancel.back(), R"({"t":"presentation_cancel","version":1,"daemon_instance_id":")" +
                               std::string(presentation.instance()) + R"(","subscription_id":")" + sub +
                               R"(","operation_id":")" + std::string(32, 'c') + R"(","reason":"expired"})");
  // Closing the stream frees its slot.
  c.reset();
  // The stream's thread notices the closed socket in its own time, so the slot is polled until it
  // reports closed.
  EXPECT_TRUE(waitUntil([&] { return presentation.owner().nextEvent(sub).kind == presentation::Next::Kind::closed; }));
}

TEST(ShellWatchStream, APresentationOptInBeyondTheEighthIsLoggedAndTheStreamRuns) {
  FdCapture err(2);
  presentation_host::Host presentation("/nonexistent");
  // Eight subscriptions taken directly fill the host, which makes the stream's own opt-in the
  // ninth.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(presentation.subscribe(std::string(32, 'a'), std::nullopt));
  DirectStream s(&presentation);
  auto c = s.watch(R"({"op":"watch","prefix":"","subscriber":"app","presentation":{"version":1,"app_run_id":")" +
                   std::string(32, '7') + R"("}})");
  auto frames = readUntil(*c, "snapshot_end");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(t(frames.back()), "snapshot_end");
  EXPECT_TRUE(waitUntil([&] { return err.text().find("presentation subscription refused err=Capacity") != std::string::npos; }))
      << err.text();
  // The refusal goes to the log only: the client gets its whole snapshot and no presentation frame
  // of any kind.
  for (const auto& f : frames) EXPECT_EQ(f.find("presentation_"), std::string::npos) << f;
}

}  // namespace
}  // namespace kel::test
