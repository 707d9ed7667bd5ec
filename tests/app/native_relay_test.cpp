/*
 * Runs the relay between a fake app and a fake host and checks what crosses it and how it ends.
 * Rig starts the relay on its own thread over a socket pair and pipes, the test plays the host
 * through FakeHost, and FakeApp holds the app's ends. A full run goes through the handshake, Init,
 * ready and traffic, then joins the thread and looks at the recorded end. That end is written by
 * the relay thread, so it may be read only after the join. Other tests break the order with hosts
 * that stay silent, hang up, grant too much or send misplaced frames.
 */
#include "app/native_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "app/native_ipc.h"
#include "app/native_launch.h"
#include "support/fake_app.h"

namespace kel {
namespace native_relay_test {

namespace np = native_protocol;
namespace nr = native_relay;
using native_channel::IpcTag;
using native_channel::Kind;
using Bytes = std::vector<std::uint8_t>;

// Both enums are values of the same one-byte frame tag, so the tests can pass either kind to
// expect and send.
std::uint8_t tag(IpcTag t) { return static_cast<std::uint8_t>(t); }
std::uint8_t tag(ipc::Tag t) { return static_cast<std::uint8_t>(t); }

// The session host's end of the relay's socket.
struct FakeHost {
  int fd;
  ipc::SocketBuffer in{ipc::BufferKind::peer};

