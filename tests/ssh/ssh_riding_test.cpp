// Riding commands against a real ControlMaster on the loopback sshd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_target.h"
#include "scripted_socket.h"
#include "support/fake_owner.h"
#include "support/loopback_sshd.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"

namespace kel::ssh_command {
namespace ssh_riding_test {

namespace fs = std::filesystem;

// Gives each test a loopback sshd, a private home with the socket directory, and a ControlSocket
// bound to the system's ssh. No master runs after SetUp. A test that needs a verified one calls
// startMaster() and then receipt(), in that order, because the receipt describes the socket file
// that the master creates.
class RidingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd.ready()) << sshd.error();
    home = ssh::test::tempDir();
    ASSERT_TRUE(ssh::ensurePrivateSocketDirectory(home + "/ssh/o2"));
    sock_path = home + "/ssh/o2/0123456789abcdef.sock";
    // The same digest goes into the minted socket and later into the receipt, which ties the two
    // together.
    digest.fill(0x5A);
    auto img = ssh_executable::Image::capture("/usr/bin/ssh");
    ASSERT_TRUE(img);
    image = *img;
    socket = *ssh::ControlSocket::mint(sock_path, digest);
    // The token is left empty, so this binding was not issued by an owner and a start goes ahead
    // with no owner service running. Tests that want the owner check set an epoch.
    socket.creator = ssh_executable::Binding{image, {}};
  }
  void TearDown() override {
    // The master's socket lies under home, so the master is dropped before the directory is
    // removed.
    master.reset();
    fs::remove_all(home);
  }

  // Starts the owner-master form on the fixture and waits for its socket.
  void startMaster() {
    SshCommandBuilder b;
    b.executable = image;
    b.host = "box";
    b.ssh_config = sshd.config();
    b.control = {Control::Kind::master, &socket};
    b.no_command = true;
    b.key_only_auth = true;
    b.control_persist = "no";
    // The master has to stay the process that was spawned. One that moved to the background would
    // listen under another pid than master->id, which the session test compares with the socket's
    // listener.
    b.foreground_master = true;
    b.connect_timeout = "10";
    auto c = b.buildWithEnv();
    ASSERT_TRUE(c) << errorName(c.error());
    master = std::make_unique<process_compat::Child>(c->argv);
    master->stdin_behavior = master->stdout_behavior = master->stderr_behavior = process_compat::StdIo::Ignore;
    ASSERT_TRUE(master->spawn());
    // Spawning returns long before ssh has connected and logged in. The socket file appearing is
    // the sign that sessions can be carried, hence the wait of up to 30 s.
    ASSERT_TRUE(kel::test::waitUntil([&] { return fs::exists(sock_path); }, std::chrono::milliseconds(30000))) << "master socket";
  }
  // Writes the identity file that makes the socket count as verified: the digest with the socket's
  // inode number and change time. It fails if the socket does not exist yet, and a later change to
  // the socket's metadata would move its change time away from the recorded one.
  void receipt() {
    struct stat st {};
    ASSERT_EQ(::stat(sock_path.c_str(), &st), 0);
    // The seconds are widened before the multiplication, so the product is formed in 128 bits. For
    // example, 2 s and 5 ns give 2000000005.
    __int128 ct = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    // The stream is a temporary, so the file is written out and closed by the end of this
    // statement, before a command can look for it.
    std::ofstream(sock_path + ".identity", std::ios::binary) << ssh::control_receipt::render(digest, st.st_ino, ct);
  }
  // Common base for the session commands. It leaves the control options unset, since buildRiding()
  // is given the socket and the role separately, and batch mode keeps ssh from stopping at a
  // prompt.
  SshCommandBuilder session(std::string command) {
    SshCommandBuilder b;
    b.executable = image;
    b.host = "box";
    b.ssh_config = sshd.config();
    b.remote_command = std::move(command);
    b.refuse_pty = true;
    b.clear_forwardings = true;
    b.batch_mode = true;
    b.connect_timeout = "10";
    return b;
  }

  test::LoopbackSshd sshd;
  std::string home, sock_path;
  ssh::Digest digest{};
  ssh_executable::Image image;
  ssh::ControlSocket socket;
  std::unique_ptr<process_compat::Child> master;
};

