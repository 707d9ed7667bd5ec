// Native app clients of a real session host: a forked host for /bin/sh with
// the native implementation installed, reached by the real kel relay with a
// fake app on its standard streams, and by raw sockets that speak the
// handshake themselves.
#include "app/native_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <sstream>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/native_channel.h"
#include "app/native_ipc.h"
#include "app/native_protocol.h"
#include "host_services/host_services.h"
#include "session_host/host_loop_fixture.h"
#include "state/session_state.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/fake_app.h"

namespace kel::host_loop::test_fixture {
namespace native_host_test {

namespace np = native_protocol;
using native_channel::Kind;
using Bytes = test::FakeApp::Bytes;

class NativeHostTest : public HostLoopTest {
 protected:
  void TearDown() override {
    if (relay_ > 0) {
      ::kill(relay_, SIGKILL);
      ::waitpid(relay_, nullptr, 0);
    }
    HostLoopTest::TearDown();
  }

  // A host for /bin/sh whose loop serves native clients.
  void startNative(const std::string& name) {
    name_ = name;
    d_ = std::make_unique<host_record::Record>(cfg_, name);
    d_->command = {"/bin/sh"};
    d_->quiet = true;
    Services services = host_services::baseServices();
    native_host::install(services);
    installHooks(*d_, std::move(services));
    auto made = d_->ensureSession();
    ASSERT_TRUE(made) << errorName(made.error());
    auto probe = ipc::probeSessionBy(d_->socket_path, ipc::Deadline::after(5'000'000'000ull));
    ASSERT_TRUE(probe) << errorName(probe.error());
    shell_ = probe->info.pid;
    shells_.push_back(shell_);
    host_ = parentOf(shell_);
  }

  // The real relay on a pipe pair, with the fake app at the other ends.
  std::unique_ptr<test::FakeApp> startRelay(bool active) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args{KEL_BINARY, "--kel-internal-native-attach-v1"};
    if (active) args.push_back("--kel-internal-native-active-v1");
    for (const char* w : {"--no-create", "--local-only", "--expect-backing"}) args.push_back(w);
    args.push_back(name_);
    args.push_back(name_);
    // Made before the fork: a child of a process with threads that
    // allocated could wait forever for a lock one of them held.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    relay_ = ::fork();
    if (relay_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return std::make_unique<test::FakeApp>(in[1], out[0]);
  }

  int relayStatus() {
    int st = 0;
    if (!waitUntil([&] { return ::waitpid(relay_, &st, WNOHANG) == relay_; }, 10s)) return -1;
    relay_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  pid_t relay_ = 0;
};

struct Seen {
  Kind kind;
  np::Packet packet{Kind::ready, np::Ready{}};
  Bytes wire;
};

// Reads packets until `done` holds for one of them; every packet read is kept.
bool readUntil(test::FakeApp& app, std::vector<Seen>& seen, const std::function<bool(const Seen&)>& done,
               std::chrono::milliseconds limit = 10s) {
  static std::array<np::Operation, np::kMaxOperations> ops;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto wire = app.readPacket(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!wire) return false;
    seen.push_back({Kind::ready, {Kind::ready, np::Ready{}}, std::move(*wire)});
    // The packet's views point into the wire bytes it keeps.
    auto p = test::FakeApp::decode(seen.back().wire, ops);
    if (!p) return false;
    seen.back().kind = p->kind;
    seen.back().packet = *p;
    if (done(seen.back())) return true;
  }
  return false;
}

std::string outputText(const std::vector<Seen>& seen, np::Scope scope) {
  std::string text;
  for (const auto& s : seen) {
    if (s.kind != Kind::output) continue;
    const auto& o = std::get<np::Output>(s.packet.body);
    if (o.scope == scope) text.append(reinterpret_cast<const char*>(o.bytes.data()), o.bytes.size());
  }
  return text;
}

np::Packet userInput(np::WriteId id, std::string_view text) {
  return {Kind::user_input, np::Fragment{id, 0, text.size(),
                                         np::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())}};
}

TEST_F(NativeHostTest, RelayReplaysFencesAndCarriesInputBothWays) {
  startNative("s7");
  {
    auto c = attach();
    c->send(ipc::Tag::Input, "echo before-$((6*7))\n");
    ASSERT_TRUE(c->readOutput("before-42"));
    c->send(ipc::Tag::Detach);
  }
  auto app = startRelay(false);
  // The ready record comes first, whole.
  auto ready = app->readBytes(64);
  ASSERT_TRUE(ready);
  std::array<np::Operation, np::kMaxOperations> ops;
  auto r = test::FakeApp::decode(*ready, ops);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->kind, Kind::ready);
  EXPECT_EQ(std::get<np::Ready>(r->body).daemon, np::Ready::Daemon::native);

