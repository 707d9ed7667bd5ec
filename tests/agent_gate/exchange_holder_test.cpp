/*
 * Checks the exchange, a private socket on which a launch asks about its offered ticket, and the
 * exec holder, a forked process that waits for authentication evidence and settles the ticket. The
 * usual path is to reserve a host, bind launch metadata to the reservation where the exchange is
 * involved, begin it to get a ticket, and then query the endpoint or fork a holder. The tests
 * mostly play ssh themselves by creating the evidence file. Results are read from replies, the
 * holder's exit code and error output, and the files left in the gate directory. The last test
 * runs a real ssh against a real sshd.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_gate/admission_exchange.h"
#include "agent_gate/agent_gate.h"
#include "base/io_ctx.h"
#include "support/fake_agent.h"
#include "support/host_flood.h"
#include "support/loopback_sshd.h"
#include "support/real_ssh_agent.h"
#include "support/temp_home.h"

namespace kel::agent_gate {
namespace exchange_holder_test {

namespace fs = std::filesystem;
namespace ax = admission_exchange;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock cannot bend a measured wait.
std::int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Gives repeatable metadata that differs by seed: seed 1 fills id with 1, 2, 3 and so on, and
// manifest with 3, 4, 5.
ax::Metadata meta(std::uint8_t seed) {
  ax::Metadata m;
  for (std::size_t i = 0; i < m.id.size(); ++i) m.id[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < m.manifest.size(); ++i) m.manifest[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return m;
}

// Sends raw bytes, optionally shuts the writing side, and returns what the
// server wrote until it closed.
std::string exchangeRaw(const std::string& path, std::string_view request, bool shut) {
  const int fd = test::connectTo(path);
  // The text keeps a failed connection from passing as the empty reply that several tests expect.
  if (fd < 0) return "connect failed";
  [[maybe_unused]] auto w = ::write(fd, request.data(), request.size());
  // Closing the writing side marks the end of the request while the reply can still be read.
  if (shut) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { useGate({}); }
  // A gate of this fixture's directory and agent that classifies launches
  // with `launch`.
  void useGate(LaunchInterface launch) {
    // The old gate is let go before the new one opens the same directory.
    gate.reset();
    Options o;
    o.gate_dir = dir.file("gate");
    o.selected_agent = std::optional<std::string>(dir.file("agent.sock"));
    o.launch = launch;
    gate = *AgentGate::initWithOptions(o);
  }
  // An offered start of a bound launch.
  Ticket offered(const ax::Metadata& m, Admission policy = {}) {
    auto r = gate->reserve("box");
    // The launch is bound before the start, so the ticket is offered with its metadata already in
    // place.
    EXPECT_TRUE((*r)->bindLaunch(m, "{\"launch\":1}"));
    auto t = gate->beginReservedAt(Class::master, *r, nullptr, policy);
    EXPECT_TRUE(t) << errorName(t.error());
    // A failed start is recorded above and yields ticket 0, so the calling test runs on instead of
    // throwing here.
    return t.value_or(0);
  }
  // Declared before gate, so it is destroyed after it and the directory outlasts the fixture's
  // hold on the gate.
  test::ShortDir dir;
  std::shared_ptr<AgentGate> gate;
};

TEST_F(ExchangeTest, MetadataAndEvidenceOfAnOfferedStart) {
  const auto m = meta(1);
  const Ticket t = offered(m);
  auto endpoint = gate->offerEndpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->starts_with("/tmp/kl-launch-"));
  // The name is the prefix, 32 characters and the five of "/gate".
  EXPECT_EQ(endpoint->size(), std::string("/tmp/kl-launch-").size() + 32 + 5);
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(*endpoint).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The raw exchange pins the bytes on the wire; the typed calls after it check what a client
  // decodes from them.
  const auto req = ax::encodeRequest({t, m, ax::Operation::metadata});
  const std::string reply = exchangeRaw(*endpoint, {req.data(), req.size()}, true);
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply.substr(0, 4), "SPM3");
  EXPECT_EQ(reply.substr(4, 4), std::string(4, '\0'));
  // The exchange's deadlines are absolute wall-clock milliseconds, unlike the monotonic ones used
  // for admission.
  auto md = ax::receiveMetadata(*endpoint, {t, m, ax::Operation::metadata}, io_ctx::systemClock().wallMs() + 5000);
  ASSERT_TRUE(md) << errorName(md.error());
  EXPECT_EQ(md->kind, ax::Kind::authenticating);
  EXPECT_GT(md->deadline_ms, io_ctx::systemClock().wallMs());

  std::array<char, ax::kEvidenceBodyMax> buf{};
  auto n = ax::receiveEvidence(*endpoint, {t, m, ax::Operation::evidence}, io_ctx::systemClock().wallMs() + 5000, buf);
  ASSERT_TRUE(n);
  std::uint64_t echoed = 0;
  // The evidence body starts with the ticket as eight bytes, highest first. The rest is the path,
  // without a terminator, so its length is *n - 8.
  for (int i = 0; i < 8; ++i) echoed = echoed << 8 | static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]);
  EXPECT_EQ(echoed, t);
  const std::string path(buf.data() + 8, *n - 8);
  EXPECT_TRUE(path.starts_with(dir.file("gate") + "/evidence/")) << path;
  // Asking again gives the same path: a request does not use the offer up.
  auto ev = ExecEvidence::receive(*endpoint, m, t, io_ctx::systemClock().wallMs() + 5000, md->deadline_ms);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->path, path);
  std::vector<std::string> argv;
  ASSERT_TRUE(ev->appendFinalOptions(argv));
  // ssh runs LocalCommand once it has connected to the server, so the touched file stands for a
  // successful authentication.
  EXPECT_EQ(argv, (std::vector<std::string>{"-o", "PermitLocalCommand=yes", "-o", "LocalCommand=/usr/bin/touch " + path}));

  // Requests the server does not answer get no byte.
  auto bad = [&](auto edit) {
    // Each edit starts from a fresh valid request, so the one change made to it explains the
    // silence.
    auto b = ax::encodeRequest({t, m, ax::Operation::metadata});
    std::string s(b.data(), b.size());
    edit(s);
    return exchangeRaw(*endpoint, s, true);
  };
  EXPECT_EQ(bad([](std::string& s) { s += 'x'; }), "");
  EXPECT_EQ(bad([](std::string& s) { s[4] = 2; }), "");
  EXPECT_EQ(bad([](std::string& s) { s[5] = 1; }), "");
  EXPECT_EQ(bad([](std::string& s) { std::memset(s.data() + 56, 0, 8); }), "");
  EXPECT_EQ(bad([](std::string& s) { s[30] ^= 1; }), "");
  EXPECT_EQ(bad([](std::string& s) { s[0] = 'X'; }), "");
  EXPECT_EQ(bad([](std::string& s) { s.back() ^= 0x40; }), "");  // another ticket

  // Without the write shutdown: closed after about a second, no byte.
  const auto start = Clock::now();
  // These are the bytes that were answered above; only the end of the request is missing.
  EXPECT_EQ(exchangeRaw(*endpoint, {req.data(), req.size()}, false), "");
  EXPECT_GE(msSince(start), 900);
  EXPECT_LT(msSince(start), 15000);

  // The start withdrawn by the child's exit: no answer any more.
  gate->childExited(t);
  EXPECT_EQ(ax::receiveMetadata(*endpoint, {t, m, ax::Operation::metadata}, io_ctx::systemClock().wallMs() + 3000).error(),
            Error::PreparedLaunchAdmissionRefused);
}

TEST_F(ExchangeTest, AMuxOnlyUploadHasNoEvidence) {
  // The classifier passed here decides the kind a launch is told. With upload_mux_only the
  // metadata is still answered, but there is no evidence to hand out and no exec offer to prepare.
  useGate({[](std::string_view, std::int64_t) -> Result<ax::Kind> { return ax::Kind::upload_mux_only; }, nullptr});
  const auto m = meta(9);
  const Ticket t = offered(m);
  auto endpoint = *gate->offerEndpoint();
  auto md = ax::receiveMetadata(endpoint, {t, m, ax::Operation::metadata}, io_ctx::systemClock().wallMs() + 5000);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->kind, ax::Kind::upload_mux_only);
  const auto req = ax::encodeRequest({t, m, ax::Operation::evidence});
  EXPECT_EQ(exchangeRaw(endpoint, {req.data(), req.size()}, true), "");
  EXPECT_FALSE(gate->prepareExecOffer(t, nullptr));
  // Its child's exit ends it at once, recording nothing.
  gate->childExited(t);
  EXPECT_EQ(gate->inFlight(), 0u);
  // Neither the mark of a success nor that of a failure is left behind.
  EXPECT_FALSE(fs::exists(gate->warmPath()));
  EXPECT_FALSE(fs::exists(dir.file("gate") + "/" + gate->key() + ".failtarget"));
}

TEST(ExchangeServer, BacklogAndReplacedSocket) {
  auto s = ax::Server::init();
  ASSERT_TRUE(s) << errorName(s.error());
  const std::string path((*s)->path());
  const auto m = meta(4);
  std::atomic<bool> stop{false};
  // Returning nullopt leaves a request with other metadata unanswered. The callback refers to m,
  // which must live until the server thread has been joined.
  ax::OfferAnswer answer = [&](const ax::Request& r, std::int64_t) -> std::optional<ax::Answer> {
    if (r.metadata != m) return std::nullopt;
    auto b = ax::encodeMetadataReply({io_ctx::systemClock().wallMs() + 60'000, ax::Kind::authenticating});
    return ax::Answer{std::string(b.data(), b.size()), io_ctx::systemClock().wallMs() + 60'000};
  };
  // The server is driven by calls to tick, which this thread makes about every 2 ms.
  std::thread server([&] {
    while (!stop) {
      (*s)->tick(io_ctx::systemClock().wallMs(), answer);
      io_ctx::sleepMs(2);
    }
  });
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(test::connectTo(path));
  // Connecting only puts a client in the backlog, so the test waits until the server has taken all
  // 32 in.
  ASSERT_TRUE(test::waitUntil([&] { return (*s)->activeConnections() == 32; }));
  std::atomic<bool> served{false};
  std::thread late([&] {
    served = ax::receiveMetadata(path, {1, m, ax::Operation::metadata}, io_ctx::systemClock().wallMs() + 10'000).has_value();
  });
  EXPECT_FALSE(served.load());
  ::close(idle.back());  // a slot frees
  late.join();
  EXPECT_TRUE(served.load());
  stop = true;
  // The thread uses the server through s, so it is joined before the reset further down.
  server.join();
  // The bound leaves out the last descriptor, which was closed above to free a slot.
  for (std::size_t i = 0; i + 1 < idle.size(); ++i) ::close(idle[i]);

  // Another process replaced the socket: the replacement and the
  // directory stay.
  ::unlink(path.c_str());
  // This puts a plain file where the socket was, and the server's teardown has to notice that the
  // path is no longer its own.
  std::ofstream(path) << "theirs";
  const std::string directory((*s)->directory());
  s->reset();
  EXPECT_EQ(kel::test::readFile(path), "theirs");
  EXPECT_TRUE(fs::exists(directory + "/lock"));
  // Teardown left the directory in place, so the test removes it.
  fs::remove_all(directory);

  // The ordinary case for contrast: with its socket untouched, a server removes its own directory.
  auto clean = ax::Server::init();
  ASSERT_TRUE(clean);
  const std::string gone((*clean)->directory());
  clean->reset();
  EXPECT_FALSE(fs::exists(gone));
}

// Four times the exchange's 32 places flooded by connections of the
// account that send nothing, or one byte and nothing more, each dialled
// again when dropped: a launch's request takes the place of the longest
// silent one and is answered within its deadline, every time. Before, the
// flood held every place until its second ran out and the launch waited
// behind it in the backlog.
TEST(ExchangeServer, AFloodOfSilentPlacesGivesWayToALaunch) {
  auto s = ax::Server::init();
  ASSERT_TRUE(s) << errorName(s.error());
  const std::string path((*s)->path());
  const auto m = meta(5);
  std::atomic<bool> stop{false};
  ax::OfferAnswer answer = [&](const ax::Request& r, std::int64_t) -> std::optional<ax::Answer> {
    if (r.metadata != m) return std::nullopt;
    auto b = ax::encodeMetadataReply({io_ctx::systemClock().wallMs() + 60'000, ax::Kind::authenticating});
    return ax::Answer{std::string(b.data(), b.size()), io_ctx::systemClock().wallMs() + 60'000};
  };
  std::thread server([&] {
    while (!stop) {
      (*s)->tick(io_ctx::systemClock().wallMs(), answer);
      io_ctx::sleepMs(2);
    }
  });
  // A flood that sends a whole request's bytes but never its end asks
  // nothing, and gives way as a silent one does.
  const std::string whole_request(ax::kRequestLen, 'x');
  // The three openings are nothing, a single null byte and a full-length request. The middle one
  // is built with a count because a literal would lose the null.
  for (const std::string& first : {std::string(), std::string(1, '\0'), whole_request}) {
    SCOPED_TRACE(first.size());
    test::HostFlood flood(path, first, 4 * static_cast<int>(ax::kConnections));
    // With every place taken, the launch cannot succeed by finding a free one.
    ASSERT_TRUE(test::waitUntil([&] { return (*s)->activeConnections() == ax::kConnections; }));
    for (int run = 0; run < 3; ++run) {
      // 900 ms is less than the second or so a silent connection is allowed, so waiting for the
      // flood to time out would miss the deadline.
      auto md = ax::receiveMetadata(path, {1, m, ax::Operation::metadata}, io_ctx::systemClock().wallMs() + 900);
      EXPECT_TRUE(md) << run << ": " << (md ? "" : errorName(md.error()));
    }
  }
  stop = true;
  server.join();
}

// An endpoint whose process died keeps its directory; the next server's
// start removes it once its free lock is old enough to be no new server's,
// and leaves a served endpoint and anything not private to this account.
TEST(ExchangeServer, AStaleEndpointGoesWithTheNextServersStart) {
  // Leaves a dead server's directory behind: the child starts a server, sends the directory's name
  // through the pipe and exits without cleaning up. An empty result means the server did not
  // start.
  auto orphan = [] {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      auto s = ax::Server::init();
      const std::string d = s ? std::string((*s)->directory()) : std::string();
      [[maybe_unused]] auto w = ::write(p[1], d.data(), d.size());
      ::_exit(0);  // no destructor: the endpoint stays behind
    }
    ::close(p[1]);
    // The name is 47 characters, 15 of prefix and 32 after it, so it fits. The parent has closed
    // its writing end, so a child that fails gives an end of file instead of a hang.
    char buf[128];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    ::close(p[0]);
    ::waitpid(child, nullptr, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  auto age = [](const std::string& path) {
    // Moves only the modification time, to five seconds past the stale limit; the access time is
    // left as it is.
    const timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - ax::kStaleAfterMs / 1000 - 5, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  };
  // All three are made before any is aged, because each call starts a server, and that start could
  // sweep away an endpoint that already looked stale.
  const std::string young = orphan();
  const std::string old = orphan();
  const std::string shared = orphan();
  ASSERT_TRUE(fs::exists(young + "/lock") && fs::exists(old + "/gate") && fs::exists(shared));
  age(old + "/lock");
  age(shared + "/lock");
  // Its lock is as old and as free as the removed one's, so the group permission alone keeps it.
  ASSERT_EQ(::chmod(shared.c_str(), 0750), 0);
  auto live = ax::Server::init();
  ASSERT_TRUE(live);
  const std::string served((*live)->directory());
  // Aged after its server started, so the lock being held is what protects it, not its age. That
  // is why another server is started below.
  age(served + "/lock");

  auto next = ax::Server::init();
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(old)) << "its lock was free and old";
  EXPECT_TRUE(fs::exists(young + "/lock")) << "a lock this new may be a server's that is starting";
  EXPECT_TRUE(fs::exists(shared)) << "not private to this account";
  EXPECT_TRUE(fs::exists(served + "/gate")) << "its server holds the lock";
  live->reset();
  EXPECT_FALSE(fs::exists(served));
  fs::remove_all(young);
  fs::remove_all(shared);
}

// ---- exec holder ----

class HolderTest : public ::testing::Test {
 protected:
  // The gate starts without its thread, so the settling seen in these tests is the forked holder's
  // work. A fork copies the calling thread alone in any case.
  void SetUp() override {
    Options o;
    o.gate_dir = dir.file("gate");
    o.selected_agent = std::optional<std::string>(dir.file("agent.sock"));
    o.start_thread = false;
    gate = *AgentGate::initWithOptions(o);
  }
  struct Running {
    pid_t pid = -1;
    // The writing end of the death pipe. Closing it tells the holder that the process it watches
    // has gone, so each test chooses when that happens.
    int write_fd = -1;
    std::string err_path;
  };
  // Forks the holder with a death pipe whose writing end the test keeps.
  Running fork(ExecHolder holder) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    Running run;
    // Counted up before the fork, so the parent's number moves on and each holder gets its own
    // error file.
    run.err_path = dir.file("holder-err-" + std::to_string(++forks));
    run.pid = ::fork();
    if (run.pid == 0) {
      const int e = ::open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      // The holder is given both ends: while a copy of the writing end stays open in its own
      // process, reading the other end can never report a close.
      holder.runAndExit(p[0], p[1]);
    }
    ::close(p[0]);
    run.write_fd = p[1];
    return run;
  }
  // Waits for the holder and reaps it, so it works once per run. Death by a signal gives -1, which
  // no exit code can equal.
  int exitOf(Running& r) {
    int st = 0;
    EXPECT_EQ(::waitpid(r.pid, &st, 0), r.pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Names the cooloff file of one agent and one host, using the first 16 characters of the host's
  // target.
  std::string lane(std::string_view host) const {
    return dir.file("gate") + "/" + gate->key() + "-" + std::string(hostTarget(host).data(), 16) + ".cooloff";
  }
  test::ShortDir dir;
  std::shared_ptr<AgentGate> gate;
  int forks = 0;
};

TEST_F(HolderTest, EvidenceWhileThePipeStaysOpen) {
  auto r = gate->reserve("box");
  auto t = gate->beginReserved(Class::attach, *r);
  ASSERT_TRUE(t);
  auto h = gate->prepareExecHolder(*t);
  ASSERT_TRUE(h);
  auto run = fork(*h);
  const auto start = Clock::now();
  // The file is empty: its existence is the evidence.
  std::ofstream((*r)->evidencePath()).close();
  // The pipe is still open here, so the evidence alone ended the holder.
  EXPECT_EQ(exitOf(run), 0);
  EXPECT_LT(msSince(start), 20000);
  ::close(run.write_fd);
  EXPECT_TRUE(fs::exists(gate->warmPath()));
  // The holder removes the evidence once it has settled.
  EXPECT_FALSE(fs::exists((*r)->evidencePath()));
  EXPECT_EQ(kel::test::readFile(run.err_path), "");
}

TEST_F(HolderTest, PipeClosedWithoutEvidenceIsAFailure) {
  auto r = gate->reserve("box");
  auto t = gate->beginReserved(Class::attach, *r);
  auto run = fork(*gate->prepareExecHolder(*t));
  ::close(run.write_fd);
  // Exit code 10 goes with a recorded failure, and the host's cooloff file then holds a count of
  // 1.
  EXPECT_EQ(exitOf(run), 10);
  EXPECT_EQ(kel::test::readFile(lane("box")), "1\n");

  // Evidence and the close in one slice: the evidence wins.
  auto r2 = gate->reserve("box2");
  auto t2 = gate->beginReservedAt(Class::attach, *r2, nullptr, {});
  ASSERT_TRUE(t2) << errorName(t2.error());
  auto run2 = fork(*gate->prepareExecHolder(*t2));
  // The file exists before the pipe closes, so a holder that sees the close must still look for
  // evidence before it reports a failure.
  std::ofstream((*r2)->evidencePath()).close();
  ::close(run2.write_fd);
  EXPECT_EQ(exitOf(run2), 0);
}

TEST_F(HolderTest, NoBudgetLeftAbandonsWithTheBackstopLine) {
  auto r = gate->reserve("box");
  auto t = gate->beginReserved(Class::attach, *r);
  auto h = *gate->prepareExecHolder(*t);
  // An exhausted budget makes the backstop fire without a real wait. The printed age is then the
  // gate's whole backstop period.
  h.backstop_remaining_ms = 0;
  auto run = fork(h);
  EXPECT_EQ(exitOf(run), 11);
  ::close(run.write_fd);
  EXPECT_EQ(kel::test::readFile(run.err_path), "error(agent_gate): auth evidence backstop ticket=" + std::to_string(*t) +
                                     " host=box age_ms=" + std::to_string(gate->backstopMs()) + "\n");
  // Giving up is not a failed authentication, so the host gets no cooloff.
  EXPECT_FALSE(fs::exists(lane("box")));

  // With a host name of 300 characters the line is printed in its short form, without ticket, host
  // or age.
  auto long_host = gate->reserve(std::string(300, 'h'));
  auto t2 = gate->beginReserved(Class::master, *long_host);
  auto h2 = *gate->prepareExecHolder(*t2);
  h2.backstop_remaining_ms = 0;
  auto run2 = fork(h2);
  EXPECT_EQ(exitOf(run2), 11);
  ::close(run2.write_fd);
  EXPECT_EQ(kel::test::readFile(run2.err_path), "error(agent_gate): auth evidence backstop\n");
}

TEST_F(HolderTest, ASuccessThatCannotBeStored) {
  auto r = gate->reserve("box");
  auto t = gate->beginReserved(Class::attach, *r);
  auto h = *gate->prepareExecHolder(*t);
  // Starts from a warm gate, so the test can see that the mark is withdrawn when the outcome
  // cannot be stored.
  std::ofstream(gate->warmPath()).close();
  // A directory in the place of the failure file cannot be unlinked or overwritten like a file,
  // which makes the storing step fail.
  ASSERT_EQ(::mkdir((dir.file("gate") + "/" + gate->key() + ".failtarget").c_str(), 0700), 0);
  auto run = fork(h);
  std::ofstream((*r)->evidencePath()).close();
  EXPECT_EQ(exitOf(run), 30);
  ::close(run.write_fd);
  EXPECT_FALSE(fs::exists(gate->warmPath()));
  EXPECT_EQ(kel::test::readFile(run.err_path), "error(agent_gate): exec holder outcome persistence failed\n");
}

TEST_F(HolderTest, AnOfferHolderAnswersUntilTheDeadline) {
  auto server = ax::Server::init();
  ASSERT_TRUE(server);
  const auto m = meta(7);
  auto r = gate->reserve("box");
  ASSERT_TRUE((*r)->bindLaunch(m, "{}"));
  auto t = gate->beginReservedAt(Class::attach, *r, nullptr,
                                 {Admission::Kind::bounded_wait, io_ctx::systemClock().monotonicMs() + 2500});
  ASSERT_TRUE(t);
  auto h = gate->prepareExecOffer(*t, server->get());
  ASSERT_TRUE(h);
  // Admission was given a monotonic end 2500 ms ahead, while the offer's deadline is compared with
  // the wall clock below.
  const std::int64_t deadline = h->offer->deadline_ms;
  auto run = fork(*h);
  const std::string path((*server)->path());
  // The holder alone serves now: the test's copy of the listener closes.
  (*server)->leaveToHolder();
  // The listener was left after the fork, so the holder already had its own copy and requests find
  // it open.
  std::array<char, ax::kEvidenceBodyMax> buf{};
  auto n = ax::receiveEvidence(path, {*t, m, ax::Operation::evidence}, io_ctx::systemClock().wallMs() + 2000, buf);
  ASSERT_TRUE(n) << errorName(n.error());
  // Creates the evidence at the path just received, as the touch command would.
  std::ofstream(std::string(buf.data() + 8, *n - 8)).close();
  // Settled with success, it keeps answering until the deadline.
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(gate->warmPath()); }));
  auto md = ax::receiveMetadata(path, {*t, m, ax::Operation::metadata}, deadline);
  EXPECT_TRUE(md);
  int st = 0;
  // With WNOHANG a result of 0 means the holder is still running, although its ticket has been
  // settled.
  EXPECT_EQ(::waitpid(run.pid, &st, WNOHANG), 0);
  EXPECT_EQ(exitOf(run), 0);
  EXPECT_GE(io_ctx::systemClock().wallMs(), deadline);
  ::close(run.write_fd);
}

// A hang-up or a termination of the holder (its terminal closed, its
// session ended) ends it through its own settle: the agent lock released,
// nothing stored, no backstop line, and the endpoint it served removed.
TEST_F(HolderTest, AHangUpOrTerminationSettlesAndRemovesTheEndpoint) {
  for (const int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto server = ax::Server::init();
    ASSERT_TRUE(server);
    const std::string endpoint((*server)->directory());
    const auto m = meta(9);
    auto r = gate->reserve("box");
    ASSERT_TRUE((*r)->bindLaunch(m, "{}"));
    // The offer runs for a minute, so an exit within the 20 seconds allowed below comes from the
    // signal and not from the deadline.
    auto t = gate->beginReservedAt(Class::attach, *r, nullptr,
                                   {Admission::Kind::bounded_wait, io_ctx::systemClock().monotonicMs() + 60000});
    ASSERT_TRUE(t);
    auto h = gate->prepareExecOffer(*t, server->get());
    ASSERT_TRUE(h);
    auto run = fork(*h);
    (*server)->leaveToHolder();
    // After leaveToHolder, destroying the test's server must not take the directory away, as the
    // request that follows shows.
    server->reset();
    // Served by the holder now.
    auto md = ax::receiveMetadata(endpoint + "/gate", {*t, m, ax::Operation::metadata}, io_ctx::systemClock().wallMs() + 5000);
    // An answer proves that the holder is past its start-up before the signal is sent.
    ASSERT_TRUE(md) << errorName(md.error());
    const auto start = Clock::now();
    ASSERT_EQ(::kill(run.pid, sig), 0);
    // The backstop gives the same exit code 11; the empty error output checked below tells the two
    // apart.
    EXPECT_EQ(exitOf(run), 11);
    EXPECT_LT(msSince(start), 20000);
    ::close(run.write_fd);
    EXPECT_FALSE(fs::exists(endpoint));
    EXPECT_EQ(kel::test::readFile(run.err_path), "");
    EXPECT_FALSE(fs::exists(lane("box")));
    // The agent lock is free again.
    const int lock = ::open((dir.file("gate") + "/" + gate->key() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // LOCK_NB makes a lock that is still held fail the check at once instead of hanging the test.
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ::close(lock);
  }
  // A plain holder too, once it catches the signal.
  auto r = gate->reserve("box");
  auto t = gate->beginReserved(Class::attach, *r);
  auto run = fork(*gate->prepareExecHolder(*t));
  // A plain holder has no endpoint to ask, so its caught-signal mask is read from /proc. The value
  // is 16 hex digits in which signal n is bit n - 1, so SIGHUP, signal 1, is the lowest. Sent too
  // early, the signal would kill the process by default and exitOf would return -1.
  ASSERT_TRUE(test::waitUntil([&] {
    const std::string status = kel::test::readFile("/proc/" + std::to_string(run.pid) + "/status");
    const auto at = status.find("SigCgt:\t");
    return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGHUP - 1)));
  }));
  ASSERT_EQ(::kill(run.pid, SIGHUP), 0);
  EXPECT_EQ(exitOf(run), 11);
  ::close(run.write_fd);
  EXPECT_EQ(kel::test::readFile(run.err_path), "");
}

// A real ssh authenticating with an agent-held key against a real sshd
// creates its evidence through LocalCommand: the ticket completes auth_ok.
TEST(GateEndToEnd, RealSshAuthenticatesAgainstRealSshd) {
  test::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  test::ShortDir t;
  Options o;
  o.gate_dir = t.file("gate");
  o.selected_agent = std::optional<std::string>(sshd.agentSocket());
  // Default options here, with no holder forked: the gate itself has to notice the evidence and
  // settle the ticket.
  auto gate = *AgentGate::initWithOptions(o);
  auto r = gate->reserve("127.0.0.1");
  auto ticket = gate->beginReserved(Class::attach, *r);
  ASSERT_TRUE(ticket);
  // The fixture's client config (its own key file left out: the agent's
  // key authenticates).
  const std::string cmd = "/usr/bin/ssh -F " + sshd.config() + " -o IdentityAgent=" + sshd.agentSocket() +
                          " -o IdentityFile=none -o IdentitiesOnly=no -o PermitLocalCommand=yes" +
                          " -o \"LocalCommand=/usr/bin/touch " + (*r)->evidencePath() + "\" box true </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // ssh may finish before the gate has seen the file, so the test waits for the ticket to leave
  // the in-flight count before it looks for the warm mark.
  ASSERT_TRUE(test::waitUntil([&] { return gate->inFlight() == 0; }));
  EXPECT_TRUE(fs::exists(gate->warmPath()));
  EXPECT_TRUE(gate->isWarmForAdmission(io_ctx::systemClock().wallMs()));
}

}  // namespace
}  // namespace kel::agent_gate
