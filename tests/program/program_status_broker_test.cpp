// The daemon's side of program status against a fake session host on a
// real Unix socket: the sender probe, the broker's proof, admission and
// receipts, checkpoints with injected file operations, retirement, and the
// start-time baseline with its quarantine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log_sink.h"
#include "base/posix_compat.h"
#include "program/program_status_broker.h"
#include "program/program_status_control.h"
#include "program/program_status_probe.h"
#include "program/program_status_store.h"
#include "program/program_status_wire.h"
#include "support/program_probe_answer.h"
#include "support/temp_home.h"

namespace kel::program_status_broker {
namespace program_status_broker_test {

namespace probe = program_status_probe;
using namespace std::chrono_literals;

const std::string kTable(32, 'b');

std::string answerFor(std::string_view request, std::string_view key, std::string_view instance,
                      std::int64_t activity = 1234) {
  return test::programProbeAnswer(request, key, instance, activity);
}

using FakeHost = test::ProgramProbeHost;

// A text the fake host's thread reads while the test changes it: a probe
// the broker gave up on may still be answered there.
class SharedText {
 public:
  explicit SharedText(std::string text) : text_(std::move(text)) {}
  SharedText& operator=(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    return *this;
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};
constexpr auto frame = test::programProbeFrame;

ipc::Deadline within(std::chrono::milliseconds ms) {
  return ipc::Deadline::after(static_cast<std::uint64_t>(ms.count()) * 1'000'000);
}

TEST(ProgramStatusProbe, AnswersAreProvenByNonceKeyAndWriter) {
  test::TempHome home;
  const std::string path = home.file("host");
  probe::Nonce nonce{};
  nonce[0] = 7;
  SharedText shared_mode("good");
  FakeHost host(path, [&](std::string_view r) -> std::string {
    const std::string mode = shared_mode.get();
    if (mode == "ignore-activity" && r.size() == 57) return "";
    if (mode == "tag6") return frame(6, answerFor(r, "s1.g1", kTable));
    // A host whose every place speaks refuses the connection with a goodbye.
    if (mode == "crowded") return frame(131, std::string(1, '\x06'));
    if (mode == "wrong-nonce") {
      std::string a = answerFor(r, "s1.g1", kTable);
      a[10] ^= 1;
      return frame(134, a);
    }
    if (mode == "activity-2") return frame(134, answerFor(r, "s1.g1", kTable, -2));
    if (mode == "no-activity") return frame(134, answerFor(r, "s1.g1", kTable, -1));
    return frame(134, answerFor(r, "s1.g1", kTable));
  });
  auto m = probe::exchange(path, "s1.g1", std::string(32, 'c'), nonce, within(700ms), probe::Mode::activity);
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_EQ(m->instance, kTable);
  EXPECT_EQ(m->last_output_ms, 1234);
  EXPECT_EQ(m->answered_by, ::getpid());  // the kernel's word for who wrote it
  // The probe gives the activity request only a short part of its budget: on
  // a loaded machine the host may answer it late, and the identity request
  // proves the host instead.
  auto probed = probe::probe(path, "s1.g1", std::string(32, 'c'), nonce, within(700ms));
  ASSERT_TRUE(probed) << errorName(probed.error());
  EXPECT_EQ(probed->instance, kTable);
  if (probed->last_output_ms) {
    EXPECT_EQ(probed->last_output_ms, 1234);
  }

  EXPECT_EQ(probe::exchange(path, "s2.g1", std::string(32, 'c'), nonce, within(700ms), probe::Mode::identity).error(),
            Error::WrongBacking);
  const struct {
    const char* mode;
    Error err;
  } refusals[] = {{"tag6", Error::ProgramDismissUnsupported},
                  {"crowded", Error::HostCrowded},
                  {"wrong-nonce", Error::WrongNonce},
                  {"activity-2", Error::InvalidActivity}};
  for (const auto& r : refusals) {
    shared_mode = r.mode;
    auto got = probe::exchange(path, "s1.g1", std::string(32, 'c'), nonce, within(700ms), probe::Mode::activity);
    ASSERT_FALSE(got) << r.mode;
    EXPECT_EQ(got.error(), r.err) << r.mode << " gave " << errorName(got.error());
  }
  shared_mode = "no-activity";
  auto quiet = probe::probe(path, "s1.g1", std::string(32, 'c'), nonce, within(700ms));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->last_output_ms);
  // A host that ignores the 57-byte request is proven by the 56-byte one.
  shared_mode = "ignore-activity";
  auto identity = probe::probe(path, "s1.g1", std::string(32, 'c'), nonce, within(700ms));
  ASSERT_TRUE(identity) << errorName(identity.error());
  EXPECT_FALSE(identity->last_output_ms);
  // An expired deadline connects to nothing.
  const int before = host.requests.load();
  EXPECT_EQ(probe::probe(path, "s1.g1", std::string(32, 'c'), nonce, ipc::Deadline{0, 0}).error(), Error::Timeout);
  EXPECT_EQ(host.requests.load(), before);
}

// A home with a live surface s1.g1 whose host runs table kTable.
struct BrokerHome {
  BrokerHome() {
    ::mkdir((home.path() + "/dod").c_str(), 0700);
    host = std::make_unique<FakeHost>(home.path() + "/dod/s1.g1", [this](std::string_view r) -> std::string {
      // Held answers wait until the test lets them go.
      while (hold && !release) std::this_thread::sleep_for(1ms);
      return frame(134, answerFor(r, "s1.g1", live_instance.get()));
    });
  }
  Config config(session_state::StateWriteOps ops = session_state::defaultWriteOps(),
                decltype(Config::wake) wake = {}) {
    Config c;
    c.wake = std::move(wake);
    c.home = home.path();
    c.verdict = [this](std::string_view key) { return key == "s1.g1" ? verdict.load() : Verdict::indeterminate; };
    c.ops = std::move(ops);
    return c;
  }
  // Created, scanned and started.
  std::unique_ptr<Broker> make(session_state::StateWriteOps ops = session_state::defaultWriteOps(),
                               decltype(Config::wake) wake = {}) {
    auto b = Broker::create(config(std::move(ops), std::move(wake)));
    EXPECT_TRUE(b) << errorName(b.error());
    if (!b) return nullptr;
    EXPECT_TRUE((*b)->load());
    EXPECT_TRUE((*b)->start());
    return std::move(*b);
  }
  program_status_wire::Request publish(std::uint64_t seq, std::string instance = kTable, bool record = true,
                                       program_status::State state = program_status::State::blocked) {
    program_status_wire::Request r;
    r.key = "s1.g1";
    r.seq = seq;
    r.instance = instance;
    r.reply_deadline_ms = posix_compat::monotonicMs() + 800;
    program_status::Snapshot s;
    s.seq = seq;
    s.instance = instance;
    if (record)
      s.records.push_back(program_status::Record{1000, 1000, "build", {}, {}, {}, {state, {}, {}}});
    r.update = s;
    return r;
  }
  std::string checkpoint() const { return home.path() + "/attention-program/" + program_status_store::filename("s1.g1"); }

