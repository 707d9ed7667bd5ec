// Qualification of an offered agent socket as a creation grant, over real
// files: the forwarded shapes (the temporary directory sshd makes, the
// account's ~/.ssh/agent under the account database's home), their
// directory and owner rules, the system's own sockets found by place and
// by identity (also through the account home's ".kel*" homes), and the sshd
// peer check against a real sshd on loopback forwarding a real ssh-agent,
// read from the executable as root and from the process titles as an
// unprivileged account.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/agent_grant.h"
#include "base/account_home.h"
#include "support/env_guard.h"
#include "support/fake_agent.h"
#include "support/loopback_sshd.h"
#include "support/real_ssh_agent.h"
#include "support/temp_home.h"

namespace kel::test {
namespace agent_grant_test {

using agent_grant::Anchor;
using agent_grant::KelEndpoints;
using agent_grant::Origin;
using agent_grant::Refusal;
using agent_grant::Route;

std::string alnum(std::size_t n) {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937 rng(std::random_device{}());
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kAlnum[rng() % (sizeof kAlnum - 1)];
  return s;
}

// A directory made by the test at an exact name, removed with what is in
// it; a directory that was already there is left as it was.
class MadeDir {
 public:
  explicit MadeDir(std::string path, mode_t mode = 0700) : path_(std::move(path)) {
    made_ = ::mkdir(path_.c_str(), 0700) == 0;
    if (made_) ::chmod(path_.c_str(), mode);
  }
  ~MadeDir() {
    if (!made_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  MadeDir(const MadeDir&) = delete;
  MadeDir& operator=(const MadeDir&) = delete;
  bool made() const { return made_; }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool made_ = false;
};

// A bound socket file with nothing serving it (qualification never
// connects unless it checks a peer).
class BoundSocket {
 public:
  explicit BoundSocket(std::string path) : path_(std::move(path)), fd_(listenAt(path_)) {}
  ~BoundSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

std::string outcome(const Result<agent_grant::Endpoint>& r) { return r ? "qualified" : std::string(errorName(r.error())); }

class GrantQualify : public ::testing::Test {
 protected:
  GrantQualify() {
    env_.unset("DOD_SESSION");
    env_.unset("DOD_DIR");
  }
  Result<agent_grant::Endpoint> offer(const std::string& path, const KelEndpoints& kel = {}) {
    KelEndpoints k = kel;
    if (k.home.empty()) k.home = home_.path();
    return agent_grant::qualify(Route{}, path, k);
  }
  // The account database's home of the effective uid, when the test can
  // make directories in it.
  static std::optional<std::string> accountHome() {
    auto home = account_home::lookup(::geteuid());
    if (!home || home->empty() || ::access(home->c_str(), W_OK) != 0) return std::nullopt;
    return *home;
  }

  EnvGuard env_;
  TempHome home_;
};

TEST_F(GrantQualify, ForwardedShapesDirectoriesAndOwners) {
  ForwardDir good, open_dir(0750), no_write_dir(0710), no_digits_dir, regular_dir, stranger_dir;
  FakeAgent good_agent(good.socket(), FakeAgent::Kind::answer);
  BoundSocket open_sock(open_dir.socket()), no_write_sock(no_write_dir.socket());
  BoundSocket no_digits(no_digits_dir.socket().substr(0, no_digits_dir.socket().size() - 4));
  MadeDir nine("/tmp/ssh-" + alnum(9));
  ASSERT_TRUE(nine.made());
  BoundSocket nine_sock(nine.file("agent.4242"));
  writeFile(regular_dir.socket(), "not a socket");
  BoundSocket stranger(stranger_dir.socket());
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::lchown(stranger.path().c_str(), 999, 999), 0);
  }

  struct Case {
    std::string what, path, want;
    Refusal refusal = Refusal::unresolved;
  } cases[] = {
      {"0700 temporary directory", good.socket(), "qualified"},
      {"0750", open_sock.path(), "InsecureDirectory", Refusal::insecure_directory},
      {"0710", no_write_sock.path(), "InsecureDirectory", Refusal::insecure_directory},
      {"agent. without digits", no_digits.path(), "NotForwarded", Refusal::not_forwarded},
      {"nine-character middle", nine_sock.path(), "NotForwarded", Refusal::not_forwarded},
      {"a regular file", regular_dir.socket(), "NotForwarded", Refusal::not_forwarded},
      {"missing", good.socket() + "1", "FileNotFound", Refusal::unresolved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = offer(c.path);
    EXPECT_EQ(outcome(r), c.want);
    if (!r) {
      EXPECT_EQ(agent_grant::refusalOf(r.error()), c.refusal);
      continue;
    }
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->anchor, Anchor::sshd);
    EXPECT_EQ(r->origin, Origin::direct);
    EXPECT_EQ(r->uid, ::geteuid());
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(r->ino, st.st_ino);
  }
  if (root) {
    auto r = offer(stranger.path());
    EXPECT_EQ(outcome(r), "WrongOwner");
    if (!r) {
      EXPECT_EQ(agent_grant::refusalOf(r.error()), Refusal::wrong_owner);
    }
  }
  EXPECT_EQ(agent_grant::refusalLine(Refusal::insecure_directory),
            "agent grant refused: insecure_directory: the agent socket's directory is writable by others or not "
            "private; use explicit host signing (kel help ssh-agent) or --no-grant-agent to create without a grant");
}

// The system's own sockets are never granted, however they are reached:
// by place, by the calling shell's own socket, by identity with this
// shell's listener, and through any ".kel*" home of the account home.
TEST_F(GrantQualify, TheSystemsOwnSocketsAreKelEndpoints) {
  ASSERT_EQ(::mkdir(home_.file("agent").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(home_.file("a").c_str(), 0700), 0);
  BoundSocket sibling(home_.file("agent/s2.sock")), route(home_.file("a/r.sock"));
  ForwardDir listener_dir, linked_dir, alias_dir, account_dir;
  BoundSocket listener(listener_dir.socket());
  // The shell's own socket, seen from a forwarded-looking name.
  ASSERT_EQ(::link(listener.path().c_str(), linked_dir.socket().c_str()), 0);
  KelEndpoints own{home_.path(), listener.path(), std::nullopt};

  struct Case {
    std::string what, path;
  } cases[] = {
      {"another shell's socket of the home", sibling.path()},
      {"the home's route socket", route.path()},
      {"the shell's own listener", listener.path()},
      {"a second name of the listener", linked_dir.socket()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = offer(c.path, own);
    EXPECT_EQ(outcome(r), "AgentGrantKelEndpoint");
    if (!r) {
      EXPECT_EQ(agent_grant::refusalOf(r.error()), Refusal::kel_endpoint);
    }
  }
  ::unlink(linked_dir.socket().c_str());

  // Inside a shell of another home: that shell's own socket under a
  // forwarded-looking second name.
  TempDir other;
  ASSERT_EQ(::mkdir(other.file("dod").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.file("agent").c_str(), 0700), 0);
  BoundSocket other_own(other.file("agent/s9.sock"));
  ASSERT_EQ(::link(other_own.path().c_str(), alias_dir.socket().c_str()), 0);
  EXPECT_EQ(outcome(offer(alias_dir.socket())), "qualified");
  env_.set("DOD_SESSION", "s9.g1");
  env_.set("DOD_DIR", other.file("dod"));
  EXPECT_EQ(outcome(offer(alias_dir.socket())), "AgentGrantKelEndpoint");
  env_.unset("DOD_SESSION");
  ::unlink(alias_dir.socket().c_str());

  // A ".kel*" home of the account home (a directory, or a link to one)
  // whose agent directory names the socket.
  auto account = accountHome();
  if (!account) GTEST_SKIP() << "the account home is not writable here";
  BoundSocket forwarded(account_dir.socket());
  EXPECT_EQ(outcome(offer(forwarded.path())), "qualified");
  {
    MadeDir kel_home(*account + "/.kel-gt" + alnum(8));
    ASSERT_TRUE(kel_home.made());
    ASSERT_EQ(::mkdir(kel_home.file("agent").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(forwarded.path().c_str(), kel_home.file("agent/s1.sock").c_str()), 0);
    EXPECT_EQ(outcome(offer(forwarded.path())), "AgentGrantKelEndpoint");
  }
  EXPECT_EQ(outcome(offer(forwarded.path())), "qualified");
  TempDir elsewhere;
  ASSERT_EQ(::mkdir(elsewhere.file("agent").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(forwarded.path().c_str(), elsewhere.file("agent/s1.sock").c_str()), 0);
  const std::string link = *account + "/.kel-gl" + alnum(8);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(outcome(offer(forwarded.path())), "AgentGrantKelEndpoint");
  ::unlink(link.c_str());
  // A dangling ".kel" link is skipped.
  ASSERT_EQ(::symlink((elsewhere.path() + "-gone").c_str(), link.c_str()), 0);
  EXPECT_EQ(outcome(offer(forwarded.path())), "qualified");
  ::unlink(link.c_str());
}

// "~/.ssh/agent/s.<10>.sshd[.<pid>].<10>" under the account database's
// home, whatever HOME says: that shape always checks the peer, which here is
// this test process (not sshd); other spellings are not forwarded at all.
TEST_F(GrantQualify, TheAccountShapeUsesTheAccountDatabasesHome) {
  auto account = accountHome();
  if (!account) GTEST_SKIP() << "the account home is not writable here";
  MadeDir ssh(*account + "/.ssh");
  MadeDir agent_dir(*account + "/.ssh/agent");
  struct stat st {};
  ASSERT_EQ(::stat(agent_dir.path().c_str(), &st), 0);
  if ((st.st_mode & 022) != 0 || st.st_uid != ::geteuid()) GTEST_SKIP() << "~/.ssh/agent is not private here";
  TempDir elsewhere;
  env_.set("HOME", elsewhere.path());
  const std::string a = alnum(10), b = alnum(10);
  struct Case {
    std::string name, want;
  } cases[] = {
      {"s." + a + ".sshd." + b, "WrongPeer"},
      {"s." + a + ".sshd.4242." + b, "WrongPeer"},
      {"s." + a + ".sshd.2147483647." + b, "WrongPeer"},
      {"s." + a + ".sshd.0." + b, "NotForwarded"},
      {"s." + a + ".sshd.12345678901." + b, "NotForwarded"},
      {"s." + a + ".sshd.2147483648." + b, "NotForwarded"},
      {"s." + a + ".sshd.4242." + b + ".x", "NotForwarded"},
      {"s." + a + ".ssh." + b, "NotForwarded"},
      {"s." + a.substr(1) + ".sshd." + b, "NotForwarded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent peer(agent_dir.file(c.name), FakeAgent::Kind::answer);
    auto r = offer(peer.path());
    EXPECT_EQ(outcome(r), c.want);
    if (!r && c.want == "WrongPeer") {
      EXPECT_EQ(agent_grant::refusalOf(r.error()), Refusal::not_sshd);
    }
  }
}

// ssh -A through a real sshd on loopback: the socket sshd forwards
// qualifies, and its peer is proven to be sshd. As root the executable is
// read; as an unprivileged account sshd's session process cannot be read,
// and its titles stand in under the socket-attested proof.
// `ssh -A` logged in with a command that writes where the forwarded socket
// is and then holds the session open until its input ends: ssh's input is a
// pipe only the object holds, so the command on the server ends with the
// object (or with the test process), where a command that outlived the
// client would be left running on the server.
class ForwardingSession {
 public:
  ForwardingSession(const LoopbackSshd& sshd, const std::string& agent, const std::string& out) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(input[0], STDIN_FILENO);
      const std::string cmd =
          "echo \"$SSH_AUTH_SOCK\" > " + out + ".tmp && mv " + out + ".tmp " + out + " && exec cat > /dev/null";
      const std::string identity = "IdentityAgent=" + agent;
      ::execl("/usr/bin/ssh", "ssh", "-F", sshd.config().c_str(), "-o", "ForwardAgent=yes", "-o", identity.c_str(),
              "box", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];
    EXPECT_TRUE(waitUntil([&] {
      path_ = readFile(out);
      return !path_.empty();
    }, std::chrono::seconds(30)));
    if (!path_.empty() && path_.back() == '\n') path_.pop_back();
  }
  ~ForwardingSession() {
    if (input_ >= 0) ::close(input_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ForwardingSession(const ForwardingSession&) = delete;
  ForwardingSession& operator=(const ForwardingSession&) = delete;
  // The forwarded socket's path on the server.
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string path_;
};

TEST(ForwardedBySshd, TheForwardedSocketQualifiesWithTheSshdPeerCheck) {
  LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  ShortDir dir;
  ForwardingSession session(sshd, sshd.agentSocket(), dir.file("where"));
  const std::string path = session.path();
  ASSERT_FALSE(path.empty());
  SCOPED_TRACE(path);
  EXPECT_EQ(path.rfind("/tmp/ssh-", 0), 0u);

  TempHome home;
  auto direct = agent_grant::qualify(Route{}, path, KelEndpoints{home.path(), {}, std::nullopt});
  ASSERT_EQ(outcome(direct), "qualified");
  EXPECT_EQ(direct->anchor, Anchor::sshd);
  // Declared by a donor's client, the temporary shape checks the peer too.
  Route declared{Route::Tag::declared, path, std::nullopt, {}};
  auto flattened = agent_grant::qualify(declared, "/unused", KelEndpoints{home.path(), {}, std::nullopt});
  ASSERT_EQ(outcome(flattened), "qualified");
  EXPECT_EQ(flattened->origin, Origin::flattened_client);

  EXPECT_TRUE(agent_grant::verifySshdPeer(path, ::geteuid()));
  auto stranger = agent_grant::verifySshdPeer(path, ::geteuid() + 1);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), Error::WrongOwner);
  auto not_sshd = agent_grant::verifySshdPeer(sshd.agentSocket(), ::geteuid());
  ASSERT_FALSE(not_sshd);
  EXPECT_EQ(not_sshd.error(), Error::WrongPeer);
}

// A throwaway login account with a home of its own (removed at the end).
class ThrowawayAccount {
 public:
  ThrowawayAccount() {
    char tmpl[] = "/tmp/kel-gt-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    name_ = "kelgt" + std::to_string(::getpid() % 100000);
    const std::string home = root_ + "/home";
    [[maybe_unused]] int r = std::system(("userdel -f " + name_ + " >/dev/null 2>&1").c_str());
    if (std::system(("useradd -M -d " + home + " -s /bin/sh " + name_ + " && usermod -p '*' " + name_ +
                     " && mkdir -m 700 " + home + " && chown " + name_ + " " + home)
                        .c_str()) != 0)
      return;
    if (passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      ok_ = true;
    }
  }
  ~ThrowawayAccount() {
    [[maybe_unused]] int r = std::system(("userdel -f " + name_ + " >/dev/null 2>&1").c_str());
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string root_, name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

TEST(ForwardedBySshd, AnUnreadableSshdIsProvenByItsTitles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a login account";
  ThrowawayAccount account;
  ASSERT_TRUE(account.ok());
  const uid_t uid = account.uid();
  const gid_t gid = account.gid();
  LoopbackSshd sshd(account.name());
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  ShortDir dir;
  ::chmod(dir.path().c_str(), 0777);
  ForwardingSession session(sshd, sshd.agentSocket(), dir.file("where"));
  const std::string path = session.path();
  ASSERT_FALSE(path.empty());

  // The check runs as the account the socket was forwarded to.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string said = "setuid";
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
      auto r = agent_grant::verifySshdPeer(path, uid);
      said = r ? "ok" : std::string(errorName(r.error()));
      // Whether the executable was out of reach, so the titles decided.
      const int fd = connectTo(path);
      ucred cred{};
      socklen_t len = sizeof cred;
      char exe[256];
      if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        said += ::readlink(("/proc/" + std::to_string(cred.pid) + "/exe").c_str(), exe, sizeof exe) < 0 &&
                        errno == EACCES
                    ? " titles"
                    : " exe";
      if (fd >= 0) ::close(fd);
    }
    [[maybe_unused]] auto n = ::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(said, "ok titles");
}

}  // namespace agent_grant_test
}  // namespace kel::test
