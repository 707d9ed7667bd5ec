// The watch hub as a real process started from the kel executable, and the
// daemon's supervision of it.
#include <fcntl.h>
#include <linux/securebits.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "daemon/watch_hub.h"
#include "state/pid_registration.h"
#include "state/watch.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/stderr_capture.h"
#include "watch_support.h"

namespace kel::test {
namespace watch_hub_test {

using watch_hub::Policy;
using watch_hub::Supervisor;

struct Hub {
  explicit Hub(const std::vector<std::string>& names = {}) : home(names), sup(home.home.path()) {
    sup.useImage(kelImage());
  }
  HubClient connect() {
    auto fd = sup.ensure(Policy::replace_orphan);
    EXPECT_TRUE(fd.has_value()) << errorName(fd.error());
    return HubClient(fd ? *fd : -1);
  }
  WatchHome home;
  Supervisor sup;
};

std::vector<std::string> readUntil(HubClient& c, std::string_view last) {
  std::vector<std::string> out;
  while (auto f = c.read()) {
    out.push_back(*f);
    if (f->find(last) != std::string::npos) break;
  }
  return out;
}

TEST(WatchHub, SnapshotHoldsThePrefixInByteOrderAndNumbersSubscriptions) {
  Hub hub({"s2.g1", "s10.g2", "s1.g1"});
  auto c = hub.connect();
  c.send(R"({"op":"watch","prefix":"s1","subscriber":"t"})");
  auto frames = readUntil(c, "snapshot_end");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], R"({"t":"snapshot_begin","sub_id":"sub-1"})");
  EXPECT_NE(frames[1].find(R"("name":"s1.g1")"), std::string::npos) << frames[1];
  EXPECT_NE(frames[2].find(R"("name":"s10.g2")"), std::string::npos) << frames[2];
  EXPECT_EQ(frames[3], R"({"t":"snapshot_end","sub_id":"sub-1"})");

  auto d = hub.connect();
  d.send(R"({"op":"watch","prefix":"","subscriber":"t"})");
  auto second = readUntil(d, "snapshot_end");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), R"({"t":"snapshot_begin","sub_id":"sub-2"})");
  EXPECT_EQ(second.size(), 5u);
}

TEST(WatchHub, PublishedEventsReachWatchersInCursorOrder) {
  Hub hub;
  auto c = hub.connect();
  c.send(R"({"op":"watch","prefix":"s","subscriber":"t"})");
  readUntil(c, "snapshot_end");
  // A death published without a cursor is journaled by the hub itself.
  watch::publishBestEffort(hub.home.dod(), watch::ShellDied{"s1.g1", std::nullopt, std::nullopt,
                                                            watch::ExitCode{watch::ExitCode::Kind::signal, 9}});
  watch::publishBestEffort(hub.home.dod(), watch::ShellClientsChanged{"s1.g1", 3});
  watch::publishBestEffort(hub.home.dod(), watch::ShellClientsChanged{"x1", 3});  // another prefix
  auto died = c.read();
  ASSERT_TRUE(died);
  EXPECT_TRUE(died->starts_with(R"({"t":"shell_died","name":"s1.g1","cursor":1,"exit_code":{"kind":"signal","value":9},"ts":)"))
      << *died;
  auto clients = c.read();
  ASSERT_TRUE(clients);
  EXPECT_EQ(*clients, R"({"t":"shell_clients_changed","name":"s1.g1","clients":3})");

  // A watcher that asks for history from 0 gets that death after its snapshot.
  auto d = hub.connect();
  d.send(R"({"op":"watch","prefix":"","subscriber":"t"})");
  auto frames = readUntil(d, "shell_died");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[2].find(R"("cursor":1)"), std::string::npos);
}

