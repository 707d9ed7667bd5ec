// The SSH owner service over its real Unix socket, without ssh: start and
// stop, the probe, frames that close a connection (and the line they log),
// the connection table, binding lookups, inspections and revocation
// barriers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/io_ctx.h"
#include "base/strict_json.h"
#include "owner_wire_client.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "ssh/ssh_owner_wire.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"

namespace kel::ssh {
namespace ssh_owner_service_test {

namespace fs = std::filesystem;
using test::WireClient;

constexpr std::string_view kD = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

std::string field(const std::string& json, std::string_view name) {
  auto tree = strict_json::parseTree(json);
  if (!tree) return "<unparsed>";
  const auto* v = tree->root().find(name);
  if (!v) return "<absent>";
  if (v->kind == strict_json::Value::Kind::Null) return "null";
  return std::string(v->text);
}

class OwnerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = test::tempDir();
    ::chmod(home.c_str(), 0700);
  }
  void TearDown() override {
    service.reset();
    fs::remove_all(home);
  }
  void startService() {
    auto s = ssh_master_owner::Service::start(home, io_ctx::systemClock());
    ASSERT_TRUE(s) << errorName(s.error());
    service = std::move(*s);
  }
  std::string sock() const { return home + "/ssh-owner.sock"; }
  std::int64_t later() const { return io_ctx::systemClock().wallMs() + 600000; }
  std::string bindingRequest(std::string_view path, std::string_view intent = kD) const {
    return fmt::format(R"({{"request_id":1,"binding_request":{{"intent":"{}","proposed_path":"{}","deadline_ms":{},"verify":null}},"hint_only":true}})",
                       intent, path, later());
  }
  // A context of host "lo" for D carrying `binding` (its JSON).
  std::string context(const std::string& binding, bool schema = true) const {
    return fmt::format(R"({{{}"creator":{},"host":"lo","destination":"{}","ssh_config":null,"agent_socket":null,"agent_disabled":false,"forward_agent":false,"budgets":{{}},"inventory":false,"deadline_ms":{}}})",
                       schema ? R"("identity_schema":"creator_raw_2",)" : "", binding, kD, later());
  }
  std::string lookupBinding(WireClient& c) {
    auto r = c.call(203, bindingRequest("/usr/bin/ssh"));
    if (!r) return {};
    auto at = r->json.find("\"binding\":");
    if (at == std::string::npos) return {};
    return r->json.substr(at + 10, r->json.size() - at - 11);
  }

  std::string home;
  std::unique_ptr<ssh_master_owner::Service> service;
};