TEST_F(RidingTest, SessionRidesAVerifiedMasterAndDegradesWithoutOne) {
  startMaster();
  receipt();
  // This command is built once and started several times. Each start looks at the socket and its
  // receipt afresh, so the same object rides the master at first and connects by itself after the
  // files have gone.
  auto rc = session("echo ok").buildRiding({&socket, Role::session});
  ASSERT_TRUE(rc) << errorName(rc.error());
  auto copy = rc->start(CopyStarter{});
  ASSERT_TRUE(copy);
  // CopyStarter hands back the argument vector without running it. Index 0 is the program, so the
  // range covers the four arguments after it, the ones that choose the control socket.
  EXPECT_EQ(std::vector<std::string>(copy->begin() + 1, copy->begin() + 5),
            (std::vector<std::string>{"-o", "ControlMaster=no", "-S", sock_path}));
  auto r = rc->start(BoundedStart{65536, 30000, ssh::ChildScope::child});
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->stdout_bytes, "ok\n") << r->stderr_bytes;

  // The master answers who it is.
  auto held = socket.lockUntil(io_ctx::MonotonicMs::now().plus(1000).value());
  ASSERT_TRUE(held);
  auto listener = held->listenerPid(2000);
  EXPECT_EQ(listener.kind, ssh::ControlSocket::ListenerPid::Kind::verified);
  // The pid found behind the socket has to be the very child that startMaster() spawned.
  EXPECT_EQ(listener.pid, master->id);
  held->guard.release();

  // Without its receipt the socket is unverified: reported, never ridden.
  fs::remove(sock_path + ".identity");
  {
    kel::test::LogLevelGuard level(log_sink::Level::warn);
    kel::test::FdCapture capture(2);
    // A session may fall back, so the command still succeeds over a connection of its own, and the
    // unverified master shows up only as a warning.
    auto again = rc->start(BoundedStart{65536, 30000, ssh::ChildScope::child});
    auto text = capture.finish();
    ASSERT_TRUE(again) << errorName(again.error());
    EXPECT_EQ(again->stdout_bytes, "ok\n");
    EXPECT_NE(text.find("master destination unverified host=box sock=" + sock_path +
                        "; leaving existing master untouched hint=\"if no other program uses it, run `ssh -S " +
                        sock_path + " -O exit box` and remove the socket\""),
              std::string::npos)
        << text;
  }
  auto mux = session("echo ok");
  mux.mux_target = MuxOnlyTarget{"127.0.0.1", sshd.user(), static_cast<std::uint16_t>(sshd.port())};
  auto mrc = mux.buildRiding({&socket, Role::mux_only});
  ASSERT_TRUE(mrc);
  // The mux-only role has no fallback and returns the reason as an error. The socket file is still
  // there without its receipt, so the error is unverified; after the file is removed below, the
  // same command reports an absent master.
  EXPECT_EQ(mrc->start(BoundedStart{65536, 30000}).error(), Error::ControlSocketUnverified);

  // No socket at all: an independent connection.
  master.reset();
  // Makes sure the path is empty whether or not the ending master removed its socket itself;
  // removing a path that does not exist is no error.
  fs::remove(sock_path);
  auto independent = rc->start(CopyStarter{});
  ASSERT_TRUE(independent);
  // ControlPath=none turns connection sharing off, so a control path set in the ssh configuration
  // cannot bring a master back in.
  EXPECT_EQ(std::vector<std::string>(independent->begin() + 1, independent->begin() + 5),
            (std::vector<std::string>{"-o", "ControlPath=none", "-o", "ControlMaster=no"}));
  auto alone = rc->start(BoundedStart{65536, 30000});
  ASSERT_TRUE(alone) << errorName(alone.error());
  EXPECT_EQ(alone->stdout_bytes, "ok\n") << alone->stderr_bytes;
  EXPECT_EQ(mrc->start(BoundedStart{65536, 30000}).error(), Error::ControlMasterAbsent);
}