TEST(WatchHub, MalformedAndForeignRequestsOnlyCloseTheirConnection) {
  Hub hub;
  struct Case {
    std::string payload;
    std::uint8_t tag;
  };
  for (const Case& k : {Case{R"({"op":"list"})", 11}, Case{R"({"prefix":""})", 11}, Case{"not json", 11},
                        Case{R"({"op":"publish","t":"shell_clients_changed","name":"s1"})", 11}}) {
    auto c = hub.connect();
    c.send(k.payload, k.tag);
    EXPECT_FALSE(c.read().has_value()) << k.payload;
  }
  // A frame of another tag before the request is skipped; a second request
  // from a watcher closes it.
  auto w = hub.connect();
  w.send("ignored", 0);
  w.send(R"({"op":"watch","prefix":"","subscriber":"t"})");
  ASSERT_FALSE(readUntil(w, "snapshot_end").empty());
  w.send(R"({"op":"watch","prefix":"","subscriber":"t"})");
  EXPECT_FALSE(w.read().has_value());
  // The hub still serves.
  auto again = hub.connect();
  again.send(R"({"op":"watch","prefix":"","subscriber":"t"})");
  EXPECT_FALSE(readUntil(again, "snapshot_end").empty());
}

TEST(WatchHub, AWatcherThatNeverReadsGetsOverflowThenEndOfStream) {
  EnvGuard env;
  env.set("DOD_WATCH_QUEUE_MAX", "2");
  Hub hub;
  auto c = hub.connect();
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send(R"({"op":"watch","prefix":"","subscriber":"t"})");
  // Large events fill the socket so the hub's queue has to hold them.
  std::string name(100000, 'n');
  for (int i = 0; i < 12; ++i) watch::publishBestEffort(hub.home.dod(), watch::ShellClientsChanged{name, std::uint32_t(i)});
  std::optional<std::string> last;
  while (auto f = c.read()) last = f;
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, R"({"t":"overflow"})");
}

TEST(WatchHub, ABurstOfPublishesLargerThanTheAcceptQueueReachesTheWatcherWhole) {
  EnvGuard env;
  env.set("DOD_WATCH_QUEUE_MAX", "100000");
  Hub hub;
  auto c = hub.connect();
  c.send(R"({"op":"watch","prefix":"","subscriber":"t"})");
  ASSERT_FALSE(readUntil(c, "snapshot_end").empty());
  auto pid = hub.sup.trackedPid();
  ASSERT_TRUE(pid);
  // A stopped hub accepts nothing: its queue of 128 fills and the
  // publishes after it find the listener busy until the hub runs again.
  constexpr std::uint32_t kBurst = 400;
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  std::thread resume([p = *pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(p, SIGCONT);
  });
  for (std::uint32_t i = 0; i < kBurst; ++i) watch::publishBestEffort(hub.home.dod(), watch::ShellClientsChanged{"s1.g1", i});
  resume.join();
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    auto f = c.read();
    ASSERT_TRUE(f) << "frame " << i << " of " << kBurst << " never came";
    ASSERT_EQ(*f, R"({"t":"shell_clients_changed","name":"s1.g1","clients":)" + std::to_string(i) + "}");
  }
}

