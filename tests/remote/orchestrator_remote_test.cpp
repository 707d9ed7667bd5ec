// The remote deploy road against the loopback sshd ("loop"), logged in as a
// throwaway account whose home lies in the test's directory (so ~/.kel-t and
// ~/.terminfo stay there), with the in-process owner service leasing the
// master and the built kel as the payload: a first pass deploys and
// verifies, a running daemon of this build passes the gate without its
// high-water mark being read, a second pass is up to date, and a foreign
// platform, a full volume and a newer high-water mark end the road with their
// messages. Root only (the account is created and removed here).
#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "base/build_order_marker.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "remote/orchestrator.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/remote_account.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace orchestrator_remote_test {

namespace fs = std::filesystem;
using kel::orchestrator::InitOptions;
using kel::orchestrator::SessionOrchestrator;

// Fixture that runs whole deploy passes against a remote account shared by the suite. The account
// is made once, while each test gets its own local home and environment and starts from an emptied
// ~/.kel-t on the remote side. SetUp steers the local side through environment variables, deploy()
// makes one pass with a new orchestrator, and TearDown stops the remote daemon before the next
// SetUp wipes the directory it runs from. As members are destroyed in reverse order, env goes
// before home.
class RemoteRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root the pointer stays null. SetUp then skips the test, TearDown returns at its own
    // check, and deleting a null pointer does nothing.
    if (::geteuid() != 0) return;
    account = new kel::test::RemoteAccount("keltr");
    if (account->ready()) fs::create_directories(account->root() + "/fakebin");
  }
  static void TearDownTestSuite() {
    delete account;
    account = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
    ASSERT_TRUE(account && account->ready()) << (account ? account->error() : "no account");
    fs::create_directories(home.path() + "/bin");
    // The copy stands first in PATH, so a lookup of ssh by name finds it before /usr/bin/ssh,
    // while other tools still come from the system directories. copy_file fails on an existing
    // target, so the home must be a new one for each test.
    fs::copy_file("/usr/bin/ssh", home.path() + "/bin/ssh");
    ::chmod((home.path() + "/bin/ssh").c_str(), 0755);
    env.set("PATH", home.path() + "/bin:/usr/bin:/bin");
    env.set("KEL_SSH_CONFIG", account->sshd().config());
    // The tilde stays unexpanded here and stands for the remote account's home. From this process
    // the same directory is rhome() + "/.kel-t".
    env.set("KEL_REMOTE_HOME", "~/.kel-t");
    env.set("KEL_BINARY_PATH", KEL_BINARY);
    account->sshd().useAgent(env);
    // The account outlives a single test, so an earlier deployment would still be there, and a
    // pass expected to report "deployed" would find itself up to date.
    fs::remove_all(rhome() + "/.kel-t");
    // An earlier test may have left the directory of fake tools in the remote PATH, so the plain
    // PATH is written back.
    remotePath("/usr/bin:/bin");
  }
  void TearDown() override {
    // Googletest runs TearDown even when SetUp skipped or failed, so both conditions are checked
    // again before account is dereferenced.
    if (::geteuid() != 0 || !account) return;
    // The remote daemon this test started, if any.
    std::system(("su -s /bin/sh " + account->user() + " -c 'KEL_HOME=" + rhome() + "/.kel-t " + rhome() +
                 "/.kel-t/bin/keld daemon --stop' >/dev/null 2>&1")
                    .c_str());
  }

  static std::string rhome() { return account->home(); }
  // The command is placed between single quotes and so must contain none itself. Its output and
  // exit status are dropped, so a caller has to check the effect it wanted.
  static void asUser(const std::string& command) {
    std::system(("su -s /bin/sh " + account->user() + " -c '" + command + "' >/dev/null 2>&1").c_str());
  }
  static void chownToUser(const std::string& path) { account->chownToUser(path); }
  // The remote commands' PATH, through ~/.ssh/environment.
  void remotePath(const std::string& path) {
    kel::test::writeFile(rhome() + "/.ssh/environment", "PATH=" + path + "\n");
  }
  // Puts a shell script under the tool's name and sets the directory of fakes before the system
  // ones, so the fake hides the real tool and all others still resolve. It stays in force until
  // the script is removed, which a test must do before a later pass that needs the real tool.
  void fakeTool(const std::string& name, const std::string& body) {
    const std::string path = account->root() + "/fakebin/" + name;
    kel::test::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    remotePath(account->root() + "/fakebin:/usr/bin:/bin");
  }

  struct Pass {
    kel::Result<void> result;
    std::string err;
    std::optional<std::string> message;
  };
  // One full pass: init, connect, ensure. If connecting fails, that error becomes the result and
  // no deployment is tried. Capturing begins after init, so whatever init prints is missing from
  // err.
  Pass deploy(const kel::app_home::Selection* app = nullptr) {
    InitOptions opts;
    // With no identity of this machine to compare, "loop" is handled as an ordinary remote host
    // although it leads back here.
    opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
    opts.app_selection = app;
    auto built = SessionOrchestrator::init("loop", opts);
    EXPECT_TRUE(built);
    if (!built) return {kel::fail(built.error()), {}, {}};
    kel::test::StderrCapture err;
    auto connected = (*built)->connectCapturingWithSelection(nullptr, app);
    auto result = connected ? (*built)->ensureDeployedWithPhaseLog(nullptr, kel::orchestrator::Preparation::skip)
                            : connected;
    // The failure message is kept in the orchestrator, so it is copied out before reset() destroys
    // it. Capturing ends after the reset, so err also holds what the teardown prints.
    auto message = (*built)->dupeFailureMessage();
    built->reset();
    err.finish();
    return {result, err.text(), message};
  }

  static kel::test::RemoteAccount* account;
  kel::test::TempHome home;
  kel::test::EnvGuard env;
};
kel::test::RemoteAccount* RemoteRoad::account = nullptr;

