// The master pool's frame, caller PATH, agent selection, creator bindings,
// configuration snapshots, connection identities and socket paths, against
// real `ssh -G` runs (a recording wrapper around /usr/bin/ssh) and the
// loopback sshd's client configuration.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "ssh/ssh_pool.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/real_ssh_agent.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::ssh {
namespace ssh_pool_test {

namespace fs = std::filesystem;

// Counts newline characters, so a final line without one is not counted. Used on the runs file,
// where the wrapper appends one line per start, the result is the number of ssh processes a test
// has caused.
std::size_t lines(const std::string& path) {
  auto t = kel::test::readFile(path);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

class PoolTest : public ::testing::Test {
 protected:
  // The temporary home comes first because every other path is built from it. PATH is then cut
  // down to the home's bin directory, so a pool that searches for ssh can find only the recording
  // wrapper, and the variables that steer agent and configuration choice are cleared so the
  // developer's own settings do not leak in.
  void SetUp() override {
    home = test::tempDir();
    fs::create_directories(home + "/bin");
    creator = home + "/bin/ssh";
    runs = home + "/runs";
    // The wrapper must name /usr/bin/ssh in full: a bare ssh would be looked up in the narrowed
    // PATH and find the wrapper again. The log joins the arguments with spaces on one line, so the
    // destination ends the line, while the real program still receives them as separate words.
    writeScript(creator, "#!/bin/sh\necho \"$*\" >> " + runs + "\nexec /usr/bin/ssh \"$@\"\n");
    env.set("PATH", home + "/bin");
    env.unset("KEL_AGENT");
    env.unset("KEL_SSH_CONFIG");
    env.unset("SSH_AUTH_SOCK");
    // A pool records agent cool-offs in its gate directory; a private one
    // keeps another test process's deliberate failures out of this test.
    env.set("XDG_RUNTIME_DIR", home);
  }
  void TearDown() override { fs::remove_all(home); }

  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before the mode changes and before a pool can run it. Tests that replace the
  // creator do so before they build their pool, since a binding is tied to the file as it was
  // found.
  static void writeScript(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }
  // The counter gives each call its own file, ssh_config.1, ssh_config.2 and so on, so several
  // pools in one test keep their configurations apart.
  std::string config(const std::string& text) {
    std::string p = home + "/ssh_config." + std::to_string(++configs);
    std::ofstream(p) << text;
    return p;
  }
  // The configuration is assigned after construction and replaces whatever the constructor took
  // from the environment. The agent and PATH variables have to be set before the pool is first
  // used, which is why tests that change them build a new pool.
  std::unique_ptr<Pool> privatePool(const std::string& cfg) {
    auto p = std::make_unique<Pool>(PoolRole::private_, home);
    p->ssh_config = cfg;
    return p;
  }

  kel::test::EnvGuard env;
  std::string home, creator, runs;
  int configs = 0;
};

// ---- frame --------------------------------------------------------------------

TEST_F(PoolTest, ConstructionReadsTheConfigurationOverride) {
  EXPECT_FALSE(Pool(PoolRole::private_, home).ssh_config);
  env.set("KEL_SSH_CONFIG", "");
  auto empty = Pool(PoolRole::private_, home).ssh_config;
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(PoolTest, DeadlinesAndCleanupBudgets) {
  Pool pool(PoolRole::owner, home);
  std::atomic<std::uint32_t> cancel{0};
  pool.owner_operation = OwnerOperation{nullptr, &cancel};
  auto now = io_ctx::MonotonicMs::now();
  // With no operation deadline set, the requested 1000 ms is granted in full. The comparison is
  // one-sided because the clock has moved on since now was read.
  EXPECT_GE(pool.operationDeadline(1000).value(), now.plus(1000).value());
  // An operation deadline caps longer requests: asking for 5000 ms with 300 ms left yields the 300
  // ms point, and step deadlines are then of the operation kind.
  pool.operation_deadline = now.plus(300);
  EXPECT_LE(pool.operationDeadline(5000).value(), now.plus(300).value());
  EXPECT_EQ(pool.stepDeadline().kind, StepDeadline::Kind::operation);
  // A nonzero cancel word makes the deadline already reached, even for a request of 60000 ms. The
  // step deadline is still of the operation kind, so a timeout that a probe would report as
  // ProbeDeadline becomes AdmissionDeadline.
  cancel = 1;
  EXPECT_TRUE(io_ctx::MonotonicMs::now().reached(pool.operationDeadline(60000)));
  EXPECT_EQ(pool.stepDeadline().timeout(Error::ProbeDeadline), Error::AdmissionDeadline);
  cancel = 0;
  // Once the flag is cleared and the operation deadline removed, nothing bounds the whole
  // operation and a step falls back to its own cap.
  pool.operation_deadline.reset();
  EXPECT_EQ(pool.stepDeadline().kind, StepDeadline::Kind::cap);

  EXPECT_EQ(pool.cleanupRemainingMs(2000), 2000u);  // no decline_cold_wake
  pool.decline_cold_wake = true;
  // With decline_cold_wake set, cleanup may run about 500 ms past the operation deadline. At 300
  // ms past, some 200 ms remain of the 2000 requested; the lower bound of 150 allows for time lost
  // between the two clock reads. At 600 ms past, nothing remains.
  pool.operation_deadline = io_ctx::MonotonicMs::now().plus(-300);
  auto left = pool.cleanupRemainingMs(2000);
  EXPECT_LE(left, 200u);
  EXPECT_GE(left, 150u);
  pool.operation_deadline = io_ctx::MonotonicMs::now().plus(-600);
  EXPECT_EQ(pool.cleanupRemainingMs(2000), 0u);
  // The request is an upper limit too: a deadline a minute away does not turn a budget of 0 into a
  // positive one.
  pool.operation_deadline = io_ctx::MonotonicMs::now().plus(60000);
  EXPECT_EQ(pool.cleanupRemainingMs(0), 0u);
}

TEST_F(PoolTest, FailureRecordIsCopiedCut) {
  Pool pool(PoolRole::private_, home);
  EXPECT_FALSE(pool.copyEstablishFailure(512));
  // The 3000 characters exceed both limits in play. A copy limit of 512 gives 512 bytes, and a
  // limit of 4096 still gives only kFailureTextMax, so the smaller limit wins. Before this call
  // there is no record to copy.
  pool.recordFailure(std::string(3000, 'x'), FailureKind::refused);
  auto f = pool.copyEstablishFailure(512);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->reason->size(), 512u);
  EXPECT_EQ(f->kind, FailureKind::refused);
  EXPECT_EQ(pool.copyEstablishFailure(4096)->reason->size(), kFailureTextMax);
}

TEST_F(PoolTest, SshDirectoryIsPrivate) {
  std::string h = home + "/a/b";
  Pool owner(PoolRole::owner, h);
  // Neither a nor a/b exists yet, so success here also shows that missing parent directories are
  // created.
  ASSERT_TRUE(owner.ensureSshDir());
  struct stat st {};
  for (auto dir : {h + "/ssh", h + "/ssh/o2"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // One of ours left open is narrowed.
  ::chmod((h + "/ssh/o2").c_str(), 0755);
  ASSERT_TRUE(owner.ensureSshDir());
  ::stat((h + "/ssh/o2").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A symbolic link in its place is refused, not followed.
  Pool priv(PoolRole::private_, h);
  fs::create_directories(home + "/elsewhere");
  // The link points at a real directory, so a check that followed links would accept it. The
  // refusal shows that the entry itself is examined.
  fs::create_directory_symlink(home + "/elsewhere", h + "/ssh/p2");
  auto r = priv.ensureSshDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::SshDirectoryInsecure);
  // Too long for a path buffer.
  Pool longer(PoolRole::owner, "/" + std::string(4090, 'h'));
  // The home is 4091 bytes, and adding /ssh/o2 makes 4098, beyond the 4096 a Linux path may take.
  // The error is NameTooLong and not a failed directory creation.
  EXPECT_EQ(longer.ensureSshDir().error(), Error::NameTooLong);
}

// ---- caller PATH --------------------------------------------------------------

TEST_F(PoolTest, CallerPathResolvesRelativeEntriesOnce) {
  std::string w = home + "/w";
  fs::create_directories(w);
  std::string colon = home + "/a:b";
  fs::create_directories(colon);
  char saved[4096];
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end, before TearDown deletes the directories the test moved into.
  ASSERT_TRUE(::getcwd(saved, sizeof saved));
  kel::test::LogLevelGuard level(log_sink::Level::info);
  {
    kel::test::FdCapture err(2);
    ASSERT_EQ(::chdir(w.c_str()), 0);
    // Three entries: /usr/bin is absolute and kept, the empty one means the working directory and
    // becomes w, and bin becomes w/bin.
    env.set("PATH", "/usr/bin::bin");
    Pool pool(PoolRole::client, home);
    auto p = pool.ensureClientCallerPath();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "/usr/bin:" + w + ":" + w + "/bin");
    EXPECT_TRUE(pool.clientCallerPathOverride());
    // Computed once: a later PATH change is not seen.
    env.set("PATH", "/elsewhere");
    EXPECT_EQ(*pool.ensureClientCallerPath(), *p);
    // Children are given the stored value and not the current PATH, so they search the same
    // directories the pool resolved.
    auto ce = pool.childCallerEnv();
    ASSERT_TRUE(ce);
    EXPECT_EQ(ce->path, *p);

    // Without PATH the pool uses a fixed list of system directories, and reports no override for
    // it.
    env.unset("PATH");
    Pool unset(PoolRole::client, home);
    EXPECT_EQ(*unset.ensureClientCallerPath(), "/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_FALSE(unset.clientCallerPathOverride());
    err.finish();
    EXPECT_EQ(err.text().find("omitted"), std::string::npos) << err.text();
  }
  {
    kel::test::FdCapture err(2);
    ASSERT_EQ(::chdir(colon.c_str()), 0);
    // Here the working directory contains a colon, which PATH uses as its separator and cannot
    // escape. The empty entry and bin would both expand to a path that splits in two, so both are
    // dropped and /usr/bin alone is left.
    env.set("PATH", "/usr/bin::bin");
    Pool pool(PoolRole::client, home);
    EXPECT_EQ(*pool.ensureClientCallerPath(), "/usr/bin");
    // A second pool drops the same entries but stays silent: the capture spans both pools, and the
    // search from at + 1 below must find no second warning.
    Pool again(PoolRole::client, home);
    EXPECT_EQ(*again.ensureClientCallerPath(), "/usr/bin");
    err.finish();
    const std::string want =
        "omitted 2 PATH entries for SSH lookup (relative or empty under working directory that cannot be "
        "represented in PATH); Match exec will not search them";
    auto text = err.text();
    auto at = text.find(want);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(want, at + 1), std::string::npos) << "warned twice: " << text;
  }
  ASSERT_EQ(::chdir(saved), 0);
}

// ---- agents -------------------------------------------------------------------

TEST_F(PoolTest, AgentSelection) {
  kel::test::RealSshAgent agent(home + "/agent.sock");
  // The agent socket of the opt-out is a listener that never accepts: a
  // probe's connection stays in its queue, where accept finds it.
  const std::string quiet = home + "/quiet-agent.sock";
  // The listener is non-blocking so that the counting loop below ends once its queue is empty,
  // where a blocking accept would wait forever.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, quiet.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Each call takes the waiting connections off the queue and closes them, so it reports only the
  // probes made since the previous call.
  auto probes = [&] {
    int n = 0;
    for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  };
  env.set("SSH_AUTH_SOCK", quiet);
  env.set("KEL_AGENT", "none");
  {
    Pool pool(PoolRole::private_, home);
    auto a = pool.selectedAgent();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->env, ssh_command::AgentEnv::Kind::remove);
    EXPECT_TRUE(a->disabled);
    EXPECT_EQ(*pool.selectedAgentPosture(), agent_selection::Posture::opted_out);
    EXPECT_EQ(a->reason, "disabled");
  }
  EXPECT_EQ(probes(), 0);
  // Without the opt-out the same socket is probed (and, silent, not chosen).
  env.unset("KEL_AGENT");
  // 50 ms is the shortest budget accepted, as the table further down shows, and keeps the wait for
  // the silent listener brief.
  env.set("KEL_AGENT_PROBE_MS", "50");
  {
    Pool pool(PoolRole::private_, home);
    ASSERT_TRUE(pool.selectedAgent());
  }
  EXPECT_GE(probes(), 1);
  ::close(listener);
  env.unset("KEL_AGENT_PROBE_MS");
  env.set("SSH_AUTH_SOCK", home + "/agent.sock");
  env.set("KEL_AGENT", "None");  // another case is not the opt-out
  kel::test::LogLevelGuard level(log_sink::Level::info);
  kel::test::FdCapture err(2);
  {
    Pool pool(PoolRole::private_, home);
    auto phases = phase_timer::PhaseLog::init();
    pool.agent_phase_log = phases.get();
    auto a = pool.selectedAgent();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->env, ssh_command::AgentEnv::Kind::inherit);
    EXPECT_EQ(a->source, AgentSelectSource::env);
    // An agent of this machine's own that no client declared is no grant
    // offer: a creation grant takes only one sshd forwarded.
    EXPECT_EQ(*pool.creationGrantOffer(), std::nullopt);
    // The selection is one event of the agent phase log.
    ASSERT_EQ(phases->retainedCount(), 1u);
    auto event = phases->retained(0);
    ASSERT_TRUE(event && std::holds_alternative<phase_timer::AgentSelect>(*event));
    const auto& selected = std::get<phase_timer::AgentSelect>(*event);
    EXPECT_EQ(selected.source, phase_timer::AgentSelectSource::env);
    ASSERT_TRUE(selected.path);
    EXPECT_EQ(*selected.path, home + "/agent.sock");
    // The pool holds a bare pointer to the log. The log is declared after the pool and so
    // destroyed before it; clearing the pointer keeps the pool from being left with one to a dead
    // object.
    pool.agent_phase_log = nullptr;
  }
  err.finish();
  // The agent holds no keys, as identities=0 shows, and is selected all the same: answering is
  // enough.
  EXPECT_NE(err.text().find("agent socket selected source=env identities=0 path=" + home +
                            "/agent.sock substituted_for=-"),
            std::string::npos)
      << err.text();
  // Values from 50 to 10000 are taken as they are, both ends included. Anything else gives the
  // default of 500 and is not moved to the nearest bound: 49 becomes 500, not 50.
  for (auto [value, want] : std::initializer_list<std::pair<const char*, std::uint32_t>>{
           {"49", 500}, {"10001", 500}, {"50", 50}, {"10000", 10000}, {"x", 500}, {"-60", 500}}) {
    env.set("KEL_AGENT_PROBE_MS", value);
    EXPECT_EQ(agentProbeBudgetMs(), want) << value;
  }
  env.set("SSH_AUTH_SOCK", "");
  Pool empty(PoolRole::private_, home);
  EXPECT_EQ(empty.selectedAgent()->env, ssh_command::AgentEnv::Kind::remove);
  EXPECT_EQ(empty.selectedAgent()->reason, "env_empty");
}

TEST_F(PoolTest, AgentDescriptionForTheDoctor) {
  kel::test::RealSshAgent agent(home + "/agent.sock");
  env.set("KEL_AGENT", "none");
  env.set("SSH_AUTH_SOCK", home + "/agent.sock");
  auto pool = privatePool(config("Host box\n  HostName 127.0.0.1\n  User u\n"));
  auto text = pool->describeAgentAlloc("box");
  ASSERT_TRUE(text) << errorName(text.error());
  EXPECT_EQ(*text,
            "agent_selected=none reason=disabled\nmaster_identity_agent=default effective=none\n"
            "attach_forwarding=none\n");
  // A master whose IdentityAgent differs from what attach forwards.
  env.unset("KEL_AGENT");
  // The host entry turns the agent off for the master only. Attach still forwards the selected
  // socket, so the two differ and the description gains its agent_mismatch line.
  auto other = privatePool(config("Host box\n  HostName 127.0.0.1\n  User u\n  IdentityAgent none\n"));
  auto mismatch = other->describeAgentAlloc("box");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(*mismatch, "agent_selected=env path=" + home + "/agent.sock\nmaster_identity_agent=none\n" +
                           "attach_forwarding=" + home + "/agent.sock\nagent_mismatch: selected " + home +
                           "/agent.sock; master uses IdentityAgent=none\n");
}

// ---- creators -----------------------------------------------------------------

TEST_F(PoolTest, CreatorBindings) {
  std::optional<std::string> none, empty = std::string();
  EXPECT_NE(Pool::creatorIntentFor("box", none, std::nullopt), Pool::creatorIntentFor("box", empty, std::nullopt));
  home_agent_wire::Target t{"[\"u\",\"h\",22]", "/home/u", 0};
  auto t2 = t;
  // The copies differ in kind alone and still give equal intents, so kind plays no part, whereas
  // having a target at all does.
  t2.kind = 1;
  EXPECT_NE(Pool::creatorIntentFor("box", none, t), Pool::creatorIntentFor("box", none, std::nullopt));
  EXPECT_EQ(Pool::creatorIntentFor("box", none, t), Pool::creatorIntentFor("box", none, t2));

  Pool owner(PoolRole::owner, home);
  // The wrapper is on PATH, yet the owner fails: it does not search for itself and needs a binding
  // installed first.
  EXPECT_EQ(owner.creatorFor("box").error(), Error::OwnerUnsupported);
  auto img = ssh_executable::Image::capture(creator);
  ASSERT_TRUE(img);
  ASSERT_TRUE(owner.installCreator("box", {*img, {7, 1, owner.creatorIntent("box")}}));
  EXPECT_EQ(owner.creatorFor("box")->token.epoch, 7u);

  Pool priv(PoolRole::private_, home);
  auto b = priv.creatorFor("box");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->image.path, creator);
  // A binding the private pool finds for itself carries epoch 0, while the owner returns the 7 it
  // was given.
  EXPECT_EQ(b->token.epoch, 0u);
  EXPECT_EQ(b->token.intent, priv.creatorIntent("box"));
  env.set("PATH", "/nowhere");  // never searched again
  EXPECT_TRUE(priv.creatorFor("box"));