TEST(WatchHub, APeerOfAnotherUserIsClosed) {
  passwd* pw = ::getpwnam("kel-test");
  if (!pw || ::geteuid() != 0) GTEST_SKIP() << "needs root and the kel-test account";
  Hub hub;
  { auto c = hub.connect(); }
  pid_t child = ::fork();
  if (child == 0) {
    // Another user that can still open the private socket file: only the
    // hub's own check of the peer can refuse it.
    if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0 || ::seteuid(pw->pw_uid) != 0) ::_exit(2);
    auto c = HubClient::dial(hub.home.hubSock(), test::Peer::any);
    if (!c) ::_exit(3);
    c->send(R"({"op":"watch","prefix":"","subscriber":"t"})");
    ::_exit(c->read().has_value() ? 4 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- supervision ----------------------------------------------------------------------------

// Whether the hub has closed its end of `c` (without waiting).
bool closedByHub(const HubClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char b;
  return (p.revents & (POLLHUP | POLLERR)) || ::recv(c.fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// A frame header of tag 11 announcing `len` payload bytes.
std::string header(std::uint32_t len) {
  std::string h(1, char(11));
  for (int i = 0; i < 4; ++i) h += char((len >> (8 * i)) & 0xFF);
  h.append(3, '\0');
  return h;
}

// What a peer can make the hub hold: a connection that never becomes a
// watcher is dropped at its bound, a request announced over the request cap
// at once, and beyond the budget of buffered bytes the connection holding
// most goes while the others stay.
TEST(WatchHub, IdleAndOversizedConnectionsAreDroppedAndBufferedBytesBounded) {
  Hub hub;
  { auto c = hub.connect(); }
  const std::string sock = hub.home.hubSock();
  {
    auto idle = HubClient::dial(sock);
    ASSERT_TRUE(idle);
    char b;
    // The receive timeout (20 s) is far beyond the bound: 0 is the hub's close.
    EXPECT_EQ(::recv(idle->fd(), &b, 1, 0), 0);
  }
  {
    auto over = HubClient::dial(sock);
    ASSERT_TRUE(over);
    over->sendAll(header(5u << 20));
    char b;
    EXPECT_EQ(::recv(over->fd(), &b, 1, 0), 0);
  }
  // Four connections each 3.9 MB into a 4 MB request fit the budget; a
  // fifth's one and a half megabytes do not, and a largest holder is closed.
  constexpr std::uint32_t kAnnounced = 4'000'000, kSent = 3'900'000;
  std::vector<HubClient> big;
  for (int i = 0; i < 4; ++i) {
    auto c = HubClient::dial(sock);
    ASSERT_TRUE(c);
    c->sendAll(header(kAnnounced) + std::string(kSent, 'x'));
    big.push_back(std::move(*c));
  }
  for (const auto& c : big) EXPECT_FALSE(closedByHub(c));
  auto small = HubClient::dial(sock);
  ASSERT_TRUE(small);
  small->sendAll(header(kAnnounced) + std::string(1'500'000, 'y'));
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& c : big)
      if (closedByHub(c)) return true;
    return false;
  }));
  EXPECT_FALSE(closedByHub(*small));
  int open = 0;
  for (const auto& c : big) open += closedByHub(c) ? 0 : 1;
  EXPECT_EQ(open, 3);
  // The hub still serves a watcher.
  auto w = HubClient::dial(sock);
  ASSERT_TRUE(w);
  w->send(R"({"op":"watch","prefix":"","subscriber":"t"})");
  EXPECT_FALSE(readUntil(*w, "snapshot_end").empty());
}