TEST_F(RemoteRoad, FirstPassDeploysAndASecondIsUpToDate) {
  // The service must be running before the first connect and stay alive through all passes, as it
  // leases the SSH master they use. Without it the connect would start the home's daemon from the
  // running executable, which here is the test program.
  auto owner = kel::ssh_master_owner::Service::start(home.path(), kel::io_ctx::systemClock());
  ASSERT_TRUE(owner) << kel::errorName(owner.error().error);
  auto first = deploy();
  ASSERT_TRUE(first.result) << kel::errorName(first.result.error()) << "\n" << first.err;
  EXPECT_NE(first.err.find("[kel-deploy] deploy result=deployed\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("[kel-deploy] SUCCESS\n"), std::string::npos) << first.err;
  const std::string bin = rhome() + "/.kel-t/bin";
  std::error_code ec;
  // bin/keld is a relative link into a generation directory, so its text tells which generation is
  // selected. It is kept to show after the last pass that no other one took its place.
  const std::string target = fs::read_symlink(bin + "/keld", ec).string();
  EXPECT_TRUE(target.starts_with(".keld-set.") && target.ends_with("/keld")) << target;
  for (const auto& e : fs::directory_iterator(bin)) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with(".keld.") && name.ends_with(".tmp")) << name;
  }

  // The daemon of this very build runs: the gate accepts it on its answer
  // alone and never reads the home's high-water mark, here one naming a
  // newer build (which only the remote ensure then refuses).
  const std::string water = rhome() + "/.kel-t/daemon-build-order";
  // The true mark is saved and put back right after the gated pass. Left at 9.0.0, it would make
  // the second pass fail in the ensure as well.
  const std::string served = kel::test::readFile(water);
  kel::test::writeFile(water, "kel-build-order/1 9.0.0 1 1 abcdef0\n");
  auto gated = deploy();
  kel::test::writeFile(water, served);
  ASSERT_FALSE(gated.result);
  EXPECT_EQ(gated.result.error(), kel::Error::DaemonEnsureFailedOnDeploy) << gated.err;
  // This line shows that the gate had accepted the running daemon before the ensure failed, so the
  // error does not come from the gate.
  EXPECT_NE(gated.err.find("[kel-deploy] deploy result=skipped_up_to_date\n"), std::string::npos) << gated.err;

  auto second = deploy();
  ASSERT_TRUE(second.result) << kel::errorName(second.result.error()) << "\n" << second.err;
  EXPECT_NE(second.err.find("[kel-deploy] deploy result=skipped_up_to_date\n"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("home preflight"), std::string::npos) << second.err;
  EXPECT_EQ(fs::read_symlink(bin + "/keld", ec).string(), target);
}

// A cancelled RPC forward under a live orchestrator: the next request finds
// no tunnel, recovers once (a new forward on the same master) and is answered.
TEST_F(RemoteRoad, CancelledForwardRecoversOnceUnderTheNextRequest) {
  auto owner = kel::ssh_master_owner::Service::start(home.path(), kel::io_ctx::systemClock());
  ASSERT_TRUE(owner) << kel::errorName(owner.error().error);
  InitOptions opts;
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
  auto built = SessionOrchestrator::init("loop", opts);
  ASSERT_TRUE(built);
  SessionOrchestrator& o = **built;
  o.recovery_text->finishStart();
  kel::test::StderrCapture err;
  ASSERT_TRUE(o.connectCapturingWithSelection(nullptr, nullptr));
  ASSERT_TRUE(o.ensureDeployedWithPhaseLog(nullptr, kel::orchestrator::Preparation::skip)) << err.text();
  // The observer is a plain function pointer with a context pointer, so the counter travels as
  // void*. It is atomic, so a report from another thread would be counted correctly.
  std::atomic<int> reports{0};
  o.setChannelReachabilityObserver(
      [](void* n, kel::orchestrator::ChannelReachabilityEvent, kel::orchestrator::ChannelReachabilityOrigin) {
        ++*static_cast<std::atomic<int>*>(n);
      },
      &reports);
  // One answered request before the cancel proves that the tunnel worked, so the recovery counted
  // below belongs to the cancelled forward.
  ASSERT_TRUE(o.shellListSnapshotWithOrigin(kel::orchestrator::ChannelReachabilityOrigin::genuine_use));

  // The tunnel's fields are read under the recovery mutex and copied, because the recovery
  // replaces the tunnel and the old path is compared with the new one later.
  o.recovery_mutex.lock();
  const std::string local = o.rpc_tunnel->socket_path;
  const std::string remote = *o.remote_sock_path;
  auto socket = o.ssh_pool->controlSocketFor("loop");
  o.recovery_mutex.unlock();
  ASSERT_TRUE(socket);
  EXPECT_TRUE(local.starts_with(home.path() + "/run/tunnels/s/")) << local;
  // "-O cancel" asks the running master over its control socket to drop one forward, while the
  // master itself stays up. The forward is found by its specification, so local and remote path
  // must be the ones it was made with.
  const std::string cancel = "ssh -F " + account->sshd().config() + " -S " + (*socket)->path + " -O cancel -L " +
                             local + ":" + remote + " loop >/dev/null 2>&1";
  ASSERT_EQ(std::system(cancel.c_str()), 0) << cancel;

  auto listed = o.shellListSnapshotWithOrigin(kel::orchestrator::ChannelReachabilityOrigin::genuine_use);
  const std::string text = err.finish();
  ASSERT_TRUE(listed) << kel::errorName(listed.error()) << "\n" << text;
  EXPECT_NE(listed->find("\"shells\""), std::string::npos) << *listed;
  std::size_t runs = 0;
  // Counts the recovery runs by their " starting" lines, searching on from one character past each
  // hit. Capturing began before the first connect, so a count of one also shows that the normal
  // start prints no such line.
  for (auto at = text.find(" starting\n"); at != std::string::npos; at = text.find(" starting\n", at + 1)) ++runs;
  EXPECT_EQ(runs, 1u) << text;
  EXPECT_NE(text.find("RPC reconnected on attempt "), std::string::npos) << text;
  o.recovery_mutex.lock();
  // The recovered tunnel listens on a new socket path in the same directory instead of taking over
  // the old name.
  EXPECT_NE(o.rpc_tunnel->socket_path, local);
  EXPECT_TRUE(o.rpc_tunnel->socket_path.starts_with(home.path() + "/run/tunnels/s/"));
  o.recovery_mutex.unlock();
  // The orchestrator goes while the counter its observer points to still exists. Locals are
  // destroyed in reverse order, so without this line the counter would go first.
  built->reset();
}

TEST_F(RemoteRoad, RefusalsEndTheRoadWithTheirMessages) {
  auto owner = kel::ssh_master_owner::Service::start(home.path(), kel::io_ctx::systemClock());
  ASSERT_TRUE(owner) << kel::errorName(owner.error().error);

  // The fake answers whatever arguments it gets, and its answer names neither Linux nor macOS, so
  // the pass ends at platform detection.
  fakeTool("uname", "echo 'Plan9 x'\n");
  auto plan9 = deploy();
  ASSERT_FALSE(plan9.result);
  EXPECT_EQ(plan9.result.error(), kel::Error::ArchDetectionFailed);
  EXPECT_EQ(plan9.message, "Failed to detect remote platform on loop (uname -sm). Check SSH access and that the host "
                           "is Linux or macOS on x86_64/arm64.");
  // The next fakeTool call puts the same directory first in PATH again, so a uname left there
  // would end the following pass before it looks at the free space.
  fs::remove(account->root() + "/fakebin/uname");

  // The Available column says 1024 blocks of 1024 bytes, which is 1 MiB. That is below the 32 MiB
  // margin alone, so the refusal does not depend on the size of the binary.
  fakeTool("df", "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                 "echo '/dev/fake 2048 1024 1024 50% /'\n");
  auto full = deploy();
  ASSERT_FALSE(full.result);
  EXPECT_EQ(full.result.error(), kel::Error::RemoteDeployNoSpace);
  EXPECT_EQ(full.message, "Couldn't deploy kel daemon to loop: not enough free space on the remote home volume. Free "
                          "space under ~, then reconnect. Details: preflight: home has 1024 KiB free; need "
                          "binary+32 MiB margin");
  fs::remove(account->root() + "/fakebin/df");
  remotePath("/usr/bin:/bin");

  // A fresh home that has served a newer build takes nothing.
  fs::remove_all(rhome() + "/.kel-t");
  fs::create_directories(rhome() + "/.kel-t");
  kel::test::writeFile(rhome() + "/.kel-t/daemon-build-order", "kel-build-order/1 9.0.0 1 1 abcdef0\n");
  // Root created the directory and the record, so they are handed to the account under which the
  // remote commands run.
  std::system(("chown -R " + account->user() + " " + rhome() + "/.kel-t").c_str());
  auto newer = deploy();
  ASSERT_FALSE(newer.result);
  ASSERT_TRUE(newer.message);
  EXPECT_TRUE(newer.message->starts_with("Couldn't deploy kel daemon to loop at ~/.kel-t: DeployDowngradeRefused: "
                                         "selected "))
      << *newer.message;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(rhome() + "/.kel-t")) left.insert(e.path().filename());
  // The record is still the sole entry, so the refusal came before a bin directory or an upload
  // file was made.
  EXPECT_EQ(left, (std::set<std::string>{"daemon-build-order"}));
}

// The desktop app's backend on another host: its bundle's payload is what
// is deployed, and a payload of another build than the backend's is a
// conflict. A home the app binds takes no upload whatever the client, is
// served only by the app's own build (a newer one, or a backend that does
// not run, ends the road with its remedy), and its daemon is the app's to
// start.
TEST_F(RemoteRoad, AnAppBackendDeploysItsBundleAndAnAppHomeServesOnlyItsOwnBuild) {
  auto owner = kel::ssh_master_owner::Service::start(home.path(), kel::io_ctx::systemClock());
  ASSERT_TRUE(owner) << kel::errorName(owner.error().error);
  kel::test::TempDir bundle;
  const std::string resources = bundle.path() + "/Resources";
  fs::create_directories(resources);
  // Both Linux architectures link to the same binary, so the bundle has a payload whichever of the
  // two this machine reports.
  for (const char* arch : {"x86_64", "aarch64"}) {
    fs::create_symlink(KEL_BINARY, resources + "/keld-linux-" + arch);
  }
  auto admitted = kel::home_admission::resolve(home.path());
  ASSERT_TRUE(admitted);
  kel::app_home::Selection app;
  app.home = admitted->path();
  app.outcome = kel::app_home::Selection::Outcome::backend;
  app.backend.emplace();
  app.backend->path = KEL_BINARY;
  app.backend->binding.home = admitted->path();
  app.backend->resources = resources;
  app.backend->build = kel::build_order_marker::ownBuild();
  // A made-up digest of 64 characters. The first pass below succeeds with it.
  app.backend->digest = std::string(64, 'a');
  app.backend->executable = kel::fs_compat::File(::open(KEL_BINARY, O_RDONLY | O_CLOEXEC));

  auto first = deploy(&app);
  ASSERT_TRUE(first.result) << kel::errorName(first.result.error()) << "\n" << first.err;
  EXPECT_NE(first.err.find("[kel-deploy] selected binary: " + resources + "/keld-linux-"), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("[kel-deploy] deploy result=deployed\n"), std::string::npos) << first.err;

  const auto& own = kel::build_order_marker::ownBuild();
  // Version and epochs stay the same and the short hash alone differs: it is 0000000, or 1111111
  // if this build already has the former. The bundle still holds this build, so the backend's
  // claim and its payload disagree.
  auto other = kel::build_order_marker::Build::init(own.versionText(), own.shaText() == "0000000" ? "1111111" : "0000000",
                                                    own.commit_epoch, own.build_epoch);
  ASSERT_TRUE(other);
  app.backend->build = *other;
  auto conflict = deploy(&app);
  ASSERT_FALSE(conflict.result);
  EXPECT_EQ(conflict.result.error(), kel::Error::RemoteDeployFailed);
  ASSERT_TRUE(conflict.message);
  EXPECT_TRUE(conflict.message->starts_with("Couldn't deploy kel daemon to loop at ~/.kel-t: PayloadBuildConflict: "))
      << *conflict.message;
  EXPECT_NE(conflict.message->find("Restart Kel or reinstall the bundle to restore its matching payload."),
            std::string::npos)
      << *conflict.message;

  // The app binds the home, which still holds this build.
  const std::string rk = rhome() + "/.kel-t";
  // A running daemon of this build would pass the gate on its answer alone. It is stopped so that
  // the next pass has to start one in a home that is now bound.
  asUser("KEL_HOME=" + rk + " " + rk + "/bin/keld daemon --stop");
  kel::test::writeFile(rk + "/app-binding", "{}\n");
  chownToUser(rk);
  std::error_code ec;
  const std::string generation = fs::read_symlink(rk + "/bin/keld", ec).string();
  // The installed build matches, so nothing is uploaded. The pass fails afterwards, when it wants
  // to start a daemon that is the app's to start.
  auto same = deploy();
  ASSERT_FALSE(same.result);
  EXPECT_EQ(same.result.error(), kel::Error::DaemonEnsureFailedOnDeploy) << same.err;
  EXPECT_NE(same.err.find("[kel-deploy] deploy result=skipped_up_to_date\n"), std::string::npos) << same.err;
  EXPECT_NE(same.err.find("AppBackendPlacementMismatch"), std::string::npos) << same.err;
  EXPECT_EQ(fs::read_symlink(rk + "/bin/keld", ec).string(), generation);

  // The script takes the place of the installed keld and fakes its answer. The refusal is written
  // as "Name: remedy" and split apart in the loop.
  struct Case {
    const char* name;
    std::string script;
    std::string refusal;  // the refusal's name and remedy
  };
  const Case cases[] = {
      {"newer", "echo 'kel v9.0.0 (abcdef0)'\necho 'kel-build-order/1 9.0.0 1 1 abcdef0'\n",
       "DeployDowngradeRefused: This home belongs to Kel.app, which serves a newer build. Update this client to the "
       "build Kel.app serves on that host, then reconnect."},
      {"no build", "echo 'kel v0.0.1 (abcdef0)'\n",
       "DeployVersionCheckFailed: This home belongs to Kel.app, and its backend reported no build. Open Kel.app on "
       "that host to repair the home, then reconnect."},
      {"did not run", "echo boom >&2\nexit 3\n",
       "DeployVersionCheckFailed: This home belongs to Kel.app, and its backend did not run (exited 3: boom). Open "
       "Kel.app on that host to repair the home, then reconnect."},
  };
  // bin/keld is still a link into the generation. Without removing it, writing the script would go
  // through the link and overwrite the deployed binary.
  fs::remove(rk + "/bin/keld");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kel::test::writeFile(rk + "/bin/keld", "#!/bin/sh\n" + c.script);
    ::chmod((rk + "/bin/keld").c_str(), 0755);
    chownToUser(rk);
    auto refused = deploy();
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error(), kel::Error::RemoteDeployFailed);
    ASSERT_TRUE(refused.message);
    // The name ends at the first colon, and the remedy starts two characters later, after ": ".
    // They are checked apart because the message may hold details between them.
    const std::string name = c.refusal.substr(0, c.refusal.find(':'));
    EXPECT_TRUE(refused.message->starts_with("Couldn't deploy kel daemon to loop at ~/.kel-t: " + name + ": "))
        << *refused.message;
    EXPECT_NE(refused.message->find(c.refusal.substr(name.size() + 2)), std::string::npos) << *refused.message;
    // A refused pass prints no outcome line at all, neither deployed nor skipped.
    EXPECT_EQ(refused.err.find("[kel-deploy] deploy result="), std::string::npos) << refused.err;
  }
}

}  // namespace
