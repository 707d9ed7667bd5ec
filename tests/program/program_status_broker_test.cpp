// The daemon's side of program status against a fake session host on a
// real Unix socket: the sender probe, the broker's proof, admission and
// receipts, checkpoints with injected file operations, retirement, and the
// start-time baseline with its quarantine.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/posix_compat.h"
#include "program/program_status_broker.h"
#include "program/program_status_control.h"
#include "program/program_status_probe.h"
#include "program/program_status_store.h"
#include "support/temp_home.h"

namespace kel::program_status_broker {
namespace {

namespace probe = program_status_probe;
namespace psc = program_status_control;
using namespace std::chrono_literals;

const std::string kTable(32, 'b');

std::string answerFor(std::string_view request, std::string_view key, std::string_view instance,
                      std::int64_t activity = 1234) {
  const bool extended = request.size() == 57;
  std::string a;
  psc::appendLe(a, 60 + key.size() + (extended ? 8 : 0), 4);
  psc::appendLe(a, 1, 2);
  psc::appendLe(a, 24, 2);
  psc::appendLe(a, 8, 2);
  a.append(request.substr(8, 16));
  a.append(instance);
  psc::appendLe(a, key.size(), 2);
  a.append(key);
  if (extended) psc::appendLe(a, static_cast<std::uint64_t>(activity), 8);
  return a;
}

// A session host's socket that answers probes as `reply` says.
class FakeHost {
 public:
  // Given the request payload, the frame to send (empty: close unanswered).
  using Reply = std::function<std::string(std::string_view request)>;

