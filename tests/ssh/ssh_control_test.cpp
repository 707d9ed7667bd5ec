#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "ssh/ssh.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"

namespace kel::ssh {
namespace ssh_control_test {

namespace fs = std::filesystem;

Digest digestOf(std::uint8_t b) {
  Digest d{};
  d.fill(b);
  d[31] = 0xAB;
  return d;
}

// A socket file bound and left on disk, as a master leaves it.
void bindSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ::close(fd);
}

struct stat statOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

__int128 ctimeOf(const std::string& p) {
  auto st = statOf(p);
  return static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

void writeFile(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void setMtime(const std::string& p, __int128 ns) {
  timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

struct SocketDir {
  std::string home = test::tempDir();
  std::string dir = home + "/ssh/o2";
  std::string sock = dir + "/0123456789abcdef.sock";
  SocketDir() { EXPECT_TRUE(ensurePrivateSocketDirectory(dir)); }
  ~SocketDir() { fs::remove_all(home); }
};

using K = control_receipt::Outcome::Kind;

TEST(ControlReceipt, MatchesOnlyTheExactReceiptOfTheCurrentSocket) {
  SocketDir s;
  const Digest d = digestOf(0x11);
  EXPECT_EQ(control_receipt::observe(s.sock, d).kind, K::absent);
  bindSocket(s.sock);
  auto st = statOf(s.sock);
  const std::string receipt = control_receipt::render(d, st.st_ino, ctimeOf(s.sock));
  ASSERT_EQ(receipt.size(), 64 + 1 + std::to_string(st.st_ino).size() + 1 + std::to_string(st.st_ctim.tv_sec).size() + 9);
  EXPECT_EQ(receipt.substr(0, 64), std::string(62, '1') + "ab");
  EXPECT_EQ(receipt.find('\n'), std::string::npos);

  writeFile(s.sock + ".identity", receipt + "\n");
  EXPECT_EQ(control_receipt::observe(s.sock, d).kind, K::unverified);
  writeFile(s.sock + ".identity", receipt);
  auto v = control_receipt::observe(s.sock, d);
  EXPECT_EQ(v.kind, K::verified);
  EXPECT_EQ(v.instance, sha256::digest(receipt));
  // Another digest with the same socket does not match.
  EXPECT_EQ(control_receipt::observe(s.sock, digestOf(0x22)).kind, K::unverified);

  // A re-created socket is a new instance: the old receipt no longer holds.
  fs::remove(s.sock);
  bindSocket(s.sock);
  EXPECT_EQ(control_receipt::observe(s.sock, d).kind, K::unverified);

  // Gone socket: absent, whatever lies beside it.
  writeFile(s.sock + ".establishing", control_receipt::renderClaim(d, 60000));
  fs::remove(s.sock);
  EXPECT_EQ(control_receipt::observe(s.sock, d).kind, K::absent);
}

TEST(ControlReceipt, ClaimsCoverOnlyTheirWindow) {
  SocketDir s;
  const Digest d = digestOf(0x33);
  bindSocket(s.sock);
  const __int128 ct = ctimeOf(s.sock);
  const std::string claim = s.sock + ".establishing";
  const std::string hex = control_receipt::renderClaim(d, 0).substr(0, 64);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));

  struct Case {
    std::string text;
    __int128 mtime;
    K want;
  };
  const Case cases[] = {
      {hex + ":5000", ct - 1000000000, K::establishing},
      {hex + ":5000", ct - 5000 * __int128(1000000), K::establishing},   // exactly W before
      {hex + ":5000", ct - 5000 * __int128(1000000) - 1, K::unverified},
      {hex + ":5000", ct + 1, K::unverified},                            // 1 ns after the socket
      {hex + ":5000", ct, K::establishing},
      {upper + ":5000", ct, K::unverified},
      {hex + ":5000\n", ct, K::unverified},
      {hex + ":4294967296", ct, K::unverified},
      {hex + ":4294967295", ct, K::establishing},
      {hex + ":", ct, K::unverified},
      {hex, ct, K::unverified},
      {control_receipt::renderClaim(digestOf(0x44), 5000), ct, K::unverified},
  };
  for (const auto& c : cases) {
    writeFile(claim, c.text);
    setMtime(claim, c.mtime);
    auto o = control_receipt::observe(s.sock, d);
    EXPECT_EQ(o.kind, c.want) << c.text << " dmtime=" << static_cast<long long>(c.mtime - ct);
    if (o.kind == K::establishing) {
      EXPECT_TRUE(o.socket_ctime == ct);
    }
  }
}

TEST(ControlSocketLock, LockPathsAndContention) {
  EXPECT_EQ(*controlLockPathForSocket(".sock"), ".lock");
  EXPECT_EQ(*controlLockPathForSocket("/a/b.sock"), "/a/b.lock");
  EXPECT_EQ(controlLockPathForSocket("/a/b.socket").error(), Error::InvalidControlSocket);
  EXPECT_EQ(controlLockPathForSocket("sock").error(), Error::InvalidControlSocket);

  SocketDir s;
  auto cs = ControlSocket::mint(s.sock, digestOf(1));
  ASSERT_TRUE(cs);
  EXPECT_FALSE(tryLockExistingControlSocket(s.sock));
  EXPECT_FALSE(fs::exists(s.dir + "/0123456789abcdef.lock"));

  auto past = io_ctx::MonotonicMs::now().value() - 1000;
  auto held = cs->lockUntil(past);
  ASSERT_TRUE(held) << errorName(held.error());
  EXPECT_EQ(held->view.establishment, EstablishmentWait::held);
  EXPECT_EQ(statOf(s.dir + "/0123456789abcdef.lock").st_mode & 0777, 0600u);
  auto second = cs->lockUntil(io_ctx::MonotonicMs::now().plus(100).value());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::ChannelLockTimeout);
  EXPECT_FALSE(tryLockExistingControlSocket(s.sock));
  held->guard.release();
  auto existing = tryLockExistingControlSocket(s.sock);
  ASSERT_TRUE(existing);
  EXPECT_FALSE(cs->lockUntil(io_ctx::MonotonicMs::now().value()));
}

TEST(ControlSocketLock, SocketDirectoriesArePrivate) {
  std::string home = test::tempDir();
  ::umask(0);
  ASSERT_TRUE(ensurePrivateSocketDirectory(home + "/ssh/o2"));
  ::umask(022);
  EXPECT_EQ(statOf(home + "/ssh").st_mode & 0777, 0700u);
  EXPECT_EQ(statOf(home + "/ssh/o2").st_mode & 0777, 0700u);
  // An existing directory of ours is narrowed.
  fs::create_directories(home + "/ssh/p2");
  ::chmod((home + "/ssh/p2").c_str(), 0777);
  ASSERT_TRUE(openControlLock(home + "/ssh/p2/x.sock"));
  EXPECT_EQ(statOf(home + "/ssh/p2").st_mode & 0777, 0700u);
  // A symbolic link in place of a socket directory is refused.
  fs::create_directories(home + "/elsewhere");
  fs::create_directories(home + "/h2/ssh");
  fs::create_directory_symlink(home + "/elsewhere", home + "/h2/ssh/o2");
  EXPECT_EQ(openControlLock(home + "/h2/ssh/o2/x.sock").error(), Error::SshDirectoryInsecure);
  if (::geteuid() == 0) {
    passwd* other = ::getpwnam("kel-test");
    ASSERT_NE(other, nullptr) << "scripts/setup creates the kel-test account";
    fs::create_directories(home + "/h3/ssh/o2");
    ASSERT_EQ(::chown((home + "/h3/ssh/o2").c_str(), other->pw_uid, other->pw_gid), 0);
    EXPECT_EQ(openControlLock(home + "/h3/ssh/o2/x.sock").error(), Error::SshDirectoryInsecure);
    EXPECT_FALSE(fs::exists(home + "/h3/ssh/o2/x.lock"));
  }
  fs::remove_all(home);
}

TEST(ControlSocketStart, VerdictsAndTheEstablishingLine) {
  SocketDir s;
  const Digest d = digestOf(0x55);
  auto cs = *ControlSocket::mint(s.sock, d);
  EXPECT_EQ(cs.checkForStart().kind, ControlSocket::Start::Kind::absent);
  bindSocket(s.sock);
  EXPECT_EQ(cs.checkForStart().kind, ControlSocket::Start::Kind::unverified);
  writeFile(s.sock + ".establishing", control_receipt::renderClaim(d, 60000));
  setMtime(s.sock + ".establishing", ctimeOf(s.sock) - 1000000000);
  {
    // Nobody holds the lock: a claim left behind reads as establishing.
    kel::test::LogLevelGuard level(log_sink::Level::info);
    kel::test::FdCapture capture(2);
    EXPECT_EQ(cs.checkForStart().kind, ControlSocket::Start::Kind::establishing);
    auto text = capture.finish();
    EXPECT_NE(text.find("master not yet receipted sock=" + s.sock + "; riders treat it as absent"),
              std::string::npos)
        << text;
  }
  auto st = statOf(s.sock);
  writeFile(s.sock + ".identity", control_receipt::render(d, st.st_ino, ctimeOf(s.sock)));
  auto v = cs.checkForStart();
  EXPECT_EQ(v.kind, ControlSocket::Start::Kind::verified);
  EXPECT_EQ(v.path, s.sock);
}

TEST(ControlSocketStart, AnOldClaimedSocketUnderAnotherProcesssLockIsEstablishingAtOnce) {
  SocketDir s;
  const Digest d = digestOf(0x66);
  auto cs = *ControlSocket::mint(s.sock, d);
  bindSocket(s.sock);
  const __int128 ct = ctimeOf(s.sock);
  writeFile(s.sock + ".establishing", control_receipt::renderClaim(d, 600000));
  setMtime(s.sock + ".establishing", ct - 1000000000);
  ASSERT_TRUE(openControlLock(s.sock));
  // Another process holds the master lock. It holds it itself (flock on its
  // own descriptor), so ending it ends every holder: a forked sleep would
  // outlive the test with its standard streams and keep the runner waiting.
  auto holder = std::make_unique<process_compat::Child>(std::vector<std::string>{
      "/bin/sh", "-c", "exec 9>>\"$1\" && /usr/bin/flock -x 9 && echo ready && exec sleep 60", "holder",
      s.dir + "/0123456789abcdef.lock"});
  holder->stdout_behavior = process_compat::StdIo::Pipe;
  ASSERT_TRUE(holder->spawn());
  ASSERT_TRUE(test::waitReady(*holder));
  // The socket must be older than 19 s by the wall clock.
  ASSERT_TRUE(kel::test::waitUntil([&] { return __int128{io_ctx::systemClock().wallNs()} - ct > __int128(19100) * 1000000; }, std::chrono::milliseconds(30000)));
  kel::test::LogLevelGuard level(log_sink::Level::info);
  kel::test::FdCapture capture(2);
  auto start = io_ctx::MonotonicMs::now();
  EXPECT_EQ(cs.checkForStart().kind, ControlSocket::Start::Kind::establishing);
  // A check that waited for the lock would wait out the holder's minute.
  EXPECT_LT(start.msUntil(io_ctx::MonotonicMs::now()), 15000);
  auto text = capture.finish();
  EXPECT_NE(text.find("master not yet receipted sock=" + s.sock), std::string::npos) << text;
}

TEST(ControlSocketPaths, SmallFunctions) {
  EXPECT_EQ(*controlPathBudgetRefusal(58, 87),
            "SocketPathTooLong: set KEL_HOME to a shorter path; kel_home_len=58 computed_len=87 ssh_temp_suffix=17 "
            "sun_path_max=104; computed_len + ssh_temp_suffix must be less than sun_path_max");
  EXPECT_FALSE(controlPathBudgetRefusal(58, 86));
  EXPECT_EQ(parseControlCheckPid("Master running (pid=4242)\r\n"), 4242);
  EXPECT_FALSE(parseControlCheckPid("Master running (pid=x)"));
  EXPECT_FALSE(parseControlCheckPid("pid=12345678901"));
  EXPECT_FALSE(parseControlCheckPid("no marker 42"));
  EXPECT_EQ(pathHash(std::nullopt), "none");
  EXPECT_EQ(pathHash("/usr/bin").size(), 8u);
  EXPECT_NE(pathHash("/usr/bin"), pathHash("/bin"));
  EXPECT_EQ(*pooledMasterDirectory("/h"), "/h/ssh/o2");

  const std::string hex64(64, 'A');
  EXPECT_TRUE(ControlSocket::fromRideArguments("/h/ssh/o2/x.sock", hex64));
  EXPECT_EQ(ControlSocket::fromRideArguments("/x.sock", std::string(63, 'a')).error(), Error::InvalidDigest);
  EXPECT_EQ(ControlSocket::fromRideArguments("/x.sock", std::string(65, 'a')).error(), Error::InvalidDigest);
  EXPECT_EQ(ControlSocket::fromRideArguments("/x.sock", std::string(63, 'a') + "g").error(), Error::InvalidDigest);
  EXPECT_EQ(ControlSocket::fromRideArguments(std::string(4097, 'a'), hex64).error(), Error::BufferTooSmall);

  for (const char* p : {"/h/ssh/o2/x.sock", "/h/ssh/p2/x.sock"}) {
    auto cs = ControlSocket::mint(p, {});
    auto home = cs->invokingHome();
    ASSERT_TRUE(home) << p;
    EXPECT_EQ(*home, "/h");
  }
  for (const char* p : {"/h/ssh/q2/x.sock", "/h/other/o2/x.sock", "x.sock"}) {
    EXPECT_EQ(ControlSocket::mint(p, {})->invokingHome().error(), Error::InvalidControlPath) << p;
  }
}

}  // namespace
}  // namespace kel::ssh
