// The snapshot storage, its claims and the endpoint server, on real files,
// locks, Unix sockets and child processes in a temporary home.

#include <sys/file.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include "base/io_ctx.h"
#include "base/sha256.h"
#include "session_host/host_record.h"
#include "session_host/snapshot.h"
#include "session_host/snapshot_ownership.h"
#include "session_host/snapshot_server.h"
#include "session_host/snapshot_storage.h"
#include "support/env_guard.h"
#include "support/own_peer.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "terminal/terminal_test_util.h"

namespace kel {
namespace snapshot_endpoint_test {

namespace own = snapshot_ownership;

std::uint32_t modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

bool present(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  EXPECT_TRUE(test::peerIsThisAccount(fd)) << path << ": the snapshot server is this account's";
  return fd;
}

class StorageFixture : public ::testing::Test {
 protected:
  StorageFixture() {
    dod = home.path() + "/dod";
    ::mkdir(dod.c_str(), 0700);
    auto root = snapshot_storage::provision(home.path(), dod, "/nonexistent-ns/dod-test");
    EXPECT_TRUE(root.has_value()) << (root ? "" : errorName(root.error()));
    peek = root.value_or("");
  }
  test::TempHome home;
  std::string dod;
  std::string peek;
};

TEST_F(StorageFixture, ProvisioningCreatesThePrivateTreeOnceAndVerifiesItAfterwards) {
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(home.path().c_str(), real));
  const std::string H = real;
  EXPECT_EQ(peek, H + "/peek");
  for (const char* d : {"", "/view", "/budget", "/claims"}) EXPECT_EQ(modeOf(peek + d), 040700u) << d;
  for (const char* f : {"/owner", "/claims/.gate", "/budget/0", "/budget/1", "/budget/2", "/budget/3"})
    EXPECT_EQ(modeOf(peek + f), 0100600u) << f;
  EXPECT_EQ(modeOf(H + "/.peek-provision.lock"), 0100600u);
  EXPECT_EQ(test::readFile(peek + "/owner"), "dod-snapshot-storage-v2\n" + H + "/dod");
  // Again: the same root, nothing changed.
  auto again = snapshot_storage::provision(home.path(), dod, "/nonexistent-ns/dod-test");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, peek);
  // Refusals: redirected socket directory, overlapping namespace, bad lock.
  EXPECT_EQ(snapshot_storage::provision(home.path(), home.path(), "/x").error(), Error::SourceRedirected);
  EXPECT_EQ(snapshot_storage::provision(home.path(), dod, peek + "/inner").error(), Error::NamespaceOverlap);
  ::chmod((H + "/.peek-provision.lock").c_str(), 0644);
  EXPECT_EQ(snapshot_storage::provision(home.path(), dod, "/x").error(), Error::StorageConflict);
  // The tree refuses a changed owner mode.
  ::chmod((peek + "/owner").c_str(), 0644);
  EXPECT_EQ(own::Storage::open(peek, H + "/dod").error(), Error::StorageConflict);
}

TEST_F(StorageFixture, WhatLiesAtOneOfItsDirectoriesIsNamedAsADirectory) {
  for (const char* d : {"budget", "claims", "view"}) {
    SCOPED_TRACE(d);
    const std::string path = peek + "/" + d;
    const std::string aside = path + ".kept";
    ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::symlink(aside.c_str(), path.c_str()), 0);
    const std::string opening = path + " is not a directory (NotDir): move it aside and make it again (`mv ";
    auto opened = own::Storage::open(peek, dod);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().sentence().starts_with(opening)) << opened.error().sentence();
    auto found = own::Storage::diagnose(peek);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->sentence().starts_with(opening)) << found->sentence();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
  }
  EXPECT_TRUE(own::Storage::open(peek, dod));
}

TEST(SnapshotStorageNamespace, DeclaredFromTheEnvironment) {
  test::EnvGuard g;
  g.set("DOD_DIR", "");
  g.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(snapshot_storage::declaredNamespace(), "/run/user/1000/dod");  // an empty DOD_DIR is unset
  g.set("DOD_DIR", "/d");
  EXPECT_EQ(snapshot_storage::declaredNamespace(), "/d");
  g.unset("DOD_DIR");
  g.unset("XDG_RUNTIME_DIR");
  g.set("TMPDIR", "/var/tmp///");
  EXPECT_EQ(snapshot_storage::declaredNamespace(), "/var/tmp/dod-" + std::to_string(::getuid()));
}

