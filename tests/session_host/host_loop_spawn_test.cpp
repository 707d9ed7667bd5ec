// The hooks around a shell's spawn and what the loop makes of them, through
// a real forked host: the environment bound to the home, the agent socket
// prepared, served and removed, its state query, the retained key discarded
// at death; and a host whose shell is gone but whose workload termination
// keeps failing still ends.
#include <filesystem>

#include <fmt/core.h>

#include "agent/login_session.h"
#include "agent/responsible.h"
#include "host_loop_fixture.h"
#include "session_host/attach_telemetry.h"
#include "session_host/reader_turns.h"

namespace kel::host_loop::test_fixture {
namespace host_loop_spawn_test {

bool isSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string agentState(const std::string& host_socket, std::string_view query) {
  // A control connection: the query follows a plain Info request.
  Conn q(host_socket);
  EXPECT_TRUE(q.ok());
  q.send(ipc::Tag::Info);
  q.send(static_cast<ipc::Tag>(33), query);
  EXPECT_TRUE(q.readFrame(static_cast<ipc::Tag>(33)));
  return q.frame(static_cast<ipc::Tag>(33)).value_or("<none>");
}

TEST_F(HostLoopTest, SpawnHooksBindTheHomeAndServeTheAgentSocket) {
  env_.set("SSH_AUTH_SOCK", "/nonexistent/agent.sock");
  const std::string real_home = std::filesystem::canonical(home_.path()).string();
  const std::string agent_dir = home_.path() + "/agent";
  ASSERT_EQ(::mkdir(agent_dir.c_str(), 0700), 0);
  { std::ofstream(agent_dir + "/s1.key") << "{}"; }
  const std::string sock = agent_dir + "/s1.sock";

  start("s1.g1", {"/bin/sh"});
  auto a = attach();
  ASSERT_TRUE(a->readOutput("P> "));
  a->send(ipc::Tag::Input, "echo \"H=$KEL_HOME\" \"P=${PATH%%:*}\"\r");
  EXPECT_TRUE(a->readOutput("H=" + real_home + " P=" + real_home + "/cli")) << a->output;
  EXPECT_NE(log().find("inherited SSH_AUTH_SOCK dropped at daemon start"), std::string::npos) << log();

  // The socket is served: with no agent behind it, identities are empty.
  ASSERT_TRUE(isSocket(sock));
  {
    Conn agent(sock);
    ASSERT_TRUE(agent.ok());
    ASSERT_EQ(::write(agent.fd(), "\0\0\0\1\x0b", 5), 5);
    EXPECT_TRUE(agent.readUntil([&] { return agent.raw.size() >= 9; }));
    EXPECT_EQ(agent.raw, std::string("\0\0\0\5\x0c\0\0\0\0", 9));
  }
  EXPECT_EQ(agentState(path(), ""), R"({"handle":"s1","path":")" + sock +
                                        R"(","upstream":null,"declarers":0,"clients":1,"relays":0})");
  const std::string v3 = agentState(path(), R"({"version":3})");
  EXPECT_TRUE(v3.starts_with(R"({"authority":null,"creator_grant":null,"retained_grant_relays":0,"path":")" + sock))
      << v3;
  EXPECT_EQ(agentState(path(), R"({"version":4})"), "");
  // The login-session question names the process that created the host.
  {
    Conn q(path());
    ASSERT_TRUE(q.ok());
    q.send(ipc::Tag::Info);
    q.send(static_cast<ipc::Tag>(34));
    ASSERT_TRUE(q.readFrame(static_cast<ipc::Tag>(34)));
    EXPECT_EQ(q.frame(static_cast<ipc::Tag>(34)).value_or(""),
              fmt::format(R"({{"state":"unsupported","responsible":{{"state":"known","pid":{},"name":"{}"}}}})",
                          ::getpid(), responsible::commandName(::getpid())));
  }

  // The shell's birth went into the ledger of this boot.
  bool recorded = false;
  std::error_code ec;
  for (const auto& boot :
       std::filesystem::directory_iterator(account_.path() + "/.local/state/kel/birth-ledger", ec)) {
    for (const auto& f : std::filesystem::directory_iterator(boot.path(), ec))
      recorded = recorded || (f.is_regular_file() && f.file_size() > 0);
  }
  EXPECT_TRUE(recorded);

  a->send(ipc::Tag::Input, "exit 3\r");
  ASSERT_TRUE(hostGone());
  struct stat st {};
  EXPECT_NE(::lstat(sock.c_str(), &st), 0);
  EXPECT_NE(::lstat((agent_dir + "/s1.key").c_str(), &st), 0);
}

TEST(LoginSessionAnswer, NamesTheResponsibleProcessAsValidJson) {
  struct Case {
    responsible::Responsible who;
    std::string responsible_json;
  };
  const Case cases[] = {
      {{}, R"({"state":"unknown","pid":0,"name":""})"},
      {responsible::recorded(0, "kel"), R"({"state":"unknown","pid":0,"name":""})"},
      {responsible::recorded(42, "kel attach"), R"({"state":"known","pid":42,"name":"kel attach"})"},
      {responsible::recorded(7, "a\"b\\c\x1b]52\x7f\xc3\xa9"),
       R"({"state":"known","pid":7,"name":"a\"b\\c\u001b]52\u007f??"})"},
      {responsible::recorded(9, std::string(70, 'n')),
       R"({"state":"known","pid":9,"name":")" + std::string(64, 'n') + R"("})"},
  };
  for (const auto& c : cases) {
    auto a = login_session::encodeAnswer(c.who);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, R"({"state":"unsupported","responsible":)" + c.responsible_json + "}");
    EXPECT_LE(a->size(), login_session::kAnswerMax);
  }
}

