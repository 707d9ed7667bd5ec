// The home broker in process, over its real sockets: the route service, the
// handshake judged by the continuity gate with a test source that signs
// through a real installation (or, for counters an installation would never
// reuse, with its own libsodium key), the demand, and relays carrying agent
// frames under credit. The broker is ticked by the test; its clock is the
// monotonic clock plus a skew the test moves to reach deadlines.
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/home_agent_broker.h"
#include "base/place_table.h"
#include "agent/home_agent_installation.h"
#include "agent_gate/home_agent_paths.h"
#include "base/hex.h"
#include "base/posix_compat.h"
#include "base/refusal_fold.h"
#include "daemon/daemon_state.h"
#include "state/birth_registry.h"
#include "support/host_flood.h"
#include "support/json.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel {
namespace home_agent_broker_test {

namespace wire = home_agent_wire;
using nlohmann::json;
using session_state::ShellSlot;

constexpr std::uint64_t kEpoch = 77;

int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path << " " << std::strerror(errno);
  return fd;
}

std::string be32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}

// Writes what fits now; the rest is the caller's to retry.
std::size_t sendSome(int fd, std::string_view bytes) {
  ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

ShellSlot shell(std::string backing, std::string epoch, bool with_birth) {
  ShellSlot s;
  s.handle = backing.substr(0, backing.find('.'));
  s.backing_id = std::move(backing);
  s.creation_epoch = std::move(epoch);
  s.materialized = true;
  if (with_birth) {
    shell_birth::Record r;
    r.phase = shell_birth::Materialized{shell_birth::Unavailable{shell_birth_protocol::Reason::unsupported}};
    s.birth = r;
  }
  return s;
}

class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::canonical(dir_.path()).string();
    auto claimed = daemon_state::claim(home_);
    ASSERT_TRUE(claimed) << errorName(claimed.error());
    store_ = *claimed;
    auto r = home_agent_enrollment::Registry::open(home_, ::getpid());
    ASSERT_TRUE(r);
    registry_ = std::move(*r);
    auto b = home_agent_broker::Broker::init(*registry_, store_, home_, kEpoch);
    ASSERT_TRUE(b) << errorName(b.error());
    broker_ = std::move(*b);
    broker_->reconcile();
    auto in = home_agent_installation::Installation::create(source_home_.path());
    ASSERT_TRUE(in);
    installation_ = std::move(*in);
    ASSERT_TRUE(installation_->start());
    ASSERT_GE(::sodium_init(), 0);
  }
  void TearDown() override {
    broker_.reset();
    registry_.reset();
    if (store_) daemon_state::release(store_);
  }

  std::int64_t now() const { return posix_compat::monotonicMs() + skew_; }
  void tick() {
    broker_->reconcile();
    broker_->tick(now());
  }

  wire::Target target() const { return {"u", home_, 1}; }
  // Where the home's own processes reach the broker, and where its enrolled
  // source dials it: the paths those roads compute, not the broker's word.
  std::string routePath() const {
    auto path = home_agent_paths::route(home_);
    EXPECT_TRUE(path);
    return path ? *path : std::string();
  }
  std::string brokerPath() const {
    const auto pin = registry_->pin();
    EXPECT_TRUE(pin);
    if (!pin) return {};
    auto path = home_agent_paths::broker(pin->source, pin->target);
    EXPECT_TRUE(path);
    return path ? *path : std::string();
  }
  void enroll(const wire::PublicKey& key, const wire::SourceId& source) {
    ASSERT_TRUE(registry_->enroll(registry_->revision(), target(), source, key));
    tick();
    ASSERT_TRUE(broker_->running());
  }
  void enrollInstallation() {
    auto id = installation_->identity();
    enroll(id.public_key, id.source);
  }
  void addShells(std::vector<ShellSlot> slots) {
    auto txn = daemon_state::begin(home_);
    ASSERT_TRUE(txn);
    auto state = txn->read();
    for (auto& s : slots) state.shell_slots.push_back(std::move(s));
    ASSERT_TRUE(txn->commit(state));
  }

  // Writes everything, ticking the broker while the socket is full.
  void sendAll(int fd, std::string_view bytes) {
    const auto until = posix_compat::monotonicMs() + 10000;
    while (!bytes.empty() && posix_compat::monotonicMs() < until) {
      bytes.remove_prefix(sendSome(fd, bytes));
      if (!bytes.empty()) tick();
    }
    ASSERT_TRUE(bytes.empty());
  }

  // Ticks until `fd` yields `n` bytes, closes, or ten seconds pass.
  std::optional<std::string> readExactly(int fd, std::size_t n) {
    std::string out;
    const auto until = posix_compat::monotonicMs() + 10000;
    while (out.size() < n && posix_compat::monotonicMs() < until) {
      tick();
      char buf[65536];
      ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
      if (got == 0) return std::nullopt;
      if (got > 0) {
        out.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (errno != EAGAIN) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 5);
    }
    return out.size() == n ? std::optional(out) : std::nullopt;
  }
  // Whether the peer closed `fd` without sending anything.
  bool closedSilently(int fd) { return !readExactly(fd, 1); }

  std::optional<json> route(const std::string& json_text) {
    int fd = dial(routePath());
    sendAll(fd, be32(static_cast<std::uint32_t>(json_text.size())) + json_text);
    auto head = readExactly(fd, 4);
    std::optional<json> out;
    if (head) {
      std::uint32_t len = 0;
      for (char c : *head) len = (len << 8) | static_cast<std::uint8_t>(c);
      if (auto body = readExactly(fd, len)) out = json::parse(*body);
    }
    ::close(fd);
    return out;
  }
  json inspect(const std::string& backing, const std::string& epoch) {
    auto r = route(R"({"version":1,"command":{"inspect":{"backing":")" + backing + R"(","creation_epoch":")" + epoch +
                   R"("}}})");
    EXPECT_TRUE(r);
    return r ? *r : json();
  }

  // One frame from a source connection.
  std::optional<wire::Message> frame(int fd, std::string& storage) {
    auto head = readExactly(fd, 4);
    if (!head) return std::nullopt;
    auto size = wire::frameSize(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(head->data()), 4));
    if (!size) return std::nullopt;
    auto body = readExactly(fd, *size - 4);
    if (!body) return std::nullopt;
    storage = *body;
    auto m = wire::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(storage.data()), storage.size()));
    if (!m) return std::nullopt;
    return *m;
  }
  void send(int fd, const wire::Message& m) {
    std::array<std::uint8_t, wire::kFrameMax> buf;
    auto f = wire::encode(buf, m);
    ASSERT_TRUE(f);
    sendAll(fd, std::string_view(reinterpret_cast<const char*>(f->data()), f->size()));
  }
  // Connects to the broker socket and returns the connection with the
  // challenge it was sent.
  std::pair<int, wire::Challenge> connectSource() {
    int fd = dial(brokerPath());
    std::string storage;
    auto m = frame(fd, storage);
    EXPECT_TRUE(m && std::holds_alternative<wire::Challenge>(*m));
    return {fd, m ? std::get<wire::Challenge>(*m) : wire::Challenge{}};
  }
  // A hello signed with a key of the test's own.
  wire::Hello signedHello(wire::Purpose purpose, const wire::Challenge& c, home_agent::Counters counters,
                          const std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES>& sk, const wire::SourceId& source) {
    wire::Hello h;
    h.purpose = purpose;
    h.source = source;
    h.target = wire::TargetView{wire::TargetKind::local, account_, home_};
    h.enrollment_revision = registry_->revision();
    h.source_epoch = counters.source_epoch;
    h.master_generation = counters.master_generation;
    h.broker_epoch = c.broker_epoch;
    auto digest = wire::continuityDigest(h, c);
    EXPECT_TRUE(digest);
    ::crypto_sign_detached(h.proof.data(), nullptr, digest->data(), digest->size(), sk.data());
    return h;
  }

  test::TempDir dir_;
  test::TempDir source_home_;
  std::string home_;
  std::string account_ = "u";
  daemon_state::Store* store_ = nullptr;
  std::unique_ptr<home_agent_enrollment::Registry> registry_;
  std::unique_ptr<home_agent_broker::Broker> broker_;
  std::unique_ptr<home_agent_installation::Installation> installation_;
  std::int64_t skew_ = 0;
};

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST_F(Broker, RouteStatusesFollowTheEnrollmentAndTheShells) {
  auto service = route(R"({"version":1,"command":{"service":{}}})");
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)["outcome"], "not_applicable");
  EXPECT_EQ((*service)["reason"], "disabled");
  EXPECT_EQ((*service)["broker_epoch"], kEpoch);
  EXPECT_EQ(modeOf(routePath()) & 07777, 0600u);
  EXPECT_EQ(modeOf(home_ + "/a") & 07777, 0700u);

  addShells({shell("s1.g1", "e1", true), shell("s2.g1", "e2", false)});
  enrollInstallation();
  const std::string path = brokerPath();
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  service = route(R"({"version":1,"command":{"service":{}}})");
  EXPECT_EQ((*service)["outcome"], "unavailable");
  EXPECT_EQ((*service)["reason"], "unsupported");
  EXPECT_EQ(inspect("s9.g1", "e9")["reason"], "unknown_backing");
  EXPECT_EQ(inspect("s1.g1", "other")["reason"], "unknown_backing");
  EXPECT_EQ(inspect("s2.g1", "e2")["reason"], "unsupported");
  auto lost = inspect("s1.g1", "e1");
  EXPECT_EQ(lost["outcome"], "unavailable");
  EXPECT_EQ(lost["reason"], "transport_lost");

  // Ready with the source's counters once the data channel is bound.
  auto t = installation_->issue(target(), registry_->revision());
  ASSERT_TRUE(t);
  auto [wake, wc] = connectSource();
  send(wake, wire::Message{*(*t)->hello(wire::Purpose::wake, wc)});
  std::string storage;
  auto demand = frame(wake, storage);
  ASSERT_TRUE(demand && std::holds_alternative<wire::Demand>(*demand));
  EXPECT_TRUE(std::get<wire::Demand>(*demand).needed);
  auto [data, dc] = connectSource();
  send(data, wire::Message{*(*t)->hello(wire::Purpose::data, dc)});
  auto ready = frame(data, storage);
  ASSERT_TRUE(ready && std::holds_alternative<wire::Ready>(*ready));
  EXPECT_EQ(std::get<wire::Ready>(*ready).route_revision, 1u);
  auto r = inspect("s1.g1", "e1");
  EXPECT_EQ(r["outcome"], "ready");
  EXPECT_EQ(r["source_epoch"], (*t)->counters().source_epoch);
  EXPECT_EQ(r["master_generation"], (*t)->counters().master_generation);
  EXPECT_EQ(r["route_revision"], 1);
  ::close(wake);
  ::close(data);
}