TEST(SnapshotStorageCanonical, FollowsDanglingLinksWithinTheLimit) {
  test::TempDir dir;
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.path().c_str(), real));
  const std::string D = real;
  EXPECT_EQ(snapshot_storage::canonicalWithLinks(dir.path() + "/missing/x", 40).value(), D + "/missing/x");
  ASSERT_EQ(::symlink("missing/y", (D + "/l").c_str()), 0);
  EXPECT_EQ(snapshot_storage::canonicalWithLinks(D + "/l", 40).value(), D + "/missing/y");
  for (int i = 0; i < 41; ++i)
    ASSERT_EQ(::symlink(("c" + std::to_string(i + 1)).c_str(), (D + "/c" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(snapshot_storage::canonicalWithLinks(D + "/c0", 40).error(), Error::SymLinkLoop);
}

TEST(SnapshotProtocol, EndpointPathAndReplyDecoding) {
  EXPECT_EQ(snapshot::endpointPath("/run/user/1000/dod//./peek/", "s1.g1").value(),
            "/run/user/1000/dod/peek/view/s1.g1");
  EXPECT_EQ(snapshot::endpointPath("/r", "a/b").error(), Error::InvalidBacking);
  EXPECT_EQ(snapshot::endpointPath("/r", ".").error(), Error::InvalidBacking);
  EXPECT_EQ(snapshot::endpointPath("r", "s1").error(), Error::InvalidStorage);
  const std::string root = "/" + std::string(99, 'r');  // + "/view/s1": 108 bytes
  EXPECT_TRUE(snapshot::endpointPath(root.substr(0, 99), "s1"));
  EXPECT_EQ(snapshot::endpointPath(root, "s1").error(), Error::NameTooLong);

  snapshot::Request v2{0, 0, snapshot::Version::stamped};
  auto limit = snapshot::refusalHeader(snapshot::Status::limit, snapshot::Version::plain);
  auto r = snapshot::decodeReply({limit.data(), limit.size()}, v2);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<snapshot::Status>(r->v), snapshot::Status::limit);
  auto stale = snapshot::refusalHeader(snapshot::Status::stale_run, snapshot::Version::plain);
  EXPECT_EQ(snapshot::decodeReply({stale.data(), stale.size()}, v2).error(), Error::Version);
}

TEST(SnapshotClaims, RecordParsing) {
  auto r = own::Record::parse("dod-snapshot-claim-v1\n1 2 3 4 05\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lock, (own::Identity{1, 2}));
  EXPECT_EQ(r->socket, (own::Identity{3, 4}));
  EXPECT_EQ(r->run, 5u);
  for (const char* bad : {"dod-snapshot-claim-v1\n1 2 3 4 0\n", "dod-snapshot-claim-v1\n1 2 3 4 5 \n",
                          "dod-snapshot-claim-v1\n1 2 3 4\n", "dod-snapshot-claim-v1\n1  2 3 4 5\n",
                          "dod-snapshot-claim-v1\n1 2 3 4 5\r\n"})
    EXPECT_EQ(own::Record::parse(bad).error(), Error::StorageConflict) << bad;
  EXPECT_TRUE(own::Names::init(std::string(248, 'b')));
  EXPECT_EQ(own::Names::init(std::string(249, 'b')).error(), Error::NoSpaceLeft);
  EXPECT_EQ(own::Names::init("..").error(), Error::InvalidBacking);
}

// --- the server --------------------------------------------------------------

// A monotonic clock that moves only when the test moves it.
struct MovableClock : io_ctx::Clock {
  std::int64_t ns = io_ctx::systemClock().monotonicNs();
  std::int64_t monotonicNs() const override { return ns; }
};

class ServerFixture : public StorageFixture {
 protected:
  ServerFixture() : d(cfg, "s1.g1"), term(terminal::test::makeTerm(80, 24)) {
    auto r = server.init(dod, peek, "s1.g1");
    EXPECT_TRUE(r.has_value()) << (r ? "" : errorName(r.error()));
    d.snapshot_owner = &server;
  }
  ~ServerFixture() override {
    for (int fd : readers) ::close(fd);
  }
  snapshot_server::Listener& L() { return *server.listener(); }
  int reader() {
    readers.push_back(connectTo(L().path));
    return readers.back();
  }
  // Serves every ready connection once.
  void serve() {
    server.maintain(true);
    for (auto& s : L().connections)
      if (s && s->ready_since_ns) {
        snapshot_server::ProductionPermit p;
        server.produce(*term, s->fd.handle(), p);
      }
    server.maintain(false);
    server.maintain(false);
  }
  // Reads one whole reply frame; the payload.
  static std::string readReply(int fd) {
    std::string all;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    if (all.size() < 8) return {};
    std::uint32_t len;
    std::memcpy(&len, all.data() + 1, 4);
    return all.substr(8, len);
  }
  cfg::Cfg cfg;
  host_record::Record d;
  std::unique_ptr<terminal::Terminal> term;
  MovableClock clock;
  snapshot_server::Server server{clock};
  std::vector<int> readers;
};

TEST_F(ServerFixture, StampedReplyCarriesAHashAReaderCanRecompute) {
  terminal::test::feed(*term, "hello \x1b[1mworld");
  int fd = reader();
  auto req = snapshot::encodeRequest({0, 0, snapshot::Version::stamped});
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), 32);
  serve();
  std::string payload = readReply(fd);
  auto rep = snapshot::decodeReply(payload, {0, 0, snapshot::Version::stamped});
  ASSERT_TRUE(rep) << errorName(rep.error());
  auto& v = std::get<snapshot::Viewport>(rep->v);
  EXPECT_NE(v.vt.find("hello"), std::string_view::npos);
  // SHA-256 of the domain, the backing's length and bytes, the version-1
  // header (the reply's own header with version byte 1) and the body.
  std::string header = payload.substr(0, 32);
  header[0] = 1;
  std::string input = std::string("kel.screen-expectation.v1", 25) + '\0' + std::string("\x05\x00", 2) + "s1.g1" +
                      header + payload.substr(64);
  auto want = sha256::digest(input);
  EXPECT_EQ(v.screen_hash->bytes, want);
  EXPECT_EQ(L().observation.kind, snapshot_server::Observation::Kind::observed);

  // The same hash lets a send through; after a change it is a mismatch.
  ipc::SendPasteRequest sp;
  sp.body = "ls";
  sp.screen.kind = ipc::ScreenExpectation::Kind::assert_hash;
  sp.screen.hash = want;
  EXPECT_EQ(d.admitSendPaste(*term, sp).answer(), ipc::SendPasteResult::queued);
  EXPECT_EQ(d.pty_write_buf, "ls");
  server.screenChanged();
  EXPECT_EQ(d.admitSendPaste(*term, sp).answer(), ipc::SendPasteResult::screen_mismatch);
  ipc::SendPasteRequest probe;
  probe.screen.kind = ipc::ScreenExpectation::Kind::probe;
  EXPECT_EQ(d.admitSendPaste(*term, probe).answer(), ipc::SendPasteResult::queued);
}