  // A touched file is refused by every pinned binding.
  struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, creator.c_str(), ts, 0);
  ::chmod(creator.c_str(), 0755);
  // The script's text is the same as before; only the file's times were touched. That is enough to
  // refuse both the installed binding and the one found by search.
  EXPECT_EQ(owner.creatorFor("box").error(), Error::SshExecutableChanged);
  EXPECT_EQ(priv.creatorFor("box").error(), Error::SshExecutableChanged);
}

// ---- snapshots and identities -------------------------------------------------

TEST_F(PoolTest, OneDestinationIsResolvedOnce) {
  env.set("PATH", "/usr/bin:/bin");  // the fixture runs ssh-keygen
  kel::test::LoopbackSshd sshd;
  env.set("PATH", home + "/bin");
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  // The agent has to be in the environment before the pool selects one, because the selection
  // enters the digest.
  sshd.useAgent(env);
  auto pool = privatePool(sshd.config());
  auto first = pool->lookupConnectionIdentity("box");
  ASSERT_TRUE(first) << errorName(first.error());
  EXPECT_TRUE(first->resolved);
  std::size_t after_first = lines(runs);
  // One lookup costs one ssh run. The second lookup below reports resolved as false and leaves the
  // count alone, so it was answered from what the pool had stored.
  EXPECT_EQ(after_first, 1u);
  auto second = pool->lookupConnectionIdentity("box");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->resolved);
  EXPECT_EQ(second->digest, first->digest);
  EXPECT_EQ(lines(runs), after_first);

  // The socket is named by the digest's first 8 bytes, in ssh/p2.
  auto sock = pool->controlSocketFor("box");
  ASSERT_TRUE(sock) << errorName(sock.error());
  EXPECT_EQ((*sock)->path, home + "/ssh/p2/" + hex::lower(first->digest.data(), 8) + ".sock");
  EXPECT_EQ((*sock)->digest, first->digest);
  ASSERT_TRUE((*sock)->creator);
  EXPECT_EQ((*sock)->creator->image.path, creator);
  EXPECT_EQ(*pool->controlSocketFor("box"), *sock);
  EXPECT_EQ(lines(runs), after_first);

  // A fresh computation runs ssh -G again and agrees.
  auto fresh = pool->hashConnection("box", *pool->selectedAgent(), ConfigSource::fresh);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->resolved);
  EXPECT_EQ(fresh->digest, first->digest);

  // The owner and client roles name the same socket in ssh/o2.
  Pool owner(PoolRole::owner, home);
  owner.ssh_config = sshd.config();
  // The owner gets the private pool's creator and agent before its first lookup. With the same
  // configuration as well, its digest must be equal, and only the directory in the socket path
  // differs.
  ASSERT_TRUE(owner.installCreator("box", *pool->creatorFor("box")));
  owner.setSelectedAgent(*pool->selectedAgent());
  auto od = owner.lookupConnectionIdentity("box");
  ASSERT_TRUE(od) << errorName(od.error());
  EXPECT_EQ(od->digest, first->digest);
  EXPECT_EQ(*owner.controlSocketPath("box"), home + "/ssh/o2/" + hex::lower(first->digest.data(), 8) + ".sock");
}

