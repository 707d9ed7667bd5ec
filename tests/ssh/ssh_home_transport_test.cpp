// The home agent's SSH transport: transport records and their validation,
// contexts resolved and recovered through a real `ssh -G`, receipts and
// riding commands on an owned master of the loopback sshd ("box"), the
// socket forward with its journal, lock and adoption, and the retirement
// permit. The registry is the tests' own. The creator is a script in
// $T/bin/ssh that hands every run to /usr/bin/ssh with the fixture's client
// configuration (a home transport never names a configuration file itself).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/hex.h"
#include "ssh/ssh_home_forward.h"
#include "ssh/ssh_home_transport.h"
#include "ssh/ssh_owned_master.h"
#include "ssh/ssh_pool.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/own_peer.h"
#include "support/ssh_process_support.h"
#include "support/temp_home.h"

namespace kel::ssh {
namespace ssh_home_transport_test {

namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission bits. The failure value has bits outside
// that mask, so a missing file cannot equal a mode a test expects.
std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffffffu;
}

// A record that validates, for the cases to spoil one rule at a time. The endpoint is filled
// before the target because the account is the endpoint's identity text and has to match it.
HomeTransportRecord sampleRecord() {
  HomeTransportRecord r;
  r.creator = ssh_executable::Image{123, "/usr/bin/ssh", 1, 2};
  r.endpoint = {"dev", "web1", 22};
  r.target = {endpointIdentity(r.endpoint), "/home/dev",
              static_cast<std::uint8_t>(home_agent_wire::TargetKind::ssh)};
  r.host = "web1";
  r.provider_reference = "/tmp/h/a/p.sock";
  r.source.fill('S');
  r.destination.fill('A');
  return r;
}

TEST(HomeTransportRecord, ValidationOrderAndTheEndpointIdentity) {
  // The identity is a JSON array without spaces. It is compared as text, which is why the same
  // array with one space before 22 is a conflict in the table below.
  EXPECT_EQ(endpointIdentity({"dev", "web1", 22}), "[\"dev\",\"web1\",22]");
  struct Case {
    const char* what;
    void (*edit)(HomeTransportRecord&);
    // No value means that the edited record must still validate.
    std::optional<Error> error;
  } cases[] = {
      {"valid", [](HomeTransportRecord&) {}, std::nullopt},
      {"space in the account", [](HomeTransportRecord& r) { r.target.account = "[\"dev\",\"web1\", 22]"; },
       Error::TargetIdentityConflict},
      {"v2 without creator", [](HomeTransportRecord& r) { r.creator.reset(); }, Error::InvalidEnrollment},
      {"v1 without creator",
       [](HomeTransportRecord& r) {
         // The creator may be missing in version 1 but not in version 2, so both fields change
         // together here.
         r.creator.reset();
         r.version = 1;
       },
       std::nullopt},
      {"home /", [](HomeTransportRecord& r) { r.target.home = "/"; }, std::nullopt},
      {"trailing slash", [](HomeTransportRecord& r) { r.target.home = "/home/u/"; }, Error::InvalidMessage},
      {"dot component", [](HomeTransportRecord& r) { r.target.home = "/home/./u"; }, Error::InvalidMessage},
      {"257-byte account, before the endpoint",
       [](HomeTransportRecord& r) {
         // Two rules are broken at once, the account length and the port. InvalidMessage as the
         // answer shows that the form of the target is checked before the endpoint.
         r.target.account = std::string(257, 'a');
         r.endpoint.port = 0;
       },
       Error::InvalidMessage},
      {"version 3", [](HomeTransportRecord& r) { r.version = 3; }, Error::UnsupportedEnrollmentSchema},
      {"local kind",
       [](HomeTransportRecord& r) { r.target.kind = static_cast<std::uint8_t>(home_agent_wire::TargetKind::local); },
       Error::InvalidEnrollment},
      {"1025-byte host", [](HomeTransportRecord& r) { r.host = std::string(1025, 'h'); }, Error::InvalidEnrollment},
      {"option-like host", [](HomeTransportRecord& r) { r.host = "-oProxyCommand=x"; }, Error::InvalidEnrollment},
      {"control byte in the provider", [](HomeTransportRecord& r) { r.provider_reference = "/p\x01"; },
       Error::InvalidEnrollment},
      {"port 0",
       [](HomeTransportRecord& r) {
         r.endpoint.port = 0;
         // The account is built again from the changed endpoint. Otherwise the stale identity text
         // would be a second defect, and the case would not show that port 0 is refused for
         // itself.
         r.target.account = endpointIdentity(r.endpoint);
       },
       Error::InvalidEnrollment},
  };
  for (const auto& c : cases) {
    auto r = sampleRecord();
    c.edit(r);
    auto v = r.validate();
    if (c.error) {
      ASSERT_FALSE(v) << c.what;
      EXPECT_EQ(v.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(v) << c.what << ": " << errorName(v.error());
    }
  }
}

TEST(HomeTransportRecord, JsonFormAndRoundTrip) {
  auto r = sampleRecord();
  const std::string json = homeRecordJson(r);
  // The whole text is compared, so the names and order of the fields are fixed as well as their
  // values.
  EXPECT_EQ(json,
            "{\"version\":2,\"creator\":{\"path\":\"/usr/bin/ssh\",\"device\":1,\"inode\":2,\"ctime_ns\":123},"
            "\"source\":\"SSSSSSSSSSSSSSSS\",\"target\":{\"kind\":\"ssh\",\"account\":\"[\\\"dev\\\",\\\"web1\\\",22]\","
            "\"home\":\"/home/dev\"},\"host\":\"web1\",\"provider_reference\":\"/tmp/h/a/p.sock\","
            "\"endpoint\":{\"user\":\"dev\",\"hostname\":\"web1\",\"port\":22},"
            "\"destination\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}");
  EXPECT_EQ(*parseHomeTransportRecord(json), r);
  // Bytes that are no UTF-8 travel as arrays and read back.
  r.destination[0] = 0xff;
  // 2^70 does not fit in 64 bits, so the round trip fails if either direction narrows the time.
  r.creator->ctime_ns = static_cast<__int128>(1) << 70;
  const std::string bytes = homeRecordJson(r);
  // 0xff cannot occur in UTF-8, so the whole field turns into an array of numbers: 255 for the
  // changed byte, then 65 for each remaining 'A'.
  EXPECT_NE(bytes.find("\"destination\":[255,65,"), std::string::npos);
  EXPECT_EQ(*parseHomeTransportRecord(bytes), r);
  auto short_source = json;
  // Three bytes where sixteen belong are an error; a short value is not padded.
  short_source.replace(short_source.find("SSSSSSSSSSSSSSSS"), 16, "SSS");
  EXPECT_EQ(parseHomeTransportRecord(short_source).error(), Error::LengthMismatch);
  // The closing brace is cut off and written again after an extra member, which leaves valid JSON
  // with one unknown field.
  EXPECT_EQ(parseHomeTransportRecord(json.substr(0, json.size() - 1) + ",\"x\":1}").error(), Error::UnknownField);
}

TEST(HomeForwardJournal, StrictReading) {
  HomeForwardJournal j;
  j.source.fill('S');
  j.target = {"[\"u\",\"h\",22]", "/t", static_cast<std::uint8_t>(home_agent_wire::TargetKind::ssh)};
  j.revision = 9;
  j.destination.fill('D');
  // 0xfe is not valid in UTF-8 either, so this also covers the array form in a journal.
  j.master.fill(0xfe);
  // 2^66 + 5 needs 67 bits, and the low 5 would be lost if the number passed through a double.
  j.listener = {77, (static_cast<__int128>(1) << 66) + 5};
  const std::string json = homeForwardJournalJson(j);
  EXPECT_EQ(json.substr(0, 60), "{\"version\":2,\"source\":\"SSSSSSSSSSSSSSSS\",\"target\":{\"kind\":\"s");
  EXPECT_EQ(*parseHomeForwardJournal(json), j);
  // The journal without its closing brace, ready to take one more member.
  const std::string body = json.substr(0, json.size() - 1);
  struct Case {
    std::string text;
    // The journal reader gives InvalidDocument for unknown and missing fields and for trailing
    // text alike, where the record parser above names the unknown field. Length is judged
    // separately: 16385 blanks are too long, and 16384 bytes is the last size accepted.
    Error error;
  } cases[] = {
      {body + ",\"extra\":1}", Error::InvalidDocument},
      {"{\"version\":2}", Error::InvalidDocument},
      {json + " x", Error::InvalidDocument},
      {std::string(16385, ' '), Error::StreamTooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHomeForwardJournal(c.text).error(), c.error) << c.text.substr(0, 40);
  // Spaces may pad a journal up to the limit and it still reads.
  EXPECT_TRUE(parseHomeForwardJournal(json + std::string(16384 - json.size(), ' ')));
}

// The source registry as the tests drive it: one slot, its revision and
// record, eligibility, and the published revision a proof is current for.
class TestRegistry : public HomeRegistry {
 public:
  // Has to equal the home in the claim, or HomeForward::prepare answers SourceHomeMismatch. The
  // forward test changes it at its very end for that reason.
  std::string home_;
  std::map<std::uint8_t, HomeSlotEntry> entries;
  bool eligible_ = true;
  // Raising this makes every suspension made for an earlier revision stale, which is how a test
  // imitates a registry published in between.
  std::uint64_t published = 1;
  std::string_view home() const override { return home_; }
  // Gives back a copy, so an edit a test makes to the map is seen on the next call and not through
  // an entry handed out before.
  std::optional<HomeSlotEntry> entry(std::uint8_t slot) const override {
    auto it = entries.find(slot);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  bool eligible(std::uint8_t slot) const override { return eligible_ && entries.contains(slot); }
  // An absent slot is told apart from one that holds something else. Only the destination digest
  // is compared; other differences in the record pass here.
  Result<void> checkRecovery(std::uint8_t slot, const HomeTransportRecord& record) const override {
    auto it = entries.find(slot);
    if (it == entries.end()) return fail(Error::EnrollmentAbsent);
    if (!it->second.ssh || it->second.ssh->destination != record.destination) {
      return fail(Error::HomeConfigurationConflict);
    }
    return {};
  }
  // Accepts any suspension, so a retirement that fails for a stale proof was stopped by
  // proofCurrent.
  Result<void> proved(const HomeSuspension&) const override { return {}; }
  bool proofCurrent(const HomeSuspension& proof) const override { return proof.revision == published; }
};

class HomeTransportTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. Homes, environment, gate and registry are set up again for
  // each test.
  static void SetUpTestSuite() { sshd = new kel::test::LoopbackSshd; }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sshd->ready()) << sshd->error();
    home = test::tempDir();
    target_home = test::tempDir();
    fs::create_directories(home + "/bin");
    {
      // The fixture's configuration without its IdentityAgent line: the
      // transport's master authenticates with the holder as its agent.
      std::ofstream c(home + "/ssh_config");
      c << "Host box\n  HostName 127.0.0.1\n  Port " << sshd->port() << "\n  User " << sshd->user() << "\n"
        << "  IdentityFile " << sshd->dir() << "/client_key\n  IdentitiesOnly yes\n"
        << "  UserKnownHostsFile " << sshd->dir() << "/known_hosts\n  StrictHostKeyChecking no\n"
        << "  BatchMode yes\n  LogLevel ERROR\n  SetEnv SHLVL=1\n";
    }
    creator = home + "/bin/ssh";
    // exec puts ssh in the shell's place under the same process id. Without it the id read by
    // masterPid() would be the shell's, and killing it could leave the real master running.
    std::ofstream(creator) << "#!/bin/sh\nexec /usr/bin/ssh -F " << home << "/ssh_config \"$@\"\n";
    ::chmod(creator.c_str(), 0755);
    holder = home + "/provider.sock";
    sshd->useAgent(env);
    env.unset("KEL_SSH_CONFIG");
    // The claim names this process as the holder of the home, and the registry below is given the
    // same home.
    claim = {home, ::getpid()};
    source.fill('s');
    registry.home_ = home;
    agent_gate::Options own;
    own.gate_dir = home + "/gate";
    auto g = agent_gate::AgentGate::initWithOptions(own);
    ASSERT_TRUE(g);
    gate = *g;
  }
  void TearDown() override {
    // The forward goes first because it depends on the owner's master, then the owner, then the
    // gate that its operations point to. The directories go last, as the sockets and the journal
    // lie in them.
    forward.reset();
    owner.reset();
    gate.reset();
    fs::remove_all(home);
    fs::remove_all(target_home);
  }

  // A wall clock deadline 30 seconds ahead. resolveBound and retire take a monotonic one instead,
  // so the two cannot be swapped.
  std::int64_t soon() const { return io_ctx::systemClock().wallMs() + 30000; }
  ssh_executable::Image image() {
    auto i = ssh_executable::Image::capture(creator);
    EXPECT_TRUE(i);
    return *i;
  }
  HomeContextRef resolved() {
    auto c = HomeContext::resolveBound(claim, "box", target_home, source, holder,
                                       io_ctx::MonotonicMs::now().plus(30000), image());
    EXPECT_TRUE(c) << errorName(c.error());
    // EXPECT does not stop the helper, so a failure comes back as null and the caller has to
    // assert on it.
    return c ? *c : nullptr;
  }
  // An owner holding an acquired master of a resolved context, entered in
  // the registry's slot 7.
  void acquire() {
    context = resolved();
    // An ASSERT here returns from this helper alone. Callers therefore wrap acquire() in
    // ASSERT_NO_FATAL_FAILURE, or they would go on without an owner.
    ASSERT_TRUE(context);
    auto o = MasterOwner::initHome(claim, context, soon());
    ASSERT_TRUE(o) << errorName(o.error());
    owner = std::move(*o);
    auto a = owner->acquireHome(context, soon(), operation());
    ASSERT_TRUE(a) << errorName(a.error());
    // A new owner has no master to reuse, so the first acquisition has to build one.
    EXPECT_EQ(a->reuse, ssh_owner_wire::Reuse::rebuilt);
    // Entered only after the master is up. The revision 5 is what the forward test looks for in
    // the journal and later changes to 6.
    registry.entries[7] = HomeSlotEntry{5, context->record()};
  }
  // The operation borrows the gate and the cancel flag by pointer; both are fixture members and
  // outlive it.
  OwnerOperation operation() { return OwnerOperation{gate.get(), &cancel}; }
  // Returns 0 when there is no master. Tests check for a positive id before using it, since kill
  // with id 0 would signal the test's own process group.
  pid_t masterPid() {
    std::lock_guard l(owner->pool().mutex);
    auto it = owner->pool().masters.find("box");
    return it != owner->pool().masters.end() && it->second.child ? it->second.child->id : 0;
  }

  static kel::test::LoopbackSshd* sshd;
  kel::test::EnvGuard env;
  std::string home, target_home, creator, holder;
  HomeClaim claim;
  home_agent_wire::SourceId source{};
  TestRegistry registry;
  HomeContextRef context;
  std::unique_ptr<MasterOwner> owner;
  std::unique_ptr<HomeForward> forward;
  std::shared_ptr<agent_gate::AgentGate> gate;
  std::atomic<std::uint32_t> cancel{0};
};
kel::test::LoopbackSshd* HomeTransportTest::sshd = nullptr;

TEST_F(HomeTransportTest, ResolveAndRecover) {
  auto c = resolved();
  ASSERT_TRUE(c);
  const auto& r = c->record();
  // ssh -G has turned the alias into the real account, address and port. The context still dials
  // "box", as checked below, so the alias and the identity are kept apart.
  EXPECT_EQ(r.endpoint, (HomeEndpoint{sshd->user(), "127.0.0.1", static_cast<std::uint16_t>(sshd->port())}));
  EXPECT_EQ(r.target.account, endpointIdentity(r.endpoint));
  EXPECT_EQ(r.target.home, target_home);
  EXPECT_EQ(r.version, 2u);
  EXPECT_EQ(r.provider_reference, holder);
  EXPECT_TRUE(r.validate());
  EXPECT_NE(r.destination, Digest{});
  EXPECT_TRUE(c->check());
  auto ctx = c->context(123);
  EXPECT_EQ(ctx.host, "box");
  EXPECT_EQ(ctx.destination, r.destination);
  EXPECT_EQ(ctx.agent_socket, holder);
  ASSERT_TRUE(ctx.creator);
  // The destination digest serves as the intent of the creator's token, which ties the executable
  // to this one destination.
  EXPECT_EQ(ctx.creator->token.intent, r.destination);

  // Recovery starts from the stored record and must arrive at an equal one. The calls after it
  // change one input each.
  auto again = HomeContext::recover(claim, r, holder, soon());
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_EQ((*again)->record(), r);
  EXPECT_EQ(HomeContext::recover(claim, r, home + "/other.sock", soon()).error(), Error::HomeConfigurationConflict);
  // The creator is still present in this copy, so the refusal rests on the version number alone.
  auto v1 = r;
  v1.version = 1;
  EXPECT_EQ(HomeContext::recover(claim, v1, holder, soon()).error(), Error::HomeTransportUpgradeRequired);
  auto moved = r;
  // One flipped bit keeps the record well formed, but the digest no longer matches what the
  // configuration resolves to.
  moved.destination[0] ^= 1;
  EXPECT_EQ(HomeContext::recover(claim, moved, holder, soon()).error(), Error::HomeConfigurationConflict);
  // The deadline is the present moment, so the time has run out before ssh can answer.
  EXPECT_EQ(HomeContext::resolveBound(claim, "box", target_home, source, holder, io_ctx::MonotonicMs::now(), image())
                .error(),
            Error::ExecTimeout);
  // A replaced executable is refused before anything runs.
  ::chmod(creator.c_str(), 0700);
  // The chmod moved the change time that r has pinned. It has to come after the recoveries above,
  // which need the executable as it was.
  EXPECT_EQ(HomeContext::recover(claim, r, holder, soon()).error(), Error::SshExecutableChanged);
  c->revoke();
  // The executable has changed by now as well, yet revocation is the error reported.
  EXPECT_EQ(c->check().error(), Error::EnrollmentRevoked);
}

TEST_F(HomeTransportTest, ReceiptsAndCommandsRideTheOwnedMaster) {
  ASSERT_NO_FATAL_FAILURE(acquire());
  const pid_t first = masterPid();
  ASSERT_GT(first, 0);
  auto receipt = owner->homeReceipt();
  ASSERT_TRUE(receipt) << errorName(receipt.error());
  // A receipt carries the instance of the master it was issued for, and the checks after the
  // restart depend on that.
  EXPECT_EQ(receipt->instance(), *owner->homeAcquired());
  EXPECT_EQ(*receipt->verify(), context->record());
  auto command = receipt->command("echo hi");
  ASSERT_TRUE(command) << errorName(command.error());
  auto run = command->start(ssh_command::BoundedStart{4096, 20000, ChildScope::child});
  ASSERT_TRUE(run) << errorName(run.error());
  EXPECT_EQ(run->stdout_bytes, "hi\n");
  EXPECT_EQ(masterPid(), first) << "a command rides, it never starts a master";

  // A master restarted under the same path is another instance.
  ::kill(first, SIGKILL);
  ASSERT_TRUE(kel::test::waitUntil([&] { return test::processGone(first); }));
  auto again = owner->acquireHome(context, soon(), operation());
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_NE(again->instance, receipt->instance());
  // A healthy master now runs for the same host, but the old receipt, and the command made from
  // it, stay bound to the dead instance. A caller has to fetch a new receipt.
  EXPECT_EQ(receipt->verify().error(), Error::MasterUnhealthy);
  EXPECT_EQ(command->start(ssh_command::BoundedStart{4096, 20000, ChildScope::child}).error(), Error::MasterUnhealthy);
  auto fresh = owner->homeReceipt();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->verify());
  context->revoke();
  // The new master is healthy here, so revoking the context is enough by itself to end the
  // receipt.
  EXPECT_EQ(fresh->verify().error(), Error::EnrollmentRevoked);
  EXPECT_EQ(owner->homeReceipt().error(), Error::EnrollmentRevoked);
  // The general retire call refuses a home master. Such a master is ended through
  // prepareHomeRetirement, as in the last test.
  EXPECT_EQ(owner->retire(context->context(soon()), io_ctx::MonotonicMs::now().plus(1000)).error(),
            Error::OwnerPurposeConflict);
}

