/*
 * Checks the handshake, admission limit, frame rules and queues of native connections inside one
 * process. A Client holds both ends of a socketpair; a FakeLoop reads the host end, hands each
 * frame to the client's Connection and flushes the answers. A test writes a frame with send, calls
 * serve to have it handled, then takes the answer with receive. Time stands still unless a test
 * moves the clock. Some tests call Connection, Transport or Receiver directly, because the loop
 * folds several errors into one close reason.
 */
#include "app/native_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "session_host/ipc.h"
#include "support/fake_app.h"

namespace kel {
namespace native_ipc_test {

namespace np = native_protocol;
using native_channel::IpcTag;
using native_channel::Kind;
using native_ipc::Connection;
using native_ipc::Phase;
using Bytes = std::vector<std::uint8_t>;

// Counts milliseconds and moves when a test adds to it, so deadlines can be hit exactly without
// sleeping.
struct FakeClock {
  std::uint64_t now = 50'000;
};

// The result keeps a bare pointer to the clock, so the clock must outlive it. The random source
// gives the same 32 bytes, A0 to BF, on every call, so two challenges can be told apart by their
// lifetimes but not by this source.
native_ipc::Services servicesOf(FakeClock& clock) {
  return {&clock, [](void* c) { return static_cast<FakeClock*>(c)->now; },
          [](void*, std::span<std::uint8_t, 32> out) -> Result<void> {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
            return {};
          }};
}

// Both tag enums share the one tag byte of a frame. Turning them into plain bytes lets the loop
// compare a received tag with either.
std::uint8_t tag(IpcTag t) { return static_cast<std::uint8_t>(t); }
std::uint8_t tag(ipc::Tag t) { return static_cast<std::uint8_t>(t); }

// One client of the fake loop: a socketpair whose host end the loop serves
// with a native connection, and whose peer end the test speaks through.
struct Client {
  int host = -1;
  int peer = -1;
  // Each buffer is named after the sender: serve fills this one from the host end, and receive
  // fills from_host from the peer end.
  ipc::SocketBuffer from_peer{ipc::BufferKind::peer};
  ipc::SocketBuffer from_host{ipc::BufferKind::peer};
  // The client owns its connection, so destroying a client also gives its admission back. The
  // tests that count admissions rely on this.
  std::unique_ptr<Connection> conn = std::make_unique<Connection>();
  std::optional<std::string> closed;  // the close reason the loop recorded
  std::vector<Bytes> input;           // what reached the shell's input
  bool input_full = false;

  Client() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    host = sv[0];
    peer = sv[1];
  }
  ~Client() {
    ::close(host);
    ::close(peer);
  }

