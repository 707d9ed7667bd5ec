// Forward cleanup tickets and the reaper on a control socket of a real
// home directory: slot allocation, the strict ticket reader, what the settle
// step keeps or drops before it would run ssh, and the reaper's walk.
#include "ssh/mux_forward_cleanup.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/io_ctx.h"
#include "ssh/tunnel_record.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::mux_forward_cleanup {
namespace mux_forward_cleanup_test {

namespace fs = std::filesystem;

int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

struct Master {
  test::TempDir home;
  std::string pool = home.file("ssh/o2");
  std::string socket_path = pool + "/0123456789abcdef.sock";
  int listener = -1;
  ssh::ControlSocket socket;

  Master() {
    fs::create_directories(pool);
    fs::permissions(home.file("ssh"), fs::perms::owner_all);
    fs::permissions(pool, fs::perms::owner_all);
    listener = listenAt(socket_path);
    ssh::Digest d{};
    d.fill(0xab);
    socket = *ssh::ControlSocket::mint(socket_path, d);
    ssh_executable::Binding b;
    b.image.path = "/usr/bin/ssh";
    b.token.epoch = 1;
    socket.creator = b;
  }
  ~Master() { ::close(listener); }
  ssh::ControlSocket::Held held() const {
    auto h = socket.lockUntil(io_ctx::systemClock().monotonicMs() + 1000);
    EXPECT_TRUE(h);
    return std::move(*h);
  }
  std::string tunnel() const { return home.path() + "/run/tunnels/s/00112233445566aa.sock"; }
  std::string spec() const { return tunnel() + ":/remote/kel.sock"; }
  std::string forwards() const { return socket_path + ".forwards"; }
};

TEST(ForwardTicket, SlotsCapacityAndFormat) {
  Master m;
  auto h = m.held();
  auto t0 = Ticket::reserve(h, 77, "lo", std::nullopt, m.spec());
  auto t1 = Ticket::reserve(h, 77, "lo", std::string("/etc/ssh/cfg"), m.spec());
  auto t2 = Ticket::reserve(h, 77, "lo", std::nullopt, m.spec());
  ASSERT_TRUE(t0 && t1 && t2);
  EXPECT_EQ(t1->slot(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(m.forwards().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((m.forwards() + "/0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test::readFile(m.forwards() + "/1");
  std::size_t at = 0;
  for (const char* key : {"\"creator\":", "\"digest_hex\":", "\"instance\":", "\"master_listener_pid\":", "\"host\":",
                          "\"ssh_config\":", "\"spec\":"}) {
    auto p = text.find(key, at);
    ASSERT_NE(p, std::string::npos) << key << " in " << text;
    at = p;
  }
  EXPECT_NE(text.find("\"spec\":\"" + m.spec() + "\""), std::string::npos);
  auto back = parseTicket(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ssh_config, "/etc/ssh/cfg");
  EXPECT_EQ(back->creator->image.path, "/usr/bin/ssh");

  t1->forget();
  EXPECT_FALSE(fs::exists(m.forwards() + "/1"));
  auto again = Ticket::reserve(h, 77, "lo", std::nullopt, m.spec());
  EXPECT_EQ(again->slot(), 1);
  std::vector<Ticket> rest;
  for (int i = 3; i < 256; ++i) rest.push_back(std::move(*Ticket::reserve(h, 77, "lo", std::nullopt, m.spec())));
  EXPECT_EQ(Ticket::reserve(h, 77, "lo", std::nullopt, m.spec()).error(), Error::ForwardCapacity);
  // Words that would reach ssh unchecked are refused before anything is written.
  EXPECT_EQ(Ticket::reserve(h, 77, "-x", std::nullopt, m.spec()).error(), Error::InvalidForwardTicket);
  EXPECT_EQ(Ticket::reserve(h, 77, "lo", std::string("rel/cfg"), m.spec()).error(), Error::InvalidForwardTicket);
}

TEST(ForwardTicket, StrictReader) {
  Master m;
  auto h = m.held();
  { auto t = Ticket::reserve(h, 77, "lo", std::nullopt, m.spec()); }  // abandoned
  const std::string good = test::readFile(m.forwards() + "/0");
  ASSERT_TRUE(parseTicket(good));
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return s.replace(p, from.size(), to);
  };
  struct Case {
    std::string text;
    Error error;
  } cases[] = {
      {with("{\"creator\":", "{\"extra\":1,\"creator\":"), Error::UnknownField},
      {with("\"host\":\"lo\",", ""), Error::MissingField},
      {with("\"host\":\"lo\"", "\"host\":\"lo\",\"host\":\"lo\""), Error::DuplicateField},
      {with("\"host\":\"lo\"", "\"host\":5"), Error::UnexpectedToken},
      {with("\"digest_hex\":\"ab", "\"digest_hex\":\"a"), Error::LengthMismatch},
      {good.substr(0, good.size() - 1), Error::UnexpectedEndOfInput},
      {good + "x", Error::SyntaxError},
  };
  for (const auto& c : cases) {
    auto r = parseTicket(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ForwardTicket, SettleKeepsLiveAndOwnedDropsReplaced) {
  Master m;
  auto h = m.held();
  auto live = Ticket::reserve(h, 77, "lo", std::nullopt, m.spec());
  ASSERT_TRUE(live);
  auto forwards = *fs_compat::openDirAbsolute(m.forwards(), {.iterate = true});
  // A live holder's ticket is left alone.
  ASSERT_TRUE(settleSlot(forwards, 0, h, 500));
  EXPECT_TRUE(fs::exists(m.forwards() + "/0"));
  live->abandon();

  // A record that differs only in the listener pid does not own the forward:
  // the step goes on to the master, whose socket cannot be verified here.
  rpc_listener::Listener l;
  l.birth.pid = 5;
  l.fd = 3;
  tunnel_record::Record rec;
  rec.rpc_tunnel_socket = m.tunnel();
  rec.owner = tunnel_record::ForwardOwner::of(m.spec(), 78, l);
  auto id = tunnel_record::MasterIdentity::forInstance("lo", {});
  {
    auto lock = tunnel_record::lockRecords(m.home.path());
    ASSERT_TRUE(tunnel_record::writeUnlocked(m.home.path(), id, rec));
  }
  auto kept = settleSlot(forwards, 0, h, 500);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(fs::exists(m.forwards() + "/0"));
  // The same pid: owned, so the ticket goes and the forward stays.
  rec.owner->master_listener_pid = 77;
  {
    auto lock = tunnel_record::lockRecords(m.home.path());
    ASSERT_TRUE(tunnel_record::writeUnlocked(m.home.path(), id, rec));
  }
  ASSERT_TRUE(settleSlot(forwards, 0, h, 500));
  EXPECT_FALSE(fs::exists(m.forwards() + "/0"));

  // A master whose socket was replaced: the forward died with it.
  { auto t = Ticket::reserve(h, 99, "lo", std::nullopt, m.spec()); }
  ::close(m.listener);
  fs::remove(m.socket_path);
  m.listener = listenAt(m.socket_path);
  ASSERT_TRUE(settleSlot(forwards, 0, h, 500));
  EXPECT_FALSE(fs::exists(m.forwards() + "/0"));
  // An empty ticket file is deleted.
  test::writeFile(m.forwards() + "/4", "");
  ASSERT_TRUE(settleSlot(forwards, 4, h, 500));
  EXPECT_FALSE(fs::exists(m.forwards() + "/4"));
}

// A ticket is written at a fresh temporary name: whatever another program
// left at the name older kels wrote it under stops no reservation.
TEST(ForwardTicket, WhatLiesAtAnOldPendingNameStopsNoReservation) {
  Master m;
  ASSERT_EQ(::mkdir(m.forwards().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((m.forwards() + "/0.pending").c_str(), 0700), 0);
  auto h = m.held();
  auto t = Ticket::reserve(h, 77, "lo", std::nullopt, m.spec());
  ASSERT_TRUE(t) << errorName(t.error());
  EXPECT_EQ(t->slot(), 0);
  EXPECT_TRUE(parseTicket(test::readFile(m.forwards() + "/0")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(m.forwards())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0", "0.pending"}));
}

// The last step of a settle runs `ssh -O cancel` on the master: here a
// stand-in ssh that notes it ran and exits with the status asked for, on a
// receipted control socket this process listens on, with a tunnel socket
// that answers.
TEST(ForwardTicket, SettleCancelsThroughTheMasterOnlyWithSafeWords) {
  Master m;
  const std::string ran = m.home.file("ran");
  const std::string fake = m.home.file("fake-ssh");
  struct stat sock {};
  ASSERT_EQ(::lstat(m.socket_path.c_str(), &sock), 0);
  test::writeFile(m.socket_path + ".identity",
                  ssh::control_receipt::render(m.socket.digest, sock.st_ino,
                                               static_cast<__int128>(sock.st_ctim.tv_sec) * 1'000'000'000 +
                                                   sock.st_ctim.tv_nsec));
  fs::create_directories(m.home.file("run/tunnels/s"));
  fs::permissions(m.home.file("run"), fs::perms::owner_all);
  fs::permissions(m.home.file("run/tunnels"), fs::perms::owner_all);
  fs::permissions(m.home.file("run/tunnels/s"), fs::perms::owner_all);
  const int tunnel = listenAt(m.tunnel());
  const struct {
    int status;
    const char* host;
    Result<void> expected;
    bool runs;
  } cases[] = {
      {255, "lo", fail(Error::RpcForwardCancelFailed), true},
      {0, "-x", fail(Error::InvalidForwardTicket), false},
      {0, "lo", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + std::string(" exit ") + std::to_string(c.status));
    fs::remove(ran);
    test::writeFile(fake, "#!/bin/sh\necho \"$@\" > " + ran + "\nexit " + std::to_string(c.status) + "\n");
    ::chmod(fake.c_str(), 0755);
    auto image = ssh_executable::Image::capture(fake);
    ASSERT_TRUE(image);
    m.socket.creator->image = *image;
    m.socket.creator->token.epoch = 0;  // not one the owner service issued
    auto h = m.held();
    {
      auto t = Ticket::reserve(h, ::getpid(), "lo", std::nullopt, m.spec());
      ASSERT_TRUE(t);
    }
    Record r = *parseTicket(test::readFile(m.forwards() + "/0"));
    r.host = c.host;
    test::writeFile(m.forwards() + "/0", encode(r));
    auto forwards = *fs_compat::openDirAbsolute(m.forwards(), {.iterate = true});
    auto settled = settleSlot(forwards, 0, h, 2000);
    EXPECT_EQ(settled, c.expected);
    EXPECT_EQ(fs::exists(m.forwards() + "/0"), !c.expected.has_value());
    EXPECT_EQ(fs::exists(ran), c.runs);
    if (c.runs) {
      const std::string words = test::readFile(ran);
      EXPECT_NE(words.find("-O cancel -L " + m.spec()), std::string::npos) << words;
      EXPECT_NE(words.find("BatchMode=yes"), std::string::npos) << words;
    }
    fs::remove(m.forwards() + "/0");
  }
  ::close(tunnel);
}

// A pooled master's forwards directory holding only stale pending files and
// a temporary, which a pass empties and removes.
std::string staleForwardsDirectory(const test::TempDir& home) {
  const std::string pool = home.file("ssh/o2");
  fs::create_directories(pool);
  fs::permissions(home.file("ssh"), fs::perms::owner_all);
  fs::permissions(pool, fs::perms::owner_all);
  const std::string d = pool + "/dddddddddddddddd.sock.forwards";
  fs::create_directory(d);
  fs::permissions(d, fs::perms::owner_all);
  test::writeFile(d + "/3.pending", "x");
  test::writeFile(d + "/200.pending", "");
  test::writeFile(d + "/.kel-tmp-0123456789abcdef", "x");
  return d;
}

TEST(ForwardReaper, WalksMastersInByteOrderAndSweeps) {
  test::TempDir home;
  const std::string pool = home.file("ssh/o2");
  fs::create_directories(pool);
  fs::permissions(home.file("ssh"), fs::perms::owner_all);
  fs::permissions(pool, fs::perms::owner_all);
  std::vector<int> holds;
  const char* names[] = {"cccccccccccccccc", "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"};
  for (const char* n : names) {
    std::string dir = pool + "/" + n + ".sock.forwards";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    // An empty ticket a live reservation holds keeps each directory.
    test::writeFile(dir + "/0", "");
    int fd = ::open((dir + "/0").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    holds.push_back(fd);
  }
  auto reaper = Reaper::start(home.path()).value();
  reaper->destroy();
  // The reaper's own thread may have made its first pass before it was
  // stopped (on a loaded machine it often has): the walk goes on from there.
  const std::string order = "abc";
  std::size_t next = reaper->master().empty() ? 0 : (order.find(reaper->master()[0]) + 1) % order.size();
  std::vector<std::string> seen, expected;
  {
    test::StderrCapture err;
    for (int i = 0; i < 4; ++i) {
      reaper->pass();
      seen.push_back(reaper->master().substr(0, 1));
      expected.push_back(std::string(1, order[(next + i) % order.size()]));
    }
  }
  EXPECT_EQ(seen, expected);
  for (int fd : holds) ::close(fd);

  // Only stale pending files and temporaries: emptied and removed at the
  // end of the visit.
  test::TempDir other;
  const std::string d = staleForwardsDirectory(other);
  auto r2 = Reaper::start(other.path()).value();
  r2->destroy();
  r2->pass();
  EXPECT_FALSE(fs::exists(d));

  // A home without pooled masters says nothing.
  test::TempDir bare;
  auto r3 = Reaper::start(bare.path()).value();
  r3->destroy();
  test::StderrCapture err;
  r3->pass();
  EXPECT_EQ(err.text(), "");
}

// A destroy must wake the thread out of its wait between passes, not let it
// sleep the wait out. The test destroys once the first pass is seen done (the
// stale directory gone), so the thread is in its wait; with a wait of two
// minutes a destroy that did not wake it takes those two minutes, and a bound
// of twenty seconds is far from both that and the milliseconds a right
// destroy takes on a loaded machine.
TEST(ForwardReaper, DestroyWakesTheWaitingThread) {
  test::TempDir home;
  const std::string d = staleForwardsDirectory(home);
  auto reaper = Reaper::start(home.path(), std::chrono::minutes(2)).value();
  ASSERT_TRUE(test::waitUntil([&] { return !fs::exists(d); }, std::chrono::seconds(30)));
  auto t0 = std::chrono::steady_clock::now();
  reaper->destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kel::mux_forward_cleanup
