// A source installation's transports to a target reached over an OpenSSH
// master: the receipt of a master the loopback sshd ("box") serves is
// proved when the transport is issued and again before every hello, and
// must name this installation's source.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent/home_agent_config.h"
#include "agent/home_agent_custody.h"
#include "agent/home_agent_installation.h"
#include "agent/home_agent_management.h"
#include "agent_gate/agent_gate.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "ssh/ssh_executable.h"
#include "ssh/ssh_home_transport.h"
#include "ssh/ssh_owned_master.h"
#include "ssh/ssh_pool.h"
#include "support/env_guard.h"
#include "support/home_services_fake.h"
#include "support/loopback_sshd.h"
#include "support/temp_home.h"

namespace kel::test {
namespace home_agent_ssh_transport_test {

namespace fs = std::filesystem;
namespace inst = home_agent_installation;
namespace wire = home_agent_wire;

class SshTransport : public ::testing::Test {
 public:
  static void SetUpTestSuite() { sshd = new LoopbackSshd; }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sshd->ready()) << sshd->error();
    home = source_home.path();
    fs::create_directories(home + "/bin");
    {
      // The fixture's client configuration without its agent line: the
      // master authenticates with the key file alone.
      std::ofstream c(home + "/ssh_config");
      c << "Host box\n  HostName 127.0.0.1\n  Port " << sshd->port() << "\n  User " << sshd->user() << "\n"
        << "  IdentityFile " << sshd->dir() << "/client_key\n  IdentitiesOnly yes\n"
        << "  UserKnownHostsFile " << sshd->dir() << "/known_hosts\n  StrictHostKeyChecking no\n"
        << "  BatchMode yes\n  LogLevel ERROR\n  SetEnv SHLVL=1\n";
    }
    creator = home + "/bin/ssh";
    std::ofstream(creator) << "#!/bin/sh\nexec /usr/bin/ssh -F " << home << "/ssh_config \"$@\"\n";
    ::chmod(creator.c_str(), 0755);
    sshd->useAgent(env);
    env.unset("KEL_SSH_CONFIG");
    claim = {home, ::getpid()};
    agent_gate::Options own;
    own.gate_dir = home + "/gate";
    auto g = agent_gate::AgentGate::initWithOptions(own);
    ASSERT_TRUE(g);
    gate = *g;
  }
  void TearDown() override {
    owner.reset();
    gate.reset();
  }

  static std::int64_t soon() { return io_ctx::systemClock().wallMs() + 30000; }
  // A context for box's target home, naming `source`.
  Result<ssh::HomeContextRef> resolveBox(const wire::SourceId& source) {
    auto image = ssh_executable::Image::capture(creator);
    if (!image) return fail(image.error());
    return ssh::HomeContext::resolveBound(claim, "box", target_home.path(), source, home + "/provider.sock",
                                          io_ctx::MonotonicMs::now().plus(30000), *image);
  }
  // A master of box acquired for a context naming `source`.
  void acquire(const wire::SourceId& source) {
    auto image = ssh_executable::Image::capture(creator);
    ASSERT_TRUE(image);
    auto c = ssh::HomeContext::resolveBound(claim, "box", target_home.path(), source, home + "/provider.sock",
                                            io_ctx::MonotonicMs::now().plus(30000), *image);
    ASSERT_TRUE(c) << errorName(c.error());
    context = *c;
    auto o = ssh::MasterOwner::initHome(claim, context, soon());
    ASSERT_TRUE(o) << errorName(o.error());
    owner = std::move(*o);
    auto a = owner->acquireHome(context, soon(), ssh::OwnerOperation{gate.get(), &cancel});
    ASSERT_TRUE(a) << errorName(a.error());
  }
  pid_t masterPid() {
    std::lock_guard l(owner->pool().mutex);
    auto it = owner->pool().masters.find("box");
    return it != owner->pool().masters.end() && it->second.child ? it->second.child->id : 0;
  }

  static LoopbackSshd* sshd;
  EnvGuard env;
  TempDir source_home, target_home;
  std::string home, creator;
  ssh::HomeClaim claim;
  ssh::HomeContextRef context;
  std::unique_ptr<ssh::MasterOwner> owner;
  std::shared_ptr<agent_gate::AgentGate> gate;
  std::atomic<std::uint32_t> cancel{0};
};
LoopbackSshd* SshTransport::sshd = nullptr;