TEST(WatchHubSupervision, TheHubIsATrackedChildThatIsReplacedAfterItDiesAndGoneAfterStop) {
  Hub hub;
  {
    auto c = hub.connect();
  }
  auto pid = hub.sup.trackedPid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(procComm(*pid), "kel watch-hub");
  auto reg = pid_registration::read(hub.home.home.path(), "hub.pid");
  ASSERT_TRUE(reg && *reg);
  EXPECT_EQ((*reg)->pid, *pid);
  struct stat st {};
  ASSERT_EQ(::stat(hub.home.hubSock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((hub.home.dod() + "/watch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::kill(*pid, SIGKILL);
  // Once it is gone (a zombie until its parent collects it).
  EXPECT_TRUE(waitUntil([&] { return readFile("/proc/" + std::to_string(*pid) + "/stat").find(") Z ") != std::string::npos; }));
  {
    auto c = hub.connect();
    c.send(R"({"op":"watch","prefix":"","subscriber":"t"})");
    EXPECT_FALSE(readUntil(c, "snapshot_end").empty());
  }
  auto next = hub.sup.trackedPid();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *pid);
  EXPECT_EQ((*pid_registration::read(hub.home.home.path(), "hub.pid"))->pid, *next);

  hub.sup.stop();
  EXPECT_FALSE(alive(*next));
  EXPECT_FALSE(hub.sup.trackedPid());
  EXPECT_NE(::access(hub.home.hubSock().c_str(), F_OK), 0);
  EXPECT_FALSE(*pid_registration::read(hub.home.home.path(), "hub.pid"));
}

TEST(WatchHubSupervision, RemovingTheSocketRetiresTheHub) {
  FdCapture err(2);
  Hub hub;
  { auto c = hub.connect(); }
  pid_t pid = *hub.sup.trackedPid();
  ASSERT_EQ(::unlink(hub.home.hubSock().c_str()), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        int st = 0;
        return ::waitpid(pid, &st, WNOHANG) == pid;
      },
      std::chrono::seconds(45)));
  EXPECT_NE(err.text().find("is no longer this hub's socket (#284)"), std::string::npos) << err.text();
}

// A chmod, a chown to its owner or a touch of hub.sock moves its change time
// only: the hub proves the file is still its own and keeps serving. The
// connection that wakes the hub is answered after that check, by the same
// hub.
TEST(WatchHubSupervision, AChangedSocketFileKeepsTheHubServing) {
  Hub hub;
  { auto c = hub.connect(); }
  pid_t pid = *hub.sup.trackedPid();
  const std::string sock = hub.home.hubSock();
  const std::pair<const char*, std::function<int()>> changes[] = {
      {"chmod", [&] { return ::chmod(sock.c_str(), 0600); }},
      {"chown", [&] { return ::chown(sock.c_str(), ::geteuid(), ::getegid()); }},
      {"touch",
       [&] {
         timespec past[2] = {{1, 0}, {1, 0}};
         return ::utimensat(AT_FDCWD, sock.c_str(), past, 0);
       }},
  };
  for (const auto& [name, change] : changes) {
    ASSERT_EQ(change(), 0) << name;
    auto c = HubClient::dial(sock);
    ASSERT_TRUE(c) << name;
    c->send(R"({"op":"watch","prefix":"","subscriber":"t"})");
    EXPECT_FALSE(readUntil(*c, "snapshot_end").empty()) << name;
    EXPECT_TRUE(alive(pid)) << name;
  }
  EXPECT_EQ(*hub.sup.trackedPid(), pid);
}

TEST(WatchHubSupervision, AnotherDaemonsLiveHubIsLeftAloneOrReplacedByPolicy) {
  Hub first;
  { auto c = first.connect(); }
  pid_t theirs = *first.sup.trackedPid();

  Supervisor mine(first.home.home.path());
  mine.useImage(kelImage());
  auto absent = mine.ensure(Policy::absent_only);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), Error::ForeignWatchHubPresent);
  EXPECT_TRUE(alive(theirs));

  // As the daemon holding the home, this one replaces the orphan: a kel
  // watch hub of this user, signalled through its pidfd.
  FdCapture err(2);
  auto fd = mine.ensure(Policy::replace_orphan);
  ASSERT_TRUE(fd) << errorName(fd.error());
  ::close(*fd);
  EXPECT_NE(*mine.trackedPid(), theirs);
  std::string text = err.text();
  EXPECT_NE(text.find("watch hub refusal branch=owner"), std::string::npos) << text;
  EXPECT_NE(text.find("reaped orphan watch hub pid=" + std::to_string(theirs)), std::string::npos) << text;
}

TEST(WatchHubSupervision, RespawnCoolDownDoublesToItsCeiling) {
  watch_hub::RespawnBackoff b;
  std::vector<std::uint32_t> delays;
  for (int i = 0; i < 5; ++i) {
    b.fail(1000, Error::WatchHubSpawnFailed);
    delays.push_back(b.delay_ms);
  }
  EXPECT_EQ(delays, (std::vector<std::uint32_t>{250, 500, 1000, 2000, 2000}));
  EXPECT_EQ(*b.resume_at_ms, 3000);
  b.reset();
  EXPECT_FALSE(b.resume_at_ms);
}

TEST(WatchHubSupervision, AnUnusableImageIsRefusedWithoutForking) {
  WatchHome home;
  Supervisor sup(home.home.path());
  watch_hub::Image image = kelImage();
  image.identity.inode += 1;
  sup.useImage(std::move(image));
  auto fd = sup.ensure(Policy::replace_orphan);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), Error::WatchHubImageUnavailable);
  EXPECT_FALSE(sup.trackedPid());
  // The cool-down answers at once.
  EXPECT_EQ(sup.ensure(Policy::replace_orphan).error(), Error::WatchHubRespawnBackoff);
}