TEST_F(PoolTest, ConnectTimeoutHonoursTheUsersShorterValue) {
  auto with = privatePool(config("Host box\n  HostName 127.0.0.1\n  User u\n  ConnectTimeout 5\n"));
  // The smaller number wins: the user's 5 against a limit of 15 gives 5, and against a limit of 3
  // gives 3. With no value of the user's, the limit is used as it stands.
  EXPECT_EQ(with->connectTimeoutSec("box", 15), 5u);
  EXPECT_EQ(with->connectTimeoutSec("box", 3), 3u);
  auto without = privatePool(config("Host box\n  HostName 127.0.0.1\n  User u\n"));
  EXPECT_EQ(without->userConnectTimeoutSec("box"), std::nullopt);
  EXPECT_EQ(without->connectTimeoutSec("box", 15), 15u);
}

TEST_F(PoolTest, ProxyJumpHopsAreWalkedWithinTheNodeLimit) {
  // Through the cached lookup: every hop is resolved by its own run, a bare
  // name with the ssh:// prefix, a prefixed one as written.
  auto two = privatePool(config("Host box\n  HostName 127.0.0.1\n  User u\n  ProxyJump a,ssh://u@b\n"));
  auto walked = two->lookupConnectionIdentity("box");
  ASSERT_TRUE(walked) << errorName(walked.error());
  auto seen = kel::test::readFile(runs);
  // Three runs are one for box and one for each of its two hops.
  EXPECT_EQ(lines(runs), 3u) << seen;
  EXPECT_NE(seen.find("-- ssh://a\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("-- ssh://u@b\n"), std::string::npos) << seen;

  // The node limit, on the walk itself: 64 real `ssh -G` runs would not
  // fit the product's 8 s step cap on a loaded machine, so the walk gets an
  // operation deadline of its own. Its expiry would be AdmissionDeadline,
  // which keeps it apart from the limit's ResolveFailed.
  auto hops = [](int n) {
    std::string v;
    for (int i = 0; i < n; ++i) v += (i ? ",h" : "h") + std::to_string(i);
    return v;
  };
  // Calls the recursive step directly, with the caller's node count passed by reference so that a
  // test can start it partway and read it afterwards. Fresh resolution makes each visited node
  // cost a run, which lets the runs file confirm the count.
  auto walk = [&](Pool& pool, std::uint8_t& nodes) {
    auto binding = pool.creatorFor("box");
    auto selected = pool.selectedAgent();
    EXPECT_TRUE(binding && selected);
    if (!binding || !selected) return Result<bool>(std::unexpected(Error::Unexpected));
    sha256::Hasher hasher;
    StepDeadline budget{StepDeadline::Kind::operation, io_ctx::MonotonicMs::now().plus(300000)};
    return pool.hashResolvedConnection("box", *selected, *binding, hasher, 0, nodes, budget, ConfigSource::fresh);
  };
  ::unlink(runs.c_str());
  // box is itself a node, so 63 hops make exactly 64, the most allowed, and the last hop is h62.
  auto full = privatePool(config("Host box\n  HostName 127.0.0.1\n  User u\n  ProxyJump " + hops(63) + "\n"));
  std::uint8_t nodes = 0;
  auto ok = walk(*full, nodes);
  ASSERT_TRUE(ok) << errorName(ok.error());
  EXPECT_EQ(nodes, 64u);
  EXPECT_EQ(lines(runs), 64u);
  EXPECT_NE(kel::test::readFile(runs).find("-- ssh://h62\n"), std::string::npos);
  // A 65th node is refused before anything runs for it: a 64-hop list,
  // seen from its last node, and any node of a walk already at 64.
  ::unlink(runs.c_str());
  auto one = privatePool(config("Host box\n  HostName 127.0.0.1\n  User u\n  ProxyJump h63\n"));
  // Starting at 63, box becomes the 64th node and is resolved, which is the single run. Its hop
  // h63 would be the 65th and is refused with the count still at 64. The next walk starts at 64,
  // so box itself is refused and no run is added.
  nodes = 63;
  auto over = walk(*one, nodes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::ResolveFailed);
  EXPECT_EQ(nodes, 64u);
  EXPECT_EQ(lines(runs), 1u);
  EXPECT_EQ(walk(*one, nodes).error(), Error::ResolveFailed);
  EXPECT_EQ(lines(runs), 1u);

  // Agent use switched off refuses proxies outright.
  env.set("KEL_AGENT", "none");
  kel::test::FdCapture err(2);
  auto off = privatePool(config("Host box\n  HostName 127.0.0.1\n  User u\n  ProxyJump hop\n"));
  auto r = off->lookupConnectionIdentity("box");
  err.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::AgentProxyUnsupported);
  EXPECT_NE(err.text().find("KEL_AGENT=none refuses ProxyJump/ProxyCommand host=box; agent overrides do not "
                            "propagate to proxy processes"),
            std::string::npos)
      << err.text();
}

TEST_F(PoolTest, AgentInstructionEntersTheDigest) {
  kel::test::RealSshAgent agent_a(home + "/a.sock"), agent_b(home + "/b.sock");
  std::string cfg = config("Host box\n  HostName 127.0.0.1\n  User u\n");
  // Builds a new pool for each call, since a pool keeps the agent it has selected. The socket path
  // stands in for the digest, as its file name is taken from it.
  auto digestWith = [&](std::optional<std::string> sock, std::optional<std::string> kel_agent) {
    if (sock) env.set("SSH_AUTH_SOCK", *sock); else env.unset("SSH_AUTH_SOCK");
    if (kel_agent) env.set("KEL_AGENT", *kel_agent); else env.unset("KEL_AGENT");
    auto p = privatePool(cfg);
    auto path = p->controlSocketPath("box");
    EXPECT_TRUE(path) << errorName(path.error());
    return path.value_or("");
  };
  auto a = digestWith(home + "/a.sock", std::nullopt);
  auto b = digestWith(home + "/b.sock", std::nullopt);
  auto off = digestWith(home + "/a.sock", "none");
  EXPECT_NE(a, b);
  EXPECT_NE(a, off);
  // Repeating the first setting gives the first path again, so the differences above come from the
  // agent and not from using another pool.
  EXPECT_EQ(a, digestWith(home + "/a.sock", std::nullopt));
}

TEST_F(PoolTest, SocketPathBudget) {
  // A home of 57 bytes fits (86-byte path); one of 58 does not.
  std::string base = home + "/";
  // Pads the home to an exact length, which requires the temporary directory and its slash to take
  // no more than 57 bytes.
  std::string h57 = base + std::string(57 - base.size(), 'h');
  std::string h58 = base + std::string(58 - base.size(), 'h');
  ASSERT_EQ(h57.size(), 57u);
  Digest d{};
  d[0] = 0x0a;
  d[1] = 0xff;
  Pool fits(PoolRole::owner, h57);
  auto p = fits.controlSocketPathForDigest(d);
  ASSERT_TRUE(p);
  // 57 bytes of home, 8 for /ssh/o2/, 16 hex digits and 5 for .sock make 86. Skipping the home and
  // those 8 bytes lands on the digits, where 0x0a and 0xff read 0aff, lower case with the leading
  // zero kept.
  EXPECT_EQ(p->size(), 86u);
  EXPECT_EQ(p->substr(h57.size() + 8, 4), "0aff");
  Pool longer(PoolRole::owner, h58);
  kel::test::FdCapture err(2);
  auto r = longer.controlSocketPathForDigest(d);
  err.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::SocketPathTooLong);
  // The refusal is also stored as the pool's failure record, so the advice to shorten KEL_HOME
  // reaches callers that read the record as well as the log.
  auto f = longer.copyEstablishFailure(kFailureTextMax);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->reason->starts_with("SocketPathTooLong: set KEL_HOME to a shorter path")) << *f->reason;
  EXPECT_EQ(f->kind, FailureKind::socket_path_too_long);
  EXPECT_NE(err.text().find("SocketPathTooLong: set KEL_HOME"), std::string::npos);
}