// Gone, or a zombie its reaper has not collected yet.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string text = ::kel::test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(SshTransport, AReceiptIsProvedAtIssueAndBeforeEveryHello) {
  auto created = inst::Installation::create(home);
  ASSERT_TRUE(created) << errorName(created.error());
  auto& installation = **created;
  ASSERT_TRUE(installation.start());
  const auto identity = installation.identity();
  ASSERT_NO_FATAL_FAILURE(acquire(identity.source));
  const wire::Target target = context->record().target;

  auto receipt = owner->homeReceipt();
  ASSERT_TRUE(receipt) << errorName(receipt.error());

  // A receipt whose record names another source is not this installation's.
  ssh::HomeTransportRecord foreign_record = context->record();
  foreign_record.source[0] ^= 1;
  auto foreign_context = ssh::HomeContext::capture(foreign_record, context->budgets(), true);
  ASSERT_TRUE(foreign_context);
  auto foreign = ssh::HomeReceipt::create(*foreign_context, receipt->socket());
  ASSERT_TRUE(foreign) << errorName(foreign.error());
  const std::uint64_t before = installation.masterGeneration();
  EXPECT_EQ(installation.beginSshTransport(target, 3, *foreign).error(), Error::SourceIdentityConflict);
  EXPECT_EQ(installation.masterGeneration(), before) << "a refused transport raises no counter";

  auto transport = installation.beginSshTransport(target, 3, *receipt);
  ASSERT_TRUE(transport) << errorName(transport.error());
  EXPECT_EQ((*transport)->counters().master_generation, before + 1);
  ASSERT_TRUE((*transport)->receipt());
  wire::Challenge challenge;
  challenge.broker_epoch = 9;
  challenge.nonce.fill(7);
  auto hello = (*transport)->hello(wire::Purpose::wake, challenge);
  ASSERT_TRUE(hello) << errorName(hello.error());
  EXPECT_EQ(hello->enrollment_revision, 3u);
  EXPECT_EQ(hello->source, identity.source);

  // The master dies and another takes its control socket: the transport's
  // receipt no longer proves anything, so it signs nothing.
  const pid_t first = masterPid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return processGone(first); }));
  ASSERT_TRUE(owner->acquireHome(context, soon(), ssh::OwnerOperation{gate.get(), &cancel}));
  EXPECT_EQ((*transport)->hello(wire::Purpose::wake, challenge).error(), Error::MasterUnhealthy);
  EXPECT_EQ(installation.beginSshTransport(target, 3, *receipt).error(), Error::MasterUnhealthy);

  // A revoked context refuses too, before a transport is issued.
  transport->reset();
  auto fresh = owner->homeReceipt();
  ASSERT_TRUE(fresh);
  context->revoke();
  EXPECT_EQ(installation.beginSshTransport(target, 3, *fresh).error(), Error::EnrollmentRevoked);
}