// No master is started here. A missing socket alone would let a session connect independently, so
// each refusal below has to come from the check of the creator binding.
TEST_F(RidingTest, CreatorChecksComeFirst) {
  // An owner-issued binding with a deadline already gone: refused before
  // any connection.
  auto issued = socket;
  // A set epoch makes this an owner-issued binding, and those are subject to the admission
  // deadline. The change is made on a copy, so the fixture's socket keeps its empty token.
  issued.creator->token.epoch = 7;
  auto rc = session("echo ok").buildRiding({&issued, Role::session});
  ASSERT_TRUE(rc);
  rc->deadline = io_ctx::MonotonicMs::now().value() - 1;
  EXPECT_EQ(rc->start(CopyStarter{}).error(), Error::PreparedLaunchAdmissionRefused);

  // A freshly minted socket has no creator binding at all, which is refused even though nothing
  // else about the command is wrong.
  auto bare = *ssh::ControlSocket::mint(sock_path, digest);
  auto none = session("echo ok").buildRiding({&bare, Role::session});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->start(CopyStarter{}).error(), Error::OwnerUnsupported);

  // The pinned file replaced between build and start.
  std::string copy = home + "/pinned-ssh";
  fs::copy_file("/usr/bin/ssh", copy);
  auto copied = ssh_executable::Image::capture(copy);
  ASSERT_TRUE(copied);
  auto pinned = *ssh::ControlSocket::mint(sock_path, digest);
  pinned.creator = ssh_executable::Binding{*copied, {}};
  auto prc = session("echo ok").buildRiding({&pinned, Role::session});
  ASSERT_TRUE(prc);
  fs::remove(copy);
  // The new file has the same path and the same bytes as the captured one. The start must still
  // refuse it, so the comparison has to rest on the file's identity and not on its content.
  fs::copy_file("/usr/bin/ssh", copy);
  EXPECT_EQ(prc->start(BoundedStart{65536, 30000}).error(), Error::SshExecutableChanged);
}

// ssh -G prints the configuration it would use for a host and does not connect. The test runs the
// resolving command for real and parses its output, so the alias box has to come back as the
// address, port and user of the fixture.
TEST_F(RidingTest, SshGResolvesTheFixturesAlias) {
  ssh_target::ConfigQuery q;
  q.executable = image;
  q.alias = "box";
  q.config_path = sshd.config();
  auto c = ssh_target::resolveCommandAlloc(q);
  ASSERT_TRUE(c);
  auto r = ssh::runBoundedChildDetailed(c->argv, c->caller_env, 20000, 500, nullptr, ssh::ChildScope::child);
  ASSERT_TRUE(r) << errorName(r.error());
  auto t = ssh_target::parseSshG(r->stdout_bytes);
  ASSERT_TRUE(t) << errorName(t.error());
  EXPECT_EQ(t->hostname, "127.0.0.1");
  EXPECT_EQ(t->port, sshd.port());
  EXPECT_EQ(t->user, sshd.user());
  EXPECT_TRUE(t->identities_only);
  EXPECT_FALSE(ssh_target::parseConnectTimeoutSec(r->stdout_bytes));
}