  std::optional<std::pair<std::uint8_t, Bytes>> frame(int timeout_ms = 5000) {
    for (int i = 0; i < 1000; ++i) {
      // Frames already buffered come first. One read can bring several, and polling before looking
      // here could wait for bytes that have already arrived. The payload is copied so the result
      // does not depend on a buffer that later reads refill.
      if (auto f = in.next()) return std::make_pair(f->tag, Bytes(f->payload.begin(), f->payload.end()));
      pollfd p{fd, POLLIN, 0};
      // The timeout applies to one wait, not to the whole call. A timeout, a poll error, a read
      // error and a closed peer all give the same nullopt, so callers cannot tell silence from a
      // hangup.
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      auto r = in.read(fd);
      if (!r || *r == 0) return std::nullopt;
    }
    return std::nullopt;
  }
  // The next frame, which must carry this tag.
  Bytes expect(std::uint8_t t, int timeout_ms = 5000) {
    auto f = frame(timeout_ms);
    EXPECT_TRUE(f) << "no frame, wanted tag " << int(t);
    // A missing frame is already recorded as a failure; the empty result lets the helper return. A
    // frame with the wrong tag still has its payload returned.
    if (!f) return {};
    EXPECT_EQ(f->first, t);
    return f->second;
  }
  void send(std::uint8_t t, const Bytes& payload) {
    // ASSERT needs a function returning void and leaves just this function, so the calling test
    // goes on after a failed send. The cast lets IpcTag values use the same sender.
    ASSERT_TRUE(ipc::send(fd, static_cast<ipc::Tag>(t),
                          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
  }
  // The encoders return fixed-size arrays of bytes or of char. Both templates copy into Bytes,
  // which makes the inner call pick the plain overload above.
  template <std::size_t N>
  void send(std::uint8_t t, const std::array<std::uint8_t, N>& a) {
    send(t, Bytes(a.begin(), a.end()));
  }
  template <std::size_t N>
  void send(std::uint8_t t, const std::array<char, N>& a) {
    send(t, Bytes(a.begin(), a.end()));
  }
  void relay(const np::Packet& p) { send(tag(IpcTag::relay), test::FakeApp::encode(p)); }
};

// A relay running on its own thread between a fake app and a fake host.
struct Rig {
  int host_end = -1;
  std::unique_ptr<test::FakeApp> app;
  std::unique_ptr<nr::Relay> relay;
  std::thread thread;
  // Written on the relay thread without a lock; join() is what makes it ready to read.
  nr::End end;
  bool ended = false;

  // input_fd: where the relay reads the app (defaults to a pipe).
  void start(nr::Mode mode, int relay_input = -1, int app_write = -1) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    host_end = sv[1];
    int in[2], out[2];
    if (relay_input < 0) {
      ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
      relay_input = in[0];
      app_write = in[1];
    }
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    app = std::make_unique<test::FakeApp>(app_write, out[0]);
    // Static so that the bytes outlive this function, while the relay goes on running after it
    // returns.
    static const Bytes declaration{'a', 'g', 'e', 'n', 't'};
    nr::Declarations decl;
    decl.upstream = declaration;
    // The relay takes ownership of these descriptors, so nothing here closes them. The 24 by 80
    // size is what the host later receives in Init.
    auto r = nr::Relay::create({sv[0], relay_input, out[1], -1}, decl, ipc::Resize{24, 80, 0, 0}, mode,
                               native_ipc::systemNow());
    ASSERT_TRUE(r) << errorName(r.error());
    relay = std::move(*r);
    // Started last, once the relay is in place. The lambda holds this, so a Rig must stay where it
    // is while the thread runs.
    thread = std::thread([this] {
      end = relay->run();
      ended = true;
    });
  }
  void join() {
    // The check lets a test join early and the destructor join again without harm.
    if (thread.joinable()) thread.join();
  }
  // Closing the host end first makes the relay see a hangup, so the join does not wait on a relay
  // that still expects traffic. The join must happen because destroying a joinable std::thread
  // terminates the program. Members are destroyed after this body, so the relay outlives its
  // thread.
  ~Rig() {
    if (host_end >= 0) ::close(host_end);
    join();
  }
};

// Host side of the handshake; returns the challenge it sent.
np::Challenge handshake(FakeHost& host, std::uint16_t granted) {
  EXPECT_EQ(host.expect(tag(ipc::Tag::AgentDeclaration)), (Bytes{'a', 'g', 'e', 'n', 't'}));
  auto req = host.expect(tag(IpcTag::challenge_request));
  EXPECT_TRUE(native_ipc::decodeChallengeRequest(req));
  np::Challenge ch;
  ch.lifetime = 42;
  // The bytes 0, 3, 6 and so on all differ, so an offer that returned them shifted, cut short or
  // zeroed would not compare equal to the challenge.
  for (std::size_t i = 0; i < ch.random.size(); ++i) ch.random[i] = static_cast<std::uint8_t>(i * 3);
  host.send(tag(IpcTag::challenge), native_ipc::encodeChallenge(ch));
  auto offer = native_ipc::decodeOffer(host.expect(tag(IpcTag::offer)));
  EXPECT_TRUE(offer);
  if (offer) {
    EXPECT_EQ(offer->challenge, ch);
  }
  // An accept has the layout of an offer: the same challenge with the features granted. It is sent
  // even if the offer was wrong, since the expectations above do not stop the function.
  host.send(tag(IpcTag::accept), native_ipc::encodeOffer({ch, granted}));
  return ch;
}

TEST(NativeRelay, NativeSessionFromReadyToTruncatedEnd) {
  Rig rig;
  rig.start(nr::Mode::inactive);
  FakeHost host{rig.host_end};
  handshake(host, 1);
  auto init = ipc::decodeResize(std::string_view(reinterpret_cast<const char*>(host.expect(tag(ipc::Tag::Init)).data()), 8));
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, (ipc::Resize{24, 80, 0, 0}));

  // The first 64 bytes the app reads are the relay's own ready packet.
  auto ready = rig.app->readBytes(64);
  // 8 header bytes and the 56-byte ready payload.
  ASSERT_TRUE(ready);
  std::array<np::Operation, np::kMaxOperations> ops;
  auto rp = test::FakeApp::decode(*ready, ops);
  ASSERT_TRUE(rp) << errorName(rp.error());
  ASSERT_EQ(rp->kind, Kind::ready);
  const auto& r = std::get<np::Ready>(rp->body);
  // The lifetime comes from the challenge that handshake() sent.
  EXPECT_EQ(r.lifetime, 42u);
  EXPECT_EQ(r.replay, 1u);
  EXPECT_EQ(r.live_offset, 0u);
  EXPECT_EQ(r.daemon, np::Ready::Daemon::native);
  EXPECT_FALSE(r.epoch);