TEST_F(HostLoopTest, AgentSocketThatCannotBeBoundStartsNothing) {
  // The session socket of this plain name just fits a socket address; the
  // agent socket, under "<home>/agent/" with ".sock", cannot.
  const std::string name(107 - cfg_.socket_dir.size() - 1, 'n');
  host_record::Record d(cfg_, name);
  d.quiet = true;
  d.command = std::vector<std::string>{"/bin/sh"};
  Services services;
  spawn_hooks::Services spawn;
  agent_binding::install(spawn, services);
  installHooks(d, std::move(services));
  spawn_hooks::install(d, std::move(spawn));
  auto made = d.ensureSession();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), Error::ShellBirthNoEffect);
  struct stat st {};
  EXPECT_NE(::stat((cfg_.socket_dir + "/" + name).c_str(), &st), 0);
}

TEST_F(HostLoopTest, ASocketDirectoryWithoutAParentNamesTheMissingHome) {
  host_record::Record d(cfg_, "s1.g1");
  d.quiet = true;
  Services services;
  spawn_hooks::Services spawn;
  agent_binding::install(spawn, services);
  installHooks(d, std::move(services));
  spawn_hooks::install(d, std::move(spawn));
  cfg::Cfg rootless = cfg_;
  rootless.socket_dir = "/";
  ::testing::internal::CaptureStderr();
  auto r = d.embedder_hooks.pre_spawn(embedder::PreSpawnContext{rootless, "s1.g1", nullptr});
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ShellBirthNoEffect);
  EXPECT_NE(said.find("agent socket refused session=s1.g1 socket_dir=/ has no parent"), std::string::npos) << said;
  EXPECT_NE(said.find("err=AgentSocketHomeMissing"), std::string::npos) << said;
}

// A termination whose receipt can never be written. Its custody holds
// processes while the file `held` names exists.
class ReceiptlessWorkload final : public Workload {
 public:
  explicit ReceiptlessWorkload(std::string held) : held_(std::move(held)) {}
  TerminationResult terminateWithReceipt(std::int32_t, const WorkloadEnvironment&, std::string_view,
                                         std::string_view) override {
    return {TerminationOutcome::receipt_failed, Error::InputOutput};
  }
  Result<bool> refreshFailureReceiptIfEmpty(std::string_view, std::string_view, bool) override { return false; }
  bool terminationStarted() const override { return false; }
  Result<void> reapOrphans(std::int32_t) override { return {}; }
  bool custodyEmpty(std::int32_t) override { return ::access(held_.c_str(), F_OK) != 0; }

 private:
  std::string held_;
};