// Needs no sshd, because CopyStarter stops short of running ssh; what is tested is the exchange
// with the owner service before that point.
TEST(RidingOwnerCheck, AnIssuedBindingIsConfirmedByTheOwnerService) {
  std::string home = ssh::test::tempDir();
  ASSERT_TRUE(ssh::ensurePrivateSocketDirectory(home + "/ssh/o2"));
  auto sock = *ssh::ControlSocket::mint(home + "/ssh/o2/0123456789abcdef.sock", {});
  // Epoch 7 and generation 3 come back in the verify request checked below.
  sock.creator = ssh_executable::Binding{*ssh_executable::Image::capture("/usr/bin/ssh"), {7, 3, {}}};
  SshCommandBuilder b;
  b.executable = sock.creator->image;
  b.host = "box";
  b.remote_command = "true";
  auto rc = b.buildRiding({&sock, Role::session});
  ASSERT_TRUE(rc);
  // No owner service on a daemon that answers: too old to serve owners.
  {
    ssh::test::ScriptedSocket daemon(home + "/kel.sock");
    ASSERT_TRUE(daemon.ok());
    EXPECT_EQ(rc->start(CopyStarter{}).error(), Error::OwnerUnsupported);
  }
  {
    // The command knows the home only through its socket path, so the service's address has to
    // follow from that: <home>/ssh/o2/<name>.sock leads to <home>/ssh-owner.sock.
    test::FakeOwner owner(home + "/ssh-owner.sock");
    ASSERT_TRUE(owner.ok());
    auto started = rc->start(CopyStarter{});
    ASSERT_TRUE(started) << errorName(started.error());
    auto reqs = owner.requests();
    // One start makes two requests in a fixed order: a hint-only question that carries no lease or
    // context, then a binding request that asks the owner to verify the token.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], "{\"request_id\":1,\"context\":null,\"lease\":null,\"expected\":null,\"hint_only\":true,"
                       "\"recover\":null}");
    EXPECT_TRUE(reqs[1].starts_with("{\"request_id\":2,\"binding_request\":{\"intent\":")) << reqs[1];
    EXPECT_NE(reqs[1].find(",\"verify\":{\"token\":{\"epoch\":7,\"generation\":3,"), std::string::npos) << reqs[1];
  }
  {
    // The earlier owner has left its scope, so the path is free again. This one answers with an
    // error name, which the start has to return as the matching Error value.
    test::FakeOwner owner(home + "/ssh-owner.sock", "OwnerGenerationChanged");
    EXPECT_EQ(rc->start(CopyStarter{}).error(), Error::OwnerGenerationChanged);
  }
  fs::remove_all(home);
}

TEST(RefusalChannel, ReportsTheRefusalInOneWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto sock = *ssh::ControlSocket::mint("/x", {});
  RefusalChannel{fds[1]}.report(Error::ControlMasterAbsent, sock, "box");
  // With no descriptor set, a report writes nothing. The same goes for the next call, because
  // running out of memory is not a refusal to ride.
  RefusalChannel{}.report(Error::ControlMasterAbsent, sock, "box");
  RefusalChannel{fds[1]}.report(Error::OutOfMemory, sock, "box");
  RefusalChannel{fds[1]}.report(Error::ControlSocketUnverified, sock, "a;b");
  ::close(fds[1]);
  // The write end was closed above, so reading stops at end of file; with it still open the loop
  // would block once the pipe was empty.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Of the four reports two leave text, back to back with no newline or separator. The host a;b is
  // quoted, so that a user who pastes the hint into a shell does not run b as a second command.
  EXPECT_EQ(got, "no master sock=/x"
                 "master destination unverified sock=/x hint=\"if no other program uses it, run `ssh -S '/x' -O "
                 "exit 'a;b'` and remove the socket\"");
}

// The hint quotes the user's destination: a control byte in it is written
// escaped, never raw into a log line or a terminal.
TEST(RefusalChannel, AHintNeverCarriesARawControlByte) {
  std::string hint = exitHint("/x", "bo\x1b]0;t\x07x");
  // The bytes are read as unsigned char, since a signed char would make bytes from 0x80 up
  // negative and fail the first comparison.
  for (unsigned char c : hint) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << hint;
  EXPECT_NE(hint.find("-O exit "), std::string::npos) << hint;
}

}  // namespace
}  // namespace kel::ssh_command