// The source's end of a control exchange over the master: the target
// process named by the record's home runs through the master with the
// request on its standard input, and only a reply it printed with exit 0
// for this request counts. A home with a single quote is one word.
TEST_F(SshTransport, AControlExchangeRidesTheMasterAndTrustsOnlyAWholeReply) {
  namespace ctl = home_agent_control;
  namespace mgmt = home_agent_management;
  auto quoted = mgmt::targetCommand("/srv/it's");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, R"('/srv/it'"'"'s/bin/keld' _home-agent-target-v1 '/srv/it'"'"'s')");
  EXPECT_EQ(mgmt::targetCommand(std::string(20480, 'h')).error(), Error::BufferTooSmall);

  wire::SourceId source{};
  source.fill(0x41);
  ASSERT_NO_FATAL_FAILURE(acquire(source));
  auto receipt = owner->homeReceipt();
  ASSERT_TRUE(receipt) << errorName(receipt.error());
  const std::string t = target_home.path();
  fs::create_directories(t + "/bin");
  const std::string reply_text =
      R"({"version":1,"request_id":7,"outcome":"unchanged","inspection":{"available":{"revision":0,"consent":"absent","pin":null,"high_waters":[null,null],"process_opt_out":false}},"error_name":null})";
  auto target = [&](const std::string& body) {
    std::ofstream(t + "/bin/keld") << "#!/bin/sh\ncat > '" << t << "/got'\n" << body << "\n";
    ::chmod((t + "/bin/keld").c_str(), 0755);
    fs::remove(t + "/got");
  };
  const ctl::Request inspect{1, 7, ctl::Inspect{}};
  auto call = [&](const ctl::Request& r) { return mgmt::callSsh(*receipt, r, io_ctx::systemClock().monotonicMs() + 5000); };

  target("[ \"$1\" = _home-agent-target-v1 ] && [ \"$2\" = '" + t + "' ] || exit 9\nprintf '%s' '" + reply_text + "'");
  auto got = call(inspect);
  ASSERT_TRUE(got) << errorName(got.error());
  EXPECT_EQ(got->request_id, 7u);
  EXPECT_EQ(readFile(t + "/got"), ctl::serializeRequest(inspect)) << "the request is the whole input";

  struct Case {
    const char* what;
    std::string body;
    Error error;
  };
  const std::string other_id = reply_text.substr(0, reply_text.find("7")) + "8" + reply_text.substr(reply_text.find("7") + 1);
  const Case cases[] = {
      {"a reply with a non-zero exit", "printf '%s' '" + reply_text + "'; exit 3", Error::HomeAgentTargetUnavailable},
      {"a reply to another request", "printf '%s' '" + other_id + "'", Error::OwnerReplyMismatch},
      {"no reply", "true", Error::InvalidDocument},
  };
  for (const auto& c : cases) {
    target(c.body);
    auto r = call(inspect);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << errorName(r.error());
  }
  // A target that outlives the budget is stopped.
  target("sleep 30");
  const auto started = std::chrono::steady_clock::now();
  auto slow = mgmt::callSsh(*receipt, inspect, io_ctx::systemClock().monotonicMs() + 1500);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), Error::ExecTimeout) << errorName(slow.error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // An enroll for another target or source never starts ssh.
  target("printf '%s' '" + reply_text + "'");
  ctl::Enroll enroll{0, context->record().target, source, {}};
  enroll.target.home = "/elsewhere";
  EXPECT_EQ(call(ctl::Request{1, 7, enroll}).error(), Error::TargetIdentityConflict);
  enroll.target = context->record().target;
  enroll.source[0] ^= 1;
  EXPECT_EQ(call(ctl::Request{1, 7, enroll}).error(), Error::SourceIdentityConflict);
  EXPECT_EQ(call(ctl::Request{1, 7, ctl::Transfer{0, enroll.source, {}}}).error(), Error::SourceIdentityConflict);
  EXPECT_FALSE(fs::exists(t + "/got"));
}

// The custody of a target's master: one registration per open entry, a use
// per stream purpose, a fresh acquisition for every new use (the same
// master instance keeps the generation), and the refusals that take no
// use: a passed deadline, a moved barrier, a closed entry, a replaced
// registration.
namespace cfg = home_agent_config;
namespace custody = home_agent_custody;

// A source of this home, enabled, with box enrolled (prepared) at slot 0.
struct EnrolledBox {
  std::unique_ptr<cfg::Registry> registry;
  wire::SourceId source{};
  ssh::HomeContextRef context;
};
void enrollBox(SshTransport& t, EnrolledBox& out) {
  auto created = inst::Installation::create(t.home);
  ASSERT_TRUE(created);
  const auto identity = (*created)->identity();
  created->reset();
  auto opened = cfg::Registry::open(t.home, ::getpid());
  ASSERT_TRUE(opened) << errorName(opened.error());
  out.registry = std::move(*opened);
  out.source = identity.source;
  auto& registry = *out.registry;
  ASSERT_TRUE(registry.enable(0, cfg::Identity{identity.source, identity.public_key}));
  auto resolved = t.resolveBox(identity.source);
  ASSERT_TRUE(resolved) << errorName(resolved.error());
  out.context = *resolved;
  cfg::Closure none{[](cfg::Slot) -> Result<void> { return {}; }, [](cfg::Slot) -> Result<void> { return {}; }};
  auto slot = registry.prepareEnrollment(registry.revision(),
                                         cfg::Transport{custody::configRecord(out.context->record())},
                                         t.target_home.path(), cfg::Intent{0, cfg::IntentMode::enroll}, none);
  ASSERT_TRUE(slot) << errorName(slot.error());
  ASSERT_EQ(*slot, 0);
}