  test::TempHome home;
  std::atomic<Verdict> verdict{Verdict::materialized};
  SharedText live_instance{kTable};
  std::atomic<bool> hold{false}, release{false};
  std::unique_ptr<FakeHost> host;
};

// One request over a real connection, as an RPC worker hands it over: the
// receipt the broker's controller sends back (or the worker's refusal).
std::string serve(Broker& b, const program_status_wire::Request& r, std::optional<pid_t> publisher,
                  std::int64_t header_ms) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair";
  auto reservation = b.reserve(sv[0], r, header_ms, publisher, r.update ? 13 : 36);
  if (!reservation) {
    ::close(sv[0]);
    ::close(sv[1]);
    return *program_status_wire::receipt(b.instance(), b.mark(r.key, r.instance, r.seq), reservation.error());
  }
  reservation->activate();
  std::string got;
  char buf[2048];
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{sv[1], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(sv[1], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(sv[1]);
  if (got.size() < 5) return "no reply";
  const std::uint32_t len = (std::uint32_t(std::uint8_t(got[0])) << 24) | (std::uint32_t(std::uint8_t(got[1])) << 16) |
                            (std::uint32_t(std::uint8_t(got[2])) << 8) | std::uint32_t(std::uint8_t(got[3]));
  EXPECT_EQ(len + 4, got.size());
  EXPECT_EQ(std::uint8_t(got[4]), r.update ? 13 : 36);
  return got.substr(5);
}

std::string errOf(const std::string& receipt) {
  const auto at = receipt.find("\"err\":");
  return at == std::string::npos ? "" : receipt.substr(at + 6, receipt.find('}', at) - at - 6);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(ProgramStatusBroker, ProvesAdmitsAndAnswers) {
  BrokerHome h;
  auto b = h.make();
  ASSERT_TRUE(b);
  const std::int64_t now = posix_compat::monotonicMs();
  auto late = h.publish(1);
  late.reply_deadline_ms = now + 901;
  EXPECT_EQ(errOf(serve(*b, late, ::getpid(), now)), "\"InvalidProgramDeadline\"");
  auto edge = h.publish(2);
  edge.reply_deadline_ms = now + 900;
  const std::string ok = serve(*b, edge, ::getpid(), now);
  EXPECT_NE(ok.find("\"status\":\"committed\""), std::string::npos) << ok;
  EXPECT_EQ(b->read("s1.g1").kind, Read::Kind::available);

  // The publisher must be the process answering at the surface's socket.
  EXPECT_EQ(errOf(serve(*b, h.publish(3), ::getpid() + 1, posix_compat::monotonicMs())), "\"ProgramBackingUnverified\"");
  EXPECT_EQ(errOf(serve(*b, h.publish(3), std::nullopt, posix_compat::monotonicMs())), "\"ProgramBackingUnverified\"");
  // A publish naming another instance than the live one.
  EXPECT_EQ(errOf(serve(*b, h.publish(3, std::string(32, 'd')), ::getpid(), posix_compat::monotonicMs())),
            "\"ProgramInstanceMismatch\"");
  // The roster has to call the backing materialized.
  h.verdict = Verdict::reserved;
  EXPECT_EQ(errOf(serve(*b, h.publish(3), ::getpid(), posix_compat::monotonicMs())), "\"ProgramBackingUnverified\"");
  h.verdict = Verdict::materialized;

  // A sync asks for marks only: answered at once, with no proof.
  {
    program_status_wire::Request sync;
    sync.key = "s1.g1";
    sync.instance = kTable;
    sync.seq = 2;
    sync.reply_deadline_ms = posix_compat::monotonicMs() + 800;
    const int before = h.host->requests.load();
    EXPECT_EQ(serve(*b, sync, ::getpid(), posix_compat::monotonicMs()),
              "{\"broker_instance\":\"" + b->instance() +
                  "\",\"status\":\"committed\",\"staged_seq\":0,\"applied_seq\":2,\"committed_seq\":2,\"err\":null}");
    EXPECT_EQ(h.host->requests.load(), before);
  }

  // Two publishes of one surface: the older, still being proven, is
  // answered superseded as soon as the newer arrives.
  h.hold = true;
  const int before = h.host->requests.load();
  std::string older;
  std::thread first([&] { older = serve(*b, h.publish(4), ::getpid(), posix_compat::monotonicMs()); });
  // Its activity probe gave up and its identity probe waits.
  ASSERT_TRUE(test::waitUntil([&] { return h.host->requests.load() >= before + 2; }, 5s));
  std::string newer;
  std::thread second([&] { newer = serve(*b, h.publish(5), ::getpid(), posix_compat::monotonicMs()); });
  first.join();
  EXPECT_EQ(errOf(older), "\"ProgramValidationSuperseded\"") << older;
  h.release = true;
  second.join();
  // A cosmetic change against the durable state is shown at once and
  // written later.
  EXPECT_NE(newer.find("\"status\":\"applied\",\"staged_seq\":0,\"applied_seq\":5,\"committed_seq\":2"),
            std::string::npos)
      << newer;
  h.hold = false;

  // A restarted shell (another table instance) ends the old surface.
  h.live_instance = std::string(32, 'e');
  EXPECT_EQ(errOf(serve(*b, h.publish(1, h.live_instance.get()), ::getpid(), posix_compat::monotonicMs())),
            "\"ProgramInstanceMismatch\"");
  ASSERT_TRUE(test::waitUntil([&] { return b->ownerCount() == 0 && !exists(h.checkpoint()); }, 5s));
  // The new instance's first report is taken: committed, or staged when the
  // checkpoint's syncs outlast the reply's fallback on a loaded disk.
  const std::string renewed = serve(*b, h.publish(1, h.live_instance.get()), ::getpid(), posix_compat::monotonicMs());
  EXPECT_TRUE(renewed.find("\"committed\"") != std::string::npos || renewed.find("\"staged\"") != std::string::npos)
      << renewed;
  // Retired by the roster's word: status and file go.
  b->observeRetirement("s1.g1");
  ASSERT_TRUE(test::waitUntil([&] { return b->ownerCount() == 0 && !exists(h.checkpoint()); }, 5s));
  EXPECT_EQ(b->read("s1.g1").kind, Read::Kind::absent);
}

TEST(ProgramStatusBroker, RefusalsOfTheReplySlotsAndTheirTimes) {
  BrokerHome h;
  auto b = h.make();
  ASSERT_TRUE(b);
  // An empty table for a surface that never had a checkpoint keeps nothing.
  EXPECT_NE(serve(*b, h.publish(1, kTable, false), ::getpid(), posix_compat::monotonicMs()).find("\"status\":\"absent\""),
            std::string::npos);
  EXPECT_EQ(b->ownerCount(), 0u);
  // A request whose proof has not even begun by its fallback (the one
  // validator is still proving another) expires.
  h.hold = true;
  const int before = h.host->requests.load();
  std::string held;
  std::thread first([&] { held = serve(*b, h.publish(2), ::getpid(), posix_compat::monotonicMs()); });
  ASSERT_TRUE(test::waitUntil([&] { return h.host->requests.load() >= before + 2; }, 5s));
  auto other = h.publish(1);
  other.key = "s2.g1";
  const std::int64_t header = posix_compat::monotonicMs();
  other.reply_deadline_ms = header + 300;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(errOf(serve(*b, other, ::getpid(), header)), "\"ProgramValidationExpired\"");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 240ms);  // 50 ms before the reply deadline
  h.release = true;
  first.join();
  // While stopping: no new slot, reads unavailable.
  b->stopThreads();
  EXPECT_EQ(errOf(serve(*b, h.publish(3), ::getpid(), posix_compat::monotonicMs())), "\"ProgramBrokerStopping\"");
  EXPECT_EQ(b->read("s1.g1").kind, Read::Kind::unavailable);
}

TEST(ProgramStatusBroker, CreationAndStartFailuresUndoWhatWasDone) {
  BrokerHome h;
  auto c = h.config();
  c.pool_size = 4097;
  auto big = Broker::create(std::move(c));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), Error::ProgramReadyCapacity);
  auto edge = h.config();
  edge.pool_size = 4096;
  EXPECT_TRUE(Broker::create(std::move(edge)));
  // The third thread cannot start: the two before it are stopped and joined.
  auto refused = h.config();
  refused.refuse_thread = 2;
  auto b = Broker::create(std::move(refused));
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->load());
  auto started = (*b)->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), Error::SystemResources);
  EXPECT_EQ(errOf(serve(**b, h.publish(1), ::getpid(), posix_compat::monotonicMs())), "\"ProgramBrokerStopping\"");
  // A fresh home gets both private directories.
  struct stat st {};
  ASSERT_EQ(::stat((h.home.path() + "/attention-program").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((h.home.path() + "/attention-program/quarantine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A reader's activity request: the first read knows no sample, asks the
// refresher for one, and a read within the sample's 2 s gives the host's
// last output time. Only the authority on the surface samples it.
TEST(ProgramStatusBroker, AReadersActivityRequestIsSampledByTheRefresher) {
  BrokerHome h;
  auto b = h.make();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->activity("s1.g1", kTable), std::nullopt) << "no entry yet";
  ASSERT_NE(serve(*b, h.publish(1), ::getpid(), posix_compat::monotonicMs()).find("\"committed\""), std::string::npos);
  EXPECT_EQ(b->activity("s1.g1", std::string(32, 'd')), std::nullopt) << "another table's instance";
  const int before = h.host->requests.load();
  EXPECT_EQ(b->activity("s1.g1", kTable), std::nullopt) << "never sampled";
  ASSERT_TRUE(test::waitUntil([&] { return b->activity("s1.g1", kTable) == std::optional<std::int64_t>(1234); }, 5s));
  EXPECT_GT(h.host->requests.load(), before);
  // A surface the roster no longer calls materialized is nobody's to sample.
  h.verdict = Verdict::reserved;
  EXPECT_EQ(b->activity("s1.g1", kTable), std::nullopt);
}

// Every regular reply slot busy (the one validator is held on the first
// proof, 63 more publishes wait behind it): a further publish lands in an
// overflow slot and is refused at once, while a sync, which needs no proof,
// is still answered.
TEST(ProgramStatusBroker, WithEveryRegularSlotBusyAPublishIsRefusedAndASyncAnswered) {
  BrokerHome h;
  auto b = h.make();
  ASSERT_TRUE(b);
  h.hold = true;
  const int before = h.host->requests.load();
  std::string held;
  std::thread first([&] { held = serve(*b, h.publish(1), ::getpid(), posix_compat::monotonicMs()); });
  ASSERT_TRUE(test::waitUntil([&] { return h.host->requests.load() >= before + 2; }, 5s));
  std::vector<int> readers;
  for (int i = 2; i <= static_cast<int>(kRegularSlots); ++i) {
    auto r = h.publish(1);
    r.key = "s" + std::to_string(i) + ".g1";
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto reservation = b->reserve(sv[0], r, posix_compat::monotonicMs(), ::getpid(), 13);
    ASSERT_TRUE(reservation) << i << " " << errorName(reservation.error());
    reservation->activate();
    readers.push_back(sv[1]);
  }
  auto extra = h.publish(1);
  extra.key = "s99.g1";
  EXPECT_EQ(errOf(serve(*b, extra, ::getpid(), posix_compat::monotonicMs())), "\"ProgramReplyCapacity\"");
  program_status_wire::Request sync;
  sync.key = "s1.g1";
  sync.instance = kTable;
  sync.seq = 1;
  sync.reply_deadline_ms = posix_compat::monotonicMs() + 800;
  EXPECT_EQ(errOf(serve(*b, sync, ::getpid(), posix_compat::monotonicMs())), "null");
  h.release = true;
  first.join();
  for (int fd : readers) ::close(fd);
}

// A publish that arrives while the reply to an older publish of the same
// surface is still being sent (its reader reads nothing and its buffer is
// full) may not take a regular slot: it is refused from an overflow one.
TEST(ProgramStatusBroker, APublishWhileAnOlderReplyOfItsSurfaceIsSendingIsRefused) {
  BrokerHome h;
  auto b = h.make();
  ASSERT_TRUE(b);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string junk(4096, 'j');
  while (::send(sv[0], junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  const std::int64_t header = posix_compat::monotonicMs();
  auto reservation = b->reserve(sv[0], h.publish(1), header, ::getpid(), 13);
  ASSERT_TRUE(reservation);
  reservation->activate();
  // Committed under the lock in the controller's turn that also answers it.
  ASSERT_TRUE(test::waitUntil(
      [&] { return b->mark("s1.g1", kTable, 1).status == program_status_store::ReceiptStatus::committed; }, 5s));
  const std::int64_t sending_for = posix_compat::monotonicMs() - header;
  const std::string newer = serve(*b, h.publish(2), ::getpid(), posix_compat::monotonicMs());
  // The older reply stops being sent 800 ms after its header; only a
  // machine too slow to commit within that window sees the newer admitted.
  if (sending_for < kSendMs - 100) {
    EXPECT_EQ(errOf(newer), "\"ProgramReplyCapacity\"") << newer;
  }
  ::close(sv[1]);
}

// A live shell whose checkpoint is quarantined is probed so its publisher
// republishes; while its host does not answer, the probes back off,
// doubling from 250 ms.
TEST(ProgramStatusBroker, ProbesOfAQuarantinedLiveShellBackOffWhileUnanswered) {
  BrokerHome h;
  const std::string q = h.home.path() + "/attention-program/quarantine";
  std::filesystem::create_directories(q);
  ASSERT_EQ(::mkdir((q + "/" + program_status_store::filename("s2.g1").substr(0, 64)).c_str(), 0700), 0);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> probes;
  FakeHost silent(h.home.path() + "/dod/s2.g1", [&](std::string_view request) {
    // The identity request of each probe (the activity one comes first).
    if (request.size() == 56) {
      std::lock_guard lock(mu);
      probes.push_back(std::chrono::steady_clock::now());
    }
    return std::string();
  });
  auto config = h.config();
  config.materialized_keys = [] { return std::vector<std::string>{"s2.g1"}; };
  auto made = Broker::create(std::move(config));
  ASSERT_TRUE(made);
  Broker& b = **made;
  ASSERT_TRUE(b.load());
  EXPECT_EQ(b.baselineFor("s2.g1"), BaselineState::blocked);
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(mu);
    return probes.size() >= 4;
  }, 10s));
  std::lock_guard lock(mu);
  // Each wait at least the one before doubled (less the 50 ms an activity
  // attempt may take before the identity request).
  std::chrono::milliseconds expected{250};
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(probes[i] - probes[i - 1], expected - 50ms) << i;
    expected *= 2;
  }
}

std::atomic<bool> g_sync_fails{false};

TEST(ProgramStatusBroker, ACommittedSnapshotThatNewlyNeedsSomeoneWakesOnce) {
  BrokerHome h;
  std::vector<std::pair<std::string, std::uint64_t>> wakes;
  std::mutex mu;
  auto b = h.make(session_state::defaultWriteOps(), [&](std::string_view key, const program_status::Snapshot& s) {
    std::lock_guard lock(mu);
    wakes.emplace_back(std::string(key), s.seq);
  });
  ASSERT_TRUE(b);
  auto count = [&] {
    std::lock_guard lock(mu);
    return wakes.size();
  };
  const auto publish = [&](std::uint64_t seq, program_status::State state) {
    return serve(*b, h.publish(seq, kTable, true, state), ::getpid(), posix_compat::monotonicMs());
  };
  // On a loaded machine a checkpoint's syncs can outlast the reply's
  // fallback: the receipt then says "staged", the snapshot commits after it,
  // in order, and its wake follows.
  const auto taken = [](const std::string& receipt) {
    return receipt.find("\"committed\"") != std::string::npos || receipt.find("\"staged\"") != std::string::npos;
  };
  const auto wakesReach = [&](std::size_t n) { return test::waitUntil([&] { return count() >= n; }, 10s); };
  const std::string first = publish(1, program_status::State::blocked);
  EXPECT_TRUE(taken(first)) << first;
  ASSERT_TRUE(wakesReach(1));
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(wakes[0], (std::pair<std::string, std::uint64_t>{"s1.g1", 1}));
  publish(2, program_status::State::blocked);
  EXPECT_EQ(count(), 1u);  // still the same blocked record
  const std::string working = publish(3, program_status::State::working);
  EXPECT_TRUE(taken(working)) << working;
  EXPECT_EQ(count(), 1u);
  // Staged snapshots of one shell commit as its newest: had the next one
  // come before this one committed, the shell would never have been seen
  // working, and blocked again would need no one newly.
  ASSERT_TRUE(test::waitUntil([&] { return test::readFile(h.checkpoint()).find(",\"seq\":3,") != std::string::npos; }, 10s))
      << test::readFile(h.checkpoint());
  const std::string again = publish(4, program_status::State::blocked);
  EXPECT_TRUE(taken(again)) << again;
  EXPECT_TRUE(wakesReach(2));
  EXPECT_EQ(count(), 2u);
}

TEST(ProgramStatusBroker, AnUnsyncedRenameIsConfirmedBeforeItCounts) {
  BrokerHome h;
  auto ops = session_state::defaultWriteOps();
  ops.sync_parent = [](int fd) -> Result<void> {
    if (g_sync_fails) return fail(Error::InputOutput);
    return session_state::defaultParentSync(fd);
  };
  auto b = h.make(ops);
  ASSERT_TRUE(b);
  g_sync_fails = true;
  const std::string r = serve(*b, h.publish(1), ::getpid(), posix_compat::monotonicMs());
  // Renamed into place, but not known durable: a state change is not shown
  // before it is.
  EXPECT_NE(r.find("\"status\":\"staged\",\"staged_seq\":1,\"applied_seq\":0,\"committed_seq\":0"), std::string::npos)
      << r;
  EXPECT_TRUE(exists(h.checkpoint()));
  EXPECT_EQ(b->mark("s1.g1", kTable, 1).status, program_status_store::ReceiptStatus::staged);
  EXPECT_EQ(b->read("s1.g1").kind, Read::Kind::absent);
  g_sync_fails = false;
  ASSERT_TRUE(test::waitUntil(
      [&] { return b->mark("s1.g1", kTable, 1).status == program_status_store::ReceiptStatus::committed; }, 5s));
  EXPECT_EQ(b->read("s1.g1").kind, Read::Kind::available);
}

std::string onlyEntry(const std::string& dir) {
  std::error_code ec;
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) found = e.path().filename().string();
  return found;
}

