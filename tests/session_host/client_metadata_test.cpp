// Client metadata: the declaration a client sends, the host's pool of
// accepted declarations with its rejection log limits, and the records the
// host samples of its interactive clients for the metadata endpoint.
#include <gtest/gtest.h>

#include "session_host/client_metadata.h"
#include "session_host/host_loop_metadata.h"
#include "session_host/host_loop_state.h"

namespace kel::host_loop {
namespace client_metadata_test {

namespace cm = client_metadata;
namespace reg = client_metadata_registry;

// Each row pairs one declaration with whether decode takes it as a whole. One bad member refuses
// the entire text, so every refused row is built to break a single rule and a failure points at
// that rule.
TEST(ClientMetadataDecode, AcceptsAndRefusesByTheFormat) {
  struct Case {
    std::string json;
    bool ok;
  };
  // The rows mark edges. An unlisted client_kind passes, but an unlisted transport does not, and
  // even a free-form kind is refused at 33 characters. os_name passes at 32 and fails at 33.
  // Nesting counts the outer object: a, then b inside it, makes 3 levels and passes, while an
  // object under c makes 4. The last row comes to 18 + 2040 + 2 = 2060 bytes; since extra members
  // are allowed, its length is what refuses it.
  const Case cases[] = {
      {R"({"version":1})", true},
      {R"({"version":1,"client_kind":"toaster","other":[1,2]})", true},  // unknown kind, extra member
      {R"({"version":1,"client_kind":null,"transport":null,"os_name":null})", true},
      {R"({"version":1,"transport":"carrier-pigeon"})", false},
      {R"({"version":1,"client_kind":")" + std::string(33, 'k') + R"("})", false},
      {R"({"version":2})", false},
      {R"({"app_version":"1"})", false},
      {R"({"version":1,"os_name":")" + std::string(33, 'o') + R"("})", false},
      {R"({"version":1,"os_name":")" + std::string(32, 'o') + R"("})", true},
      {R"({"version":1,"app_commit":")" + std::string(65, 'c') + R"("})", false},
      {R"({"version":1,"app_version":7})", false},
      {R"({"version":1,"a":{"b":{"c":1}}})", true},
      {R"({"version":1,"a":{"b":{"c":{}}}})", false},  // nested 4 deep
      {R"({"version":1,"os_name":"a\u0000b"})", false},
      {"[1]", false},
      {"{\"version\":1,\"x\":\"" + std::string(2040, 'x') + "\"}", false},
  };
  for (const auto& k : cases) EXPECT_EQ(cm::decode(k.json).has_value(), k.ok) << k.json;
  // A full decode checks that the values land in their fields, since the table above looks only at
  // acceptance. device_model is left out of the text and must read as absent.
  auto d = cm::decode(R"({"version":1,"client_kind":"ios","transport":"relay","app_version":"2.1","os_name":"iOS"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, cm::Kind::ios);
  EXPECT_EQ(d->transport, cm::Transport::relay);
  EXPECT_EQ(d->text(cm::Text::app_version), "2.1");
  EXPECT_FALSE(d->text(cm::Text::device_model));
  // Bounds are looked up by the member's JSON name and differ by member, so a new text member
  // needs its own check here. The 32 and 64 match the os_name and app_commit rows above.
  EXPECT_EQ(cm::textBound("libkel_commit"), 64u);
  EXPECT_EQ(cm::textBound("architecture"), 32u);
  EXPECT_EQ(cm::textBound("device_model"), 96u);
}

// declare returns whether the caller should log a rejection, not whether the declaration was
// accepted. Acceptance shows in status and error_tag, so a false result fits both a good
// declaration and a rejection kept quiet. Times are in nanoseconds and passed in, which makes the
// limit testable without waiting.
TEST(ClientMetadataRegistry, SlotsConflictsCapacityAndTheLogLimit) {
  reg::Pool pool;
  const std::string a = R"({"version":1,"app_version":"a"})", b = R"({"version":1,"app_version":"b"})";
  auto first = reg::Connection::open(&pool);
  EXPECT_FALSE(first.declare(a, 0));
  EXPECT_EQ(first.status, cm::Status::declared);
  EXPECT_FALSE(first.declare(a, 1));  // the same again changes nothing
  EXPECT_FALSE(first.error_tag);
  EXPECT_TRUE(first.declare(b, 2));  // a different one is a conflict, logged
  EXPECT_EQ(first.error_tag, reg::ErrorTag::conflicting_declaration);
  // A conflict sets the error tag but leaves the first declaration in force: the status stays
  // declared and the slot still holds "a".
  EXPECT_EQ(first.status, cm::Status::declared);
  EXPECT_EQ(pool.slots[*first.slot]->text(cm::Text::app_version), "a");
  EXPECT_FALSE(first.declare(b, 3'000'000'000));  // a connection logs once

  // Another connection's rejection within the second is not logged.
  auto second = reg::Connection::open(&pool);
  // The last logged rejection was at 2 ns. These two come 499,999,998 and 899,999,998 ns after it,
  // so both are silent, and each is its connection's first, which rules out the
  // once-per-connection limit as the cause.
  EXPECT_FALSE(second.declare("{}", 500'000'000));
  auto third = reg::Connection::open(&pool);
  EXPECT_FALSE(third.declare("{}", 900'000'000));
  EXPECT_EQ(third.status, cm::Status::invalid);
  auto fourth = reg::Connection::open(&pool);
  // Exactly 1,000,000,000 ns after the logged one at 2, so the full second is enough. The silent
  // rejections in between did not restart the wait.
  EXPECT_TRUE(fourth.declare("{}", 1'000'000'002));

  std::vector<reg::Connection> many;
  // 127 connections plus first fill 128 slots. All declare the same text and still take a slot
  // each, while the three rejected connections hold none, or this loop would run out early.
  for (int k = 1; k < 128; ++k) {
    many.push_back(reg::Connection::open(&pool));
    ASSERT_FALSE(many.back().declare(a, 0));
    ASSERT_TRUE(many.back().slot);
  }
  auto full = reg::Connection::open(&pool);
  full.declare(a, 10'000'000'000);
  EXPECT_EQ(full.status, cm::Status::capacity);
  EXPECT_EQ(full.error_tag, reg::ErrorTag::capacity);
  // One released slot is enough for the next declaration to succeed.
  many[5].release();
  auto after = reg::Connection::open(&pool);
  EXPECT_FALSE(after.declare(a, 0));
  // With first in slot 0 and many[k] in slot k + 1, many[5] held 6. The fallback supplies that
  // number if release has cleared the slot.
  EXPECT_EQ(after.slot, many[5].slot.value_or(6));
}

// Three clients cover a declared one whose focus lease has ended, a probe, and one that never
// declared. The source points at metas instead of owning it, so later edits to metas show in the
// next capture.
TEST(MetadataSource, RecordsOnlyInteractiveClientsAndSettlesLapsedFocus) {
  reg::Pool pool;
  std::vector<ClientLoopMeta> metas(3);
  for (auto& m : metas) m.diagnostic = reg::Connection::open(&pool);
  metas[0].role = ClientRole::interactive;
  ASSERT_FALSE(metas[0].diagnostic.declare(R"({"version":1,"client_kind":"cli","os_name":"Linux"})", 0));
  metas[0].diagnostic.admit(1000, 0);
  metas[0].diagnostic.input(1500, 0);
  metas[0].presence.state = Presence::State::focused;
  metas[0].presence.expires_ns = 1;  // long ended
  metas[0].presentation_view.offer(R"({"version":1,"view_id":")" + std::string(32, 'c') + "\"}");
  metas[1].role = ClientRole::probe;
  metas[2].role = ClientRole::interactive;
  metas[2].attach_caps.operator_presence = true;
  metas[2].presence.state = Presence::State::expired;
  MetadataSource src{nullptr, &metas, std::nullopt};

  auto snap = std::make_unique<cm::Snapshot>();
  ASSERT_TRUE(MetadataSource::capture(&src, snap.get()));
  ASSERT_EQ(snap->count, 2u);
  ASSERT_EQ(snap->len, 2u);
  // Records are packed: with the probe skipped, records[1] is metas[2], not metas[1].
  const cm::Record& r0 = snap->records[0];
  EXPECT_EQ(r0.connection_id, metas[0].diagnostic.idText());
  EXPECT_EQ(r0.client_kind, cm::Kind::cli);
  EXPECT_EQ(r0.texts[static_cast<std::size_t>(cm::Text::os_name)], "Linux");
  EXPECT_EQ(r0.attached_at_ms, 1000);
  EXPECT_EQ(r0.last_input_at_ms, 1500);
  EXPECT_EQ(r0.focus.state, cm::Focus::State::unfocused);
  EXPECT_TRUE(r0.focus.lease_expired);
  // Capturing is not read-only: it also writes the lapsed state back into the client's own
  // presence.
  EXPECT_EQ(metas[0].presence.state, Presence::State::expired);
  const cm::Record& r1 = snap->records[1];
  EXPECT_EQ(r1.client_kind, cm::Kind::unknown);
  EXPECT_EQ(r1.transport, cm::Transport::unknown);
  EXPECT_FALSE(r1.last_input_at_ms);
  EXPECT_FALSE(r1.last_input_age_ms);
  EXPECT_EQ(r1.metadata_status, cm::Status::legacy);
  EXPECT_EQ(r1.focus.state, cm::Focus::State::focused);  // operator presence never lapses

  auto cap = std::make_unique<MembershipCapture>();
  ASSERT_TRUE(MetadataSource::membership(&src, cap.get()));
  EXPECT_EQ(cap->count, 2u);
  ASSERT_TRUE(cap->members[0].view_id);
  EXPECT_EQ(std::string(cap->members[0].view_id->data(), 32), std::string(32, 'c'));
  EXPECT_FALSE(cap->members[1].view_id);

  // An upper-case id is copied as it is but refused by the membership.
  metas[2].diagnostic.id[0] = 'A';
  // Membership checks the ids it copies, while capture does not, so the same bad id fails one and
  // passes through the other.
  auto cap2 = std::make_unique<MembershipCapture>();
  EXPECT_EQ(MetadataSource::membership(&src, cap2.get()).error(), Error::InvalidId);
  auto snap2 = std::make_unique<cm::Snapshot>();
  ASSERT_TRUE(MetadataSource::capture(&src, snap2.get()));
  EXPECT_EQ(snap2->records[1].connection_id[0], 'A');

  // Beyond 128 interactive clients the capture fails; membership keeps 128.
  metas[2].diagnostic.id[0] = 'a';
  // One client over the limit. None of them declares anything, so the Capacity error below comes
  // from the number of clients and not from the pool's slots.
  std::vector<ClientLoopMeta> crowd(129);
  for (auto& m : crowd) {
    m.role = ClientRole::interactive;
    m.diagnostic = reg::Connection::open(&pool);
  }
  MetadataSource big{nullptr, &crowd, std::nullopt};
  auto snap3 = std::make_unique<cm::Snapshot>();
  EXPECT_EQ(MetadataSource::capture(&big, snap3.get()).error(), Error::Capacity);
  auto cap3 = std::make_unique<MembershipCapture>();
  ASSERT_TRUE(MetadataSource::membership(&big, cap3.get()));
  // len is how many members were stored and count how many were found, so a count above len tells
  // the reader that the list is cut short.
  EXPECT_EQ(cap3->len, 128u);
  EXPECT_EQ(cap3->count, 129u);
}

// Native channels as the loop's native side reports them: which clients
// have an accepted channel and what their apps said of their views.
class AcceptedChannels : public NativeHost {
 public:
  // Both vectors are indexed by the client's position in metas. A position past the end counts as
  // not accepted, or as having no report.
  std::vector<bool> accepted_;
  std::vector<std::optional<NativeUi>> ui_;

  bool accepted(std::size_t i) const override { return i < accepted_.size() && accepted_[i]; }
  // A report is handed out only for an accepted channel, so one stored for an unaccepted client
  // stays hidden.
  std::optional<NativeUi> uiReport(std::size_t i) const override {
    return accepted(i) && i < ui_.size() ? ui_[i] : std::nullopt;
  }
  // The remaining overrides are fixed, inert answers that only complete the interface.
  Result<bool> dispatchTag(std::size_t, std::uint8_t, std::string_view) override { return false; }
  Result<void> stageWrites(std::size_t) override { return {}; }
  Result<bool> flush(std::size_t) override { return false; }
  bool inputReady(std::size_t) override { return true; }
  Result<void> expire(std::size_t) override { return {}; }
  Result<bool> completeInit(std::size_t) override { return false; }
  Result<void> markLegacy(std::size_t) override { return {}; }
  NativeRoute route(std::size_t) const override { return NativeRoute::plain; }
  std::size_t queuedOutput(std::size_t) const override { return 0; }
  Result<void> takeOutput(std::size_t, std::string_view) override { return {}; }
  void beginOutput(std::string_view) override {}
  void endOutput() override {}
  std::array<terminal::native_color::Operation, terminal::native_color::kMaxOperations>* colorStorage() override {
    return nullptr;
  }
  void colorCommand(const terminal::native_color::Command&) override {}
  void inputWritten(std::string_view, bool) override {}
  std::optional<int> pollTimeoutMs() override { return std::nullopt; }
  void reconcile() override {}
};

TEST(MetadataSource, NativeClientsAreObservedThroughTheirAppsReports) {
  reg::Pool pool;
  std::vector<ClientLoopMeta> metas(3);
  for (auto& m : metas) {
    m.diagnostic = reg::Connection::open(&pool);
    m.role = ClientRole::interactive;
    // The terminal side says focused: the app's own report wins.
    m.presence.state = Presence::State::focused;
    // The largest possible expiry keeps the lease from lapsing, so an unfocused result can come
    // only from the app's report.
    m.presence.expires_ns = ~std::uint64_t{0};
  }
  AcceptedChannels native;
  native.accepted_ = {true, true, false};
  // The third report would read as unfocused and in the background if it leaked through. Its
  // channel is not accepted, so the expected row shows the terminal's focus and no foreground
  // value.
  native.ui_ = {NativeUi{false, true}, std::nullopt, NativeUi{false, false}};
  MetadataSource src{nullptr, &metas, std::nullopt, &native};
  auto snap = std::make_unique<cm::Snapshot>();
  ASSERT_TRUE(MetadataSource::capture(&src, snap.get()));
  ASSERT_EQ(snap->len, 3u);
  struct Want {
    cm::InputObservation input;
    cm::Focus::State state;
    cm::Focus::Source source;
    std::optional<bool> foreground;
  };
  const Want want[] = {
      {cm::InputObservation::native_user_input, cm::Focus::State::unfocused, cm::Focus::Source::native_client_state, true},
      // Accepted, but the app has not reported its view yet.
      {cm::InputObservation::native_user_input, cm::Focus::State::focused, cm::Focus::Source::raw_focus_report,
       std::nullopt},
      // No accepted channel: a raw terminal whatever else is known.
      {cm::InputObservation::raw_terminal_input, cm::Focus::State::focused, cm::Focus::Source::raw_focus_report,
       std::nullopt},
  };
  // All three clients are interactive, so here record k is client k.
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const cm::Record& r = snap->records[k];
    EXPECT_EQ(r.input_observation, want[k].input);
    EXPECT_EQ(r.focus.state, want[k].state);
    EXPECT_EQ(r.focus.source, want[k].source);
    EXPECT_FALSE(r.focus.lease_expired);
    EXPECT_EQ(r.foreground, want[k].foreground);
  }
}

}  // namespace
}  // namespace kel::host_loop