TEST_F(SshTransport, CustodyHoldsOneMasterForTheUsesOfAnOpenEntry) {
  EnrolledBox box;
  ASSERT_NO_FATAL_FAILURE(enrollBox(*this, box));
  auto& registry = *box.registry;
  const auto resolved = &box.context;

  FileHomeServices services(home);
  custody::Table table(registry, -1, services, 7);
  auto reg = table.registerContext(0, *resolved);
  ASSERT_TRUE(reg) << errorName(reg.error());
  EXPECT_EQ(reg->owner_epoch, 7u);
  EXPECT_EQ(*table.registerContext(0, *resolved), *reg) << "an open entry keeps its registration";
  auto inspect = [&] {
    table.poll();
    auto i = table.inspect(*reg);
    EXPECT_TRUE(i) << errorName(i.error());
    return i ? *i : custody::Inspection{};
  };
  auto ready = [&] { return waitUntil([&] { return inspect().phase != custody::LivePhase::acquiring; },
                                      std::chrono::seconds(30)); };
  const std::int64_t later = io_ctx::systemClock().wallMs() + 30000;

  EXPECT_EQ(table.request(*reg, wire::Purpose::wake, io_ctx::systemClock().wallMs() - 1).error(), Error::AdmissionDeadline);
  EXPECT_FALSE(inspect().wake_use) << "a refused request takes no use";
  EXPECT_EQ(table.receipt(*reg).error(), Error::HomeTransportNotAcquired);

  EXPECT_TRUE(services.uses.empty());
  ASSERT_TRUE(table.request(*reg, wire::Purpose::wake, later));
  ASSERT_EQ(services.uses.size(), 1u) << "the owner service holds the use";
  EXPECT_EQ(services.uses[0].slot, 0);
  EXPECT_EQ(services.uses[0].purpose, static_cast<std::uint8_t>(wire::Purpose::wake));
  EXPECT_EQ(services.uses[0].registration, reg->id);
  EXPECT_EQ(services.uses[0].owner_epoch, 7u);
  EXPECT_EQ(services.uses[0].destination, (*resolved)->record().destination);
  ASSERT_TRUE(ready());
  ASSERT_EQ(inspect().phase, custody::LivePhase::ready) << (inspect().failure ? errorName(*inspect().failure) : "");
  EXPECT_EQ(inspect().generation, 1u);
  ASSERT_TRUE(table.request(*reg, wire::Purpose::wake, later));
  EXPECT_EQ(inspect().phase, custody::LivePhase::ready) << "a held use of a ready master starts nothing";
  ASSERT_TRUE(table.request(*reg, wire::Purpose::data, later));
  EXPECT_TRUE(inspect().data_use);
  EXPECT_EQ(services.uses.size(), 2u);
  ASSERT_TRUE(ready());
  EXPECT_EQ(inspect().phase, custody::LivePhase::ready);
  EXPECT_EQ(inspect().generation, 1u) << "the same master instance keeps its generation";
  auto receipt = table.receipt(*reg);
  ASSERT_TRUE(receipt) << errorName(receipt.error());
  EXPECT_TRUE(receipt->verify());

  // The owner service revoked the destination: no new use.
  table.releaseHeld(0, wire::Purpose::data);
  {
    const std::string marker = ssh_master_owner::barrierPath(home, (*resolved)->record().destination);
    fs::create_directories(fs::path(marker).parent_path());
    std::ofstream(marker, std::ios::binary) << std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  }
  EXPECT_EQ(services.uses.size(), 1u) << "a released use leaves the owner service";
  EXPECT_EQ(table.request(*reg, wire::Purpose::data, later).error(), Error::OwnerDisconnected);
  EXPECT_FALSE(inspect().data_use);
  EXPECT_EQ(services.uses.size(), 1u);

  // Closed: no use, no receipt; the last use released starts the idle time.
  table.close(0);
  EXPECT_EQ(table.receipt(*reg).error(), Error::EnrollmentSuspended);
  EXPECT_EQ(table.request(*reg, wire::Purpose::data, later).error(), Error::EnrollmentSuspended);
  EXPECT_FALSE(inspect().idle_deadline_ms);
  ASSERT_TRUE(table.releaseAll(0));
  EXPECT_FALSE(inspect().wake_use);
  EXPECT_TRUE(services.uses.empty());
  EXPECT_TRUE(inspect().idle_deadline_ms);
  EXPECT_TRUE(table.deadline());

  // A new registration replaces the closed, quiet entry.
  auto again = resolveBox(box.source);
  ASSERT_TRUE(again);
  auto fresh = table.registerContext(0, *again);
  ASSERT_TRUE(fresh) << errorName(fresh.error());
  EXPECT_NE(*fresh, *reg);
  EXPECT_EQ(table.request(*reg, wire::Purpose::wake, later).error(), Error::OwnerDisconnected);
  EXPECT_EQ(table.inspect(*reg).error(), Error::OwnerDisconnected);
}