TEST(ProgramStatusBroker, StartQuarantinesMisattributedCheckpointsAndDeletesNothing) {
  BrokerHome h;
  const std::string dir = h.home.path() + "/attention-program";
  ::mkdir(dir.c_str(), 0700);
  program_status::Snapshot s;
  s.instance = kTable;
  s.records.push_back(program_status::Record{1000, 1000, "build", {}, {}, {}, {program_status::State::done, {}, {}}});
  const std::string wrong = program_status_store::filename("s7.g1");
  test::writeFile(dir + "/" + wrong, *program_status_store::encodeFile("s8.g1", s));
  const std::string ambiguous = "ambiguous-" + std::string(54, 'x') + ".json";
  test::writeFile(dir + "/" + ambiguous, "{}");
  const std::string right = program_status_store::filename("s1.g1");
  test::writeFile(dir + "/" + right, *program_status_store::encodeFile("s1.g1", s));
  // Unusable files: each is moved aside, never deleted.
  const struct {
    const char* key;
    std::string content;  // empty: a symbolic link
  } unusable[] = {{"s2.g1", "not json"}, {"s3.g1", "[1]"}, {"s4.g1", "{\"surface_key\":\"nope\"}"},
                  {"s5.g2", std::string(65537, ' ')}, {"s6.g1", ""}};
  for (const auto& u : unusable) {
    const std::string path = dir + "/" + program_status_store::filename(u.key);
    if (u.content.empty()) ASSERT_EQ(::symlink("/etc/passwd", path.c_str()), 0);
    else test::writeFile(path, u.content);
  }
  auto made = Broker::create(h.config());
  ASSERT_TRUE(made) << errorName(made.error());
  Broker& b = **made;
  ASSERT_TRUE(b.load());
  auto quarantined = [&](const std::string& name) {
    const std::string moved = onlyEntry(dir + "/quarantine/" + name.substr(0, 64));
    return !exists(dir + "/" + name) && moved.starts_with("checkpoint." + b.instance() + ".");
  };
  EXPECT_TRUE(quarantined(wrong));
  for (const auto& u : unusable) EXPECT_TRUE(quarantined(program_status_store::filename(u.key))) << u.key;
  EXPECT_TRUE(exists(dir + "/" + ambiguous));
  EXPECT_TRUE(exists(dir + "/" + right));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/quarantine/" + wrong.substr(0, 64)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The adopted surface is shown only once its publisher is proven again;
  // a quarantined key's state is not known.
  EXPECT_EQ(b.ownerCount(), 1u);
  EXPECT_EQ(b.baselineFor("s7.g1"), BaselineState::blocked);
  EXPECT_EQ(b.read("s1.g1").kind, Read::Kind::unavailable);
  EXPECT_EQ(b.read("s7.g1").kind, Read::Kind::unavailable);
  EXPECT_EQ(b.read("s9.g1").kind, Read::Kind::absent);
  EXPECT_TRUE(b.namespaceComplete());
  // Started, the refresher proves the adopted surface's host again.
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(test::waitUntil([&] { return b.read("s1.g1").kind == Read::Kind::available; }, 5s));
  EXPECT_EQ(b.read("s1.g1").snapshot, s);
}