  // Both outputs use the same host tag. The relay gives them their scope by their place: what
  // comes before the fence is replay, what comes after it is live, here with the inactive scope.
  host.send(tag(ipc::Tag::Output), Bytes{'o', 'l', 'd'});
  host.relay({Kind::init_applied_fence, np::Fence{1, 0, 0, 0}});
  host.send(tag(ipc::Tag::Output), Bytes{'n', 'e', 'w'});
  auto replayed = rig.app->readPacket();
  ASSERT_TRUE(replayed);
  auto p1 = test::FakeApp::decode(*replayed, ops);
  ASSERT_TRUE(p1);
  EXPECT_EQ(std::get<np::Output>(p1->body).scope, np::Scope::replay);
  auto fence = rig.app->readPacket();
  ASSERT_TRUE(fence);
  EXPECT_EQ(test::FakeApp::decode(*fence, ops)->kind, Kind::init_applied_fence);
  auto live = rig.app->readPacket();
  ASSERT_TRUE(live);
  auto p3 = test::FakeApp::decode(*live, ops);
  EXPECT_EQ(std::get<np::Output>(p3->body).scope, np::Scope::inactive);

  // A user write reaches the host unchanged inside one engine frame.
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  const Bytes packet = test::FakeApp::encode({Kind::user_input, np::Fragment{1, 0, 5, hello}});
  ASSERT_TRUE(rig.app->writeBytes(packet));
  EXPECT_EQ(host.expect(tag(IpcTag::engine)), packet);
  // A resize travels as the host's own Resize frame.
  ASSERT_TRUE(rig.app->send({Kind::resize, np::Resize{30, 100, 0, 0}}));
  auto resize = host.expect(tag(ipc::Tag::Resize));
  EXPECT_EQ(*ipc::decodeResize(std::string_view(reinterpret_cast<const char*>(resize.data()), resize.size())),
            (ipc::Resize{30, 100, 0, 0}));

  // The app's stream ends inside a packet.
  Bytes half(packet.begin(), packet.begin() + 12);
  ASSERT_TRUE(rig.app->writeBytes(half));
  // The relay would go on waiting for the other 25 bytes; the end of the stream is what turns the
  // partial packet into an error.
  rig.app->closeWrite();
  rig.join();
  EXPECT_EQ(rig.end.kind, nr::End::Kind::failed);
  EXPECT_EQ(rig.end.error, Error::Truncated);
}

// Follows the fallback for a host without the native handshake. An answer to the Info probe makes
// the relay go on with Init, and from then on it translates between the app's packets and the
// host's plain frames.
TEST(NativeRelay, LegacyHostIsProbedAndTranslated) {
  Rig rig;
  rig.start(nr::Mode::inactive);
  FakeHost host{rig.host_end};
  host.expect(tag(ipc::Tag::AgentDeclaration));
  host.expect(tag(IpcTag::challenge_request));
  // The host never answers the challenge: after a second it is asked for Info.
  auto probe = host.frame(3000);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->first, tag(ipc::Tag::Info));
  EXPECT_TRUE(probe->second.empty());
  ipc::Info info;
  info.cmd = "sh";
  host.send(tag(ipc::Tag::Info), ipc::encodeInfo(info));
  host.expect(tag(ipc::Tag::Init));
  // This second Info follows Init and serves as a marker: its reply, sent below after the old
  // output, tells the relay that the replay is over.
  host.expect(tag(ipc::Tag::Info));
  // Nothing reaches the app until the replay ends.
  host.send(tag(ipc::Tag::Output), Bytes{'o', 'l', 'd'});
  EXPECT_FALSE(rig.app->readBytes(1, std::chrono::milliseconds(100)));
  host.send(tag(ipc::Tag::Info), ipc::encodeInfo(info));
  std::array<np::Operation, np::kMaxOperations> ops;
  std::vector<Kind> kinds;
  // The host sent neither a ready packet nor a fence, so the relay made both itself, around the
  // output it had held back.
  for (int i = 0; i < 3; ++i) {
    auto p = rig.app->readPacket();
    ASSERT_TRUE(p) << i;
    auto d = test::FakeApp::decode(*p, ops);
    ASSERT_TRUE(d);
    kinds.push_back(d->kind);
    if (d->kind == Kind::ready) {
      EXPECT_EQ(std::get<np::Ready>(d->body).daemon, np::Ready::Daemon::legacy);
    }
  }
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::ready, Kind::output, Kind::init_applied_fence}));

  ASSERT_TRUE(rig.app->send({Kind::user_input, np::Fragment{1, 0, 2, Bytes{'l', 's'}}}));
  // The packet header and the fragment fields are stripped; a legacy host gets the data bytes
  // alone.
  EXPECT_EQ(host.expect(tag(ipc::Tag::Input)), (Bytes{'l', 's'}));
  // Sent ahead of another input on purpose. Had it been passed on, the next frame would not be the
  // carriage return expected below.
  ASSERT_TRUE(rig.app->send({Kind::client_state, np::ClientState{1, 0, true, true, np::Scheme::dark}}));
  ASSERT_TRUE(rig.app->send({Kind::generated_other, np::Fragment{2, 0, 1, Bytes{'\r'}}}));
  EXPECT_EQ(host.expect(tag(ipc::Tag::Input)), (Bytes{'\r'}));  // client_state was dropped

  std::array<char, ipc::kGoodbyeMax> g;
  auto bye = ipc::encodeGoodbye({ipc::GoodbyeCause::shell_ended, ipc::ShellStatus{ipc::ShellStatus::Kind::exited, 3}}, g);
  host.send(tag(ipc::Tag::Goodbye), Bytes(bye.begin(), bye.end()));
  rig.join();
  EXPECT_EQ(rig.end.kind, nr::End::Kind::goodbye);
  ASSERT_TRUE(rig.relay->goodbye());
  EXPECT_EQ(rig.relay->goodbye()->cause, ipc::GoodbyeCause::shell_ended);
}