// A shell the daemon left waiting for the home agent: pending, with its timer.
ShellSlot pendingShell(daemon_state::Store* store, std::string backing, std::string epoch,
                       shell_birth_protocol::Mode mode) {
  ShellSlot s = shell(std::move(backing), std::move(epoch), false);
  s.materialized = false;
  s.release_token = std::string(32, 'a');
  const shell_birth_protocol::Policy policy{1, mode};
  EXPECT_TRUE(birth_registry::registerBirth(store->births(), s, policy));
  return s;
}

TEST_F(Broker, PendingBirthsSettleFromTheRoute) {
  using shell_birth_protocol::Mode;
  using shell_birth_protocol::Reason;
  auto phaseOf = [&](const std::string& backing) -> std::optional<shell_birth::Phase> {
    auto slots = store_->snapshotShellSlots();
    if (!slots) return std::nullopt;
    for (const auto& s : *slots) {
      if (s.backing_id == backing && s.birth) return s.birth->phase;
    }
    return std::nullopt;
  };
  auto setupOf = [&](const std::string& backing) -> std::optional<shell_birth::Setup> {
    auto phase = phaseOf(backing);
    if (!phase) return std::nullopt;
    if (const auto* p = std::get_if<shell_birth::Prepared>(&*phase)) return p->setup;
    return std::nullopt;
  };
  // Without an enrollment the route does not apply: at once, by the policy.
  addShells({pendingShell(store_, "s1.g1", "e1", Mode::best_effort), pendingShell(store_, "s2.g1", "e2", Mode::require_ready)});
  ASSERT_TRUE(broker_->deadline());
  tick();
  EXPECT_EQ(setupOf("s1.g1"), shell_birth::Setup{shell_birth::NotApplicable{}});
  EXPECT_EQ(setupOf("s2.g1"), shell_birth::Setup{shell_birth::Unavailable{Reason::disabled}});
  EXPECT_EQ(store_->births().count, 0u);
  EXPECT_FALSE(broker_->deadline());

  // Enrolled, with no data channel yet: the births wait, and the broker
  // wakes for the earliest timer.
  enrollInstallation();
  addShells({pendingShell(store_, "s3.g1", "e3", Mode::best_effort), pendingShell(store_, "s4.g1", "e4", Mode::require_ready),
             pendingShell(store_, "s5.g1", "e5", Mode::best_effort)});
  tick();
  ASSERT_TRUE(phaseOf("s3.g1"));
  EXPECT_TRUE(std::holds_alternative<shell_birth::Pending>(*phaseOf("s3.g1")));
  EXPECT_EQ(store_->births().count, 3u);
  const auto wake_at = broker_->deadline();
  ASSERT_TRUE(wake_at);
  EXPECT_LE(*wake_at, birth_registry::nowMs() + birth_registry::kPendingBirthMs);

  // One timer runs out: that birth goes on without the home agent.
  store_->births().mutex.lock();
  for (auto& t : store_->births().timers) {
    if (t && t->key.backingText() == "s5.g1") t->expires_ms = birth_registry::nowMs() - 1;
  }
  store_->births().mutex.unlock();
  tick();
  EXPECT_EQ(setupOf("s5.g1"), shell_birth::Setup{shell_birth::Unavailable{Reason::setup_timeout}});
  EXPECT_TRUE(std::holds_alternative<shell_birth::Pending>(*phaseOf("s3.g1")));

  // The source binds its data channel: the others are ready with its route.
  auto t = installation_->issue(target(), registry_->revision());
  ASSERT_TRUE(t);
  auto [wake, wc] = connectSource();
  send(wake, wire::Message{*(*t)->hello(wire::Purpose::wake, wc)});
  std::string storage;
  auto demand = frame(wake, storage);
  ASSERT_TRUE(demand && std::holds_alternative<wire::Demand>(*demand));
  EXPECT_TRUE(std::get<wire::Demand>(*demand).needed);  // pending births want the agent
  auto [data, dc] = connectSource();
  send(data, wire::Message{*(*t)->hello(wire::Purpose::data, dc)});
  ASSERT_TRUE(frame(data, storage));
  tick();
  for (const char* backing : {"s3.g1", "s4.g1"}) {
    SCOPED_TRACE(backing);
    auto setup = setupOf(backing);
    ASSERT_TRUE(setup);
    const auto* ready = std::get_if<shell_birth::Ready>(&*setup);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->route_revision, broker_->serviceStatus().route_revision);
    EXPECT_EQ(ready->broker_epoch, kEpoch);
    EXPECT_EQ(ready->source_epoch, (*t)->counters().source_epoch);
    EXPECT_TRUE(ready->matches(broker_->status({backing, std::string("e") + backing[1]})));
  }
  EXPECT_EQ(store_->births().count, 0u);
  ::close(wake);
  ::close(data);
}