// A reader of another process (a `kel history --screen`) held up between
// its connect and its request while a flood of this process's readers,
// one of which already gave way, turns the four places over: the flood's
// readers go first, and the verb's, silent the longest by then, keeps its
// place and is answered. Before, the fourth newcomer took its place.
TEST_F(ServerFixture, AVerbsReaderHeldUpBeforeItsRequestKeepsItsPlaceInAFlood) {
  terminal::test::feed(*term, "VERB-MARK");
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  auto accept = [&] {
    clock.ns += 1'000'000;
    server.maintain(true);
  };
  for (int i = 0; i < 5; ++i) {
    reader();
    accept();  // the fifth takes the first one's place: this process lost one
  }
  const pid_t verb = ::fork();
  if (verb == 0) {
    // Nothing of the server's: a lease it inherited would stay locked.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != ready[1] && fd != go[0]) ::close(fd);
    const int fd = connectTo(L().path);
    char c;
    if (fd < 0 || ::write(ready[1], "c", 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
    const auto req = snapshot::encodeRequest({});
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != 32) ::_exit(2);
    const timeval limit{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    if (all.size() < 8) ::_exit(2);
    std::uint32_t len;
    std::memcpy(&len, all.data() + 1, 4);
    auto rep = snapshot::decodeReply(all.substr(8, len), {});
    ::_exit(rep && std::holds_alternative<snapshot::Viewport>(rep->v) ? 0 : 1);
  }
  ASSERT_GT(verb, 0);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  accept();
  // Four newcomers of the flood: by the fourth the verb's reader is the one
  // silent the longest.
  for (int i = 0; i < 4; ++i) {
    reader();
    accept();
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = -1;
  ASSERT_TRUE(test::waitUntil([&] {
    serve();
    return ::waitpid(verb, &status, WNOHANG) == verb;
  }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// A fifth reader takes the place of the one silent the longest; with four
// readers whose requests are whole it is refused at once.
TEST_F(ServerFixture, FifthReaderOversizedAndLateRequestsAreRefused) {
  int fds[5];
  for (int& fd : fds) fd = reader();
  server.maintain(true);  // a pass accepts at most four
  clock.ns += 1'000'000;
  server.maintain(true);
  auto rep = snapshot::decodeReply(readReply(fds[0]), {});
  ASSERT_TRUE(rep);
  EXPECT_EQ(std::get<snapshot::Status>(rep->v), snapshot::Status::limit);
  const auto waits = snapshot::encodeRequest({L().run, L().revision, snapshot::Version::plain});
  for (int i = 1; i < 5; ++i) ASSERT_EQ(::send(fds[i], waits.data(), waits.size(), 0), 32) << i;
  server.maintain(false);
  const int sixth = reader();
  server.maintain(true);
  rep = snapshot::decodeReply(readReply(sixth), {});
  ASSERT_TRUE(rep);
  EXPECT_EQ(std::get<snapshot::Status>(rep->v), snapshot::Status::limit);
  for (int i = 1; i < 5; ++i) ::shutdown(fds[i], SHUT_WR);
  server.maintain(false);
  for (const auto& slot : L().connections) EXPECT_FALSE(slot.has_value());
  fds[0] = reader();
  fds[1] = reader();
  server.maintain(true);

  // 33 bytes in one write.
  std::string over(33, '\0');
  auto req = snapshot::encodeRequest({});
  std::memcpy(over.data(), req.data(), 32);
  ASSERT_EQ(::send(fds[0], over.data(), over.size(), 0), 33);
  server.maintain(false);
  rep = snapshot::decodeReply(readReply(fds[0]), {});
  ASSERT_TRUE(rep);
  EXPECT_EQ(std::get<snapshot::Status>(rep->v), snapshot::Status::wrong_tag);

  // A request that is not complete 2 s after accept.
  ASSERT_EQ(::send(fds[1], req.data(), 8, 0), 8);
  const auto now = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs());
  ASSERT_TRUE(L().maintainAt(false, now));
  ASSERT_TRUE(L().maintainAt(false, now + 2'100'000'000));
  rep = snapshot::decodeReply(readReply(fds[1]), {});
  ASSERT_TRUE(rep);
  EXPECT_EQ(std::get<snapshot::Status>(rep->v), snapshot::Status::timeout);
}

// The server's passes read the clock they are given: a request that arrives
// whole after the request limit on that clock is refused, however little
// time has passed on the system's.
TEST_F(ServerFixture, APassReadsTheClockItIsGiven) {
  int fd = reader();
  server.maintain(true);
  clock.ns += 2'100'000'000;
  auto req = snapshot::encodeRequest({});
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), 32);
  server.maintain(false);
  auto rep = snapshot::decodeReply(readReply(fd), {});
  ASSERT_TRUE(rep);
  ASSERT_TRUE(std::holds_alternative<snapshot::Status>(rep->v));
  EXPECT_EQ(std::get<snapshot::Status>(rep->v), snapshot::Status::timeout);
}

// A read holds its lease while it lasts and gives it back when it ends: the
// frame kept for readers of the same revision holds none, so four other
// readers (here the four lease files taken from outside) find them all free.
TEST_F(ServerFixture, AFrameKeptAfterItsReadHoldsNoLease) {
  terminal::test::feed(*term, "hello");
  int fd = reader();
  auto req = snapshot::encodeRequest({});
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), 32);
  serve();
  ASSERT_FALSE(readReply(fd).empty());
  ASSERT_TRUE(L().retained.has_value());
  for (const auto& slot : L().connections) EXPECT_FALSE(slot.has_value());
  std::vector<int> taken;
  for (const char* digit : {"0", "1", "2", "3"}) {
    int lease = ::open((peek + "/budget/" + digit).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lease, 0) << digit;
    EXPECT_EQ(::flock(lease, LOCK_EX | LOCK_NB), 0) << "lease " << digit << " still held";
    taken.push_back(lease);
  }
  // With every lease taken a reader is refused at once, and served once one
  // is given back.
  int refused = reader();
  server.maintain(true);
  auto rep = snapshot::decodeReply(readReply(refused), {});
  ASSERT_TRUE(rep);
  EXPECT_EQ(std::get<snapshot::Status>(rep->v), snapshot::Status::limit);
  ::close(taken.back());
  taken.pop_back();
  int served = reader();
  ASSERT_EQ(::send(served, req.data(), req.size(), 0), 32);
  serve();
  rep = snapshot::decodeReply(readReply(served), {});
  ASSERT_TRUE(rep);
  EXPECT_TRUE(std::holds_alternative<snapshot::Viewport>(rep->v));
  for (int lease : taken) ::close(lease);
}

// A child session host that installs its claim and then waits to be killed.
pid_t spawnClaimHolder(const std::string& dod, const std::string& peek, int ready_w) {
  pid_t pid = ::fork();
  if (pid == 0) {
    snapshot_server::Server s;
    char ok = s.init(dod, peek, "s9.g1") ? 1 : 0;
    (void)!::write(ready_w, &ok, 1);
    for (;;) ::pause();
  }
  return pid;
}

TEST_F(StorageFixture, ReapingRemovesADeadHostsClaimButNotAStoppedOnes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = spawnClaimHolder(dod, peek, p[1]);
  char ok = 0;
  ASSERT_EQ(::read(p[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  const std::string files[] = {peek + "/view/s9.g1", peek + "/claims/s9.g1.record", peek + "/claims/s9.g1.pin",
                               peek + "/claims/s9.g1.lock"};
  for (const auto& f : files) EXPECT_TRUE(present(f)) << f;

  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(dod.c_str(), real));
  auto storage = own::Storage::open(peek, real);
  ASSERT_TRUE(storage);
  auto names = own::Names::init("s9.g1").value();

  ::kill(pid, SIGSTOP);
  {
    auto gate = storage->gate();
    ASSERT_TRUE(gate);
    EXPECT_EQ(own::reapLocked(*storage, peek, "s9.g1", names, ipc::Deadline::after(50'000'000)).error(),
              Error::WouldBlock);
  }
  for (const auto& f : files) EXPECT_TRUE(present(f)) << f;

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  own::reap(*storage, peek, "s9.g1", ipc::Deadline::after(50'000'000));
  for (const auto& f : files) EXPECT_FALSE(present(f)) << f;
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(StorageFixture, ASecondInstallWhileTheClaimLivesWouldBlock) {
  snapshot_server::Server a;
  ASSERT_TRUE(a.init(dod, peek, "s2.g1"));
  snapshot_server::Server b;
  EXPECT_EQ(b.init(dod, peek, "s2.g1").error(), Error::WouldBlock);
  a.deinit();
  EXPECT_FALSE(present(peek + "/view/s2.g1"));
  EXPECT_FALSE(present(peek + "/claims/s2.g1.lock"));
  EXPECT_TRUE(b.init(dod, peek, "s2.g1"));
}

}  // namespace
}  // namespace kel