// The relay wants the active feature but is granted 1 alone. The app's first packet is then
// unsupported in place of ready, and the relay ends without the host closing the connection.
TEST(NativeRelay, ActiveModeWithoutTheActiveFeatureIsUnsupported) {
  Rig rig;
  rig.start(nr::Mode::active);
  FakeHost host{rig.host_end};
  handshake(host, 1);
  std::array<np::Operation, np::kMaxOperations> ops;
  auto p = rig.app->readPacket();
  ASSERT_TRUE(p);
  auto d = test::FakeApp::decode(*p, ops);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->kind, Kind::unsupported);
  EXPECT_EQ(std::get<np::Unsupported>(d->body).reason, np::UnsupportedReason::inactive_only);
  rig.join();
  EXPECT_EQ(rig.end.kind, nr::End::Kind::unsupported);
}

TEST(NativeRelay, AcceptGrantingAnUnofferedFeatureIsRefused) {
  Rig rig;
  rig.start(nr::Mode::inactive);
  FakeHost host{rig.host_end};
  // An inactive relay does not offer the second bit of 3, so the accept exceeds the offer.
  handshake(host, 3);
  rig.join();
  EXPECT_EQ(rig.end.error, Error::UnexpectedAcceptance);
}

TEST(NativeRelay, RefusesCaptureDuringReplayAndEarlyAppBytes) {
  {
    Rig rig;
    rig.start(nr::Mode::active);
    FakeHost host{rig.host_end};
    handshake(host, 3);
    host.expect(tag(ipc::Tag::Init));
    std::array<np::Operation, 1> q{np::Operation{np::OperationKind::query, {np::TargetKind::palette, 1}, 0}};
    // The descriptor is in order for its time: the span 10 to 20 is valid and 42 is the lifetime
    // from the handshake. It is refused because no fence has ended the replay yet.
    host.relay({Kind::capture_color,
                np::Descriptor{{1, 1, 20}, 10, 1, {42, 1, 1}, q, np::Family::palette, np::Terminator::bel}});
    rig.join();
    EXPECT_EQ(rig.end.error, Error::InvalidOperation);
  }
  {
    Rig rig;
    rig.start(nr::Mode::inactive);
    FakeHost host{rig.host_end};
    host.expect(tag(ipc::Tag::AgentDeclaration));
    // A valid packet, but the challenge is still unanswered, and the app may not send anything
    // before ready.
    ASSERT_TRUE(rig.app->send({Kind::resize, np::Resize{1, 1, 0, 0}}));
    rig.join();
    EXPECT_EQ(rig.end.error, Error::Unnegotiated);
  }
}