// An exited shell whose workload cannot be ended: with nothing of it left in
// the host's custody the host ends after its bounded wait; while processes
// of it are there the host keeps them, and ends only once they are gone.
TEST_F(HostLoopTest, HostEndsWhenItsExitedShellsWorkloadCannotBeEndedOnlyOnceNothingOfItIsLeft) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "processes left in custody" : "custody empty");
    name_ = held ? "s2.g1" : "s1.g1";
    const std::string marker = cfg_.socket_dir + "/" + name_ + ".held";
    if (held) test::writeFile(marker, "");
    d_ = std::make_unique<host_record::Record>(cfg_, name_);
    d_->command = std::vector<std::string>{"/bin/sh", "-c", "exit 7"};
    d_->quiet = true;
    Services services;
    services.makeWorkload = [marker](const io_ctx::Clock&) { return std::make_unique<ReceiptlessWorkload>(marker); };
    installHooks(*d_, std::move(services));
    ASSERT_TRUE(d_->ensureSession());
    // The host is the only child this test has forked; the teardown ends it
    // should it outlive a failure.
    host_ = std::atoi(test::readFile("/proc/self/task/" + std::to_string(::getpid()) + "/children").c_str());
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(waitUntil([&] { return log().find("shell kill") != std::string::npos ||
                                       log().find("natural_exit") != std::string::npos ||
                                       log().find("shell_exited_via_sigchld") != std::string::npos; }));
    const auto gone = [&] {
      int st;
      if (::waitpid(host_, &st, WNOHANG) != host_) return false;
      host_ = 0;
      return true;
    };
    const std::string unfinished = "natural_exit_unfinished session=" + name_;
    if (held) {
      ASSERT_TRUE(waitUntil([&] { return log().find(unfinished) != std::string::npos; }, 60s)) << log();
      EXPECT_NE(log().find("; keeping custody of its workload"), std::string::npos) << log();
      EXPECT_FALSE(gone()) << log();
      ::unlink(marker.c_str());
    }
    EXPECT_TRUE(waitUntil(gone, 60s)) << log();
    EXPECT_NE(log().find(unfinished), std::string::npos) << log();
    EXPECT_NE(log().find("; ending the host"), std::string::npos) << log();
  }
}

TEST_F(HostLoopTest, ClientCloseRecordsAreRateLimited) {
  start("s1.g1", {"/bin/sh"});
  for (int k = 0; k < 12; ++k) {
    auto c = attach();
    ASSERT_TRUE(c->readUntil([&] { return !c->outputs.empty(); }));
    c.reset();
    ASSERT_TRUE(waitUntil([&] { return info().clients_len == 0; }));
  }
  ASSERT_TRUE(waitUntil([&] { return log().find("attach.client_close_rollup") != std::string::npos; })) << log();
  const std::string l = log();
  EXPECT_EQ(countIn(l, "attach.client_close session=s1.g1"), 6u) << l;
  EXPECT_EQ(countIn(l, "attach.client_close_rollup session=s1.g1 closes=10 total_closes=10 full_emitted=6 "
                       "reasons=read_eof=10 "),
            1u)
      << l;
}

TEST(SpawnHooks, Settings) {
  struct {
    std::optional<std::string_view> in;
    std::uint32_t out;
  } rpc[] = {{std::nullopt, 60000}, {"", 60000},        {"4999", 60000},   {"5000", 5000},
             {"600000", 600000},    {"600001", 60000}, {"7000ms", 60000}, {"-5000", 60000}};
  for (const auto& c : rpc) EXPECT_EQ(spawn_hooks::resolveShellRpcMs(c.in), c.out) << c.in.value_or("<unset>");

  EXPECT_EQ(spawn_hooks::handleOf("s12.g3").value_or(""), "s12");
  EXPECT_EQ(spawn_hooks::handleOf("plain").value_or(""), "plain");
  for (std::string_view bad : {"s1.gx", "x.y", "s.g1", "../x", ""}) EXPECT_FALSE(spawn_hooks::handleOf(bad)) << bad;

  spawn_hooks::StartupRecord rec{"agent-birth", std::string(300, 'r')};
  auto packed = spawn_hooks::packStartup(rec);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->len, spawn_hooks::kStartupPayloadSize);
  auto back = spawn_hooks::unpackStartup(*packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->agent, rec.agent);
  EXPECT_EQ(back->resume, rec.resume);
  embedder::StartupPayload empty;
  EXPECT_FALSE(spawn_hooks::unpackStartup(empty));
  EXPECT_FALSE(spawn_hooks::packStartup({std::string(spawn_hooks::kStartupPayloadSize, 'x'), ""}));

  auto exited = spawn_hooks::decodeWaitStatus(3u << 8);
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->signaled);
  EXPECT_EQ(exited->value, 3u);
  auto killed = spawn_hooks::decodeWaitStatus(9u);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->signaled);
  EXPECT_EQ(killed->value, 9u);
}