// A file at the socket's name is not the owner's to remove: the start is
// refused naming it. A stale socket of this account is replaced.
TEST_F(OwnerServiceTest, StartsOverAStaleSocketRefusesAFileProbesAndStops) {
  { std::ofstream(sock()) << "stale"; }
  auto refused = ssh_master_owner::Service::start(home, io_ctx::systemClock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, sock());
  EXPECT_EQ(refused.error().cause, Error::PrivateFileNotRegular);
  EXPECT_NE(refused.error().sentence().find(sock() + " is not a socket of this account"), std::string::npos);
  std::string left;
  std::getline(std::ifstream(sock()), left);
  EXPECT_EQ(left, "stale");
  ASSERT_EQ(::unlink(sock().c_str()), 0);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock().data(), sock().size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  startService();
  struct stat st {};
  ASSERT_EQ(::lstat(sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::uint64_t e = service->epoch();
  EXPECT_NE(e, 0u);
  WireClient a(sock());
  auto probe = a.call(203, R"({"request_id":1,"hint_only":true})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->method, 203);
  EXPECT_EQ(probe->json,
            fmt::format(R"({{"request_id":1,"outcome":"unchanged","error_name":null,"reason":null,"failure_kind":"unknown","capability":4,"owner_epoch":{},"acquired":null,"inspection":null}})",
                        e));
  auto plain = a.call(203, R"({"request_id":2})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(field(plain->json, "capability"), "1");
  WireClient b(sock());
  auto other = b.call(203, R"({"request_id":1,"hint_only":true})");
  ASSERT_TRUE(other);
  EXPECT_EQ(field(other->json, "owner_epoch"), std::to_string(e));
  service.reset();
  EXPECT_FALSE(fs::exists(sock()));
  startService();
  EXPECT_NE(service->epoch(), e);
}

TEST_F(OwnerServiceTest, RevocationMarkersBoundTheStart) {
  fs::create_directories(home + "/ssh/o2");
  for (int i = 0; i < 4096; ++i) std::ofstream(home + "/ssh/o2/" + std::to_string(i) + ".revoked");
  startService();
  service.reset();
  std::ofstream(home + "/ssh/o2/extra.revoked");
  auto s = ssh_master_owner::Service::start(home, io_ctx::systemClock());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::OwnerCapacity);
  EXPECT_EQ(fs::status(home + "/ssh/o2").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(OwnerServiceTest, BadFramesCloseTheConnectionWithTheirCause) {
  startService();
  const std::string probe = WireClient::frame(203, R"({"request_id":1,"hint_only":true})");
  struct Case {
    std::string bytes;
    std::string_view cause;
  };
  const std::string no_budgets =
      fmt::format(R"({{"request_id":1,"context":{{"host":"lo","destination":"{}","ssh_config":null,"agent_socket":null,"agent_disabled":false,"forward_agent":false,"inventory":false,"deadline_ms":1}}}})",
                  kD);
  std::string short_destination = no_budgets;
  short_destination.replace(short_destination.find(kD), kD.size(), "AAAA");
  short_destination.insert(short_destination.find(R"("inventory")"), R"("budgets":{},)");
  const std::vector<Case> cases = {
      {std::string("\0\0\0\0", 4) + "\xcb", "InvalidMessage"},
      {std::string("\x00\x10\x00\x01\xcb", 5), "MessageTooLarge"},
      {WireClient::frame(99, R"({"request_id":1})"), "UnknownMethod"},
      {probe + probe, "OwnerRequestInFlight"},
      {WireClient::frame(203, R"({"request_id":1,"request_id":2})"), "DuplicateField"},
      {WireClient::frame(203, R"({"request_id":1,"x":1})"), "UnknownField"},
      {WireClient::frame(203, no_budgets), "MissingField"},
      {WireClient::frame(203, short_destination), "LengthMismatch"},
      {WireClient::frame(206, R"({"request_id":1,"x":1})"), "InvalidOwnerRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    kel::test::FdCapture err(2);
    WireClient w(sock());
    ASSERT_TRUE(w.writeAll(c.bytes));
    EXPECT_TRUE(w.closedWithoutReply());
    err.finish();
    EXPECT_NE(err.text().find("SSH owner request closed cause=" + std::string(c.cause)), std::string::npos)
        << err.text();
  }
}

TEST_F(OwnerServiceTest, TheJsonBoundAndForeignMethods) {
  startService();
  // Exactly 32,768 bytes of JSON, the length made up by a path naming no
  // file: read and refused; one byte more closes the connection.
  const std::string shell = bindingRequest("");
  const std::string path(32768 - shell.size(), 'p');
  const std::string exact = bindingRequest("/" + path.substr(1));
  ASSERT_EQ(exact.size(), 32768u);
  WireClient a(sock());
  auto r = a.call(203, exact);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, 203);
  EXPECT_EQ(field(r->json, "outcome"), "refused");
  WireClient b(sock());
  ASSERT_TRUE(b.writeAll(WireClient::frame(203, bindingRequest("/" + path))));
  EXPECT_TRUE(b.closedWithoutReply());
  WireClient c(sock());
  auto foreign = c.call(9, R"({"request_id":5})");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->method, 9);
  EXPECT_EQ(field(foreign->json, "outcome"), "refused");
  EXPECT_EQ(field(foreign->json, "error_name"), "InvalidOwnerMethod");
}

// Clients that each made one request and then sit idle, holding no lease,
// fill every slot: the next client is served all the same, in the slot of
// the one idle longest, which is closed; the others stay open.
TEST_F(OwnerServiceTest, AnsweredIdleClientsGiveTheirSlotsToNewOnes) {
  startService();
  std::vector<std::unique_ptr<WireClient>> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(std::make_unique<WireClient>(sock()));
    ASSERT_TRUE(idle.back()->call(203, R"({"request_id":1,"hint_only":true})")) << i;
  }
  std::vector<std::unique_ptr<WireClient>> served;
  for (int round = 0; round < 3; ++round) {
    served.push_back(std::make_unique<WireClient>(sock()));
    auto r = served.back()->call(203, R"({"request_id":7,"hint_only":true})");
    ASSERT_TRUE(r) << round;
    EXPECT_EQ(field(r->json, "request_id"), "7") << r->json;
    EXPECT_TRUE(idle[static_cast<std::size_t>(round)]->closedWithoutReply()) << round;
  }
  // The next idlest is still served.
  auto still = idle[3]->call(203, R"({"request_id":8,"hint_only":true})");
  ASSERT_TRUE(still);
  EXPECT_EQ(field(still->json, "request_id"), "8");
}

TEST_F(OwnerServiceTest, ConnectionTableAndDeadlines) {
  startService();
  // Another process's connection, the oldest of all, answered and idle; it
  // tells through the pipe whether the service closed it.
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::close(told[0]);
    ::close(go[1]);
    WireClient w(sock());
    const bool answered = w.call(203, R"({"request_id":1,"hint_only":true})").has_value();
    char c = answered ? 'r' : 'x';
    (void)!::write(told[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    c = w.closedWithoutReply(100) ? 'c' : 'o';
    (void)!::write(told[1], &c, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(go[0]);
  char ready = 0;
  ASSERT_EQ(::read(told[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'r');
  std::vector<std::unique_ptr<WireClient>> open;
  for (int i = 0; i < 255; ++i) {
    open.push_back(std::make_unique<WireClient>(sock()));
    ASSERT_TRUE(open.back()->ok());
  }
  // Every slot is open, all but one still before its first request: the
  // next client takes the place of the one silent the longest, the other
  // process's answered connection, idle since before the rest connected;
  // the one after it, the oldest of those that never spoke.
  std::vector<std::unique_ptr<WireClient>> extras;
  for (int round = 0; round < 2; ++round) {
    extras.push_back(std::make_unique<WireClient>(sock()));
    auto r = extras.back()->call(203, R"({"request_id":3,"hint_only":true})");
    ASSERT_TRUE(r) << round;
    EXPECT_EQ(field(r->json, "request_id"), "3");
  }
  EXPECT_TRUE(open[0]->closedWithoutReply(2000));
  char c = 'g';
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  ASSERT_EQ(::read(told[0], &c, 1), 1);
  EXPECT_EQ(c, 'c');
  ::close(told[0]);
  ::close(go[1]);
  int status = 0;
  ::waitpid(other, &status, 0);
  open.clear();
  // The service closes those on its next turns.
  ASSERT_TRUE(kel::test::waitUntil([&] {
    WireClient probe(sock());
    auto r = probe.call(203, R"({"request_id":1,"hint_only":true})");
    return r && field(r->json, "request_id") == "1";
  }));

  WireClient silent(sock());
  WireClient answered(sock());
  const auto t0 = io_ctx::MonotonicMs::now();
  ASSERT_TRUE(answered.call(203, R"({"request_id":1,"hint_only":true})"));
  EXPECT_TRUE(silent.closedWithoutReply(8000));
  const auto waited = t0.msUntil(io_ctx::MonotonicMs::now());
  EXPECT_GE(waited, 4900);
  EXPECT_LE(waited, 5600);
  // Answered and silent since: still open, and still served.
  EXPECT_EQ(answered.readBytes(1, 1000), "");
  ASSERT_TRUE(answered.call(203, R"({"request_id":2,"hint_only":true})"));
}

TEST_F(OwnerServiceTest, BindingsInspectionsAndRevocationBarriers) {
  startService();
  const std::uint64_t e = service->epoch();
  WireClient c(sock());
  const std::string binding = lookupBinding(c);
  ASSERT_FALSE(binding.empty());
  struct stat ssh {};
  ASSERT_EQ(::stat("/usr/bin/ssh", &ssh), 0);
  EXPECT_NE(binding.find(fmt::format(R"("token":{{"epoch":{},"generation":1,)", e)), std::string::npos) << binding;
  EXPECT_NE(binding.find(R"("path":"/usr/bin/ssh","device":)"), std::string::npos);
  EXPECT_NE(binding.find(fmt::format(R"(,"inode":{},"ctime_ns":)", ssh.st_ino)), std::string::npos)
      << binding;

  // A verify naming another intent is refused.
  auto mismatched = c.call(
      203, fmt::format(R"({{"request_id":2,"binding_request":{{"intent":"{}","deadline_ms":{},"verify":{}}},"hint_only":true}})",
                       std::string(32, 'B'), later(), binding));
  ASSERT_TRUE(mismatched);
  EXPECT_EQ(field(mismatched->json, "error_name"), "InvalidOwnerRequest");

  // Unsafe files are never pinned.
  fs::copy_file("/usr/bin/ssh", home + "/ssh-copy");
  ::chmod((home + "/ssh-copy").c_str(), 0775);
  auto unsafe = c.call(203, bindingRequest(home + "/ssh-copy", std::string(32, 'C')));
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(field(unsafe->json, "outcome"), "refused");
  EXPECT_EQ(unsafe->json.find("\"binding\""), std::string::npos);

  auto inspected = c.call(203, R"({"request_id":3,"context":)" + context(binding) + "}");
  ASSERT_TRUE(inspected);
  EXPECT_EQ(field(inspected->json, "capability"), "1");
  EXPECT_NE(inspected->json.find(fmt::format(
                R"("inspection":{{"destination":"{}","epoch":{},"barrier":0,"generation":0,"phase":"absent","active_uses":0,"idle_deadline_ms":null}})",
                kD, e)),
            std::string::npos)
      << inspected->json;
  auto no_schema = c.call(203, R"({"request_id":4,"context":)" + context(binding, false) + "}");
  ASSERT_TRUE(no_schema);
  EXPECT_EQ(field(no_schema->json, "error_name"), "OwnerUnsupported");

  const std::string expected = fmt::format(
      R"({{"destination":"{}","epoch":{},"barrier":0,"generation":0,"phase":"absent","active_uses":0,"idle_deadline_ms":null}})",
      kD, e);
  auto stale_gen = c.call(202, R"({"request_id":5,"context":)" + context(binding) +
                                   R"(,"expected":)" + expected.substr(0, expected.find("\"generation\":0")) +
                                   R"("generation":1,"phase":"absent","active_uses":0,"idle_deadline_ms":null}})");
  ASSERT_TRUE(stale_gen);
  EXPECT_EQ(field(stale_gen->json, "error_name"), "OwnerGenerationChanged");
  auto disc = c.call(202, R"({"request_id":6,"context":)" + context(binding) + R"(,"expected":)" + expected + "}");
  ASSERT_TRUE(disc);
  EXPECT_EQ(field(disc->json, "outcome"), "unchanged") << disc->json;
  std::string hexd;
  for (int i = 0; i < 32; ++i) hexd += "41";
  const std::string path = home + "/ssh/o2/" + hexd + ".revoked";
  struct stat ms {};
  ASSERT_EQ(::stat(path.c_str(), &ms), 0);
  EXPECT_EQ(ms.st_size, 8);
  EXPECT_EQ(ms.st_mode & 0777, 0600u);
  auto barrier = ssh_master_owner::readBarrier(home, [] {
    Digest d;
    d.fill('A');
    return d;
  }());
  ASSERT_TRUE(barrier);
  EXPECT_NE(*barrier, 0u);

  // The old binding's reservation went with the disconnect.
  auto old = c.call(203, R"({"request_id":7,"context":)" + context(binding) + "}");
  ASSERT_TRUE(old);
  EXPECT_EQ(field(old->json, "error_name"), "OwnerGenerationChanged");
  WireClient d(sock());
  const std::string fresh = lookupBinding(d);
  ASSERT_FALSE(fresh.empty());
  auto now_inspected = d.call(203, R"({"request_id":2,"context":)" + context(fresh) + "}");
  ASSERT_TRUE(now_inspected);
  EXPECT_NE(now_inspected->json.find(fmt::format(R"("barrier":{},)", *barrier)), std::string::npos)
      << now_inspected->json;
  // An acquire still presenting the pre-revocation inspection is refused
  // before any ssh runs.
  auto acquire = d.call(200, R"({"request_id":3,"context":)" + context(fresh) + R"(,"expected":)" + expected + "}");
  ASSERT_TRUE(acquire);
  EXPECT_EQ(field(acquire->json, "error_name"), "OwnerDisconnected");
  EXPECT_FALSE(fs::exists(home + "/ssh/o2/4141414141414141.sock"));
}

// Another account may not even be read: its connection is closed unread,
// even with the home and the socket opened up for the test.
TEST_F(OwnerServiceTest, ConnectionsOfAnotherAccountAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  startService();
  ::chmod(home.c_str(), 0711);
  ::chmod(sock().c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    WireClient w(sock(), kel::test::Peer::any);
    if (!w.ok()) ::_exit(2);
    (void)w.writeAll(WireClient::frame(203, R"({"request_id":1,"hint_only":true})"));
    ::_exit(w.closedWithoutReply(5000) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Our own account is still served.
  WireClient mine(sock());
  ASSERT_TRUE(mine.call(203, R"({"request_id":1,"hint_only":true})"));
}

// A marker that is not exactly 8 bytes is refused by name.
TEST_F(OwnerServiceTest, MalformedMarkers) {
  Digest d;
  d.fill('A');
  fs::create_directories(home + "/ssh/o2");
  for (std::size_t n : {7u, 9u}) {
    std::ofstream(ssh_master_owner::barrierPath(home, d), std::ios::binary | std::ios::trunc) << std::string(n, 'x');
    auto r = ssh_master_owner::readBarrier(home, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::InvalidOwnerRevocation);
  }
  EXPECT_EQ(*ssh_master_owner::readBarrier(home, Digest{}), 0u);
}

// What the daemon lends the service, recorded.
class RecordingDaemon final : public ssh_master_owner::DaemonSide {
 public:
  void acceptFailed(std::int64_t, Error) override {}
  void acceptSucceeded() override { ++accepts; }
  std::optional<std::int64_t> acceptPausedUntil(std::int64_t) override { return std::nullopt; }
  void setStateObserver(std::function<void()> changed) override {
    std::lock_guard lock(mu);
    (changed ? registered : removed) += 1;
    observer = std::move(changed);
  }
  // What a committing transaction does.
  void commit() {
    std::lock_guard lock(mu);
    if (observer) observer();
  }
  std::mutex mu;
  std::function<void()> observer;
  int registered = 0;
  int removed = 0;
  std::atomic<int> accepts{0};
};

class CountingTarget final : public ssh_master_owner::HomeAgentTarget {
 public:
  explicit CountingTarget(std::atomic<int>& turns) : turns_(turns) {}
  std::string control(std::string_view) override { return "{}"; }
  void turn(std::int64_t) override { ++turns_; }
  std::optional<std::int64_t> deadline() const override { return std::nullopt; }
  void descriptors(std::vector<pollfd>&) const override {}

 private:
  std::atomic<int>& turns_;
};

// The store's observer is the service's: registered at start, a commit
// runs a turn of the loop (so the target side sees it), and removed before
// the service stops. Accepts report to the daemon's back-off.
TEST_F(OwnerServiceTest, TheDaemonsObserverWakesTheLoop) {
  RecordingDaemon daemon;
  std::atomic<int> turns{0};
  auto s = ssh_master_owner::Service::start(
      home, io_ctx::systemClock(), [&](std::uint64_t, ssh_master_owner::HomeServices&) { return std::make_unique<CountingTarget>(turns); },
      &daemon);
  ASSERT_TRUE(s) << errorName(s.error());
  service = std::move(*s);
  {
    std::lock_guard lock(daemon.mu);
    EXPECT_EQ(daemon.registered, 1);
    EXPECT_TRUE(daemon.observer);
  }
  WireClient c(sock());
  ASSERT_TRUE(c.call(203, R"({"request_id":1,"hint_only":true})"));
  EXPECT_GE(daemon.accepts.load(), 1);
  for (int round = 0; round < 3; ++round) {
    const int before = turns.load();
    daemon.commit();
    const auto deadline = io_ctx::MonotonicMs::now().plus(5000);
    while (turns.load() <= before && io_ctx::MonotonicMs::now() < deadline) io_ctx::sleepMs(1);
    EXPECT_GT(turns.load(), before) << round;
  }
  service.reset();
  std::lock_guard lock(daemon.mu);
  EXPECT_EQ(daemon.removed, 1);
  EXPECT_FALSE(daemon.observer);
}

// A target side that drives the barrier and use calls the service lends
// it, on the loop thread, one method 204 request each: "read", "revoke",
// "retain <slot> <purpose> <registration>" and "release ..." for one fixed
// destination; it answers the result as text.
class HomeServicesTarget final : public ssh_master_owner::HomeAgentTarget {
 public:
  HomeServicesTarget(ssh_master_owner::HomeServices& services, std::uint64_t epoch)
      : services_(services), epoch_(epoch) {
    destination_.fill(0x5a);
  }
  std::string control(std::string_view payload) override {
    std::istringstream words{std::string(payload)};
    std::string verb;
    unsigned slot = 0, purpose = 0;
    std::uint64_t registration = 0;
    words >> verb >> slot >> purpose >> registration;
    auto text = [](const auto& r) -> std::string {
      if (!r) return std::string(errorName(r.error()));
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*r)>, std::uint64_t>) return std::to_string(*r);
      return "ok";
    };
    ssh_master_owner::HomeUse use{epoch_, registration, 3, static_cast<std::uint8_t>(slot),
                                  static_cast<std::uint8_t>(purpose), destination_};
    if (verb == "read") return text(services_.readHomeBarrier(destination_));
    if (verb == "revoke") return text(services_.revokeHomeBarrier(destination_));
    if (verb == "retain") return text(services_.retainHomeUse(use));
    services_.releaseHomeUse(use);
    return "ok";
  }
  void turn(std::int64_t) override {}
  std::optional<std::int64_t> deadline() const override { return std::nullopt; }
  void descriptors(std::vector<pollfd>&) const override {}
  const ssh::Digest& destination() const { return destination_; }

 private:
  ssh_master_owner::HomeServices& services_;
  std::uint64_t epoch_;
  ssh::Digest destination_{};
};

// The barrier and use calls the service lends the home agent's custody: a
// revocation writes a fresh marker every reader sees, a marker of another
// size is refused, and a home use is one per slot and purpose, retained
// idempotently, and outlives the connections that asked for it.
TEST_F(OwnerServiceTest, HomeBarriersAndUsesAreLentToTheHomeAgent) {
  auto s = ssh_master_owner::Service::start(home, io_ctx::systemClock(), [](std::uint64_t epoch, ssh_master_owner::HomeServices& services) {
    return std::make_unique<HomeServicesTarget>(services, epoch);
  });
  ASSERT_TRUE(s) << errorName(s.error());
  service = std::move(*s);
  ssh::Digest destination{};
  destination.fill(0x5a);
  auto ask = [&](const std::string& request) {
    WireClient c(sock());
    auto r = c.call(204, request);
    return r ? r->json : std::string("no reply");
  };
  EXPECT_EQ(ask("read"), "0");
  const std::string first = ask("revoke");
  ASSERT_NE(first, "0");
  ASSERT_EQ(first.find_first_not_of("0123456789"), std::string::npos) << first;
  EXPECT_EQ(ask("read"), first);
  EXPECT_EQ(std::to_string(*ssh_master_owner::readBarrier(home, destination)), first) << "the marker is on disk";
  struct stat st {};
  ASSERT_EQ(::stat(ssh_master_owner::barrierPath(home, destination).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 8);
  const std::string second = ask("revoke");
  EXPECT_NE(second, first);
  EXPECT_EQ(ask("read"), second);
  std::ofstream(ssh_master_owner::barrierPath(home, destination), std::ios::binary | std::ios::trunc) << "1234567";
  EXPECT_EQ(ask("read"), "InvalidOwnerRevocation");

  EXPECT_EQ(ask("retain 4 1 10"), "ok");
  EXPECT_EQ(ask("retain 4 1 10"), "ok") << "retaining is idempotent";
  EXPECT_EQ(ask("retain 4 1 11"), "OwnerDisconnected") << "the slot's wake use is held by another registration";
  EXPECT_EQ(ask("retain 4 2 11"), "ok") << "the data use is another";
  EXPECT_EQ(ask("release 4 1 10"), "ok");
  EXPECT_EQ(ask("retain 4 1 11"), "ok");
  EXPECT_EQ(ask("retain 4 1 10"), "OwnerDisconnected") << "the use outlived the connection that retained it";
}

}  // namespace
}  // namespace kel::ssh
