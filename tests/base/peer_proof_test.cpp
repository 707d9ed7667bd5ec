#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/posix_compat.h"
#include "support/temp_home.h"

namespace kel::posix_compat {
namespace peer_proof_test {

// A child process connected to us over a Unix socket; it exits when told
// (or when the test ends) and is reaped only when asked.
class PeerChild {
 public:
  PeerChild() {
    std::string path = dir_.file("s");
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    int quit[2];
    EXPECT_EQ(::pipe2(quit, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(quit[1]);
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
      char c;
      (void)::read(quit[0], &c, 1);
      ::_exit(0);
    }
    ::close(quit[0]);
    quit_ = quit[1];
    sock_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~PeerChild() {
    exit();
    reap();
    if (sock_ >= 0) ::close(sock_);
  }
  int sock() const { return sock_; }
  pid_t pid() const { return pid_; }
  // Tells the child to exit and waits until it is a zombie (not reaped).
  void exit() {
    if (quit_ < 0) return;
    ::close(quit_);
    quit_ = -1;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    if (pid_ <= 0) return;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  int sock_ = -1;
  int quit_ = -1;
};

using PeerProof = LinuxPeerProof<LinuxPeerProbe>;

TEST(PeerProof, ProvesTheConnectedProcessUntilItExits) {
  PeerChild child;
  auto proof = PeerProof::open(child.sock());
  ASSERT_TRUE(proof.has_value()) << errorName(proof.error());
  EXPECT_EQ(proof->identity().pid, child.pid());
  auto own = LinuxPeerProbe::process(child.pid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(proof->identity().start, own->start);
  EXPECT_EQ(proof->handle(), PeerProof::Handle::socket_attested) << "this kernel hands out peer pidfds";
  EXPECT_TRUE(proof->check().has_value());
  EXPECT_TRUE(proof->verify().has_value());
  EXPECT_EQ(peerProcess(child.sock()).value(), proof->identity());

  child.exit();  // a zombie now
  EXPECT_EQ(proof->check().error(), Error::PeerIdentityUnavailable);
  EXPECT_EQ(PeerProof::open(child.sock()).error(), Error::PeerIdentityUnavailable)
      << "a zombie peer is not provable";
  child.reap();
  EXPECT_EQ(proof->verify().error(), Error::PeerIdentityUnavailable);
}

TEST(PeerProof, UnconnectedSocketIsUnavailable) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(PeerProof::open(s).error(), Error::PeerIdentityUnavailable);
  ::close(s);
  EXPECT_EQ(PeerProof::open(s).error(), Error::BadFileDescriptor);
}

TEST(PeerProof, PeerInAnotherPidNamespaceIsForeign) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    pid_t inner = ::fork();
    if (inner == 0) {
      auto r = PeerProof::open(sv[0]);
      ::_exit(!r && r.error() == Error::PeerForeignNamespace ? 0 : 1);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(sv[0]);
  ::close(sv[1]);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create a pid namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Kernels without SO_PEERPIDFD, and without pidfds at all.
struct NoPeerPidfd : LinuxPeerProbe {
  static Result<int> peerPidfd(int) { return fail(Error::PeerIdentityUnsupported); }
};
struct NoPidfds : NoPeerPidfd {
  static Result<std::optional<int>> openPidfd(pid_t) { return std::optional<int>(); }
};

TEST(PeerProof, FallsBackWhenTheKernelHasNoPeerPidfd) {
  {
    PeerChild child;
    auto proof = LinuxPeerProof<NoPeerPidfd>::open(child.sock());
    ASSERT_TRUE(proof.has_value()) << errorName(proof.error());
    EXPECT_EQ(proof->handle(), LinuxPeerProof<NoPeerPidfd>::Handle::numeric_pidfd);
    EXPECT_TRUE(proof->check().has_value());
    child.exit();
    EXPECT_EQ(proof->check().error(), Error::PeerIdentityUnavailable);
  }
  {
    PeerChild child;
    auto proof = LinuxPeerProof<NoPidfds>::open(child.sock());
    ASSERT_TRUE(proof.has_value()) << errorName(proof.error());
    EXPECT_EQ(proof->handle(), LinuxPeerProof<NoPidfds>::Handle::proc_only);
    EXPECT_TRUE(proof->check().has_value());
    child.exit();  // the state letter gives the zombie away
    EXPECT_EQ(proof->check().error(), Error::PeerIdentityUnavailable);
    child.reap();  // and then the missing stat file
    EXPECT_EQ(proof->check().error(), Error::PeerIdentityUnavailable);
  }
}

// A pid reused by another process shows as a different start time.
struct ReusedPid : NoPidfds {
  static inline int calls = 0;
  static Result<ProcIdentity> process(pid_t pid) {
    auto p = KEL_TRY(LinuxPeerProbe::process(pid));
    if (++calls > 2) p.start += 1;
    return p;
  }
};

TEST(PeerProof, ReusedPidIsChanged) {
  PeerChild child;
  auto proof = LinuxPeerProof<ReusedPid>::open(child.sock());
  ASSERT_TRUE(proof.has_value()) << errorName(proof.error());
  EXPECT_EQ(proof->check().error(), Error::PeerIdentityUnavailable);
}

TEST(PeerProof, ProcFileParsing) {
  EXPECT_EQ(procPid("pos:\t0\nflags:\t02000002\nPid:\t1234\nNSpid:\t1234\n"), 1234);
  EXPECT_EQ(procPid("Pid:\t-1\n"), -1);
  EXPECT_EQ(procPid("Pid:  0  \n"), 0);
  EXPECT_EQ(procPid("NSpid:\t5\n"), std::nullopt);
  EXPECT_EQ(procPid("Pid:\tx\n"), std::nullopt);
  EXPECT_EQ(procPid("Pid:\n"), std::nullopt);

  auto self = LinuxPeerProbe::process(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->state == 'R' || self->state == 'S') << self->state;
  EXPECT_EQ(LinuxPeerProbe::process(0x3fffffff).error(), Error::PeerIdentityUnavailable);
}

}  // namespace
}  // namespace kel::posix_compat