  std::vector<Seen> seen;
  ASSERT_TRUE(readUntil(*app, seen, [](const Seen& s) { return s.kind == Kind::init_applied_fence; }));
  EXPECT_NE(outputText(seen, np::Scope::replay).find("before-42"), std::string::npos);
  const auto& fence = std::get<np::Fence>(seen.back().packet.body);
  EXPECT_EQ(fence.replay, 1u);
  EXPECT_EQ(fence.epoch, 0u);

  ASSERT_TRUE(app->send(userInput(1, "echo hi-$((2+3))\n")));
  seen.clear();
  ASSERT_TRUE(readUntil(*app, seen, [&](const Seen&) {
    return outputText(seen, np::Scope::inactive).find("hi-5") != std::string::npos;
  }));
  // The app's end closes the relay; the shell lives on.
  app->closeWrite();
  EXPECT_EQ(relayStatus(), 0);
  EXPECT_TRUE(waitUntil([&] { return log().find("close_reason=read_eof") != std::string::npos; }, 10s));
  EXPECT_EQ(::kill(shell_, 0), 0);
}

TEST_F(NativeHostTest, NativeEntryEndsWithTheChannelsStatuses) {
  // The entry resolves its backing like every attach; the status of each
  // refusal depends on the channel. No slot and no socket: an identity
  // nothing resolves.
  name_ = "s5";
  {
    auto app = startRelay(false);
    EXPECT_EQ(relayStatus(), 1);
  }
  {
    auto app = startRelay(true);
    EXPECT_EQ(relayStatus(), 73);
  }
  // A materialized slot without a socket: absent.
  {
    session_state::SessionState st;
    st.next_shell_durable_id = 7;
    st.next_shell_backing_generation = 2;
    session_state::ShellSlot slot;
    slot.handle = "s6";
    slot.backing_id = "s6.g1";
    slot.materialized = true;
    st.shell_slots.push_back(slot);
    auto doc = session_state::serializeDaemonDoc(st);
    ASSERT_TRUE(doc);
    test::writeFile(home_.path() + "/keld-state.json", *doc);
    // The home's epoch, which the slot's liveness is judged in.
    test::writeFile(cfg_.socket_dir + "/epoch",
                    test::readFile("/proc/sys/kernel/random/boot_id").substr(0, 36) + "~" + std::string(32, 'c'));
  }
  name_ = "s6.g1";
  {
    auto app = startRelay(false);
    EXPECT_EQ(relayStatus(), 43);
  }
  {
    auto app = startRelay(true);
    EXPECT_EQ(relayStatus(), 74);
  }
  // SIGTERM while relaying is a local detach; the shell stays.
  startNative("s4");
  auto app = startRelay(false);
  ASSERT_TRUE(app->readBytes(64));
  ASSERT_EQ(::kill(relay_, SIGTERM), 0);
  EXPECT_EQ(relayStatus(), 0);
  EXPECT_EQ(::kill(shell_, 0), 0);
}

std::string hexOf(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST_F(NativeHostTest, ActiveViewAnswersColourQueriesOrIsReleasedAfterTenSeconds) {
  startNative("s6");
  auto app = startRelay(true);
  std::vector<Seen> seen;
  ASSERT_TRUE(app->readBytes(64));
  // The view declares its UI, then acknowledges the init fence.
  ASSERT_TRUE(app->send({Kind::client_state, np::ClientState{1, 3, true, true, np::Scheme::dark}}));
  ASSERT_TRUE(readUntil(*app, seen, [](const Seen& s) { return s.kind == Kind::init_applied_fence; }));
  const auto fence = std::get<np::Fence>(seen.back().packet.body);
  ASSERT_TRUE(app->send({Kind::applied, np::Applied{fence.replay, 1, 3, fence.epoch}}));

  // The shell reads the answer raw and prints it in hex.
  const std::string answer = "\x1b]11;rgb:1111/2222/3333\x07";
  ASSERT_TRUE(app->send(userInput(
      1, "stty -echo -icanon; printf '\\033]11;?\\a'; head -c 24 | od -An -tx1 | tr -d ' \\n'; echo; stty sane\n")));
  seen.clear();
  ASSERT_TRUE(readUntil(*app, seen, [](const Seen& s) { return s.kind == Kind::capture_color; }, 20s));
  const auto d = std::get<np::Descriptor>(seen.back().packet.body);
  EXPECT_EQ(d.family, np::Family::dynamic);
  ASSERT_TRUE(app->send({Kind::generated_color,
                         np::GeneratedColor{np::Capture{
                             d.key, d.selection, 3,
                             np::Bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())}}}));
  ASSERT_TRUE(readUntil(*app, seen, [&](const Seen&) {
    return outputText(seen, np::Scope::live).find(hexOf(answer)) != std::string::npos;
  }, 20s)) << outputText(seen, np::Scope::live);

  // A query nobody answers is told and released once the owner's time is up.
  ASSERT_TRUE(app->send(userInput(2, "printf '\\033]11;?\\a'\n")));
  seen.clear();
  ASSERT_TRUE(readUntil(*app, seen, [](const Seen& s) { return s.kind == Kind::capture_color; }, 20s));
  const auto unanswered = std::get<np::Descriptor>(seen.back().packet.body).key;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(readUntil(*app, seen, [](const Seen& s) { return s.kind == Kind::release_color; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 9s);
  EXPECT_EQ(std::get<np::Release>(seen.back().packet.body).key, unanswered);
  bool told = false;
  for (const auto& s : seen) {
    if (s.kind != Kind::appearance_status) continue;
    const auto& st = std::get<np::Status>(s.packet.body);
    told = told || (st.reason == np::Failure::owner_reply_timeout && st.first_query == unanswered.query);
  }
  EXPECT_TRUE(told);
}

// Clock ticks (user + system) the process has used so far.
long cpuTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the name: state is 3rd; utime and stime are 14th and 15th.
  for (int k = 3; k <= 13; ++k) in >> field;
  in >> utime >> stime;
  return utime + stime;
}

TEST_F(NativeHostTest, ParkedNativeInputLeavesTheLoopIdleUntilTheShellReads) {
  ::signal(SIGPIPE, SIG_IGN);
  startNative("s4");
  {
    // The shell stops reading its terminal: every byte typed from now on
    // piles up in front of it.
    auto c = attach();
    c->send(ipc::Tag::Input, "stty raw -echo; echo rea''dy; exec sleep 600\n");
    ASSERT_TRUE(c->readOutput("ready"));
    c->send(ipc::Tag::Detach);
  }
  auto app = startRelay(false);
  ASSERT_TRUE(app->readBytes(64));
  std::vector<Seen> seen;
  ASSERT_TRUE(readUntil(*app, seen, [](const Seen& s) { return s.kind == Kind::init_applied_fence; }));

  // Far more input than the host's queue and the kernel's buffers hold: the
  // host parks a fragment, stops reading, and the sender blocks.
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string chunk(60000, 'x');
    for (np::WriteId id = 1; id <= 200; ++id) {
      if (!app->send(userInput(id, chunk))) return;
      sent += chunk.size();
    }
  });
  std::size_t last = 0;
  auto still_since = std::chrono::steady_clock::now();
  const bool blocked = waitUntil(
      [&] {
        const std::size_t now_sent = sent.load();
        if (now_sent != last) {
          last = now_sent;
          still_since = std::chrono::steady_clock::now();
          return false;
        }
        return now_sent >= 400000 && std::chrono::steady_clock::now() - still_since >= 1s;
      },
      30s);
  ASSERT_TRUE(blocked) << "sent " << sent.load();
  ASSERT_LT(sent.load(), std::size_t{200} * 60000);

