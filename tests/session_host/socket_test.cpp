#include "session_host/socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/net_compat.h"
#include "session_host/cfg.h"
#include "session_host/ipc.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::socket {
namespace socket_test {

TEST(SessionNames, PrefixAndValidity) {
  struct Case {
    const char* prefix;  // nullptr: unset
    std::string requested;
    Result<std::string> want;
  };
  const Case cases[] = {
      {"dev-", "s1", std::string("dev-s1")},
      {"dev-", "", std::string("dev-")},
      {nullptr, "", fail(Error::SessionNameRequired)},
      {nullptr, "a/b", fail(Error::InvalidSessionName)},
      {nullptr, ".", fail(Error::InvalidSessionName)},
      {nullptr, "..", fail(Error::InvalidSessionName)},
      {nullptr, std::string("a\0b", 3), fail(Error::InvalidSessionName)},
      {nullptr, "t1", std::string("t1")},
  };
  test::EnvGuard env;
  for (const auto& c : cases) {
    if (c.prefix) env.set("DOD_SESSION_PREFIX", c.prefix);
    else env.unset("DOD_SESSION_PREFIX");
    EXPECT_EQ(getSeshName(c.requested), c.want) << c.requested;
  }
}

TEST(SessionPaths, LengthLimit) {
  std::string dir = "/" + std::string(100, 'd');
  EXPECT_TRUE(getSocketPath(dir, std::string(5, 'n')));  // 101 + 1 + 5 = 107
  EXPECT_EQ(getSocketPath(dir, std::string(6, 'n')).error(), Error::NameTooLong);
  EXPECT_EQ(createSocket(std::string(108, 'x')).error(), Error::NameTooLong);
}

TEST(SessionSockets, CreateConnectAndList) {
  test::TempDir dir;
  std::string p = dir.file("s1");
  int fd = *createSocket(p);
  struct stat st{};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(createSocket(p).error(), Error::AddressInUse);
  int c = *sessionConnect(p);
  ::close(c);
  ::close(fd);
  EXPECT_EQ(sessionConnect(p).error(), Error::ConnectionRefused);
  EXPECT_EQ(sessionConnect(dir.file("missing")).error(), Error::FileNotFound);
  test::writeFile(dir.file("plain"), "x");
  EXPECT_EQ(createSocket(dir.file("plain")).error(), Error::AddressInUse);
  ::mkdir(dir.file("sub").c_str(), 0700);
  int fd2 = *createSocket(dir.file("s2"));
  auto list = listSessionSockets(dir.path());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2"}));
  ::close(fd2);
  EXPECT_EQ(listSessionSockets("relative").error(), Error::BadPathName);
}

// A host that stops accepting (stopped, or crowded past its backlog) leaves
// its accept queue full: a connect to it ends at its deadline, and the look
// for a listener still sees one there, without waiting.
TEST(SessionSockets, AListenerWhoseQueueStaysFullIsNotWaitedForever) {
  test::TempDir dir;
  const std::string p = dir.file("s1");
  const int listener = *createSocket(p);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  std::vector<int> queued;
  for (int i = 0; i < 1024; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 1024u) << "the accept queue never filled";
  EXPECT_EQ(sessionConnect(p, 200).error(), Error::WouldBlock);
  EXPECT_EQ(net_compat::connectUnixSocketWithin(p, 200).error(), Error::ConnectionTimedOut);
  EXPECT_TRUE(net_compat::unixListenerAt(p));
  for (int fd : queued) ::close(fd);
  ::close(listener);
  EXPECT_FALSE(net_compat::unixListenerAt(p));
  EXPECT_FALSE(net_compat::unixListenerAt(dir.file("missing")));
}

// A host at its bound turns its places over while the peers it drops dial
// again at once, so its accept queue is full nearly all the time: a client
// that tried again after a pause met a full queue nearly every time, and a
// verb's one-second budget ran out before it got in. Each way kel dials a
// Unix socket waits in the kernel for room instead, which the kernel gives
// to a waiting connect the moment the server accepts, before a peer that
// redials can take it.
TEST(SessionSockets, AConnectGetsInBesidePeersThatRedialAtOnce) {
  test::TempDir dir;
  const std::string p = dir.file("s1");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::atomic<int> flooded{0};
  // The server takes one connection every 50 ms and drops it.
  std::thread server([&] {
    while (!stop) {
      pollfd pf{listener, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) ::close(fd), ++accepted;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The flood fills whatever room there is every fifth of a millisecond.
  std::thread flood([&] {
    std::vector<int> held;
    while (!stop) {
      for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd);
          break;
        }
        held.push_back(fd);
        ++flooded;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (int fd : held) ::close(fd);
  });
  const auto closing = [](Result<int> fd) -> Result<void> {
    if (!fd) return fail(fd.error());
    ::close(*fd);
    return {};
  };
  struct Way {
    const char* name;
    std::function<Result<void>()> dial;
  };
  const Way ways[] = {
      {"sessionConnect", [&] { return closing(sessionConnect(p, 1000)); }},
      {"connectUnixSocketWithin",
       [&] {
         auto s = net_compat::connectUnixSocketWithin(p, 1000);
         return s ? Result<void>{} : fail(s.error());
       }},
      {"ipc::connectWithin", [&] { return closing(ipc::connectWithin(p, ipc::Deadline::after(1'000'000'000))); }},
  };
  // Once the flood holds the queue full (a queue of 4 takes 5).
  const auto full = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (flooded < 5) {
    ASSERT_LT(std::chrono::steady_clock::now(), full) << "the flood never filled the queue";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const Way& w : ways) {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.dial()) << w.name << " try " << i << ", " << accepted << " accepted";
  }
  stop = true;
  server.join();
  flood.join();
  ::close(listener);
}

TEST(SessionDirs, MkdirAllAndInitCfg) {
  test::TempDir dir;
  EXPECT_TRUE(cfg::mkdirAll(dir.file("a/b/c"), 0700));
  EXPECT_TRUE(cfg::mkdirAll(dir.file("a/b/c"), 0700));
  test::writeFile(dir.file("f"), "x");
  EXPECT_EQ(cfg::mkdirAll(dir.file("f/g/h"), 0700).error(), Error::NotDir);
  EXPECT_EQ(cfg::mkdirAll("/", 0700).error(), Error::BadPathName);

  ASSERT_EQ(::mkdir(dir.file("home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("home/dod").c_str(), 0755), 0);  // too open: tightened
  auto c = cfg::initCfg(dir.file("home"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->socket_dir, dir.file("home/dod"));
  EXPECT_EQ(c->log_dir, dir.file("home/dod/logs"));
  for (const auto& d : {c->socket_dir, c->log_dir}) {
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

// A step that only reads and records in the socket directory is stopped by
// what lies at a directory it uses, never by one it does not: a file at
// the logs or at zdot stops only initCfg, a file at the screen evidence
// only a step that names it.
TEST(SessionDirs, ShellDirsLookOnlyAtTheDirectoriesTheStepUses) {
  test::TempDir dir;
  const std::string home = dir.file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_TRUE(cfg::initCfg(home));
  for (const char* name : {"dod/logs", "zdot", "peek"}) {
    SCOPED_TRACE(name);
    const std::string path = home + "/" + name;
    ::rmdir(path.c_str());
    test::writeFile(path, "not a directory\n");
    const bool screen = std::string_view(name) == "peek";
    auto used = cfg::shellDirs(home, cfg::kScreenAndRelayDirs);
    EXPECT_EQ(used.has_value(), !screen);
    if (screen) {
      EXPECT_EQ(used.error().path, path);
    }
    EXPECT_TRUE(cfg::shellDirs(home));
    auto all = cfg::initCfg(home);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().path, path);
    EXPECT_EQ(test::readFile(path), "not a directory\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

}  // namespace
}  // namespace kel::socket