  FakeHost(const std::string& path, Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHost() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  static std::string frame(std::uint8_t tag, std::string_view payload) {
    std::string f(8, '\0');
    f[0] = static_cast<char>(tag);
    for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<char>(payload.size() >> (8 * i));
    return f + std::string(payload);
  }
  std::atomic<int> requests{0};

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One thread per connection, so a held answer holds no other.
      connections_.emplace_back([this, c] {
        char head[8];
        std::string payload;
        if (::recv(c, head, 8, MSG_WAITALL) == 8) {
          std::uint32_t len = 0;
          std::memcpy(&len, head + 1, 4);
          payload.resize(len);
          if (len == 0 || ::recv(c, payload.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len)) {
            ++requests;
            const std::string out = reply_(payload);
            if (!out.empty()) (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      });
    }
    for (auto& t : connections_) t.join();
  }
  std::vector<std::thread> connections_;
  Reply reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

ipc::Deadline within(std::chrono::milliseconds ms) {
  return ipc::Deadline::after(static_cast<std::uint64_t>(ms.count()) * 1'000'000);
}

TEST(ProgramStatusProbe, AnswersAreProvenByNonceKeyAndWriter) {
  test::TempHome home;
  const std::string path = home.file("host");
  probe::Nonce nonce{};
  nonce[0] = 7;
  std::string mode = "good";
  FakeHost host(path, [&](std::string_view r) -> std::string {
    if (mode == "ignore-activity" && r.size() == 57) return "";
    if (mode == "tag6") return FakeHost::frame(6, answerFor(r, "s1.g1", kTable));
    if (mode == "wrong-nonce") {
      std::string a = answerFor(r, "s1.g1", kTable);
      a[10] ^= 1;
      return FakeHost::frame(134, a);
    }
    if (mode == "activity-2") return FakeHost::frame(134, answerFor(r, "s1.g1", kTable, -2));
    if (mode == "no-activity") return FakeHost::frame(134, answerFor(r, "s1.g1", kTable, -1));
    return FakeHost::frame(134, answerFor(r, "s1.g1", kTable));
  });
  auto m = probe::probe(path, "s1.g1", std::string(32, 'c'), nonce, within(700ms));
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_EQ(m->instance, kTable);
  EXPECT_EQ(m->last_output_ms, 1234);
  EXPECT_EQ(m->answered_by, ::getpid());  // the kernel's word for who wrote it

  EXPECT_EQ(probe::exchange(path, "s2.g1", std::string(32, 'c'), nonce, within(700ms), probe::Mode::identity).error(),
            Error::WrongBacking);
  const struct {
    const char* mode;
    Error err;
  } refusals[] = {{"tag6", Error::ProgramDismissUnsupported},
                  {"wrong-nonce", Error::WrongNonce},
                  {"activity-2", Error::InvalidActivity}};
  for (const auto& r : refusals) {
    mode = r.mode;
    auto got = probe::exchange(path, "s1.g1", std::string(32, 'c'), nonce, within(700ms), probe::Mode::activity);
    ASSERT_FALSE(got) << r.mode;
    EXPECT_EQ(got.error(), r.err) << r.mode << " gave " << errorName(got.error());
  }
  mode = "no-activity";
  auto quiet = probe::probe(path, "s1.g1", std::string(32, 'c'), nonce, within(700ms));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->last_output_ms);
  // A host that ignores the 57-byte request is proven by the 56-byte one.
  mode = "ignore-activity";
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
      return FakeHost::frame(134, answerFor(r, "s1.g1", live_instance));
    });
  }
  std::unique_ptr<Broker> make(session_state::StateWriteOps ops = session_state::defaultWriteOps(),
                               decltype(Config::wake) wake = {}) {
    Config c;
    c.wake = std::move(wake);
    c.home = home.path();
    c.verdict = [this](std::string_view key) { return key == "s1.g1" ? verdict.load() : Verdict::indeterminate; };
    c.ops = std::move(ops);
    auto b = Broker::create(std::move(c));
    EXPECT_TRUE(b) << errorName(b.error());
    return b ? std::move(*b) : nullptr;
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
  std::string live_instance = kTable;
  std::atomic<bool> hold{false}, release{false};
  std::unique_ptr<FakeHost> host;
};

std::string errOf(const std::string& receipt) {
  const auto at = receipt.find("\"err\":");
  return at == std::string::npos ? "" : receipt.substr(at + 6, receipt.find('}', at) - at - 6);
}

TEST(ProgramStatusBroker, ProvesAdmitsAndAnswers) {
  BrokerHome h;
  auto b = h.make();
  ASSERT_TRUE(b);
  const std::int64_t now = posix_compat::monotonicMs();
  auto late = h.publish(1);
  late.reply_deadline_ms = now + 901;
  EXPECT_EQ(errOf(b->serve(late, ::getpid(), now)), "\"InvalidProgramDeadline\"");
  auto edge = h.publish(2);
  edge.reply_deadline_ms = now + 900;
  const std::string ok = b->serve(edge, ::getpid(), now);
  EXPECT_NE(ok.find("\"status\":\"committed\""), std::string::npos) << ok;
  EXPECT_EQ(b->read("s1.g1").kind, Read::Kind::available);

  // The publisher must be the process answering at the surface's socket.
  EXPECT_EQ(errOf(b->serve(h.publish(3), ::getpid() + 1, posix_compat::monotonicMs())), "\"ProgramBackingUnverified\"");
  EXPECT_EQ(errOf(b->serve(h.publish(3), std::nullopt, posix_compat::monotonicMs())), "\"ProgramBackingUnverified\"");
  // A publish naming another instance than the live one.
  EXPECT_EQ(errOf(b->serve(h.publish(3, std::string(32, 'd')), ::getpid(), posix_compat::monotonicMs())),
            "\"ProgramInstanceMismatch\"");
  // The roster has to call the backing materialized.
  h.verdict = Verdict::reserved;
  EXPECT_EQ(errOf(b->serve(h.publish(3), ::getpid(), posix_compat::monotonicMs())), "\"ProgramBackingUnverified\"");
  h.verdict = Verdict::materialized;

  // Two publishes of one surface: the older, still being proven, is superseded.
  h.hold = true;
  const int before = h.host->requests.load();
  std::string older;
  std::thread first([&] { older = b->serve(h.publish(4), ::getpid(), posix_compat::monotonicMs()); });
  // Its activity probe gave up and its identity probe waits.
  ASSERT_TRUE(test::waitUntil([&] { return h.host->requests.load() >= before + 2; }, 5s));
  std::string newer;
  std::thread second([&] { newer = b->serve(h.publish(5), ::getpid(), posix_compat::monotonicMs()); });
  ASSERT_TRUE(test::waitUntil([&] { return h.host->requests.load() >= before + 3; }, 5s));  // the newer one too
  h.release = true;
  first.join();
  second.join();
  EXPECT_EQ(errOf(older), "\"ProgramValidationSuperseded\"") << older;
  EXPECT_NE(newer.find("\"status\":\"committed\",\"staged_seq\":0,\"applied_seq\":5,\"committed_seq\":5"),
            std::string::npos)
      << newer;

  // A restarted shell (another table instance) ends the old surface.
  h.live_instance = std::string(32, 'e');
  EXPECT_EQ(errOf(b->serve(h.publish(1, h.live_instance), ::getpid(), posix_compat::monotonicMs())),
            "\"ProgramInstanceMismatch\"");
  b->maintainForTest();
  EXPECT_NE(::access(h.checkpoint().c_str(), F_OK), 0);
  EXPECT_EQ(b->ownerCount(), 0u);
  EXPECT_NE(b->serve(h.publish(1, h.live_instance), ::getpid(), posix_compat::monotonicMs()).find("\"committed\""),
            std::string::npos);
  // Retired by the roster's word: status and file go.
  b->retire("s1.g1");
  b->maintainForTest();
  EXPECT_NE(::access(h.checkpoint().c_str(), F_OK), 0);
  EXPECT_EQ(b->read("s1.g1").kind, Read::Kind::absent);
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
  const auto serve = [&](std::uint64_t seq, program_status::State state) {
    return b->serve(h.publish(seq, kTable, true, state), ::getpid(), posix_compat::monotonicMs());
  };
  EXPECT_NE(serve(1, program_status::State::blocked).find("\"committed\""), std::string::npos);
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(wakes[0], (std::pair<std::string, std::uint64_t>{"s1.g1", 1}));
  serve(2, program_status::State::blocked);
  EXPECT_EQ(count(), 1u);  // still the same blocked record
  serve(3, program_status::State::working);
  EXPECT_EQ(count(), 1u);
  serve(4, program_status::State::blocked);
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
  const std::string r = b->serve(h.publish(1), ::getpid(), posix_compat::monotonicMs());
  // In memory and renamed into place, but not known durable.
  EXPECT_NE(r.find("\"status\":\"applied\",\"staged_seq\":0,\"applied_seq\":1,\"committed_seq\":0"), std::string::npos)
      << r;
  EXPECT_EQ(::access(h.checkpoint().c_str(), F_OK), 0);
  b->maintainForTest();
  EXPECT_EQ(b->mark("s1.g1", kTable, 1).status, program_status_store::ReceiptStatus::applied);
  g_sync_fails = false;
  ASSERT_TRUE(test::waitUntil([&] {
    b->maintainForTest();
    return b->mark("s1.g1", kTable, 1).status == program_status_store::ReceiptStatus::committed;
  }, 5s));
}

TEST(ProgramStatusBroker, StartQuarantinesMisattributedCheckpointsAndDeletesNothing) {
  test::TempHome home;
  const std::string dir = home.path() + "/attention-program";
  ::mkdir(dir.c_str(), 0700);
  program_status::Snapshot s;
  s.instance = kTable;
  const std::string wrong = program_status_store::filename("s7.g1");
  {
    auto doc = program_status_store::encodeFile("s8.g1", s);
    ASSERT_TRUE(doc);
    test::writeFile(dir + "/" + wrong, *doc);
  }
  const std::string ambiguous = "ambiguous-" + std::string(54, 'x') + ".json";
  test::writeFile(dir + "/" + ambiguous, "{}");
  const std::string right = program_status_store::filename("s1.g1");
  test::writeFile(dir + "/" + right, *program_status_store::encodeFile("s1.g1", s));
  Config c;
  c.home = home.path();
  auto b = Broker::create(std::move(c));
  ASSERT_TRUE(b) << errorName(b.error());
  const std::string digest = wrong.substr(0, 64);
  const std::string moved = dir + "/quarantine/" + digest + "/checkpoint." + (*b)->instance() + ".1";
  EXPECT_EQ(::access(moved.c_str(), F_OK), 0);
  EXPECT_NE(::access((dir + "/" + wrong).c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir + "/" + ambiguous).c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir + "/" + right).c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/quarantine/" + digest).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The adopted surface is shown only once its publisher is proven again;
  // a quarantined key's state is not known.
  EXPECT_EQ((*b)->ownerCount(), 1u);
  EXPECT_EQ((*b)->read("s1.g1").kind, Read::Kind::unavailable);
  EXPECT_EQ((*b)->read("s7.g1").kind, Read::Kind::unavailable);
  EXPECT_EQ((*b)->read("s5.g1").kind, Read::Kind::absent);
}

}  // namespace
}  // namespace kel::program_status_broker