  // While the input waits, the host sleeps in its poll.
  const long before = cpuTicks(host_);
  std::this_thread::sleep_for(1s);
  const long used = cpuTicks(host_) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 5) << "host ticks in one second: " << used;

  // The relay's end fails the blocked sender.
  test::killGroup(shell_);
  ::kill(relay_, SIGKILL);
  sender.join();
  app->closeWrite();
}

// One raw socket that runs the handshake itself.
struct RawNative {
  explicit RawNative(const std::string& path) : conn(path) {}

  void request() { sendFrame(native_channel::IpcTag::challenge_request, native_ipc::encodeChallengeRequest()); }
  std::optional<np::Challenge> challenge() {
    if (!conn.readUntil([&] { return has(136); }, 10s)) return std::nullopt;
    auto p = payload(136);
    auto c = native_ipc::decodeChallenge(np::Bytes(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
    if (!c) return std::nullopt;
    return *c;
  }
  void offer(const np::Challenge& c, std::uint16_t features = native_ipc::kFeatureNative) {
    sendFrame(native_channel::IpcTag::offer, native_ipc::encodeOffer(np::Offer{c, features}));
  }
  bool accepted() { return conn.readUntil([&] { return has(132); }, 10s); }
  bool closedByHost() { return conn.readUntil([&] { return conn.eof; }, 10s); }

  template <std::size_t N>
  void sendFrame(native_channel::IpcTag tag, const std::array<std::uint8_t, N>& bytes) {
    std::string frame;
    ASSERT_TRUE(ipc::appendMessage(frame, static_cast<std::uint8_t>(tag),
                                   std::string_view(reinterpret_cast<const char*>(bytes.data()), N)));
    ASSERT_EQ(::write(conn.fd(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  bool has(std::uint8_t tag) const {
    for (const auto& [t, p] : conn.frames)
      if (t == tag) return true;
    return false;
  }
  std::string payload(std::uint8_t tag) const {
    for (const auto& [t, p] : conn.frames)
      if (t == tag) return p;
    return {};
  }

  Conn conn;
};

TEST_F(NativeHostTest, AdmitsAHundredTwentyEightNativeConnectionsAndRefusesTheNext) {
  startNative("s8");
  std::vector<std::unique_ptr<RawNative>> held;
  for (std::uint32_t k = 0; k < native_ipc::kAdmissionMax; ++k) {
    auto n = std::make_unique<RawNative>(path());
    ASSERT_TRUE(n->conn.ok());
    n->request();
    auto c = n->challenge();
    ASSERT_TRUE(c) << "connection " << k;
    // Accepted connections keep their admission without a deadline.
    n->offer(*c);
    ASSERT_TRUE(n->accepted()) << "connection " << k;
    held.push_back(std::move(n));
  }
  RawNative over(path());
  over.request();
  EXPECT_TRUE(over.closedByHost());
  EXPECT_FALSE(over.has(136));
  EXPECT_TRUE(waitUntil([&] { return log().find("err=NativeConnectionCapacity") != std::string::npos; }, 10s));
  // A place given back is taken again.
  // Earlier connections may have logged the same reason: the wait is for
  // one more line of it than before the place was given back.
  const auto eofs = [&] {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find("close_reason=read_eof"); at != std::string::npos;
         at = text.find("close_reason=read_eof", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = eofs();
  held.pop_back();
  EXPECT_TRUE(waitUntil([&] { return eofs() > before; }, 10s));
  RawNative again(path());
  again.request();
  EXPECT_TRUE(again.challenge());
}

TEST_F(NativeHostTest, ProtocolBreachesCloseTheClientAsAProtocolError) {
  startNative("s9");
  struct Case {
    const char* name;
    std::function<void(RawNative&)> act;
    const char* err;
  };
  const Case cases[] = {
      {"input after acceptance",
       [](RawNative& n) {
         n.request();
         auto c = n.challenge();
         ASSERT_TRUE(c);
         n.offer(*c);
         ASSERT_TRUE(n.accepted());
         n.conn.send(ipc::Tag::Input, "x");
       },
       "InvalidOperation"},
      {"offer without a challenge",
       [](RawNative& n) {
         n.offer(np::Challenge{7, {}});
       },
       "Unnegotiated"},
      {"challenge after plain input",
       [](RawNative& n) {
         n.conn.send(ipc::Tag::Input, "");
         n.request();
       },
       "InvalidState"},
      {"challenge after a paste the host took before the peer was a client",
       [](RawNative& n) {
         n.conn.send(ipc::Tag::SendPaste, "");
         ASSERT_TRUE(n.conn.readFrame(ipc::Tag::SendResult));
         n.request();
       },
       "InvalidState"},
      {"challenge with a reply queued",
       [](RawNative& n) {
         // One write: a declaration, an Info request and the challenge request.
         std::string w;
         ASSERT_TRUE(ipc::appendMessage(w, std::uint8_t{32}, ""));
         ASSERT_TRUE(ipc::appendMessage(w, ipc::Tag::Info, ""));
         auto req = native_ipc::encodeChallengeRequest();
         ASSERT_TRUE(ipc::appendMessage(w, std::uint8_t{135},
                                        std::string_view(reinterpret_cast<const char*>(req.data()), req.size())));
         ASSERT_EQ(::write(n.conn.fd(), w.data(), w.size()), static_cast<ssize_t>(w.size()));
       },
       "InvalidState"},
  };
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawNative n(path());
    c.act(n);
    EXPECT_TRUE(n.closedByHost());
    ++warnings;
    const std::string needle = std::string("err=") + c.err;
    EXPECT_TRUE(waitUntil(
        [&] {
          const std::string l = log();
          std::size_t count = 0;
          for (auto at = l.find("native.transport_error"); at != std::string::npos;
               at = l.find("native.transport_error", at + 1)) {
            ++count;
          }
          return count >= warnings;
        },
        10s));
    // The case's own record names its error.
    const std::string l = log();
    const auto last = l.rfind("native.transport_error");
    ASSERT_NE(last, std::string::npos);
    const std::string line = l.substr(last, l.find('\n', last) - last);
    EXPECT_NE(line.find(needle), std::string::npos) << line;
  }
  EXPECT_NE(log().find("close_reason=native_protocol_error"), std::string::npos);
  EXPECT_EQ(::kill(shell_, 0), 0);
}

}  // namespace
}  // namespace kel::host_loop::test_fixture