TEST_F(Broker, RouteClientsThatAreClosed) {
  test::LogLevelGuard level(log_sink::Level::info);
  test::FdCapture err(STDERR_FILENO);
  auto closes = [&](const std::string& bytes) {
    int fd = dial(routePath());
    sendAll(fd, bytes);
    bool closed = closedSilently(fd);
    ::close(fd);
    return closed;
  };
  auto framed = [](const std::string& body) { return be32(static_cast<std::uint32_t>(body.size())) + body; };
  const struct {
    const char* what;
    std::string bytes;
    const char* cause;
  } refused[] = {
      {"a length of 0", be32(0), "InvalidLocalRequest"},
      {"a length of 1,025", be32(1025), "InvalidLocalRequest"},
      {"version 2", framed(R"({"version":2,"command":{"service":{}}})"), "UnsupportedHomeRoute"},
      {"an open at route revision 0",
       framed(R"({"version":1,"command":{"open":{"identity":{"backing":"s1.g1","creation_epoch":"e"},"broker_epoch":1,"route_revision":0}}})"),
       "InvalidHomeRoute"},
      {"a backing id of 129 bytes",
       framed(R"({"version":1,"command":{"inspect":{"backing":"s1.g)" + std::string(126, '1') + R"(","creation_epoch":"e"}}})"),
       "InvalidBacking"},
  };
  std::vector<std::string> causes;
  for (const auto& c : refused) {
    const std::size_t seen = err.text().size();
    EXPECT_TRUE(closes(c.bytes)) << c.what;
    const std::string logged = err.text().substr(seen);
    // A cause met again within the second is folded into its first line.
    if (std::find(causes.begin(), causes.end(), c.cause) != causes.end()) continue;
    causes.push_back(c.cause);
    EXPECT_NE(logged.find(std::string("home broker local admission closed cause=") + c.cause), std::string::npos)
        << c.what << ": " << logged;
  }
  std::string padded = R"({"version":1,"command":{"service":{}}})";
  padded += std::string(1024 - padded.size(), ' ');
  int fd = dial(routePath());
  sendAll(fd, be32(1024) + padded);
  EXPECT_TRUE(readExactly(fd, 4));
  ::close(fd);

  // Eight silent clients hold every slot; a ninth takes the place of the
  // first once it has been silent the floor, and its request is answered;
  // the others are closed at their deadline.
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(dial(routePath()));
    tick();
  }
  skew_ = place_table::kFloorMs;
  int ninth = dial(routePath());
  sendAll(ninth, framed(R"({"version":1,"command":{"service":{}}})"));
  tick();
  EXPECT_TRUE(closedSilently(silent[0]));
  ::close(silent[0]);
  tick();
  EXPECT_TRUE(readExactly(ninth, 4));
  ::close(ninth);
  EXPECT_NE(err.text().find("home broker local place given way reason=silent"), std::string::npos);
  skew_ = 5000;
  for (std::size_t i = 1; i < silent.size(); ++i) {
    EXPECT_TRUE(closedSilently(silent[i]));
    ::close(silent[i]);
  }
  EXPECT_NE(err.text().find("home broker local admission closed cause=HandshakeExpired"), std::string::npos);
}