TEST_F(PoolTest, AtMost256Destinations) {
  // A creator that answers -G at once keeps 257 resolutions quick.
  writeScript(creator, "#!/bin/sh\nfor a; do h=$a; done\nprintf 'hostname %s\\nuser u\\nport 22\\n' \"$h\"\n");
  // The replacement script keeps its last argument, the destination, and prints it as the
  // hostname, so each name resolves to a different host. It does not write to the runs file.
  auto pool = privatePool(config(""));
  for (int i = 0; i < 256; ++i) {
    auto r = pool->lookupConnectionIdentity("h" + std::to_string(i));
    ASSERT_TRUE(r) << i << " " << errorName(r.error());
  }
  // h0 to h255 fill the table, so this 257th name is refused. A name already held is still
  // answered, as the last line checks.
  auto r = pool->lookupConnectionIdentity("h256");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::TooManyHosts);
  EXPECT_TRUE(pool->lookupConnectionIdentity("h0"));
}

TEST_F(PoolTest, ResolutionFailuresStoreNothing) {
  writeScript(creator, "#!/bin/sh\necho x >> " + runs + "\nexit 255\n");
  auto pool = privatePool(config(""));
  auto a = pool->selectedAgent();
  auto b = pool->creatorFor("box");
  ASSERT_TRUE(a && b);
  auto r = pool->configSnapshotAlloc("box", *b, *a, pool->stepDeadline());
  EXPECT_EQ(r.error(), Error::ResolveFailed);
  // The lookup runs the script again after the snapshot failed, making two runs in all: a failure
  // is not remembered, and a later call may still succeed.
  EXPECT_EQ(pool->lookupConnectionIdentity("box").error(), Error::ResolveFailed);
  EXPECT_EQ(lines(runs), 2u);
  // An expired operation deadline starts nothing.
  pool->operation_deadline = io_ctx::MonotonicMs::now().plus(-1);
  // The same call now reports AdmissionDeadline where it gave ResolveFailed before, and the count
  // stays at 2, so the deadline is checked before a process is started.
  EXPECT_EQ(pool->configSnapshotAlloc("box", *b, *a, pool->stepDeadline()).error(), Error::AdmissionDeadline);
  EXPECT_EQ(lines(runs), 2u);
}

}  // namespace
}  // namespace kel::ssh