TEST(CloseRateLimiter, FiveFullLinesThenEveryTenthWithRollups) {
  attach_telemetry::CloseRateLimiter l;
  const std::int64_t t0 = 1'000'000;
  std::vector<bool> full;
  std::optional<attach_telemetry::CloseRollup> rollup;
  for (int i = 1; i <= 10; ++i) {
    auto n = l.note(i == 10 ? 4 : 1, i * 10, t0 + i);
    full.push_back(n.full);
    if (i < 10) {
      EXPECT_FALSE(n.rollup) << i;
    } else {
      rollup = n.rollup;
    }
  }
  EXPECT_EQ(full, (std::vector<bool>{true, true, true, true, true, false, false, false, false, true}));
  ASSERT_TRUE(rollup);
  EXPECT_EQ(rollup->closes, 10u);
  EXPECT_EQ(rollup->total_closes, 10u);
  EXPECT_EQ(rollup->full_emitted, 6u);
  EXPECT_EQ(rollup->lifetime_avg_ms, 55);
  EXPECT_EQ(rollup->lifetime_min_ms, 10);
  EXPECT_EQ(rollup->lifetime_max_ms, 100);
  auto names = [](std::size_t r) { return r == 1 ? std::string("read_eof") : std::string("detach"); };
  EXPECT_EQ(rollup->formatReasons(names), "read_eof=9,detach=1");

  // A lone close long after the roll-up rolls up by time, without a full line.
  auto late = l.note(1, 5, t0 + 10 + 30000);
  EXPECT_FALSE(late.full);
  ASSERT_TRUE(late.rollup);
  EXPECT_EQ(late.rollup->closes, 1u);
  EXPECT_EQ(late.rollup->total_closes, 11u);
}


TEST(ReaderTurns, ReadersWaitAtMostAMillisecondAfterInput) {
  using namespace reader_turns;
  ReaderTurns rt;
  const std::uint64_t t = 5'000'000'000ull;
  // Nothing delivered yet: serve.
  auto p = rt.plan(t, std::nullopt);
  EXPECT_TRUE(p.serve);
  rt.finish(true, false, t, p);  // input reached the shell, no echo yet
  // Within the millisecond readers wait, woken when it ends.
  p = rt.plan(t + 400'000, std::nullopt);
  EXPECT_FALSE(p.serve);
  ASSERT_TRUE(p.wake_ns);
  EXPECT_EQ(*p.wake_ns, t + kHoldNs);
  EXPECT_EQ(p.pollTimeoutMs(t + 400'000), 1);
  EXPECT_EQ(p.pollTimeoutMs(t + kHoldNs), 0);
  // A reader waiting longer than that is overdue and served at once.
  p = rt.plan(t + 400'000, t - 1'000'000);
  EXPECT_TRUE(p.serve);
  EXPECT_TRUE(p.overdue);
  TurnGate overdue{p.serve, p.overdue};
  EXPECT_TRUE(overdue.narrow(true));
  // The shell's output answers the delivery: readers are served again.
  rt.finish(false, true, t + 500'000, rt.plan(t + 500'000, std::nullopt));
  EXPECT_TRUE(rt.plan(t + 600'000, std::nullopt).serve);
  // Input delivered in a turn closes a gate that is not overdue, for good.
  TurnGate g{true, false};
  EXPECT_FALSE(g.narrow(true));
  EXPECT_FALSE(g.narrow(false));

  Pending w;
  w.update(Pending::seen(true, false, false), 10);
  EXPECT_EQ(w.since_ns, 10u);
  w.update(Pending::seen(true, false, false), 20);  // still held: keeps the first
  EXPECT_EQ(w.since_ns, 10u);
  w.update(Pending::seen(false, false, false), 30);  // unseen keeps it
  EXPECT_EQ(w.since_ns, 10u);
  w.update(Pending::seen(false, false, true), 40);  // none clears it
  EXPECT_FALSE(w.since_ns);
}

}  // namespace
}  // namespace kel::host_loop::test_fixture