  // Nothing reads the host end until serve runs on this same thread, so a frame has to fit in the
  // socket's buffer or the write would block. A failed ASSERT leaves this helper but not the
  // calling test.
  void send(std::uint8_t t, const Bytes& payload) {
    std::string list;
    ASSERT_TRUE(ipc::appendMessage(list, t, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
    ASSERT_EQ(::write(peer, list.data(), list.size()), static_cast<ssize_t>(list.size()));
  }
  template <std::size_t N>
  void send(std::uint8_t t, const std::array<std::uint8_t, N>& payload) {
    send(t, Bytes(payload.begin(), payload.end()));
  }

  // The next frame the host sent, with its payload.
  std::optional<std::pair<std::uint8_t, Bytes>> receive() {
    // Frames already buffered are taken before polling, since one read can bring several; polling
    // first could wait two seconds for bytes that have already come. A timeout or a failed read
    // yields nullopt.
    for (int i = 0; i < 100; ++i) {
      if (auto f = from_host.next()) {
        return std::make_pair(f->tag, Bytes(f->payload.begin(), f->payload.end()));
      }
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
      if (!from_host.read(peer)) return std::nullopt;
    }
    return std::nullopt;
  }

  native_ipc::InputSink sink() {
    // Returning false tells the connection that the bytes were not taken, and nothing is recorded,
    // so a later retry can deliver them once. Accepted bytes are copied, as b is just a view.
    return {this, [](void* c, np::InputOrigin, np::Bytes b) {
              auto* self = static_cast<Client*>(c);
              if (self->input_full) return false;
              self->input.emplace_back(b.begin(), b.end());
              return true;
            }};
  }
};

// The part of the session host loop that serves native clients: read frames,
// check each header against the connection's state, dispatch, flush; any
// error closes the client with the reason the loop records.
struct FakeLoop {
  FakeClock clock;
  bool appearance = true;
  std::vector<np::Applied> applied;

  // The two overflow errors keep their own reasons and the rest become native_protocol_error, a
  // full admission table and a late offer included. Closing the connection releases its admission
  // at once, while the descriptors stay open until the Client is destroyed.
  void close(Client& c, Error e) {
    c.closed = e == Error::ControlOverflow ? "native_control_overflow"
               : e == Error::OutputOverflow ? "output_overflow"
                                            : "native_protocol_error";
    c.conn->close();
  }

  // The length rules of the connection's state; Init only while awaiting it.
  static Result<void> admit(const Connection& conn, std::uint8_t t, std::uint32_t len) {
    switch (conn.phase()) {
      // The header check is not told the phase, so a challenge request from a legacy client passes
      // here and is refused by the connection's own request.
      case Phase::eligible:
      case Phase::legacy_only:
        if (!native_ipc::headerAdmissible(t, len)) return fail(Error::InvalidLength);
        return {};
      case Phase::challenged:
        // As the host: only the offer is taken, and the connection judges it.
        if (t != tag(IpcTag::offer)) return fail(Error::InvalidState);
        return {};
      case Phase::closed:
        return fail(Error::Closed);
      default:
        KEL_TRY_VOID(native_ipc::acceptedHeaderAdmissible(t, len));
        // A second Init has the same valid length as the first, so the length rule lets it through
        // and this phase check has to stop it.
        if (t == tag(ipc::Tag::Init) && conn.phase() != Phase::awaiting_init) return fail(Error::InvalidState);
        return {};
    }
  }

  Result<void> dispatch(Client& c, std::uint8_t t, np::Bytes payload) {
    // The check comes first so that the branches below can rely on it: Input on an accepted
    // connection, for example, never reaches markLegacy.
    KEL_TRY_VOID(admit(*c.conn, t, static_cast<std::uint32_t>(payload.size())));
    const auto services = servicesOf(clock);
    if (t == tag(IpcTag::challenge_request)) return c.conn->request(payload, services);
    if (t == tag(IpcTag::offer)) return c.conn->offer(payload, services, appearance);
    if (t == tag(IpcTag::engine)) {
      auto obs = KEL_TRY(c.conn->receive(payload, c.sink()));
      if (obs) {
        if (auto* a = std::get_if<np::Applied>(&*obs)) applied.push_back(*a);
      }
      return {};
    }
    if (t == tag(ipc::Tag::Init)) {
      // Init has two meanings. On an accepted connection it finishes the native start and queues
      // the fence with epoch 0 and offset 0; otherwise it falls through and makes the connection
      // legacy.
      if (c.conn->accepted()) return c.conn->finishInit(0, 0);
    }
    if (t == tag(ipc::Tag::Input) || t == tag(ipc::Tag::Init)) return c.conn->markLegacy();
    return {};
  }

  void serve(Client& c) {
    if (c.closed) return;
    // The deadline is judged before any reading, so an offer already waiting in the socket cannot
    // rescue an expired challenge.
    if (auto e = c.conn->expire(clock.now); !e) return close(c, e.error());
    pollfd p{c.host, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      // A closed peer keeps the descriptor ready for poll, so a failed read must end the loop or
      // it would spin.
      if (!c.from_peer.read(c.host)) break;
    }
    while (auto f = c.from_peer.next()) {
      np::Bytes payload(reinterpret_cast<const std::uint8_t*>(f->payload.data()), f->payload.size());
      // The first error ends the pass: later frames in the buffer are not dispatched, and answers
      // still queued are not flushed.
      if (auto r = dispatch(c, f->tag, payload); !r) return close(c, r.error());
    }
    // Flushing in the same pass lets one serve both handle a request and send its answer, which
    // the helpers below need because they call receive straight afterwards.
    if (c.conn->phase() == Phase::challenged || c.conn->accepted()) {
      if (auto r = c.conn->flush(c.host); !r) return close(c, r.error());
    }
  }
};

// Challenge request, challenge, offer, accept: the client's side.
np::Challenge challenge(FakeLoop& loop, Client& c) {
  c.send(tag(IpcTag::challenge_request), native_ipc::encodeChallengeRequest());
  loop.serve(c);
  auto f = c.receive();
  EXPECT_TRUE(f);
  // EXPECT does not stop the function, so this return keeps an empty optional from being
  // dereferenced.
  if (!f) return {};
  EXPECT_EQ(f->first, tag(IpcTag::challenge));
  auto ch = native_ipc::decodeChallenge(f->second);
  EXPECT_TRUE(ch);
  return ch.value_or(np::Challenge{});
}

// The accept frame has the layout of an offer, and its features are those granted, not those asked
// for: asking for 3 without an appearance engine returns 1.
np::Offer acceptWith(FakeLoop& loop, Client& c, std::uint16_t features) {
  auto ch = challenge(loop, c);
  c.send(tag(IpcTag::offer), native_ipc::encodeOffer({ch, features}));
  loop.serve(c);
  auto f = c.receive();
  EXPECT_TRUE(f);
  if (!f) return {};
  EXPECT_EQ(f->first, tag(IpcTag::accept));
  auto a = native_ipc::decodeOffer(f->second);
  EXPECT_TRUE(a);
  return a.value_or(np::Offer{});
}

Bytes enginePacket(const np::Packet& p) { return test::FakeApp::encode(p); }

TEST(NativeIpc, TheHundredTwentyNinthChallengeIsRefusedUntilOneLeaves) {
  // The count is shared by the whole process, so the exact numbers below hold only if earlier
  // tests gave back all their admissions.
  const auto base = native_ipc::admission_count.load();
  ASSERT_EQ(base, 0u);
  FakeLoop loop;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<np::Lifetime> lifetimes;
  for (int i = 0; i < 128; ++i) {
    clients.push_back(std::make_unique<Client>());
    auto ch = challenge(loop, *clients.back());
    EXPECT_FALSE(clients.back()->closed) << i;
    lifetimes.push_back(ch.lifetime);
  }
  EXPECT_EQ(native_ipc::admission_count.load(), 128u);
  // Sorting puts equal lifetimes side by side, the only place adjacent_find looks for them.
  std::sort(lifetimes.begin(), lifetimes.end());
  EXPECT_EQ(std::adjacent_find(lifetimes.begin(), lifetimes.end()), lifetimes.end()) << "lifetimes repeat";

  Client extra;
  extra.send(tag(IpcTag::challenge_request), native_ipc::encodeChallengeRequest());
  loop.serve(extra);
  ASSERT_TRUE(extra.closed);
  EXPECT_EQ(*extra.closed, "native_protocol_error");
  // The loop reported just the general reason, so a connection used directly shows the exact
  // error.
  auto direct = std::make_unique<Connection>();
  EXPECT_EQ(direct->request(native_ipc::encodeChallengeRequest(), servicesOf(loop.clock)).error(),
            Error::NativeConnectionCapacity);
  EXPECT_EQ(direct->phase(), Phase::closed);

  clients.pop_back();  // a client goes away: its admission comes back
  // 127 also shows that the two refused connections took no place: 128 held, less the one that
  // left.
  EXPECT_EQ(native_ipc::admission_count.load(), 127u);
  Client next;
  challenge(loop, next);
  EXPECT_FALSE(next.closed);
  // The 127 old clients go and next stays, which leaves one admission.
  clients.clear();
  EXPECT_EQ(native_ipc::admission_count.load(), 1u);
}

TEST(NativeIpc, LateOfferTimesOutAndReleasesItsAdmission) {
  FakeLoop loop;
  {
    Client c;
    auto ch = challenge(loop, c);
    // The challenge was made at 50,000 and lasts 1,000 ms: at 50,999 there is 1 ms left, and at
    // 51,000 the offer is already too late.
    EXPECT_EQ(c.conn->pollTimeoutMs(loop.clock.now), 1000);
    loop.clock.now += 999;
    EXPECT_EQ(c.conn->pollTimeoutMs(loop.clock.now), 1);
    loop.clock.now += 1;
    c.send(tag(IpcTag::offer), native_ipc::encodeOffer({ch, 3}));
    // The offer is made directly to see HandshakeTimeout itself; serve would expire the client
    // before reading the frame.
    auto r = c.conn->offer(native_ipc::encodeOffer({ch, 3}), servicesOf(loop.clock), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::HandshakeTimeout);
    EXPECT_EQ(c.conn->phase(), Phase::closed);
    EXPECT_EQ(native_ipc::admission_count.load(), 0u);
  }
  {
    // The loop's deadline check closes a silent challenged client.
    Client c;
    challenge(loop, c);
    loop.clock.now += 1000;
    loop.serve(c);
    ASSERT_TRUE(c.closed);
    EXPECT_EQ(native_ipc::admission_count.load(), 0u);
  }
  Client again;
  auto offer = acceptWith(loop, again, 3);
  EXPECT_FALSE(again.closed);
  EXPECT_EQ(offer.features, 3);
  EXPECT_EQ(again.conn->phase(), Phase::awaiting_init);
}

TEST(NativeIpc, OfferRules) {
  FakeLoop loop;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mend;
    Error want;
  };
  // The edits rely on the offer's layout: version at byte 0, features at 2, packet limit at 4,
  // lifetime at 8, random bytes from 16, capture limit at 52 and a reserved word at 60. Features 3
  // is native (1) plus active (2), so writing 2 removes native alone.
  const Case cases[] = {
      {"one random byte differs", [](Bytes& b) { b[16 + 5] ^= 1; }, Error::WrongConnection},
      {"lifetime differs", [](Bytes& b) { b[8] ^= 1; }, Error::WrongConnection},
      {"no native feature", [](Bytes& b) { b[2] = 2; }, Error::UnsupportedVersion},
      {"version 1", [](Bytes& b) { b[0] = 1; }, Error::UnsupportedVersion},
      {"packet limit", [](Bytes& b) { b[4] = 1; }, Error::InvalidLength},
      {"capture limit", [](Bytes& b) { b[52] ^= 1; }, Error::InvalidLength},
      {"reserved word", [](Bytes& b) { b[60] = 1; }, Error::ReservedField},
  };
  for (const Case& c : cases) {
    // A refused offer closes its connection, so each case needs a fresh client and challenge.
    Client client;
    auto ch = challenge(loop, client);
    auto o = native_ipc::encodeOffer({ch, 3});
    Bytes b(o.begin(), o.end());
    c.mend(b);
    auto r = client.conn->offer(b, servicesOf(loop.clock), true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_EQ(client.conn->phase(), Phase::closed) << c.name;
  }
  EXPECT_EQ(native_ipc::admission_count.load(), 0u);

  // Without an appearance engine the active feature is not granted.
  loop.appearance = false;
  Client inactive;
  EXPECT_EQ(acceptWith(loop, inactive, 3).features, 1);
  EXPECT_FALSE(inactive.conn->activeLifetime());
}

TEST(NativeIpc, LegacyFirstCannotUpgrade) {
  FakeLoop loop;
  Client c;
  // One plain Input frame settles the matter: dispatch marks the connection legacy, and the
  // challenge request that a fresh connection would accept now closes it.
  c.send(tag(ipc::Tag::Input), Bytes{'l', 's'});
  loop.serve(c);
  EXPECT_EQ(c.conn->phase(), Phase::legacy_only);
  c.send(tag(IpcTag::challenge_request), native_ipc::encodeChallengeRequest());
  loop.serve(c);
  ASSERT_TRUE(c.closed);
  EXPECT_EQ(*c.closed, "native_protocol_error");
  EXPECT_EQ(native_ipc::admission_count.load(), 0u);
}

TEST(NativeIpc, AcceptedClientFrameRules) {
  FakeLoop loop;
  struct Case {
    const char* name;
    std::uint8_t tag;
    Bytes payload;
  };
  // Each frame goes to a newly accepted connection that still awaits Init. The empty Input row
  // shows that the tag itself is refused, not just its payload.
  const Case refused[] = {
      {"Input", tag(ipc::Tag::Input), Bytes{'x'}},
      {"Input empty", tag(ipc::Tag::Input), Bytes{}},
      {"Run", tag(ipc::Tag::Run), Bytes{}},
      {"SendPaste", tag(ipc::Tag::SendPaste), Bytes{'x'}},
      {"Detach with payload", tag(ipc::Tag::Detach), Bytes{1}},
      {"Info with payload", tag(ipc::Tag::Info), Bytes{1}},
      {"Resize of 9 bytes", tag(ipc::Tag::Resize), Bytes(9, 1)},
      {"relay from the client", tag(IpcTag::relay), Bytes(8, 0)},
      {"engine of 7 bytes", tag(IpcTag::engine), Bytes(7, 0)},
  };
  for (const Case& c : refused) {
    Client client;
    acceptWith(loop, client, 3);
    client.send(c.tag, c.payload);
    loop.serve(client);
    ASSERT_TRUE(client.closed) << c.name;
    EXPECT_EQ(*client.closed, "native_protocol_error") << c.name;
  }
  Client twice;
  acceptWith(loop, twice, 3);
  twice.send(tag(ipc::Tag::Init), Bytes(8, 1));
  loop.serve(twice);
  EXPECT_FALSE(twice.closed);
  EXPECT_EQ(twice.conn->phase(), Phase::awaiting_applied);
  EXPECT_EQ(native_ipc::admission_count.load(), 1u);
  twice.send(tag(ipc::Tag::Init), Bytes(8, 1));
  loop.serve(twice);
  ASSERT_TRUE(twice.closed) << "a second Init";
  EXPECT_EQ(*twice.closed, "native_protocol_error");
  EXPECT_EQ(native_ipc::admission_count.load(), 0u) << "the closed connection gave its admission back";
}

TEST(NativeIpc, EngineFramesAndInputReassembly) {
  FakeLoop loop;
  Client c;
  acceptWith(loop, c, 1);  // inactive
  auto write = [&](Kind kind, np::WriteId id, std::uint64_t offset, std::uint64_t total, std::string text) {
    Bytes bytes(text.begin(), text.end());
    c.send(tag(IpcTag::engine), enginePacket({kind, np::Fragment{id, offset, total, bytes}}));
    loop.serve(c);
  };
  // Before Init no input is taken.
  write(Kind::user_input, 1, 0, 2, "ab");
  ASSERT_TRUE(c.closed);

  // The refused write closed the first client for good, so the remaining steps use a second one.
  Client d;
  acceptWith(loop, d, 1);
  auto state = [&](np::UiRevision rev, np::ConfigRevision config) {
    d.send(tag(IpcTag::engine), enginePacket({Kind::client_state, np::ClientState{rev, config, true, true, np::Scheme::dark}}));
    loop.serve(d);
  };
  // The state is sent before Init because the fence carries the config held at that moment.
  // Revision 2 brings config 7; the repeat of revision 2 with config 9 is ignored without closing
  // the client.
  state(2, 7);
  state(2, 9);  // same revision: nothing changes
  ASSERT_TRUE(d.conn->transport()->ui());
  EXPECT_EQ(d.conn->transport()->ui()->config, 7u);
  d.send(tag(ipc::Tag::Init), Bytes(8, 1));
  loop.serve(d);
  ASSERT_FALSE(d.closed);
  // The fence carries replay 1, epoch 0, offset 0 and the held config.
  auto fence = d.receive();
  ASSERT_TRUE(fence);
  EXPECT_EQ(fence->first, tag(IpcTag::relay));
  std::array<np::Operation, np::kMaxOperations> ops;
  auto fp = test::FakeApp::decode(fence->second, ops);
  ASSERT_TRUE(fp);
  EXPECT_EQ(std::get<np::Fence>(fp->body), (np::Fence{1, 0, 0, 7}));
  // An inactive client is applied only by a matching acknowledgement.
  d.send(tag(IpcTag::engine), enginePacket({Kind::applied, np::Applied{1, 2, 7, 0}}));
  loop.serve(d);
  EXPECT_EQ(d.conn->phase(), Phase::applied);

  auto dwrite = [&](np::WriteId id, std::uint64_t offset, std::uint64_t total, std::string text) {
    Bytes bytes(text.begin(), text.end());
    d.send(tag(IpcTag::engine), enginePacket({Kind::user_input, np::Fragment{id, offset, total, bytes}}));
    loop.serve(d);
  };
  // "he" fills offsets 0 and 1, so the next piece must start at 2, and its three bytes complete
  // the total of 5. The pieces reach the sink as they arrive, hence two entries rather than one
  // joined "hello".
  dwrite(1, 0, 5, "he");
  dwrite(1, 2, 5, "llo");
  ASSERT_FALSE(d.closed);
  ASSERT_EQ(d.input.size(), 2u);
  EXPECT_EQ(std::string(d.input[1].begin(), d.input[1].end()), "llo");
  // A full input queue parks the fragment; further engine frames wait.
  d.input_full = true;
  dwrite(2, 0, 1, "x");
  EXPECT_TRUE(d.conn->transport()->inputPending());
  // A retry against a sink that is still full fails but keeps the fragment, so the next retry can
  // deliver "x".
  EXPECT_FALSE(d.conn->retryInput(d.sink()));
  d.input_full = false;
  EXPECT_TRUE(d.conn->retryInput(d.sink()));
  EXPECT_EQ(std::string(d.input.back().begin(), d.input.back().end()), "x");
  // An id not above the last completed write is out of order.
  dwrite(2, 0, 1, "y");
  ASSERT_TRUE(d.closed);
  EXPECT_EQ(*d.closed, "native_protocol_error");
}

TEST(NativeIpc, ReceiverRefusesGapsAndStaysFailed) {
  using native_writer::Receiver;
  const Bytes ab{'a', 'b'};
  struct Case {
    const char* name;
    np::Fragment second;
    np::InputOrigin origin;
  };
  // The first piece covers bytes 0 and 1 of 6 in write 1 from the user, so only offset 2 with the
  // same id, total and origin may follow. Each row breaks one of these.
  const Case cases[] = {
      {"gap", {1, 3, 6, ab}, np::InputOrigin::user},
      {"changed total", {1, 2, 7, ab}, np::InputOrigin::user},
      {"other id", {2, 2, 6, ab}, np::InputOrigin::user},
      {"other origin", {1, 2, 6, ab}, np::InputOrigin::generated_other},
  };
  for (const Case& c : cases) {
    Receiver r;
    ASSERT_TRUE(r.accept({1, 0, 6, ab}, np::InputOrigin::user)) << c.name;
    EXPECT_EQ(r.accept(c.second, c.origin).error(), Error::InvalidFragment) << c.name;
    // This is the piece that would have been right, yet it is refused too: after one bad fragment
    // the receiver stays failed.
    EXPECT_EQ(r.accept({1, 2, 6, ab}, np::InputOrigin::user).error(), Error::InvalidFragment) << c.name;
  }
  Receiver r;
  // True means that the write is complete: two bytes at offset 0 of a total of 2. Sending the same
  // id again is then refused.
  EXPECT_EQ(*r.accept({3, 0, 2, ab}, np::InputOrigin::user), true);
  EXPECT_EQ(r.accept({3, 0, 2, ab}, np::InputOrigin::user).error(), Error::InvalidFragment);
}

TEST(NativeIpc, ControlAndOutputClassesFillApart) {
  native_ipc::Transport t(5, 3);
  const Bytes control(60000, 'c');
  // Counts the accepted frames, at 60,008 bytes each with framing, until the first refusal, to
  // show that the limit was not passed.
  std::size_t queued = 0;
  Result<void> r;
  while ((r = t.enqueue(tag(ipc::Tag::Info), control))) queued += control.size() + 8;
  EXPECT_EQ(r.error(), Error::ControlOverflow);
  EXPECT_LE(queued, native_ipc::kControlLimit);
  // Output still fits although control is full.
  const Bytes out(65504, 'o');
  EXPECT_TRUE(t.enqueueOutput(np::Scope::live, 1, 0, out));
  // This asks for the whole output limit while 65,504 bytes are already queued, so it cannot fit.
  Bytes big(native_ipc::kOutputLimit, 'o');
  EXPECT_EQ(t.enqueueOutput(np::Scope::live, 1, 0, big).error(), Error::OutputOverflow);
  EXPECT_GE(t.stats().output_high_water, out.size());

  // The opposite direction needs a new transport, because the control class of t is already full.
  // The fill stops 262,144 bytes short of the output limit.
  native_ipc::Transport u(6, 3);
  Bytes fill(native_ipc::kOutputLimit - 4 * 65536, 'o');
  ASSERT_TRUE(u.enqueueOutput(np::Scope::live, 1, 0, fill));
  // Output nearly full: control frames still fit.
  EXPECT_TRUE(u.enqueue(tag(ipc::Tag::Info), control));
}

TEST(NativeIpc, FlushWritesWholeFramesAcrossTheRing) {
  // Output split into packets of at most 65,504 bytes, live offsets advancing.
  FakeLoop loop;
  Client c;
  acceptWith(loop, c, 3);
  Bytes bytes(65504 * 2 + 10);
  // The pattern repeats every 256 bytes and 65,504 is not a multiple of that, so the packets start
  // with different values, 0, 32 and 64, and a swapped or repeated packet would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(c.conn->transport()->enqueueOutput(np::Scope::live, 4, 1000, bytes));
  Bytes got;
  std::vector<std::uint64_t> offsets;
  // The 131,018 bytes make packets of 65,504, 65,504 and 10 bytes. Serving and receiving take
  // turns, so the peer makes room in the socket between flushes.
  for (int i = 0; i < 3; ++i) {
    loop.serve(c);
    auto f = c.receive();
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->first, tag(IpcTag::relay));
    std::array<np::Operation, np::kMaxOperations> ops;
    auto p = test::FakeApp::decode(f->second, ops);
    ASSERT_TRUE(p);
    const auto& o = std::get<np::Output>(p->body);
    offsets.push_back(o.offset);
    // The decoded bytes point into the frame f, so they are copied before f goes out of scope.
    got.insert(got.end(), o.bytes.begin(), o.bytes.end());
  }
  EXPECT_EQ(got, bytes);
  // In numbers, the offsets are 1,000, 66,504 and 132,008: each packet starts where the one before
  // it ended.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{1000, 1000 + 65504, 1000 + 2 * 65504}));
  EXPECT_EQ(c.conn->stats().queued_output, 0u);
}

}  // namespace
}  // namespace kel