TEST(ProgramStatusBroker, TheQuarantineScanIndexesDigestsAndMovesAttributableLooseFiles) {
  test::TempHome home;
  const std::string q = home.path() + "/attention-program/quarantine";
  std::filesystem::create_directories(q);
  const std::string a = program_status_store::filename("s1.g1").substr(0, 64);
  const std::string b2 = program_status_store::filename("s2.g1").substr(0, 64);
  const std::string c = program_status_store::filename("s3.g1").substr(0, 64);
  ::mkdir((q + "/" + a).c_str(), 0700);                       // a record: blocked
  test::writeFile(q + "/ambiguous-" + b2 + ".json.old", "x");  // moved into its digest
  std::string upper = c;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  test::writeFile(q + "/" + upper + ".json", "x");  // unattributed: stays
  // A checkpoint beside a quarantine record is classified again.
  test::writeFile(home.path() + "/attention-program/" + a + ".json", "garbage");
  Config config;
  config.home = home.path();
  auto made = Broker::create(std::move(config));
  ASSERT_TRUE(made);
  Broker& b = **made;
  ASSERT_TRUE(b.load());
  EXPECT_EQ(b.baselineFor("s1.g1"), BaselineState::blocked);
  EXPECT_EQ(b.baselineFor("s2.g1"), BaselineState::blocked);
  EXPECT_FALSE(exists(q + "/ambiguous-" + b2 + ".json.old"));
  EXPECT_TRUE(onlyEntry(q + "/" + b2).starts_with("checkpoint." + b.instance() + "."));
  EXPECT_TRUE(exists(q + "/" + upper + ".json"));
  // Two moves into one digest directory never collide.
  EXPECT_FALSE(exists(home.path() + "/attention-program/" + a + ".json"));
  std::size_t in_a = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(q + "/" + a)) ++in_a;
  EXPECT_EQ(in_a, 1u);
  EXPECT_EQ(b.read("s1.g1").kind, Read::Kind::unavailable);
}