TEST_F(HomeTransportTest, ForwardInstallsDialsAdoptsAndCloses) {
  ASSERT_NO_FATAL_FAILURE(acquire());
  // The target's broker, standing where the forward leads.
  fs::create_directories(target_home + "/a");
  // The name is derived from the source id: sixteen 's' bytes give 32 hex digits, "7373" and so
  // on, after the "h".
  const std::string broker = target_home + "/a/h" + hex::lower(source.data(), source.size()) + ".sock";
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, broker.c_str(), broker.size() + 1);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 8), 0);

  auto receipt = owner->homeReceipt();
  ASSERT_TRUE(receipt);
  // Preparing claims the slot but opens no way through, so connect() is refused until install()
  // has run.
  auto f = HomeForward::prepare(claim, registry, 7, *receipt, holder);
  ASSERT_TRUE(f) << errorName(f.error());
  forward = std::move(*f);
  EXPECT_EQ(forward->phase(), HomeForward::Phase::prepared);
  EXPECT_EQ(forward->journal(), home + "/local/home-agent-forward-7.json");
  // The first forward still holds the slot. Every later prepare that should succeed is therefore
  // preceded by forward.reset().
  EXPECT_EQ(HomeForward::prepare(claim, registry, 7, *receipt, holder).error(), Error::HomeForwardBusy);
  EXPECT_EQ(forward->connect().error(), Error::HomeForwardNotInstalled);

  auto installed = forward->install(soon());
  ASSERT_TRUE(installed) << errorName(installed.error());
  EXPECT_EQ(forward->phase(), HomeForward::Phase::live);
  const std::string listener = forward->path();
  // The 6 is the length of "/a/f7-", in which 7 is the slot.
  EXPECT_EQ(listener.substr(0, home.size() + 6), home + "/a/f7-");
  EXPECT_EQ(listener.size(), home.size() + 6 + 43 + 5);
  EXPECT_EQ(modeOf(listener), 0600u);
  EXPECT_EQ(modeOf(home + "/a"), 0700u);
  EXPECT_EQ(modeOf(forward->journal()), 0600u);
  const std::string journal = kel::test::readFile(forward->journal());
  // Each search starts where the last key was found, so the loop checks the order of the keys and
  // not just their presence.
  std::size_t at = 0;
  for (const char* key : {"\"version\"", "\"source\"", "\"target\"", "\"revision\":5", "\"destination\"",
                          "\"master\"", "\"listener\""}) {
    auto p = journal.find(key, at);
    ASSERT_NE(p, std::string::npos) << key;
    at = p;
  }

  {
    auto stream = forward->connect();
    ASSERT_TRUE(stream) << errorName(stream.error());
    // The connection enters at the local listener and comes out here through the master and sshd.
    // The byte written below proves that the two ends are joined.
    int peer = ::accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(kel::test::peerIsThisAccount(peer));
    ASSERT_EQ(::write(stream->handle(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(peer, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(peer);
  }
  // The forward was installed for revision 5. connect() looks at the registry again on each call,
  // so it refuses at 6 and would work once 5 is back.
  registry.entries[7].target_revision = 6;
  EXPECT_EQ(forward->connect().error(), Error::EnrollmentRevisionConflict);
  registry.entries[7].target_revision = 5;

  // Abandoned, the forward stays for the next daemon, which adopts it.
  forward->abandon();
  // Abandoning leaves the listener and journal in place; dropping the object then frees the slot
  // for the next prepare.
  forward.reset();
  ASSERT_TRUE(fs::exists(listener));
  auto adopted = HomeForward::prepare(claim, registry, 7, *receipt, holder);
  ASSERT_TRUE(adopted) << errorName(adopted.error());
  forward = std::move(*adopted);
  // Journal, listener and master instance still belong together, so the forward can be taken over.
  EXPECT_EQ(forward->phase(), HomeForward::Phase::adoptable);
  ASSERT_TRUE(forward->install(soon()));
  EXPECT_EQ(forward->phase(), HomeForward::Phase::live);

  auto closed = forward->close(soon());
  ASSERT_TRUE(closed) << errorName(closed.error());
  EXPECT_EQ(*closed, HomeForward::Closure::cancelled);
  // This is the path noted before the forward was abandoned. That it goes away now shows that the
  // adopted forward used the same listener.
  EXPECT_FALSE(fs::exists(listener));
  EXPECT_FALSE(fs::exists(home + "/local/home-agent-forward-7.json"));
  forward.reset();

  // A live forward whose listener went is closed without the master.
  auto again = HomeForward::prepare(claim, registry, 7, *receipt, holder);
  ASSERT_TRUE(again);
  forward = std::move(*again);
  ASSERT_TRUE(forward->install(soon()));
  ASSERT_EQ(::unlink(forward->path().c_str()), 0);
  // The deadline is already a millisecond past, so a request to the master would have no time
  // left. Success shows that a missing listener is settled by removing the journal alone.
  auto absent = forward->close(io_ctx::systemClock().wallMs() - 1);
  ASSERT_TRUE(absent) << errorName(absent.error());
  EXPECT_EQ(*absent, HomeForward::Closure::listener_absent);
  EXPECT_FALSE(fs::exists(home + "/local/home-agent-forward-7.json"));
  forward.reset();
  ::close(listen_fd);

  // Leftovers that no journal accounts for, and journals that do not read.
  std::ofstream(listener) << "not a socket";
  // No journal exists at this point, so the file at the listener's path has no known owner and
  // prepare will not take it over.
  EXPECT_EQ(HomeForward::prepare(claim, registry, 7, *receipt, holder).error(), Error::HomeForwardUnverified);
  fs::remove(listener);
  std::ofstream(home + "/local/home-agent-forward-7.json") << std::string(16385, ' ');
  EXPECT_EQ(HomeForward::prepare(claim, registry, 7, *receipt, holder).error(), Error::StreamTooLong);
  HomeForwardJournal other;
  other.source = source;
  other.target = context->record().target;
  // The source, target, destination and master are the current ones; the revision is 4 where the
  // registry has 5.
  other.revision = 4;
  other.destination = context->record().destination;
  other.master = receipt->instance();
  std::ofstream(home + "/local/home-agent-forward-7.json", std::ios::trunc) << homeForwardJournalJson(other);
  EXPECT_EQ(HomeForward::prepare(claim, registry, 7, *receipt, holder).error(), Error::HomeForwardConflict);
  // A conflicting journal is left on disk as it was, not cleared to make room.
  EXPECT_TRUE(fs::exists(home + "/local/home-agent-forward-7.json"));
  // The conflicting journal stays in place while eligibility is withdrawn, and both stay while the
  // home is changed. The errors therefore show the order of the checks: home, then eligibility,
  // then journal.
  registry.eligible_ = false;
  EXPECT_EQ(HomeForward::prepare(claim, registry, 7, *receipt, holder).error(), Error::EnrollmentSuspended);
  registry.home_ = home + "/elsewhere";
  EXPECT_EQ(HomeForward::prepare(claim, registry, 7, *receipt, holder).error(), Error::SourceHomeMismatch);
}

TEST_F(HomeTransportTest, RetirementEndsOnlyTheProvedMaster) {
  ASSERT_NO_FATAL_FAILURE(acquire());
  const pid_t master = masterPid();
  ASSERT_GT(master, 0);
  // Slot 7 at revision 1, which is the revision the registry has published so far.
  auto proof = std::make_shared<const HomeSuspension>(HomeSuspension{7, 1});

  // A registry published again after the proof leaves the master running.
  auto stale = owner->prepareHomeRetirement(registry, proof);
  ASSERT_TRUE(stale) << errorName(stale.error());
  // Preparing alone already makes the context inactive, while the master runs on until perform().
  EXPECT_FALSE(context->active());
  EXPECT_EQ(owner->prepareHomeRetirement(registry, proof).error(), Error::OwnerDisconnectInProgress);
  EXPECT_EQ((*stale)->verifyRetired().error(), Error::RetirementIncomplete);
  registry.published = 2;
  // The proof was current when the permit was prepared and is tested again here, before the master
  // is touched.
  EXPECT_EQ((*stale)->perform(soon()).error(), Error::StaleSuspension);
  EXPECT_FALSE(test::processGone(master));
  // Releases the first permit. While it exists, another prepare is refused as a disconnect in
  // progress.
  stale->reset();

  auto current = std::make_shared<const HomeSuspension>(HomeSuspension{7, 2});
  auto r = owner->prepareHomeRetirement(registry, current);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->expected());
  auto performed = (*r)->perform(soon());
  ASSERT_TRUE(performed) << errorName(performed.error());
  // The process may take a moment to disappear after perform() returns, hence the wait.
  EXPECT_TRUE(kel::test::waitUntil([&] { return test::processGone(master); }));
  EXPECT_TRUE((*r)->verifyRetired());
  EXPECT_TRUE((*r)->perform(soon())) << "a second perform only verifies";
  EXPECT_FALSE(owner->homeAcquired());
  r->reset();

  // Restored after the owner went: no master, nothing to end.
  owner.reset();
  // Works without an owner, from the entry acquire() left in slot 7. The master is already gone,
  // so nothing is expected and perform() has only to confirm it.
  auto restored = MasterOwner::restoreHomeRetirement(claim, registry, current, soon());
  ASSERT_TRUE(restored) << errorName(restored.error());
  EXPECT_FALSE((*restored)->expected());
  EXPECT_TRUE((*restored)->perform(soon()));
  EXPECT_TRUE((*restored)->verifyRetired());
  // Revision 2 is current, so the empty slot 9 is the one reason for the refusal.
  auto none = std::make_shared<const HomeSuspension>(HomeSuspension{9, 2});
  EXPECT_EQ(MasterOwner::restoreHomeRetirement(claim, registry, none, soon()).error(), Error::EnrollmentAbsent);
}

}  // namespace
}  // namespace kel::ssh