// A closed entry with no use is retired once idle for 60,000 ms, but only
// when its slot is not served: an open enrollment keeps its quiet master,
// a suspended one lets it go, and the retirement the lifecycle asks for
// afterwards finds it already gone.
TEST_F(SshTransport, AQuietMasterIsRetiredOnceItsTargetIsSuspended) {
  EnrolledBox box;
  ASSERT_NO_FATAL_FAILURE(enrollBox(*this, box));
  auto& registry = *box.registry;
  ASSERT_TRUE(registry.confirmEnrollment(0, 1));

  FileHomeServices services(home);
  custody::Table table(registry, -1, services, 7);
  std::int64_t now = 1000;
  table.setClock([&] { return now; });
  auto reg = table.registerContext(0, box.context);
  ASSERT_TRUE(reg) << errorName(reg.error());
  auto inspect = [&] {
    table.poll();
    auto i = table.live(0);
    EXPECT_TRUE(i);
    return i ? *i : custody::Inspection{};
  };
  auto settled = [&] {
    return waitUntil([&] {
      const auto phase = inspect().phase;
      return phase != custody::LivePhase::acquiring && phase != custody::LivePhase::retiring;
    }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(table.request(*reg, wire::Purpose::wake, soon()));
  ASSERT_TRUE(settled());
  ASSERT_EQ(inspect().phase, custody::LivePhase::ready) << (inspect().failure ? errorName(*inspect().failure) : "");

  // Closed while its slot is still served: the idle time passes, the master
  // stays.
  table.close(0);
  ASSERT_TRUE(table.releaseAll(0));
  ASSERT_EQ(inspect().idle_deadline_ms, now + custody::kIdleMs);
  now += custody::kIdleMs - 1;
  EXPECT_EQ(inspect().phase, custody::LivePhase::ready) << "not before the deadline";
  now += 1;
  EXPECT_EQ(inspect().phase, custody::LivePhase::ready) << "a served slot keeps its master";
  EXPECT_FALSE(inspect().idle_deadline_ms);

  // Suspended by the operator, as the lifecycle does it: the slot's release
  // starts the idle time again, and at its end the master is retired.
  cfg::Closure closure{[&](cfg::Slot s) -> Result<void> {
                         table.close(s);
                         return {};
                       },
                       [&](cfg::Slot s) { return table.releaseAll(s); }};
  auto suspended = registry.suspendTarget(registry.revision(), 0, closure);
  ASSERT_TRUE(suspended) << errorName(suspended.error());
  const std::uint64_t revision = registry.revision();
  ASSERT_EQ(inspect().idle_deadline_ms, now + custody::kIdleMs);
  now += custody::kIdleMs;
  ASSERT_TRUE(settled());
  EXPECT_EQ(inspect().phase, custody::LivePhase::retired) << (inspect().failure ? errorName(*inspect().failure) : "");
  EXPECT_EQ(registry.revision(), revision) << "the idle retirement writes no configuration";
  EXPECT_EQ(registry.entry(0)->lifecycle, cfg::Lifecycle::suspended);
  EXPECT_EQ(ssh_master_owner::readBarrier(home, box.context->record().destination).value_or(1), 0u)
      << "an idle retirement revokes nothing";
  EXPECT_EQ(services.uses.size(), 0u);

  // The lifecycle's retirement then finds the master proved gone at once.
  // Its suspension releases the slot again, which restarts the idle time of
  // a master that is gone; once that passes, no deadline is left for the
  // loop to wait on.
  auto again = registry.suspendTarget(registry.revision(), 0, closure);
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_TRUE(table.retire(0, *again));
  now += custody::kIdleMs;
  EXPECT_EQ(inspect().phase, custody::LivePhase::retired);
  EXPECT_FALSE(inspect().idle_deadline_ms);
  EXPECT_FALSE(table.deadline());
}

}  // namespace home_agent_ssh_transport_test
}  // namespace kel::test