TEST(ProgramStatusBroker, ACheckpointFindingNoFreeOwnerWaitsForOneToBeFreed) {
  BrokerHome h;
  const std::string dir = h.home.path() + "/attention-program";
  ::mkdir(dir.c_str(), 0700);
  program_status::Snapshot s;
  s.instance = kTable;
  s.records.push_back(program_status::Record{1000, 1000, "build", {}, {}, {}, {program_status::State::done, {}, {}}});
  std::vector<std::string> keys;
  for (int i = 1; i <= 257; ++i) {
    keys.push_back("s" + std::to_string(i) + ".g1");
    test::writeFile(dir + "/" + program_status_store::filename(keys.back()), *program_status_store::encodeFile(keys.back(), s));
  }
  auto made = Broker::create(h.config());
  ASSERT_TRUE(made);
  Broker& b = **made;
  ASSERT_TRUE(b.load());
  EXPECT_EQ(b.ownerCount(), 256u);
  std::string waiting;
  for (const auto& k : keys)
    if (b.baselineFor(k) == BaselineState::deferred) waiting = k;
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(b.read(waiting).kind, Read::Kind::unavailable);
  ASSERT_TRUE(b.start());
  // One surface retires: its file goes, its owner is freed, and the waiting
  // checkpoint is adopted in its place.
  const std::string gone = waiting == keys[0] ? keys[1] : keys[0];
  b.observeRetirement(gone);
  ASSERT_TRUE(test::waitUntil([&] { return !exists(dir + "/" + program_status_store::filename(gone)); }, 5s));
  ASSERT_TRUE(test::waitUntil([&] { return !b.baselineFor(waiting).has_value(); }, 5s));
  EXPECT_EQ(b.ownerCount(), 256u);
  EXPECT_EQ(b.read(gone).kind, Read::Kind::absent);
  EXPECT_TRUE(exists(dir + "/" + program_status_store::filename(waiting)));
}

TEST(ProgramStatusBroker, TooManyLooseQuarantineFilesFailTheStart) {
  test::TempHome home;
  // Each loose file is worth a warning; 65,537 of them are not worth reading.
  const auto level = log_sink::stderrLevel();
  log_sink::setStderrLevel(log_sink::Level::err);
  const std::string q = home.path() + "/attention-program/quarantine";
  std::filesystem::create_directories(q);
  for (int i = 0; i <= 65536; ++i) {
    const int fd = ::open((q + "/x" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Config config;
  config.home = home.path();
  auto made = Broker::create(std::move(config));
  ASSERT_TRUE(made);
  auto loaded = (*made)->load();
  log_sink::setStderrLevel(level);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), Error::ProgramQuarantineScanCapacity);
}

}  // namespace
}  // namespace kel::program_status_broker