// The route socket's places under four times as many connections of
// another process that send nothing and dial again when dropped: once that
// process has lost places, its places give way to its own redials at once,
// so a client of the test's that connected and has not sent its request yet
// keeps its place while the flood turns the table over twice, and is then
// answered. Before, any place gave way once silent the floor, the longest
// silent first, and the test's client was the one to go.
TEST_F(Broker, ARedialingFloodOfTheRouteShedsItsOwnPlacesFirst) {
  const std::uint64_t places = home_agent_broker::kLocals;
  test::HostFlood flood(routePath(), test::FloodKind::silent, static_cast<int>(4 * places));
  // Ticks until the flood has dialed `n` connections, within 30 s.
  const auto tickUntilDialed = [&](std::uint64_t n) {
    const auto until = posix_compat::monotonicMs() + 30000;
    while (flood.dialed() < n && posix_compat::monotonicMs() < until) {
      tick();
      ::poll(nullptr, 0, 1);
    }
    return flood.dialed() >= n;
  };
  // Past the table, and places of the flood's have given way.
  ASSERT_TRUE(tickUntilDialed(5 * places)) << flood.dialed();
  const int client = dial(routePath());
  ASSERT_GE(client, 0);
  // The flood's redials ahead of it in the backlog, then two turns over.
  ASSERT_TRUE(tickUntilDialed(flood.dialed() + 4 * places + 2 * places)) << flood.dialed();
  const std::string service = R"({"version":1,"command":{"service":{}}})";
  ASSERT_EQ(::send(client, (be32(static_cast<std::uint32_t>(service.size())) + service).data(), 4 + service.size(),
                   MSG_NOSIGNAL),
            static_cast<ssize_t>(4 + service.size()));
  EXPECT_TRUE(readExactly(client, 4));
  ::close(client);
}