TEST(NativeRelay, HostThatNeverAnswersIsProbedWithInfoThenTimesOut) {
  using namespace std::chrono_literals;
  Rig rig;
  // Taken before the relay starts, so the measured delay cannot come out shorter than the relay's
  // own wait.
  const auto created = std::chrono::steady_clock::now();
  rig.start(nr::Mode::inactive);
  FakeHost host{rig.host_end};
  host.expect(tag(ipc::Tag::AgentDeclaration));
  host.expect(tag(IpcTag::challenge_request));
  // No challenge: a second later the relay asks an empty Info instead.
  auto probe = host.frame(10000);
  ASSERT_TRUE(probe);
  const auto probed = std::chrono::steady_clock::now();
  EXPECT_EQ(probe->first, tag(ipc::Tag::Info));
  EXPECT_TRUE(probe->second.empty());
  EXPECT_GE(probed - created, 900ms);
  // No Info reply either: another second and the handshake is over.
  EXPECT_FALSE(host.frame(10000));
  rig.join();
  EXPECT_EQ(rig.end.kind, nr::End::Kind::failed);
  EXPECT_EQ(rig.end.error, Error::HandshakeTimeout);
  // probed was taken a little after the relay sent its probe, so the full second may look slightly
  // shorter from here. 900 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - probed, 900ms);
}