TEST(WatchHubContinuation, ArgumentsRoundTripAndBadOnesAreRefused) {
  watch_hub::Continuation c{"/h", {7, 9}, {}, 5};
  c.digest.fill('a');
  auto words = watch_hub::continuationArgs(c);
  ASSERT_EQ(words[0], "_daemon-continue-v1");
  ASSERT_EQ(words[1], "watch-hub");
  std::vector<std::string_view> flags(words.begin() + 2, words.end());
  auto back = watch_hub::parseContinuation(flags);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->home, "/h");
  EXPECT_EQ(back->identity, c.identity);
  EXPECT_EQ(back->lifeline_fd, 5);
  for (auto bad : {std::vector<std::string_view>{"--home", "rel", "--image", flags[3], "--lifeline-fd", "5"},
                   std::vector<std::string_view>{"--home", "/h", "--image", "1:2", "--lifeline-fd", "5"},
                   std::vector<std::string_view>{"--home", "/h", "--image", flags[3], "--lifeline-fd", "2"},
                   std::vector<std::string_view>{"--home", "/h", "--image", flags[3], "--start", "replace"}}) {
    EXPECT_EQ(watch_hub::parseContinuation(bad).error(), Error::DaemonContinuationInvalid);
  }
}

TEST(WatchHubContinuation, ALifelineThatIsNotAPipeEndsTheHubWithItsLine) {
  TempDir dir;
  writeFile(dir.file("f"), "x");
  auto digest = *build_hash::hashFile(KEL_BINARY);
  int fd = ::open(KEL_BINARY, O_RDONLY);
  auto id = *build_hash::fileIdentity(fd);
  ::close(fd);
  std::string image = std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" + std::string(build_hash::text(digest));
  // Descriptor 0 is the child's /dev/null; ask for a regular file instead.
  auto r = run({"/bin/sh", "-c", std::string("exec 7<") + dir.file("f") + "; exec " + KEL_BINARY +
                                     " _daemon-continue-v1 watch-hub --home " + dir.path() + " --image " + image +
                                     " --lifeline-fd 7"});
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("[kel-watch-hub] FATAL startup err=DaemonContinuationInvalid"), std::string::npos) << r.err;
}


// ---- requests and queue limits ------------------------------------------------------------

TEST(WatchHubRequests, WatchRequestsAreCheckedInOrder) {
  struct Case {
    const char* payload;
    Error error;
  };
  for (const Case& k : {Case{R"([])", Error::InvalidFieldType}, Case{R"({"prefix":""})", Error::MissingOp},
                        Case{R"({"op":"list","prefix":""})", Error::InvalidOp},
                        Case{R"({"op":"watch","subscriber":"t"})", Error::MissingPrefix},
                        Case{R"({"op":"watch","prefix":1,"subscriber":"t"})", Error::InvalidPrefix},
                        Case{R"({"op":"watch","prefix":""})", Error::MissingSubscriber},
                        Case{R"({"op":"watch","prefix":"","subscriber":"t","since":"1"})", Error::InvalidFieldType},
                        Case{R"({"op":"watch","prefix":"","subscriber":"t","since":-1})", Error::InvalidNumber},
                        Case{R"({"op":"watch","prefix":"","subscriber":"t","replay_lifecycle":1})",
                             Error::InvalidFieldType}}) {
    auto r = watch::parseRequest(k.payload);
    ASSERT_FALSE(r) << k.payload;
    EXPECT_EQ(r.error(), k.error) << k.payload;
  }
  auto r = watch::parseRequest(R"({"op":"watch","prefix":"s","subscriber":"t"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->since, 0u);
  EXPECT_TRUE(r->replay_lifecycle);
  EXPECT_EQ(*watch::encodeWatchRequest(*r, true),
            R"({"op":"watch","prefix":"s","subscriber":"t","since":0,"replay_lifecycle":false})");
}

TEST(WatchHubRequests, TheQueueLimitFallsBackTo256) {
  EnvGuard env;
  for (auto [value, limit] : std::vector<std::pair<const char*, std::size_t>>{
           {"0", 256}, {"abc", 256}, {"_5", 256}, {"-1", 256}, {"5_", 256}, {"1_000", 1000}, {"2", 2}}) {
    env.set("DOD_WATCH_QUEUE_MAX", value);
    EXPECT_EQ(watch::queueMaxFromEnv(), limit) << value;
  }
}

}  // namespace
}  // namespace kel::test