TEST_F(Broker, AnotherAccountIsClosedBeforeAByteIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  // Let the stranger reach the socket, so only the peer check stands.
  ASSERT_EQ(::chmod((home_ + "/a").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(routePath().c_str(), 0666), 0);
  int pair[2];
  ASSERT_EQ(::pipe(pair), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, routePath().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(errno == EACCES ? 5 : 3);
    const std::string req = be32(38) + R"({"version":1,"command":{"service":{}}})";
    (void)::write(fd, req.data(), req.size());
    char c;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::read(fd, &c, 1);
    // Closed with its request unread: an end of stream or a reset, never a byte.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  ::close(pair[1]);
  int status = 0;
  for (;;) {
    tick();
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    pollfd p{pair[0], POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  ::close(pair[0]);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 5) GTEST_SKIP() << "a directory above the home is closed to other accounts";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Broker, HandshakeLimitsAndConflicts) {
  test::LogLevelGuard level(log_sink::Level::info);
  test::FdCapture err(STDERR_FILENO);
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk, other_sk;
  wire::PublicKey pk, other_pk;
  ::crypto_sign_keypair(pk.data(), sk.data());
  ::crypto_sign_keypair(other_pk.data(), other_sk.data());
  wire::SourceId source;
  source.fill(0x11);
  enroll(pk, source);
  std::string storage;

  // A wake hello is admitted and told there is no demand.
  auto [wake, wc] = connectSource();
  send(wake, wire::Message{signedHello(wire::Purpose::wake, wc, {3, 5}, sk, source)});
  auto d = frame(wake, storage);
  ASSERT_TRUE(d && std::holds_alternative<wire::Demand>(*d));
  EXPECT_EQ(std::get<wire::Demand>(*d).revision, 1u);
  EXPECT_FALSE(std::get<wire::Demand>(*d).needed);
  EXPECT_NE(test::readFile(registry_->path()).find(R"("high_waters":[{"source_epoch":3,"master_generation":5},null])"),
            std::string::npos);

  // A data hello without demand.
  auto [data, dc] = connectSource();
  send(data, wire::Message{signedHello(wire::Purpose::data, dc, {3, 6}, sk, source)});
  EXPECT_TRUE(closedSilently(data));
  ::close(data);
  EXPECT_NE(err.text().find("closed cause=NoDemand"), std::string::npos);
  // Redialed at once, they cost the log no line more within the second.
  for (int i = 0; i < 3; ++i) {
    auto [again, ac] = connectSource();
    send(again, wire::Message{signedHello(wire::Purpose::data, ac, {3, 6}, sk, source)});
    EXPECT_TRUE(closedSilently(again));
    ::close(again);
  }
  {
    const std::string text = err.text();
    int n = 0;
    for (auto at = text.find("closed cause=NoDemand"); at != std::string::npos;
         at = text.find("closed cause=NoDemand", at + 1))
      ++n;
    EXPECT_EQ(n, 1) << text;
  }

  // Another key, and another broker epoch, are conflicts.
  auto [bad, bc] = connectSource();
  auto conflicts = [&] {
    const std::string text = err.text();
    int n = 0;
    for (auto at = text.find("closed cause=SourceConflict"); at != std::string::npos;
         at = text.find("closed cause=SourceConflict", at + 1))
      ++n;
    return n;
  };
  send(bad, wire::Message{signedHello(wire::Purpose::wake, bc, {3, 9}, other_sk, source)});
  EXPECT_TRUE(closedSilently(bad));
  ::close(bad);
  EXPECT_EQ(conflicts(), 1) << err.text();
  const std::string hex_source(32, '1');
  EXPECT_NE(err.text().find("home broker conflict source=" + hex_source + " claimed_source=" + hex_source +
                            " purpose=wake source_epoch=3 generation=9 accepted_epoch=3 accepted_generation=5"),
            std::string::npos)
      << err.text();
  auto st = route(R"({"version":1,"command":{"service":{}}})");
  EXPECT_EQ((*st)["conflict"]["claimed"]["master_generation"], 9);
  EXPECT_EQ((*st)["conflict"]["purpose"], "wake");
  // Past the second the first conflict's line opened: closes of one cause
  // within it are folded into a count.
  skew_ += refusal_fold::kIntervalMs;
  auto [epoch, ec] = connectSource();
  wire::Challenge forged = ec;
  forged.broker_epoch = kEpoch + 1;
  send(epoch, wire::Message{signedHello(wire::Purpose::wake, forged, {3, 9}, sk, source)});
  EXPECT_TRUE(closedSilently(epoch));
  ::close(epoch);
  EXPECT_EQ(conflicts(), 2) << err.text();

  // While live, the same counters are refused and a higher generation
  // supersedes, closing the old connection.
  auto [same, sc] = connectSource();
  send(same, wire::Message{signedHello(wire::Purpose::wake, sc, {3, 5}, sk, source)});
  EXPECT_TRUE(closedSilently(same));
  ::close(same);
  auto [newer, nc] = connectSource();
  send(newer, wire::Message{signedHello(wire::Purpose::wake, nc, {3, 6}, sk, source)});
  auto d2 = frame(newer, storage);
  ASSERT_TRUE(d2 && std::holds_alternative<wire::Demand>(*d2));
  EXPECT_TRUE(closedSilently(wake));
  ::close(wake);
  ::close(newer);
  for (int i = 0; i < 3; ++i) tick();

  // After the loss: exactly the persisted counters are admitted (with no
  // second write of the same high water: the document is not replaced), a
  // lower generation is not.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(registry_->path().c_str(), &before), 0);
  auto [exact, xc] = connectSource();
  send(exact, wire::Message{signedHello(wire::Purpose::wake, xc, {3, 6}, sk, source)});
  auto d3 = frame(exact, storage);
  EXPECT_TRUE(d3 && std::holds_alternative<wire::Demand>(*d3));
  ASSERT_EQ(::stat(registry_->path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::close(exact);
  for (int i = 0; i < 3; ++i) tick();
  auto [lower, lc] = connectSource();
  send(lower, wire::Message{signedHello(wire::Purpose::wake, lc, {3, 4}, sk, source)});
  EXPECT_TRUE(closedSilently(lower));
  ::close(lower);
}

// Two silent candidates hold the gate's two unanswered challenges: a third
// connection takes the place of the one silent the longest, once silent
// the floor, and is challenged; the rest expire with the handshake.
TEST_F(Broker, SilentConnectionsAndTheChallengeLimit) {
  test::LogLevelGuard level(log_sink::Level::info);
  test::FdCapture err(STDERR_FILENO);
  enrollInstallation();
  auto [a, ac] = connectSource();
  auto [b, bc] = connectSource();
  auto [c, cc] = connectSource();
  EXPECT_TRUE(closedSilently(a));
  ::close(a);
  EXPECT_NE(err.text().find("home broker stream place given way reason=silent"), std::string::npos) << err.text();
  EXPECT_EQ(registry_->gate()->pendingCount(), 2u);
  skew_ = 5000;
  EXPECT_TRUE(closedSilently(b));
  EXPECT_TRUE(closedSilently(c));
  ::close(b);
  ::close(c);
  EXPECT_NE(err.text().find("closed cause=HandshakeExpired"), std::string::npos);
  EXPECT_EQ(registry_->gate()->pendingCount(), 0u);
}

// Four times the four stream places flooded by connections of the account
// that send nothing, or one byte and nothing more, each dialled again when
// dropped: the enrolled source's connection takes the place of the longest
// silent candidate, is challenged, and its wake hello is bound, every time;
// the flood's refusals and given-up places cost the log a few lines.
// Before, two silent candidates held both challenges for their five seconds
// and every other connection was refused, the source's too.
TEST_F(Broker, AFloodOfSilentCandidatesGivesWayToTheSource) {
  test::LogLevelGuard level(log_sink::Level::info);
  test::FdCapture err(STDERR_FILENO);
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  wire::PublicKey pk;
  ::crypto_sign_keypair(pk.data(), sk.data());
  wire::SourceId source;
  source.fill(0x22);
  enroll(pk, source);
  std::uint64_t generation = 0;
  for (test::FloodKind kind : {test::FloodKind::silent, test::FloodKind::one_byte}) {
    SCOPED_TRACE(test::floodName(kind));
    test::HostFlood flood(brokerPath(), kind, 4 * static_cast<int>(home_agent_broker::kStreams));
    for (int i = 0; i < 50 && flood.dialed() < 16; ++i) {
      tick();
      ::usleep(5000);
    }
    ASSERT_GE(flood.dialed(), 16u);
    for (int run = 0; run < 2; ++run) {
      auto [wake, wc] = connectSource();
      ASSERT_GE(wake, 0);
      send(wake, wire::Message{signedHello(wire::Purpose::wake, wc, {1, ++generation}, sk, source)});
      std::string storage;
      auto d = frame(wake, storage);
      EXPECT_TRUE(d && std::holds_alternative<wire::Demand>(*d)) << run;
      ::close(wake);
    }
  }
  const std::string text = err.text();
  std::size_t lines = 0;
  for (auto at = text.find("home broker stream place given way"); at != std::string::npos;
       at = text.find("home broker stream place given way", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, 20u) << text.substr(0, 4000);
}

TEST_F(Broker, AnOccupiedBrokerPathFailsTheStartOnce) {
  test::LogLevelGuard level(log_sink::Level::info);
  test::FdCapture err(STDERR_FILENO);
  auto id = installation_->identity();
  const std::string path = home_ + "/a/h" + std::string(hex::lower(id.source.data(), id.source.size())) + ".sock";
  test::writeFile(path, "mine");
  ASSERT_TRUE(registry_->enroll(0, target(), id.source, id.public_key));
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_FALSE(broker_->running());
  const std::string line = "home broker revision=1 state=unavailable cause=BrokerPathOccupied";
  const std::string text = err.text();
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);  // no retry
  EXPECT_EQ(test::readFile(path), "mine");

  // A symbolic link is refused the same way, and what it points to stays.
  std::filesystem::remove(path);
  const std::string victim = home_ + "/victim.sock";
  int v = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, victim.c_str());
  ASSERT_EQ(::bind(v, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(registry_->disable(1));
  ASSERT_TRUE(registry_->enroll(2, target(), id.source, id.public_key));
  tick();
  EXPECT_FALSE(broker_->running());
  EXPECT_NE(err.text().find("home broker revision=3 state=unavailable cause=BrokerPathOccupied"), std::string::npos);
  EXPECT_TRUE(S_ISSOCK(modeOf(victim)));
  ::close(v);
}

TEST_F(Broker, BirthClaimsAndTheRefusalLedger) {
  ShellSlot s = shell("s3.g1", "e3", true);
  s.materialized = false;
  s.release_token = "tok";
  shell_birth::Record r;
  r.phase = shell_birth::Prepared{shell_birth::Unavailable{shell_birth_protocol::Reason::unsupported}};
  s.birth = r;
  addShells({s});
  const std::string id = R"({"backing":"s3.g1","creation_epoch":"e3"})";
  auto birth = [&](const std::string& command) {
    auto reply = route(R"({"version":1,"command":{"birth":)" + command + "}}");
    EXPECT_TRUE(reply);
    return reply ? (*reply)["outcome"] : json();
  };
  EXPECT_EQ(birth(R"({"refusal":)" + id + "}")["failed"], "NoBirthRefusal");
  EXPECT_EQ(birth(R"({"claim":{"identity":)" + id + R"(,"agent_opt_out":false,"release_token":"other"}})")["failed"],
            "ShellSlotReleaseTokenMismatch");
  EXPECT_EQ(birth(R"({"observe":{"backing":"s9.g1","creation_epoch":"e"}})")["failed"], "ShellSlotNotFound");
  auto claimed = birth(R"({"claim":{"identity":)" + id + R"(,"agent_opt_out":false,"release_token":"tok"}})");
  ASSERT_TRUE(claimed.contains("claimed")) << claimed.dump();
  const std::string nonce = claimed["claimed"].dump();
  const std::string wrong = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  EXPECT_EQ(birth(R"({"no_effect":{"identity":)" + id + R"(,"claim":)" + wrong + "}}")["failed"],
            "ShellBirthClaimMismatch");
  auto released =
      birth(R"({"no_effect":{"identity":)" + id + R"(,"claim":)" + nonce + R"(,"refusal":"not_forwarded"}})");
  EXPECT_EQ(released["observed"]["state"], "degraded_reserved") << released.dump();
  EXPECT_EQ(released["observed"]["reason"], "start_failed");
  EXPECT_EQ(birth(R"({"refusal":)" + id + "}")["refused"], "not_forwarded");
  EXPECT_TRUE(birth(R"({"claim":{"identity":)" + id + R"(,"agent_opt_out":false}})").contains("claimed"));
  EXPECT_EQ(birth(R"({"refusal":)" + id + "}")["failed"], "NoBirthRefusal");
}

// A fixture with an eligible shell and a bound wake and data channel.
class Relays : public Broker {
 protected:
  void SetUp() override {
    Broker::SetUp();
    addShells({shell("s1.g1", "e1", true)});
    enrollInstallation();
    auto t = installation_->issue(target(), registry_->revision());
    ASSERT_TRUE(t);
    transport_ = std::move(*t);
    auto [w, wc] = connectSource();
    wake_ = w;
    send(wake_, wire::Message{*transport_->hello(wire::Purpose::wake, wc)});
    std::string storage;
    ASSERT_TRUE(frame(wake_, storage));
    auto [d, dc] = connectSource();
    data_ = d;
    send(data_, wire::Message{*transport_->hello(wire::Purpose::data, dc)});
    auto ready = frame(data_, storage);
    ASSERT_TRUE(ready && std::holds_alternative<wire::Ready>(*ready));
  }
  void TearDown() override {
    for (int fd : {wake_, data_}) {
      if (fd >= 0) ::close(fd);
    }
    transport_.reset();
    Broker::TearDown();
  }
  // A shell's agent connection asking to open; the source gets `open`.
  int open() {
    int fd = dial(routePath());
    sendAll(fd, openRequest());
    return fd;
  }
  std::string openRequest() {
    const std::string req = R"({"version":1,"command":{"open":{"identity":{"backing":"s1.g1","creation_epoch":"e1"},"broker_epoch":77,"route_revision":)" +
                            std::to_string(broker_->serviceStatus().route_revision) + "}}}";
    return be32(static_cast<std::uint32_t>(req.size())) + req;
  }
  json status(int fd) {
    auto head = readExactly(fd, 4);
    EXPECT_TRUE(head);
    if (!head) return json();
    std::uint32_t len = 0;
    for (char c : *head) len = (len << 8) | static_cast<std::uint8_t>(c);
    auto body = readExactly(fd, len);
    return body ? json::parse(*body) : json();
  }
  // The next source-bound message that is not a credit (credits are summed).
  std::optional<wire::Message> next(std::string& storage, std::uint64_t* credited = nullptr) {
    for (;;) {
      auto m = frame(data_, storage);
      if (!m) return m;
      if (const auto* c = std::get_if<wire::Credit>(&*m)) {
        if (credited) *credited += c->bytes;
        continue;
      }
      return m;
    }
  }

  std::unique_ptr<home_agent_installation::Transport> transport_;
  int wake_ = -1;
  int data_ = -1;
};

std::string agentFrame(std::string body) { return be32(static_cast<std::uint32_t>(body.size())) + body; }
std::string agentString(std::size_t n, char fill) { return be32(static_cast<std::uint32_t>(n)) + std::string(n, fill); }

TEST_F(Relays, AFullResponseFrameCrossesUnderCredit) {
  test::LogLevelGuard level(log_sink::Level::info);
  test::FdCapture err(STDERR_FILENO);
  int shell_fd = open();
  std::string storage;
  auto o = next(storage);
  ASSERT_TRUE(o && std::holds_alternative<wire::Open>(*o));
  const auto open_msg = std::get<wire::Open>(*o);
  EXPECT_EQ(open_msg.backing, "s1.g1");
  EXPECT_EQ(open_msg.incarnation, 1u);
  const wire::RelayId id = open_msg.relay;
  send(data_, wire::Message{wire::ResultMsg{id, wire::ResultOutcome::admitted}});
  EXPECT_EQ(status(shell_fd)["outcome"], "admitted");

  sendAll(shell_fd, agentFrame("\x0b"));
  auto req = next(storage);
  ASSERT_TRUE(req && std::holds_alternative<wire::Data>(*req));
  EXPECT_EQ(std::get<wire::Data>(*req).bytes, agentFrame("\x0b"));

  // An identities answer of 65,536 bytes: 65,540 with its length.
  const std::string answer = agentFrame("\x0c" + be32(1) + agentString(65000, 'k') + agentString(523, 'c'));
  ASSERT_EQ(answer.size(), 65540u);
  for (std::size_t at = 0; at < 65536; at += 16384) {
    send(data_, wire::Message{wire::Data{id, std::string_view(answer).substr(at, 16384)}});
  }
  std::uint64_t credited = 0;
  std::string cstore;
  auto credit = frame(data_, cstore);
  ASSERT_TRUE(credit && std::holds_alternative<wire::Credit>(*credit));
  EXPECT_EQ(std::get<wire::Credit>(*credit).bytes, 4u);
  send(data_, wire::Message{wire::Data{id, std::string_view(answer).substr(65536)}});
  auto got = readExactly(shell_fd, answer.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, answer);

  // The next request: data beyond the credit closes the data stream and
  // with it the relay.
  sendAll(shell_fd, agentFrame("\x0b"));
  ASSERT_TRUE(next(storage, &credited));
  for (std::size_t at = 0; at < 65536; at += 16384) {
    send(data_, wire::Message{wire::Data{id, std::string_view(answer).substr(at, 16384)}});
  }
  send(data_, wire::Message{wire::Data{id, std::string_view(answer).substr(0, 16384)}});
  EXPECT_FALSE(next(storage, &credited));
  EXPECT_TRUE(closedSilently(shell_fd));
  EXPECT_NE(err.text().find(" closed cause=CreditExceeded"), std::string::npos) << err.text();
  ::close(shell_fd);
}

TEST_F(Relays, AFifthOpenIsRefusedWithoutTellingTheSource) {
  std::vector<int> shells;
  std::string storage;
  for (int i = 0; i < 4; ++i) {
    shells.push_back(open());
    auto o = next(storage);
    ASSERT_TRUE(o && std::holds_alternative<wire::Open>(*o)) << i;
  }
  int fifth = open();
  auto st = status(fifth);
  EXPECT_EQ(st["outcome"], "unavailable");
  EXPECT_EQ(st["reason"], "capacity");
  ::close(fifth);
  for (int i = 0; i < 5; ++i) tick();
  char c;
  EXPECT_EQ(::recv(data_, &c, 1, MSG_DONTWAIT), -1);  // nothing more for the source
  // The source refusing one with capacity: the shell reads it, the source
  // hears the relay end.
  send(data_, wire::Message{wire::ResultMsg{1, wire::ResultOutcome::capacity}});
  auto refused = status(shells[0]);
  EXPECT_EQ(refused["outcome"], "unavailable");
  EXPECT_EQ(refused["reason"], "capacity");
  auto closed = next(storage);
  ASSERT_TRUE(closed && std::holds_alternative<wire::Close>(*closed));
  EXPECT_EQ(std::get<wire::Close>(*closed).relay, 1u);
  EXPECT_EQ(std::get<wire::Close>(*closed).reason, wire::Reason::revoked);
  ::close(shells[0]);
  shells[0] = open();
  auto refill = next(storage);
  ASSERT_TRUE(refill && std::holds_alternative<wire::Open>(*refill));

  // Four taken again, one of them by a shell that hangs up just as another
  // asks to open: the open is not beyond the four, so it waits for that slot
  // instead of being refused, and the source hears the close before the new
  // open.
  const int old_shell = shells[1];
  shells[1] = dial(routePath());
  tick();  // accepted, nothing read yet
  ::close(old_shell);
  sendAll(shells[1], openRequest());
  auto ended = next(storage);
  ASSERT_TRUE(ended && std::holds_alternative<wire::Close>(*ended));
  EXPECT_EQ(std::get<wire::Close>(*ended).relay, 2u);
  auto reopened = next(storage);
  ASSERT_TRUE(reopened && std::holds_alternative<wire::Open>(*reopened));
  send(data_, wire::Message{wire::ResultMsg{std::get<wire::Open>(*reopened).relay, wire::ResultOutcome::admitted}});
  EXPECT_EQ(status(shells[1])["outcome"], "admitted");
  for (int fd : shells) ::close(fd);
}

// Four relays each sending a 65,536-byte request while the source answers
// with 65,536-byte replies, both send buffers full at once: nothing may
// wait on the other side for ever.
TEST_F(Relays, FourFullRelaysKeepMoving) {
  constexpr int kRounds = 100;
  // A sign request and its response, each a 65,536-byte body.
  const std::string request = agentFrame("\x0d" + agentString(100, 'k') + agentString(65536 - 1 - 104 - 4 - 4, 'd') + be32(0));
  const std::string response = agentFrame("\x0e" + agentString(65536 - 1 - 4, 's'));
  ASSERT_EQ(request.size(), 65540u);
  ASSERT_EQ(response.size(), 65540u);
  struct Side {
    int fd = -1;
    wire::RelayId id = 0;
    std::size_t shell_sent = 0, shell_got = 0, source_got = 0, source_sent = 0;
    std::uint32_t source_credit = 0;  // what the source may still send
    int rounds = 0;
  };
  std::array<Side, 4> sides;
  std::string storage;
  for (auto& s : sides) {
    s.fd = open();
    auto o = next(storage);
    ASSERT_TRUE(o && std::holds_alternative<wire::Open>(*o));
    s.id = std::get<wire::Open>(*o).relay;
    send(data_, wire::Message{wire::ResultMsg{s.id, wire::ResultOutcome::admitted}});
    EXPECT_EQ(status(s.fd)["outcome"], "admitted");
    s.source_credit = 65536;
  }
  std::string in;  // bytes read from the data stream, not yet a whole frame
  std::string out;  // frames the source still has to write
  const auto until = posix_compat::monotonicMs() + 120000;
  auto done = [&] {
    for (const auto& s : sides) {
      if (s.rounds < kRounds) return false;
    }
    return true;
  };
  while (!done() && posix_compat::monotonicMs() < until) {
    tick();
    for (auto& s : sides) {
      if (s.rounds >= kRounds) continue;
      if (s.shell_sent < request.size()) s.shell_sent += sendSome(s.fd, std::string_view(request).substr(s.shell_sent));
      char buf[65536];
      ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) s.shell_got += static_cast<std::size_t>(n);
      if (s.shell_got == response.size()) {
        s.shell_got = s.shell_sent = s.source_got = s.source_sent = 0;
        ++s.rounds;
      }
    }
    char buf[65536];
    ssize_t n = ::recv(data_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) in.append(buf, static_cast<std::size_t>(n));
    while (in.size() >= 4) {
      auto size = wire::frameSize(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(in.data()), 4));
      ASSERT_TRUE(size);
      if (in.size() < *size) break;
      auto m = wire::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(in.data()) + 4, *size - 4));
      ASSERT_TRUE(m);
      std::array<std::uint8_t, wire::kFrameMax> fb;
      if (const auto* d = std::get_if<wire::Data>(&*m)) {
        for (auto& s : sides) {
          if (s.id != d->relay) continue;
          s.source_got += d->bytes.size();
          auto f = wire::encode(fb, wire::Message{wire::Credit{s.id, static_cast<std::uint32_t>(d->bytes.size())}});
          out.append(reinterpret_cast<const char*>(f->data()), f->size());
        }
      } else if (const auto* c = std::get_if<wire::Credit>(&*m)) {
        for (auto& s : sides) {
          if (s.id == c->relay) s.source_credit += c->bytes;
        }
      } else {
        FAIL() << "unexpected message " << m->index();
      }
      in.erase(0, *size);
    }
    for (auto& s : sides) {
      while (s.source_got == request.size() && s.source_sent < response.size() && s.source_credit > 0 &&
             out.size() < 65536) {
        const std::size_t chunk = std::min<std::size_t>({response.size() - s.source_sent, s.source_credit, 16384});
        std::array<std::uint8_t, wire::kFrameMax> fb;
        auto f = wire::encode(fb, wire::Message{wire::Data{s.id, std::string_view(response).substr(s.source_sent, chunk)}});
        out.append(reinterpret_cast<const char*>(f->data()), f->size());
        s.source_sent += chunk;
        s.source_credit -= static_cast<std::uint32_t>(chunk);
      }
    }
    if (!out.empty()) out.erase(0, sendSome(data_, out));
  }
  EXPECT_TRUE(done());
  for (auto& s : sides) ::close(s.fd);
}

// When the last shell that needs the agent goes, the data channel outlives
// the withdrawn demand until the source acknowledged it (a source closes the
// channel itself on reading it: cut first, it would look like a lost
// transport), at the latest 5,000 ms later.
TEST_F(Relays, AWithdrawnDemandClosesTheDataChannelOnceAcknowledged) {
  auto setGone = [&](bool gone) {
    auto txn = daemon_state::begin(home_);
    ASSERT_TRUE(txn);
    auto state = txn->read();
    ASSERT_EQ(state.shell_slots.size(), 1u);
    if (gone) {
      state.shell_slots[0].gone_proven_backing = state.shell_slots[0].backing_id;
    } else {
      state.shell_slots[0].gone_proven_backing.reset();
    }
    ASSERT_TRUE(txn->commit(state));
  };
  // Open: nothing to read and no hang-up after a few turns.
  auto stillOpen = [&](int fd) {
    for (int i = 0; i < 5; ++i) tick();
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  std::string storage;
  auto withdraw = [&]() -> std::uint64_t {
    setGone(true);
    auto d = frame(wake_, storage);
    EXPECT_TRUE(d && std::holds_alternative<wire::Demand>(*d));
    if (!d || !std::holds_alternative<wire::Demand>(*d)) return 0;
    EXPECT_FALSE(std::get<wire::Demand>(*d).needed);
    return std::get<wire::Demand>(*d).revision;
  };

  const std::uint64_t revision = withdraw();
  EXPECT_TRUE(stillOpen(data_)) << "the data channel waits for the acknowledgment";
  send(wake_, wire::Message{wire::Ack{revision}});
  EXPECT_TRUE(closedSilently(data_));
  ::close(data_);
  data_ = -1;

  // Needed again, a new data channel; withdrawn and never acknowledged, it
  // goes once the grace has passed.
  setGone(false);
  auto d = frame(wake_, storage);
  ASSERT_TRUE(d && std::holds_alternative<wire::Demand>(*d) && std::get<wire::Demand>(*d).needed);
  send(wake_, wire::Message{wire::Ack{std::get<wire::Demand>(*d).revision}});
  auto [again, ac] = connectSource();
  data_ = again;
  send(data_, wire::Message{*transport_->hello(wire::Purpose::data, ac)});
  auto ready = frame(data_, storage);
  ASSERT_TRUE(ready && std::holds_alternative<wire::Ready>(*ready));
  withdraw();
  EXPECT_TRUE(stillOpen(data_));
  ASSERT_TRUE(broker_->deadline());
  skew_ = home_agent_broker::kWithdrawMs + 1;
  EXPECT_TRUE(closedSilently(data_));
}

}  // namespace
}  // namespace kel