// A host that closes the relay's connection before the handshake is over
// has told the app nothing, so the attach never began; once the app has
// been told the session is ready, it is an attach that ended.
TEST(NativeRelay, AHostClosedDuringTheHandshakeEndsARelayThatNeverBegan) {
  struct Case {
    const char* where;
    // Plays the host up to the chosen point; the loop below then hangs up. An ASSERT inside such a
    // lambda leaves the lambda, not the test.
    std::function<void(FakeHost&)> until;
    bool in_handshake;
  };
  const Case cases[] = {
      {"before the challenge", [](FakeHost&) {}, true},
      {"after the offer",
       [](FakeHost& host) {
         np::Challenge ch;
         ch.lifetime = 7;
         host.send(tag(IpcTag::challenge), native_ipc::encodeChallenge(ch));
         host.expect(tag(IpcTag::offer));
       },
       true},
      {"after the Info probe",
       [](FakeHost& host) {
         auto probe = host.frame(10000);
         ASSERT_TRUE(probe);
         EXPECT_EQ(probe->first, tag(ipc::Tag::Info));
       },
       true},
      {"after ready",
       [](FakeHost& host) {
         np::Challenge ch;
         ch.lifetime = 7;
         host.send(tag(IpcTag::challenge), native_ipc::encodeChallenge(ch));
         auto offer = native_ipc::decodeOffer(host.expect(tag(IpcTag::offer)));
         ASSERT_TRUE(offer);
         host.send(tag(IpcTag::accept), native_ipc::encodeOffer({ch, 1}));
         host.expect(tag(ipc::Tag::Init));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Rig rig;
    rig.start(nr::Mode::inactive);
    FakeHost host{rig.host_end};
    host.expect(tag(ipc::Tag::AgentDeclaration));
    host.expect(tag(IpcTag::challenge_request));
    // After this step the host end is closed and replaced by -1, so that Rig's destructor does not
    // close the same number again, when it could already belong to another file.
    c.until(host);
    ::close(std::exchange(rig.host_end, -1));
    rig.join();
    EXPECT_EQ(rig.end.kind, nr::End::Kind::server_closed);
    EXPECT_EQ(rig.end.in_handshake, c.in_handshake);
    // Before the handshake ends the app's stream ends with nothing on it.
    if (c.in_handshake) {
      EXPECT_FALSE(rig.app->readBytes(1, std::chrono::seconds(5)));
    }
  }
}

TEST(NativeRelay, HostFramesOutOfPlaceEndTheRelay) {
  struct Case {
    const char* name;
    std::string bytes;
    Error error;
  };
  // The lengths are given explicitly because the bytes contain zeros, at which a std::string made
  // from a plain literal would stop.
  const Case cases[] = {
      // Shell output before any challenge.
      {"output in the challenge", std::string("\x01\x02\x00\x00\x00\x00\x00\x00hi", 10), Error::InvalidLength},
      // Half a challenge header, then silence past the deadline.
      {"unfinished frame", std::string("\x88\x30\x00", 3), Error::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start(nr::Mode::inactive);
    FakeHost host{rig.host_end};
    host.expect(tag(ipc::Tag::AgentDeclaration));
    host.expect(tag(IpcTag::challenge_request));
    // Written straight to the socket, since FakeHost::send produces whole frames and the second
    // case needs an incomplete one.
    ASSERT_EQ(::write(host.fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // The host end stays open, so the second case ends at the deadline and not by a hangup. A host
    // that sent nothing gives HandshakeTimeout; here part of a frame had arrived, which gives
    // Truncated.
    rig.join();
    EXPECT_EQ(rig.end.kind, nr::End::Kind::failed);
    EXPECT_EQ(rig.end.error, c.error);
  }
}

TEST(NativeRelay, PortsMustDiffer) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The same descriptor is given as both the socket and the app's input.
  auto r = nr::Relay::create({p[0], p[0], p[1], -1}, {}, {}, nr::Mode::inactive, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidPorts);
  // Ownership passes even when create() fails, so a caller must not close these descriptors again.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed: the relay owned them
}

TEST(NativeRelay, TerminalOnStandardInputIsRawWhileRunningAndRestoredAfter) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // The slave can be opened once grantpt and unlockpt have succeeded.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  const int flags_before = ::fcntl(slave, F_GETFL);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);

  native_launch::Terminal terminal;
  ASSERT_TRUE(terminal.begin(slave, out[1]));
  termios during{};
  ASSERT_EQ(::tcgetattr(slave, &during), 0);
  // Without line mode and echo, input arrives byte by byte and nothing typed is written back.
  EXPECT_FALSE(during.c_lflag & ICANON);
  EXPECT_FALSE(during.c_lflag & ECHO);

  {
    Rig rig;
    // The relay reads a duplicate of the terminal; the app writes the master.
    rig.start(nr::Mode::inactive, ::dup(slave), ::dup(master));
    FakeHost host{rig.host_end};
    handshake(host, 1);
    host.expect(tag(ipc::Tag::Init));
    // Waiting for the ready packet matters: app bytes sent before the handshake is over would end
    // the relay as Unnegotiated.
    ASSERT_TRUE(rig.app->readBytes(64));
    // Bytes that a cooked terminal would change (CR, ^C, no newline) arrive
    // exactly as written.
    const Bytes packet = test::FakeApp::encode({Kind::user_input, np::Fragment{1, 0, 3, Bytes{'\r', 3, 0x7f}}});
    ASSERT_TRUE(rig.app->writeBytes(packet));
    EXPECT_EQ(host.expect(tag(IpcTag::engine)), packet);
    std::array<char, ipc::kGoodbyeMax> g;
    auto bye = ipc::encodeGoodbye({ipc::GoodbyeCause::detached_all, std::nullopt}, g);
    host.send(tag(ipc::Tag::Goodbye), Bytes(bye.begin(), bye.end()));
    rig.join();
    EXPECT_EQ(rig.end.kind, nr::End::Kind::goodbye);
  }

  // The block above has ended, so the relay is joined and gone before the settings are put back.
  // The test can still use slave because the relay owned a duplicate.
  ASSERT_TRUE(terminal.restore());
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  // The settings are compared field by field, since a memcmp of the whole structure could include
  // padding.
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
  // Duplicated descriptors share their status flags, so a change such as O_NONBLOCK made through
  // the relay's copy would show up here.
  EXPECT_EQ(::fcntl(slave, F_GETFL), flags_before);
  ::close(slave);
  ::close(master);
  ::close(out[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace kel
