/*
 * Plays both ends of the colour query arbitration: the host that carries its packets and the views
 * that answer them. A test feeds shell output between beginOutput and endOutput, reports a parsed
 * query with command, and passes a view's answer to observe; an accepted reply ends up in
 * FakeHost::input. A view has to connect, send its ClientState and acknowledge its fence before it
 * can own queries. The StateFixture tests drive as::State directly, without packets or a host.
 * Time is a plain number passed in by the test, so timeouts are checked to the millisecond without
 * waiting.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/appearance_state.h"
#include "app/native_appearance.h"
#include "support/fake_app.h"

namespace kel {
namespace appearance_test {

namespace np = native_protocol;
namespace as = appearance_state;
namespace na = native_appearance;
using native_channel::Kind;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The session host's side effects, played by the test: what each view was
// sent (through the wire encoding, as the view would read it), the output it
// got and what reached the shell's input.
struct FakeHost {
  // The packet is kept as encoded bytes, so a later check has to decode it just as a view would
  // and does not depend on memory the sender may reuse.
  struct Sent {
    Kind kind;
    Bytes wire;
  };
  std::map<np::Lifetime, std::vector<Sent>> sent;
  std::map<np::Lifetime, std::vector<na::Output>> output;
  // The bytes of successive chunks joined together, copied while the callback runs. The records in
  // output keep one entry per chunk and are read for scope, epoch and offset.
  std::map<np::Lifetime, Bytes> output_bytes;
  // The views whose connection still exists. Erasing one plays a disconnect, which takes effect
  // when the next tick asks holds about it.
  std::set<np::Lifetime> held;
  Bytes input;
  bool input_full = false;
  Bytes queued;
  bool bracketed = false;
  std::vector<Error> fatal;

  // The callbacks capture nothing and find the host again through context. The FakeHost must
  // therefore stay alive and at the same address for as long as the returned Effects is used.
  na::Effects effects() {
    na::Effects e;
    e.context = this;
    e.send = [](void* c, np::Lifetime l, const np::Packet& p) {
      auto* h = static_cast<FakeHost*>(c);
      Bytes wire = test::FakeApp::encode(p);
      EXPECT_FALSE(wire.empty()) << "packet the decoder would refuse, kind " << static_cast<int>(p.kind);
      h->sent[l].push_back({p.kind, wire});
    };
    e.output = [](void* c, np::Lifetime l, const na::Output& o) {
      auto* h = static_cast<FakeHost*>(c);
      h->output[l].push_back(o);
      h->output_bytes[l].insert(h->output_bytes[l].end(), o.bytes.begin(), o.bytes.end());
    };
    e.queue_input = [](void* c, np::Bytes b) {
      auto* h = static_cast<FakeHost*>(c);
      if (h->input_full) return as::Admission::full;
      h->input.insert(h->input.end(), b.begin(), b.end());
      return as::Admission::queued;
    };
    e.queued_input = [](void* c) {
      auto* h = static_cast<FakeHost*>(c);
      return na::QueuedInput{h->queued, h->bracketed};
    };
    e.holds = [](void* c, np::Lifetime l) { return static_cast<FakeHost*>(c)->held.count(l) > 0; };
    e.fatal = [](void* c, Error err) { static_cast<FakeHost*>(c)->fatal.push_back(err); };
    return e;
  }

  // Looks the view up with find, so asking about one that was sent nothing gives an empty list and
  // adds no entry.
  std::vector<Kind> kinds(np::Lifetime l) const {
    std::vector<Kind> out;
    if (auto it = sent.find(l); it != sent.end()) {
      for (const auto& s : it->second) out.push_back(s.kind);
    }
    return out;
  }

  // The last packet of that kind sent to the view, decoded.
  template <class T>
  std::optional<T> last(np::Lifetime l, Kind kind) {
    // Static because decode is given this array for the operations, and the returned value is read
    // after this function has ended. Each T has its own array, and the next call with the same T
    // overwrites it: read a Descriptor's operations before fetching another Descriptor.
    static std::array<np::Operation, np::kMaxOperations> ops;
    // Searches from the newest packet back. Nothing is returned both when no packet of this kind
    // was sent and when the newest one does not decode.
    for (auto it = sent[l].rbegin(); it != sent[l].rend(); ++it) {
      if (it->kind != kind) continue;
      auto p = test::FakeApp::decode(it->wire, ops);
      if (!p) return std::nullopt;
      return std::get<T>(p->body);
    }
    return std::nullopt;
  }
};

// One native view: connects, declares its UI, has its Init applied and
// acknowledges the fence, as a desktop app view does.
void joinView(na::Appearance& a, FakeHost& host, np::Lifetime l, std::uint64_t now, bool foreground = true) {
  // The view is marked held before anything else, so holds answers true for it from the start. A
  // failing ASSERT in this helper leaves only the helper; the calling test goes on.
  host.held.insert(l);
  ASSERT_TRUE(a.connect(l));
  auto e = host.effects();
  ASSERT_TRUE(a.observe(e, now, l, np::ClientState{1, 3, foreground, foreground, np::Scheme::dark}));
  // The fence is read after the ClientState was observed, and its epoch is echoed in Applied. A
  // second view joins while an epoch is running, so a fixed epoch number would not do here.
  auto f = a.fence(l);
  ASSERT_TRUE(a.observe(e, now, l, np::Applied{1, 1, 3, f.epoch}));
}

// The parsed form of the sequence ESC ]4;1;? BEL, which asks the terminal for palette colour 1.
// The tests put that sequence in their output chunks.
std::array<np::Operation, 1> paletteQuery{np::Operation{np::OperationKind::query, {np::TargetKind::palette, 1}, 0}};

// Both positions count bytes from the start of the whole output stream, not of the chunk, and end
// is one past the last byte. The query sequence is 8 bytes long, so after 10 earlier bytes it
// spans 10 to 18.
na::Command queryAt(std::uint64_t start, std::uint64_t end) {
  return na::Command{start, end, paletteQuery, np::Family::palette, np::Terminator::bel};
}

TEST(NativeAppearance, ElectedViewAnswersAndTheReplyReachesTheShellByteForByte) {
  auto a = std::make_unique<na::Appearance>();
  FakeHost host;
  auto e = host.effects();
  joinView(*a, host, 7, 100);
  ASSERT_EQ(a->state().owner(), std::optional<np::Lifetime>(7));
  EXPECT_EQ(host.kinds(7), (std::vector<Kind>{Kind::epoch_fence}));

  // The three letters take offsets 0 to 2, ESC is at 3 and BEL at 10, which gives the command
  // range 3 to 11 used below.
  const Bytes out = bytesOf("abc\x1b]4;1;?\x07xyz");
  a->beginOutput(out);
  EXPECT_TRUE(a->command(e, 200, queryAt(3, 11)));
  a->endOutput(e, 200);
  // The query stays in the output the view receives; nothing is cut out of the chunk. The request
  // to capture the answer travels beside it as packets.
  EXPECT_EQ(host.output_bytes[7], out);

  auto d = host.last<np::Descriptor>(7, Kind::capture_color);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->command_start, 3u);
  EXPECT_EQ(d->key.command_end, 11u);
  EXPECT_EQ(d->selection.lifetime, 7u);
  ASSERT_EQ(d->operations.size(), 1u);
  EXPECT_EQ(d->operations[0], paletteQuery[0]);
  auto sel = host.last<np::Select>(7, Kind::select_capture);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->key, d->key);

  const Bytes reply = bytesOf("\x1b]4;1;rgb:cdcd/0000/0000\x07");
  // The answer has to repeat both the query's key and the selection that was sent to this view.
  // The 3 is the same number the view gave in its ClientState.
  ASSERT_TRUE(a->observe(e, 300, 7, np::GeneratedColor{np::Capture{d->key, d->selection, 3, reply}}));
  EXPECT_EQ(host.input, reply);
  auto rel = host.last<np::Release>(7, Kind::release_color);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->key, d->key);
  // An admitted query is only released: no status.
  EXPECT_FALSE(host.last<np::Status>(7, Kind::appearance_status));
  EXPECT_TRUE(host.fatal.empty());
}

TEST(NativeAppearance, NoAnswerInTenSecondsIsToldAndReleased) {
  auto a = std::make_unique<na::Appearance>();
  FakeHost host;
  auto e = host.effects();
  joinView(*a, host, 7, 1000);
  const Bytes chunk1 = bytesOf("\x1b]4;1;?\x07");
  a->beginOutput(chunk1);
  EXPECT_TRUE(a->command(e, 1000, queryAt(0, 8)));
  a->endOutput(e, 1000);
  auto d = host.last<np::Descriptor>(7, Kind::capture_color);
  ASSERT_TRUE(d);
  // The query opened at 1000 and is due at 11000, so 10000 ms remain. The tick at 10999 must stay
  // silent and the one at 11000 must act.
  EXPECT_EQ(a->pollTimeoutMs(1000), 10000);
  // Drops the fence and the query's packets, so the list checked below holds just what the timeout
  // sent.
  host.sent[7].clear();
  a->tick(e, 10999);
  EXPECT_TRUE(host.sent[7].empty());
  a->tick(e, 11000);
  // The query's status, its release, then the epoch's end: no owner is left.
  ASSERT_EQ(host.kinds(7), (std::vector<Kind>{Kind::appearance_status, Kind::release_color, Kind::appearance_status}));
  std::array<np::Operation, np::kMaxOperations> ops;
  auto first = test::FakeApp::decode(host.sent[7][0].wire, ops);
  ASSERT_TRUE(first);
  const auto& s = std::get<np::Status>(first->body);
  // A count of 1 belongs to the one timed-out query. The later status that closes the epoch has a
  // count of 0, which is how the two packets of the same kind are told apart here.
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.reason, np::Failure::owner_reply_timeout);
  EXPECT_EQ(s.first_query, d->key.query);
  EXPECT_EQ(s.selected, 7u);
  auto ended = host.last<np::Status>(7, Kind::appearance_status);
  EXPECT_EQ(ended->count, 0);
  EXPECT_EQ(ended->reason, np::Failure::no_native_owner);
  EXPECT_FALSE(a->state().active());
  EXPECT_TRUE(host.input.empty());
}

TEST(NativeAppearance, ResetDropsTheArbitrationAndKeepsThePeers) {
  auto a = std::make_unique<na::Appearance>();
  FakeHost host;
  auto e = host.effects();
  joinView(*a, host, 7, 1000);
  const Bytes chunk = bytesOf("\x1b]4;1;?\x07");
  a->beginOutput(chunk);
  EXPECT_TRUE(a->command(e, 1000, queryAt(0, 8)));
  a->endOutput(e, 1000);
  ASSERT_TRUE(a->state().active());
  ASSERT_TRUE(a->pollTimeoutMs(1000));

  a->reset();
  // No epoch, no open query, no timer; the view is still a fenced peer and
  // its output goes on at the running offset.
  EXPECT_FALSE(a->state().active());
  EXPECT_FALSE(a->pollTimeoutMs(1000));
  const auto* peer = a->peer(7);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->fenced);
  EXPECT_FALSE(peer->epoch);
  host.sent[7].clear();
  // Well past 11000, when the query would have timed out. Silence shows that reset forgot the
  // query without reporting it.
  a->tick(e, 20000);
  EXPECT_TRUE(host.sent[7].empty());
  EXPECT_TRUE(host.fatal.empty());
  EXPECT_EQ(a->offset(), chunk.size());
}

// Follows one view through the three scopes: replay before it has declared its UI, inactive
// between its fence and its acknowledgement, live afterwards. The chunks of 5, 2 and 2 bytes start
// at offsets 0, 5 and 7, so a change of scope never restarts the count.
TEST(NativeAppearance, ReplayScopeUntilFencedThenLiveOffsets) {
  auto a = std::make_unique<na::Appearance>();
  FakeHost host;
  auto e = host.effects();
  host.held.insert(5);
  ASSERT_TRUE(a->connect(5));
  const Bytes chunk2 = bytesOf("hello");
  a->beginOutput(chunk2);
  a->endOutput(e, 10);
  ASSERT_EQ(host.output[5].size(), 1u);
  EXPECT_EQ(host.output[5][0].scope, np::Scope::replay);
  EXPECT_EQ(host.output[5][0].offset, 0u);
  ASSERT_TRUE(a->observe(e, 10, 5, np::ClientState{1, 3, true, true, np::Scheme::dark}));
  auto f = a->fence(5);
  EXPECT_EQ(f.position, 5u);
  const Bytes chunk3 = bytesOf("ab");
  a->beginOutput(chunk3);
  a->endOutput(e, 11);
  EXPECT_EQ(host.output[5][1].scope, np::Scope::inactive);
  EXPECT_EQ(host.output[5][1].offset, 5u);
  // No epoch is running yet, so the acknowledgement carries epoch 0. It is this step that makes
  // the view eligible and starts the first epoch.
  ASSERT_TRUE(a->observe(e, 12, 5, np::Applied{1, 1, 3, 0}));
  ASSERT_TRUE(a->state().active());
  const Bytes chunk4 = bytesOf("cd");
  a->beginOutput(chunk4);
  a->endOutput(e, 13);
  EXPECT_EQ(host.output[5][2].scope, np::Scope::live);
  EXPECT_EQ(host.output[5][2].epoch, a->state().epochId());
  EXPECT_EQ(host.output[5][2].offset, 7u);
  // A command with no query is not handled here.
  std::array<np::Operation, 1> set{np::Operation{np::OperationKind::set, {np::TargetKind::palette, 1}, 0x102030}};
  // False tells the caller that the command was not taken on, so a colour that is set, not asked
  // for, remains the caller's to deal with.
  EXPECT_FALSE(a->command(e, 14, na::Command{7, 20, set, np::Family::palette, np::Terminator::st}));
}

TEST(NativeAppearance, OwnerLeavingIsReplacedAndItsQueryRetargeted) {
  auto a = std::make_unique<na::Appearance>();
  FakeHost host;
  auto e = host.effects();
  joinView(*a, host, 1, 100);
  // The second view joins in the background; in the foreground it would take ownership from view 1
  // and the next check would fail.
  joinView(*a, host, 2, 100, false);
  ASSERT_EQ(a->state().owner(), std::optional<np::Lifetime>(1));
  const Bytes chunk5 = bytesOf("\x1b]4;1;?\x07");
  a->beginOutput(chunk5);
  EXPECT_TRUE(a->command(e, 200, queryAt(0, 8)));
  a->endOutput(e, 200);
  auto first = host.last<np::Select>(1, Kind::select_capture);
  ASSERT_TRUE(first);
  host.held.erase(1);  // view 1's connection went away
  a->tick(e, 300);
  EXPECT_EQ(a->state().owner(), std::optional<np::Lifetime>(2));
  auto second = host.last<np::Select>(2, Kind::select_capture);
  ASSERT_TRUE(second);
  // The query keeps its key when it moves to another view, and only the selection changes. An
  // answer is thus tied to the view that was asked, while the query's identity and place in the
  // order stay.
  EXPECT_EQ(second->key, first->key);
  EXPECT_EQ(second->selection.lifetime, 2u);
  EXPECT_NE(second->selection, first->selection);
  // A forged answer naming another view's selection is ignored.
  const Bytes reply = bytesOf("\x1b]4;1;rgb:0/0/0\x07");
  // observe still succeeds: a wrong selection is dropped without an error and leaves the query
  // open, so the right answer after it is admitted.
  ASSERT_TRUE(a->observe(e, 310, 2, np::GeneratedColor{np::Capture{second->key, first->selection, 3, reply}}));
  EXPECT_TRUE(host.input.empty());
  ASSERT_TRUE(a->observe(e, 320, 2, np::GeneratedColor{np::Capture{second->key, second->selection, 3, reply}}));
  EXPECT_EQ(host.input, reply);
}

TEST(NativeAppearance, IdleOutputCountsTheOffsetAloneAndViewsStillJoinAtIt) {
  auto a = std::make_unique<na::Appearance>();
  // With no view, closing a chunk must reach none of the host's effects.
  na::Effects untouched;
  untouched.send = [](void*, np::Lifetime, const np::Packet&) { ADD_FAILURE() << "send"; };
  untouched.output = [](void*, np::Lifetime, const na::Output&) { ADD_FAILURE() << "output"; };
  untouched.queue_input = [](void*, np::Bytes) {
    ADD_FAILURE() << "queue_input";
    return as::Admission::queued;
  };
  untouched.queued_input = [](void*) {
    ADD_FAILURE() << "queued_input";
    return na::QueuedInput{};
  };
  untouched.holds = [](void*, np::Lifetime) {
    ADD_FAILURE() << "holds";
    return false;
  };
  untouched.fatal = [](void*, Error) { ADD_FAILURE() << "fatal"; };
  // Each text is counted twice, closed once by endIdleOutput and once by endOutput, to show that
  // both ways advance the offset alike. "abc" gives 6 bytes and "de" gives 4, hence the 10 below.
  auto idleChunk = [&](std::string_view text) {
    const Bytes b = bytesOf(text);
    a->beginOutput(b);
    EXPECT_TRUE(a->endIdleOutput());
    a->beginOutput(b);
    a->endOutput(untouched, 1);
  };
  EXPECT_TRUE(a->idle());
  idleChunk("abc");
  idleChunk("de");
  EXPECT_EQ(a->offset(), 10u);
  EXPECT_EQ(a->position(), 10u);

  FakeHost host;
  auto e = host.effects();
  joinView(*a, host, 7, 100);
  EXPECT_FALSE(a->idle());
  const Bytes live = bytesOf("\x1b]4;1;?\x07");
  a->beginOutput(live);
  EXPECT_TRUE(a->command(e, 100, queryAt(10, 18)));
  // With a view present the short way out returns false and leaves the chunk open, so endOutput
  // must still follow. The single output record checked below shows the chunk was delivered once.
  EXPECT_FALSE(a->endIdleOutput());
  a->endOutput(e, 100);
  ASSERT_EQ(host.output[7].size(), 1u);
  EXPECT_EQ(host.output[7][0].scope, np::Scope::live);
  EXPECT_EQ(host.output[7][0].offset, 10u);
  EXPECT_EQ(host.output_bytes[7], live);

  // The view goes with its query unanswered: not idle while the query is
  // open; once it is closed and the epoch settled, idle again, and the
  // offset runs on from where the view left it.
  host.held.erase(7);
  a->tick(e, 200);
  // Whether the open query outlives its view is left open here; idle only has to agree with the
  // empty first slot and the absent timer.
  EXPECT_EQ(a->idle(), a->state().slot(0) == nullptr && !a->pollTimeoutMs(200));
  // More than ten seconds after the query opened at 100, so whatever was still pending has run
  // out.
  a->tick(e, 20000);
  EXPECT_TRUE(a->idle());
  idleChunk("q");
  EXPECT_EQ(a->offset(), 20u);  // 10, the view's 8, two of 1
  joinView(*a, host, 8, 20100);
  EXPECT_FALSE(a->idle());
  EXPECT_EQ(a->fence(8).position, 20u);
  EXPECT_TRUE(host.fatal.empty());
}

// ---- the arbitration state on its own ---------------------------------------

struct StateFixture : ::testing::Test {
  std::unique_ptr<as::State> s = std::make_unique<as::State>();
  Bytes input;
  bool full = false;
  as::PtySink sink{this, [](void* c, np::Bytes b) {
                     auto* f = static_cast<StateFixture*>(c);
                     if (f->full) return as::Admission::full;
                     f->input.insert(f->input.end(), b.begin(), b.end());
                     return as::Admission::queued;
                   }};

  // Brings a view to the point where it can be elected: added, UI declared, current epoch
  // acknowledged. The position is the output offset at which the view's own record starts, and
  // queries before it cannot be put to that view.
  void ready(np::Lifetime l, bool fg, std::uint64_t position = 0) {
    ASSERT_TRUE(s->add(l));
    as::Event ui;
    ui.kind = as::Event::Kind::ui;
    ui.ui = as::Ui{1, 0, fg, fg, np::Scheme::dark};
    ASSERT_TRUE(s->event(l, ui));
    ASSERT_TRUE(s->applied(l, np::Applied{1, 1, 0, s->epochId()}, position));
  }
  // Opens a query five bytes long. observe has two levels: an error, or a success that may hold no
  // key when no query was opened. Either one fails the test here and yields an empty key.
  np::Key open(std::uint64_t now, std::uint64_t start) {
    auto k = s->observe(now, start, start + 5);
    EXPECT_TRUE(k && *k);
    return k && *k ? **k : np::Key{};
  }
  // Points into the state's own slot, so use the result before the next call that may close the
  // query. A closed or unknown key gives a null pointer.
  const as::State::Pending* pending(const np::Key& k) {
    for (std::size_t i = 0; i < as::kSlots; ++i) {
      if (s->slot(i) && s->slot(i)->key == k) return &*s->slot(i);
    }
    return nullptr;
  }
  // Answers with the selection the query holds at this moment, so it stays right after a change of
  // owner. The query must still be open, as pending is used without a check.
  void answer(np::Lifetime l, const np::Key& k, std::string_view text) {
    const Bytes b = bytesOf(text);
    ASSERT_TRUE(s->receive(l, np::Capture{k, pending(k)->selection, 0, b}));
  }
  std::vector<as::Outcome> outcomes() {
    std::array<as::Outcome, as::kOutcomes> out;
    std::size_t n = s->drainOutcomes(out);
    return std::vector<as::Outcome>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

TEST_F(StateFixture, RepliesAreAdmittedInQueryOrder) {
  ready(1, true);
  auto older = open(0, 10);
  auto newer = open(0, 20);
  // The later query is answered first and its reply has to wait. Once "A" arrives, a single admit
  // passes both on, the older one first.
  answer(1, newer, "B");
  ASSERT_TRUE(s->admit(sink));
  EXPECT_TRUE(input.empty());
  answer(1, older, "A");
  ASSERT_TRUE(s->admit(sink));
  EXPECT_EQ(input, bytesOf("AB"));
}

TEST_F(StateFixture, ANewerReplyHeldBehindASilentOlderQueryIsToldWhy) {
  ready(1, true);
  auto older = open(0, 10);
  auto newer = open(0, 20);
  answer(1, newer, "B");
  ASSERT_TRUE(s->tick(10000));
  auto o = outcomes();
  ASSERT_EQ(o.size(), 2u);
  // Reasons are looked up by query id, so the test does not depend on the order in which the
  // outcomes are drained.
  std::map<np::QueryId, np::Failure> why;
  for (const auto& x : o) why[x.key.query] = x.reason;
  EXPECT_EQ(why[older.query], np::Failure::owner_reply_timeout);
  EXPECT_EQ(why[newer.query], np::Failure::ordered_admission_timeout);
  EXPECT_TRUE(input.empty());
}

TEST_F(StateFixture, ReplyWaitsOutABracketedPaste) {
  ready(1, true);
  auto k = open(0, 10);
  answer(1, k, "R");
  // The paste start marker arrives without an end marker, so the paste stays open and the reply,
  // though complete, is held back.
  s->paste().observe(bytesOf("\x1b[200~pasted"), true);
  ASSERT_TRUE(s->admit(sink));
  EXPECT_TRUE(input.empty());
  // A partial paste marker holds it too.
  as::PasteFence partial;
  // ESC[20 may still become the start marker ESC[200~ or the end marker ESC[201~, so the fence
  // holds until this is settled. The next two bytes make it an end marker, and no paste is open.
  partial.observe(bytesOf("x\x1b[20"), true);
  EXPECT_TRUE(partial.holdsAdmission());
  partial.observe(bytesOf("1~"), true);
  EXPECT_FALSE(partial.holdsAdmission());
  ASSERT_TRUE(s->tick(10000));
  auto o = outcomes();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].reason, np::Failure::paste_admission_timeout);
}

TEST_F(StateFixture, SixtyFourthOpenQueryEndsTheEpoch) {
  ready(1, true);
  std::vector<np::Key> keys;
  // These queries start at 10, 20 and so on up to 630. With the one at 1000 there are 64 open,
  // which is allowed; the one at 2000 is the first too many.
  for (int i = 0; i < 63; ++i) keys.push_back(open(0, 10 + static_cast<std::uint64_t>(i) * 10));
  // 63 open and nothing undrained: the 64th opens.
  auto k = s->observe(0, 1000, 1005);
  ASSERT_TRUE(k && *k);
  auto none = s->observe(0, 2000, 2005);
  ASSERT_TRUE(none);
  // The query over the limit gets a success without a key and ends the epoch. It has no outcome of
  // its own: the 64 reported below are those that were open.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(s->active());
  auto o = outcomes();
  ASSERT_EQ(o.size(), 64u);
  for (const auto& x : o) EXPECT_EQ(x.reason, np::Failure::query_capacity_exhausted);
}

TEST_F(StateFixture, TypingOrFocusMakesAViewTheOwner) {
  ready(1, true);
  ready(2, false);
  ASSERT_EQ(s->owner(), std::optional<np::Lifetime>(1));
  // Input counts by its id: id 4 from view 2 moves ownership once. The same id sent again after
  // view 1 was elected succeeds but changes nothing.
  as::Event input_ev;
  input_ev.kind = as::Event::Kind::input;
  input_ev.id = 4;
  ASSERT_TRUE(s->event(2, input_ev));
  EXPECT_EQ(s->owner(), std::optional<np::Lifetime>(2));
  ASSERT_TRUE(s->elect(1));
  // The generation a query's selection carries moves only with the owner.
  const auto gen = pending(open(0, 10))->selection.generation;
  ASSERT_TRUE(s->event(2, input_ev));  // the same write id again
  EXPECT_EQ(s->owner(), std::optional<np::Lifetime>(1));
  EXPECT_EQ(pending(open(0, 20))->selection.generation, gen);
  as::Event ui;
  ui.kind = as::Event::Kind::ui;
  ui.ui = as::Ui{1, 0, true, true, np::Scheme::dark};  // not above the held revision
  ASSERT_TRUE(s->event(2, ui));
  EXPECT_EQ(s->owner(), std::optional<np::Lifetime>(1));
  // The same UI as just before, but with a higher revision, now counts as fresh focus and makes
  // view 2 the owner.
  ui.ui.revision = 2;
  ASSERT_TRUE(s->event(2, ui));
  EXPECT_EQ(s->owner(), std::optional<np::Lifetime>(2));
}

TEST_F(StateFixture, LateJoinerIsNotAskedAboutAnEarlierQuery) {
  ready(1, false);
  auto k = open(0, 10);
  // View 2 joins at offset 50, past the query at 10 to 15, so it never saw that query as live
  // output. Electing it ends the query instead of passing it on.
  ready(2, false, 50);
  ASSERT_TRUE(s->elect(2));
  auto o = outcomes();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].key, k);
  EXPECT_EQ(o[0].reason, np::Failure::capture_unavailable);
}

TEST_F(StateFixture, RawTerminalTakesOverAndHandsBack) {
  ready(1, false);
  ASSERT_TRUE(s->active());
  ASSERT_TRUE(s->rawAdmitted());
  std::array<as::Transition, as::kTransitions> told;
  ASSERT_EQ(s->drainTransitions(told), 2u);  // started, then ended
  EXPECT_EQ(told[1].kind, as::Transition::Kind::ended);
  EXPECT_EQ(told[1].reason, np::Failure::capture_unavailable);
  EXPECT_FALSE(s->active());
  // While the raw terminal is attached there is no epoch, so a query is not an error but opens
  // nothing.
  EXPECT_FALSE(*s->observe(0, 10, 15));
  ASSERT_TRUE(s->rawDetached());
  ASSERT_TRUE(s->active());
  EXPECT_EQ(s->cause(), as::Cause::raw_cohort_drain);
  // The new epoch starts without an owner, although view 1 was ready before: an acknowledgement
  // counts only for the epoch it names.
  EXPECT_FALSE(s->owner());
  // The ready view acknowledges the new epoch and, with no owner, is elected.
  ASSERT_TRUE(s->applied(1, np::Applied{1, 1, 0, s->epochId()}, 100));
  EXPECT_EQ(s->owner(), std::optional<np::Lifetime>(1));
  // Each rawDetached needs a rawAdmitted before it, so the second one in a row is refused.
  EXPECT_EQ(s->rawDetached().error(), Error::InvalidState);
}

TEST_F(StateFixture, ClockMustNotRunBackwards) {
  ASSERT_TRUE(s->tick(100));
  EXPECT_EQ(s->tick(99).error(), Error::ClockRegressed);
}

}  // namespace
}  // namespace kel
