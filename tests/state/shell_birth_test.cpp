// Birth records: their rules, claim and envelope, their JSON form inside a
// slot, and the birth registry's tracker, lookups and refusal ledger.
#include "state/shell_birth.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "state/birth_registry.h"
#include "state/home_route_status.h"
#include "state/session_state.h"

namespace kel::shell_birth {
namespace shell_birth_test {

using shell_birth_protocol::Mode;
using shell_birth_protocol::Reason;

// The five counters get the distinct values 1 to 5, so two of them swapped in copying or encoding
// show up in a comparison. readyStatus() and the JSON in MemberCodecRefuses carry the same numbers
// and have to change together with these.
Ready ready() {
  Ready r;
  r.enrollment_revision = 1;
  r.broker_epoch = 2;
  r.route_revision = 3;
  r.source_epoch = 4;
  r.master_generation = 5;
  // The bytes run from 'a' to 'p', which is the text "abcdefghijklmnop". They are all printable,
  // so this source can also be written as a plain JSON string.
  for (std::size_t i = 0; i < 16; ++i) r.source[i] = static_cast<std::uint8_t>('a' + i);
  return r;
}

// The handoff and the opt-out keep their defaults here; a test that needs another value sets it on
// the returned record. Nothing is checked at this point, so records that break the rules can be
// built as easily as sound ones.
Record record(Phase phase, Mode mode = Mode::best_effort) {
  Record r;
  r.phase = std::move(phase);
  r.policy.mode = mode;
  return r;
}

// The argument of validate() says whether the slot holding the record is materialized, and the
// phase has to agree with it: Prepared is refused in a materialized slot, and Materialized is
// refused in one that is not.
TEST(ShellBirth, ValidateRules) {
  // One counter at zero is enough to spoil a Ready setup. The same Prepared record with every
  // counter set is accepted, as the round trip below shows.
  Ready zero = ready();
  zero.broker_epoch = 0;
  // Under require_ready a record may rest at Prepared with an Unavailable setup, since that is how
  // the refusal is kept. It may not go on to Starting with it, which fits claim() turning such a
  // record down. NotApplicable is refused under require_ready even at Prepared.
  struct Case {
    Record rec;
    bool materialized;
    // An empty error means that the record is valid.
    std::optional<Error> error;
  } cases[] = {
      {record(Pending{}), false, std::nullopt},
      {record(Prepared{ready()}), true, Error::InvalidBirthRecord},
      {record(Materialized{ready()}), false, Error::InvalidBirthRecord},
      {record(Materialized{ready()}), true, std::nullopt},
      {record(Prepared{zero}), false, Error::InvalidBirthRecord},
      {record(Prepared{NotApplicable{}}, Mode::require_ready), false, Error::InvalidBirthRecord},
      {record(Prepared{Unavailable{Reason::denied}}, Mode::require_ready), false, std::nullopt},
      {record(Starting{Unavailable{Reason::denied}, {}}, Mode::require_ready), false, Error::InvalidBirthRecord},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = cases[i].rec.validate(cases[i].materialized);
    EXPECT_EQ(r.has_value(), !cases[i].error) << i;
    // The error is read only when there is one on both sides. A mismatch between success and
    // failure has already been reported by the line above, with the index of the case.
    if (!r && cases[i].error) {
      EXPECT_EQ(r.error(), *cases[i].error) << i;
    }
  }
  // An opt-out does not go with a NotApplicable setup, even under best_effort. With an Unavailable
  // setup it is accepted, as the third record of the round trip shows.
  Record opt = record(Prepared{NotApplicable{}});
  opt.agent_opt_out = true;
  EXPECT_EQ(opt.validate(false).error(), Error::InvalidBirthRecord);
  // An unknown policy version has an error of its own, so a caller can tell it from a record whose
  // parts contradict each other.
  Record policy = record(Pending{});
  policy.policy.version = 2;
  EXPECT_EQ(policy.validate(false).error(), Error::UnsupportedBirthPolicy);
  // A handoff that is still required cannot stand on a materialized record: claim() refuses such a
  // record, so it has no regular way to get past Prepared.
  Record handoff = record(Materialized{NotApplicable{}});
  handoff.handoff = Handoff::required;
  EXPECT_EQ(handoff.validate(true).error(), Error::InvalidBirthRecord);
}

// claim() moves a Prepared record to Starting and stores the nonce in it, while envelope() derives
// the outward state from phase, setup and policy. Both can refuse, and a refused claim has to
// leave the phase alone.
TEST(ShellBirth, ClaimAndEnvelope) {
  Bytes16 nonce{};
  nonce[0] = 9;
  // Under best_effort a missing home agent only degrades the birth. The envelope names the reason
  // and reports degraded_reserved, and the claim below still succeeds.
  Record r = record(Prepared{Unavailable{Reason::capacity}});
  auto env = r.envelope();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->state, shell_birth_protocol::State::degraded_reserved);
  EXPECT_EQ(env->home_agent, shell_birth_protocol::HomeAgent::unavailable);
  EXPECT_EQ(env->reason, std::optional<Reason>(Reason::capacity));
  ASSERT_TRUE(r.claim(nonce));
  EXPECT_EQ(std::get<Starting>(r.phase).claim, nonce);
  EXPECT_EQ(r.envelope()->state, shell_birth_protocol::State::materializing);
  // A second claim fails even with the nonce that is already stored, so claiming is not
  // repeatable: whoever comes second learns that the shell is being materialized.
  EXPECT_EQ(r.claim(nonce).error(), Error::ShellBirthMaterializing);

  // The same kind of setup under require_ready blocks the birth: the envelope says unavailable
  // instead of degraded_reserved, and the claim is refused. The phase is checked afterwards
  // because a claim that failed halfway would leave the record at Starting.
  Record strict = record(Prepared{Unavailable{Reason::denied}}, Mode::require_ready);
  EXPECT_EQ(strict.envelope()->state, shell_birth_protocol::State::unavailable);
  EXPECT_EQ(strict.claim(nonce).error(), Error::HomeAgentUnavailable);
  EXPECT_TRUE(std::holds_alternative<Prepared>(strict.phase));
  // A pending record has no setup to report yet, so it yields an error and not an envelope with an
  // empty state.
  EXPECT_EQ(record(Pending{}).envelope().error(), Error::BirthPending);
  Record pending = record(Pending{});
  EXPECT_EQ(pending.claim(nonce).error(), Error::BirthPending);
  // The setup is ready here, so the required handoff is the one thing that holds up both the claim
  // and the envelope.
  Record handoff = record(Prepared{ready()});
  handoff.handoff = Handoff::required;
  EXPECT_EQ(handoff.claim(nonce).error(), Error::ResurrectHandoffIncomplete);
  EXPECT_EQ(handoff.envelope().error(), Error::ResurrectHandoffIncomplete);
  // With a ready setup the phase alone decides the state: Prepared reads as reserved and
  // Materialized as adopted.
  EXPECT_EQ(record(Prepared{ready()}).envelope()->state, shell_birth_protocol::State::reserved);
  EXPECT_EQ(record(Materialized{ready()}).envelope()->state, shell_birth_protocol::State::adopted);
}

// The birth is spliced in as raw text, so a caller can pass JSON that the serializer would not
// write. The rest of the document is kept to one slot, so that a refusal comes from the birth
// member or from its clash with the materialized flag.
std::string slotWithBirth(std::string birth, bool materialized = false) {
  return std::string(R"({"version":5,"next_shell_durable_id":1,"shell_slots":[{"handle":"s1","backing_id":"s1.g1",)") +
         "\"materialized\":" + (materialized ? "true" : "false") + ",\"birth\":" + birth + "}]}";
}

// A document that parses gives Error::Unexpected, which no case below expects. A birth accepted by
// mistake therefore shows up as a plain mismatch and needs no separate check.
Error birthError(std::string birth, bool materialized = false) {
  auto r = session_state::parseStateForPurpose(slotWithBirth(birth, materialized), session_state::ParseDiagnostics::quiet,
                                               session_state::StateReadPurpose::projection);
  return r ? Error::Unexpected : r.error();
}

// Each record is written inside a full slot, read back and compared as a whole slot, so a member
// lost or changed on either side fails the test.
TEST(ShellBirth, MemberCodecRoundTrip) {
  Bytes16 raw{};
  raw[0] = 0xff;  // not UTF-8: written as an array
  // The records cover three phases and the three kinds of setup. The two Starting records differ
  // in their claim: one begins with a byte that is not UTF-8, the other is plain text, so both
  // written forms of 16 bytes are used.
  Record recs[] = {
      record(Pending{}),
      record(Prepared{ready()}),
      record(Starting{Unavailable{Reason::setup_timeout}, raw}),
      record(Starting{NotApplicable{}, ready().source}),
  };
  recs[2].agent_opt_out = true;
  recs[3].handoff = Handoff::complete;
  for (const auto& rec : recs) {
    session_state::SessionState s;
    session_state::ShellSlot slot;
    slot.handle = "s1";
    slot.backing_id = "s1.g1";
    // Pending, Prepared and Starting belong to a slot that is not materialized; with true here the
    // serializer would refuse them, as the end of this test shows for Pending.
    slot.materialized = false;
    slot.birth = rec;
    // The request id, digest and version have nothing to do with the birth's own form. They are
    // set so that the comparison also proves that they survive next to a birth in the same slot.
    slot.create_request_id = "0123456789abcdef0123456789abcdef";
    slot.create_origin_digest = std::string(64, 'b');
    slot.create_origin_version = OriginVersion::v2;
    s.shell_slots.push_back(slot);
    auto text = session_state::serializeDaemonDoc(s);
    ASSERT_TRUE(text) << errorName(text.error());
    auto back = session_state::parseStateForPurpose(*text, session_state::ParseDiagnostics::quiet,
                                                    session_state::StateReadPurpose::projection);
    ASSERT_TRUE(back) << *text << " " << errorName(back.error());
    EXPECT_EQ(back->shell_slots[0], slot) << *text;
  }
  session_state::SessionState s;
  session_state::ShellSlot slot;
  slot.handle = "s1";
  slot.backing_id = "s1.g1";
  slot.materialized = true;
  slot.birth = record(Pending{});  // a materialized slot cannot hold a pending birth
  s.shell_slots.push_back(slot);
  // The writer applies the record rules too, so a contradictory slot is stopped before it becomes
  // text and not just when it is read again.
  EXPECT_EQ(session_state::serializeDaemonDoc(s).error(), Error::InvalidBirthRecord);
}

TEST(ShellBirth, MemberCodecRefuses) {
  // This is a run of members without its braces; each case adds the braces and a phase around it.
  std::string policy = R"("version":1,"policy":{"version":1,"mode":"best_effort"})";
  // The closing brace is left off on purpose. One case closes the object at once and so lacks
  // master_generation, another first appends a generation of 1.5, which is not a whole number.
  std::string ready_obj =
      R"({"source":"abcdefghijklmnop","enrollment_revision":1,"broker_epoch":2,"route_revision":3,"source_epoch":4)";
  // A claim needs exactly 16 numbers from 0 to 255: one case has 15 of them, another has 16 but
  // ends in 256. An unknown member is InvalidDocument when small, yet one of 5000 characters gives
  // InvalidBirthResult, so the size of the birth is judged before its members. The last case is
  // well formed and fails on the rules, because birthError() puts it in a slot that is not
  // materialized.
  struct Case {
    std::string birth;
    Error error;
  } cases[] = {
      {"{" + policy + R"(,"phase":{"pending":{}},"extra":1})", Error::InvalidDocument},
      {"{" + policy + R"(,"phase":{"pending":{"a":1}}})", Error::InvalidDocument},
      {"{" + policy + R"(,"phase":{"pending":{},"prepared":{"not_applicable":{}}}})", Error::InvalidDocument},
      {"{" + policy + R"(,"phase":{"prepared":{"ready":)" + ready_obj + "}}}}", Error::InvalidDocument},
      {"{" + policy + R"(,"phase":{"prepared":{"ready":)" + ready_obj + R"(,"master_generation":1.5}}}})",
       Error::InvalidDocument},
      {"{" + policy +
           R"(,"phase":{"starting":{"setup":{"not_applicable":{}},"claim":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]}}})",
       Error::InvalidDocument},
      {"{" + policy +
           R"(,"phase":{"starting":{"setup":{"not_applicable":{}},"claim":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256]}}})",
       Error::InvalidDocument},
      {"{" + policy + R"(,"phase":{"pending":{}},"big":")" + std::string(5000, 'x') + "\"}", Error::InvalidBirthResult},
      {"{" + policy + R"(,"phase":{"pending":{}},"x":[[[[[[[[1]]]]]]]]})", Error::InvalidDocument},
      {R"({"version":1,"policy":{"version":2,"mode":"best_effort"},"phase":{"pending":{}}})",
       Error::UnsupportedBirthPolicy},
      {"{" + policy + R"(,"phase":{"materialized":{"not_applicable":{}}}})", Error::InvalidBirthRecord},
  };
  for (const auto& c : cases) EXPECT_EQ(birthError(c.birth), c.error) << c.birth;
  // Both forms of 16 bytes read alike; defaults fill absent members.
  std::string as_string = "{" + policy +
                          R"(,"phase":{"starting":{"setup":{"not_applicable":{}},"claim":"ABCDEFGHIJKLMNOP"}}})";
  // The numbers 65 to 80 are the codes of 'A' to 'P', the same 16 bytes as the string form above.
  std::string as_array = "{" + policy +
                         R"(,"phase":{"starting":{"setup":{"not_applicable":{}},"claim":[65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80]}}})";
  auto a = session_state::parseStateForPurpose(slotWithBirth(as_string), session_state::ParseDiagnostics::quiet,
                                               session_state::StateReadPurpose::projection);
  auto b = session_state::parseStateForPurpose(slotWithBirth(as_array), session_state::ParseDiagnostics::quiet,
                                               session_state::StateReadPurpose::projection);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->shell_slots[0].birth, b->shell_slots[0].birth);
  // Neither text names a handoff or an opt-out, so these two values come from the reader.
  EXPECT_EQ(a->shell_slots[0].birth->handoff, Handoff::not_required);
  EXPECT_FALSE(a->shell_slots[0].birth->agent_opt_out);
}

// These readers take a single JSON value from a request and not a slot in a state document.
TEST(ShellBirth, RequestMembers) {
  // The parse result is taken without a check, so every text given to this helper has to be
  // well-formed JSON. The refusals below thus come from parsePolicy() and fromValue(), not from
  // the JSON parser.
  auto value = [](std::string_view text) { return *session_state::json::parse(text); };
  // A null pointer stands for a request without a policy member, and it reads as best_effort.
  EXPECT_EQ(parsePolicy(nullptr)->mode, Mode::best_effort);
  auto v = value(R"({"version":1,"mode":"require_ready"})");
  EXPECT_EQ(parsePolicy(&v)->mode, Mode::require_ready);
  // An extra member, another version, a missing mode and deep nesting all end in the same error,
  // so a caller cannot tell from it which of them was wrong.
  for (auto text : {R"({"version":1,"mode":"best_effort","x":1})", R"({"version":2,"mode":"best_effort"})",
                    R"({"version":1})", R"([[[[[[[[[1]]]]]]]]])"}) {
    auto bad = value(text);
    EXPECT_EQ(parsePolicy(&bad).error(), Error::UnsupportedBirthPolicy) << text;
  }
  Bytes16 abc{};
  for (std::size_t i = 0; i < 16; ++i) abc[i] = static_cast<std::uint8_t>('a' + i);
  // Both forms give the same bytes: 97 is 'a' and 112 is 'p'.
  EXPECT_EQ(*fromValue(value(R"("abcdefghijklmnop")")), abc);
  EXPECT_EQ(*fromValue(value("[97,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112]")), abc);
  // Fifteen characters are one byte short and give InvalidDocument. The 5000 characters further
  // down are reported as InvalidBirthResult instead, so the size limit is checked ahead of the
  // exact length.
  EXPECT_EQ(fromValue(value(R"("abcdefghijklmno")")).error(), Error::InvalidDocument);
  EXPECT_EQ(fromValue(value("[256,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112]")).error(),
            Error::InvalidDocument);
  EXPECT_EQ(fromValue(value("\"" + std::string(5000, 'x') + "\"")).error(), Error::InvalidBirthResult);
}

// The steps build on one tracker and depend on their order: one registration, the same again, then
// filling it up, one too many, and finally the cancels.
TEST(BirthRegistry, TimersKeysAndLedger) {
  auto tracker = std::make_unique<Tracker>();
  session_state::ShellSlot slot;
  slot.handle = "s1";
  slot.backing_id = "s1.g1";
  // The identity is made of backing id and creation epoch. The epoch is still empty here, so
  // registration refuses the slot.
  EXPECT_EQ(birth_registry::registerBirth(*tracker, slot, {}).error(), Error::InvalidBirthIdentity);
  slot.creation_epoch = "e1";
  // The clock is read before the registration, so the deadline must lie at least 5000 ms after
  // this value however long the call takes.
  std::int64_t before = birth_registry::nowMs();
  ASSERT_TRUE(birth_registry::registerBirth(*tracker, slot, {}));
  ASSERT_TRUE(slot.birth);
  EXPECT_TRUE(std::holds_alternative<Pending>(slot.birth->phase));
  std::int64_t deadline = tracker->timers[0]->expires_ms;
  EXPECT_GE(deadline, before + 5000);
  // Registering the same slot again succeeds but adds no timer and does not move the deadline, so
  // repeating the call cannot keep a birth pending for longer.
  ASSERT_TRUE(birth_registry::registerBirth(*tracker, slot, {}));
  EXPECT_EQ(tracker->count, 1u);
  EXPECT_EQ(tracker->timers[0]->expires_ms, deadline);
  // The loop starts at 1 because the first slot already holds a timer. Each round uses a new
  // backing id, so the tracker is exactly full afterwards. The handle stays empty, as registration
  // does not ask for it.
  for (std::size_t i = 1; i < kTrackerTimers; ++i) {
    session_state::ShellSlot other;
    other.backing_id = "s2.g" + std::to_string(i);
    other.creation_epoch = "e";
    ASSERT_TRUE(birth_registry::registerBirth(*tracker, other, {})) << i;
  }
  session_state::ShellSlot extra;
  extra.backing_id = "s3.g1";
  extra.creation_epoch = "e";
  EXPECT_EQ(birth_registry::registerBirth(*tracker, extra, {}).error(), Error::BirthCapacity);
  // The error decides what a cancel does. With StateDurabilityUnknown the timer stays and the
  // count is unchanged, while InputOutput releases it and the count drops by one.
  birth_registry::cancelUnpublished(*tracker, slot, Error::StateDurabilityUnknown);
  EXPECT_EQ(tracker->count, kTrackerTimers);
  birth_registry::cancelUnpublished(*tracker, slot, Error::InputOutput);
  EXPECT_EQ(tracker->count, kTrackerTimers - 1);
  tracker->notify();

  // Each part of a key holds 1 to 128 bytes: an empty backing id and one of 129 are refused, and
  // 128 is accepted for both parts.
  EXPECT_EQ(Key::init("", "e").error(), Error::InvalidBirthIdentity);
  EXPECT_EQ(Key::init(std::string(129, 'b'), "e").error(), Error::InvalidBirthIdentity);
  EXPECT_TRUE(Key::init(std::string(128, 'b'), std::string(128, 'e')));

  // The second slot matches both parts of the key, yet the lookup gives null, because an earlier
  // slot has the same backing id with another epoch. A backing id that occurs twice does not lead
  // to the later slot.
  std::vector<session_state::ShellSlot> slots(2);
  slots[0].backing_id = "s1.g1";
  slots[0].creation_epoch = "other";
  slots[1].backing_id = "s1.g1";
  slots[1].creation_epoch = "e1";
  EXPECT_EQ(birth_registry::find(slots, *Key::init("s1.g1", "e1")), nullptr);

  birth_registry::RefusalLedger ledger;
  auto k = [](int i) { return *Key::init("s" + std::to_string(i) + ".g1", "e"); };
  ledger.record(k(0), 1);
  ledger.record(k(0), 2);
  int held = 0;
  // An entry counts only if it has the key and the later value 2, so the second record() for a key
  // has to take effect without adding a duplicate of it.
  for (const auto& e : ledger.entries) held += e && Key::eql(e->key, k(0)) && e->refusal == 2;
  EXPECT_EQ(held, 1);
  // Sixteen more keys make seventeen in all. The first one, being the oldest, has to have been
  // pushed out by then.
  for (int i = 1; i <= 16; ++i) ledger.record(k(i), 0);
  bool oldest_gone = true;
  for (const auto& e : ledger.entries) oldest_gone = oldest_gone && !(e && Key::eql(e->key, k(0)));
  EXPECT_TRUE(oldest_gone);
  // The key recorded last would still be held, so its absence afterwards is the work of forget()
  // and not of the ledger running full.
  ledger.forget(k(16));
  for (const auto& e : ledger.entries) EXPECT_FALSE(e && Key::eql(e->key, k(16)));
}

// ---- route statuses ---------------------------------------------------------------

home_route_status::Status readyStatus() {
  // These are the values of ready(), field by field. The tests below rely on that when they expect
  // this status to turn into that setup and to match it.
  home_route_status::Status s;
  s.outcome = home_route_status::Outcome::ready;
  s.enrollment_revision = 1;
  s.broker_epoch = 2;
  s.route_revision = 3;
  s.source_epoch = 4;
  s.master_generation = 5;
  s.source = ready().source;
  return s;
}

TEST(RouteStatus, RulesInTheirOrder) {
  using home_route_status::Conflict;
  using home_route_status::Outcome;
  using home_route_status::Status;
  using RR = home_route_status::Reason;
  // Every case starts from a fresh valid status and changes only what it names, so the expected
  // error can be traced to that change.
  auto with = [](auto change) {
    Status s = readyStatus();
    change(s);
    return s;
  };
  auto conflict = [](Conflict c) {
    // The conflict is captured by value because the returned function runs after the parameter is
    // gone; a reference would dangle.
    return [c](Status& s) { s.conflict = c; };
  };
  // No counter or revision in it is zero, and the accepted counters may be absent. The refused
  // conflicts each put a zero in one place.
  const Conflict sound{{}, home_route_status::Purpose::wake, {7, 8}, std::nullopt, 1, 1};
  // The order of the rules shows where a status breaks two of them: version 2 with a zero broker
  // epoch reports the version. Zero counters in a conflict give InvalidCounters, but a zero
  // revision there gives InvalidHomeRoute. Ready and admitted share their requirements,
  // unavailable needs a reason, and not_applicable is accepted with disabled but not with denied
  // or without a reason.
  struct Case {
    const char* what;
    Status status;
    std::optional<Error> error;
  } cases[] = {
      {"ready", readyStatus(), std::nullopt},
      {"ready with a sound conflict", with(conflict(sound)), std::nullopt},
      {"version 2", with([](Status& s) { s.version = 2; s.broker_epoch = 0; }), Error::UnsupportedHomeRoute},
      {"zero broker epoch", with([](Status& s) { s.broker_epoch = 0; }), Error::InvalidHomeRoute},
      {"source epoch without generation", with([](Status& s) { s.master_generation.reset(); }),
       Error::InvalidHomeRoute},
      {"zero generation", with([](Status& s) { s.master_generation = 0; }), Error::InvalidHomeRoute},
      {"conflict with a zero claimed counter", with(conflict({{}, {}, {0, 1}, std::nullopt, 1, 1})),
       Error::InvalidCounters},
      {"conflict with a zero accepted counter", with(conflict({{}, {}, {1, 1}, home_route_status::Counters{1, 0}, 1, 1})),
       Error::InvalidCounters},
      {"conflict with a zero revision", with(conflict({{}, {}, {1, 1}, std::nullopt, 1, 0})), Error::InvalidHomeRoute},
      {"ready with a reason", with([](Status& s) { s.reason = RR::capacity; }), Error::InvalidHomeRoute},
      {"ready without counters", with([](Status& s) { s.source_epoch.reset(); s.master_generation.reset(); }),
       Error::InvalidHomeRoute},
      {"ready without source", with([](Status& s) { s.source.reset(); }), Error::InvalidHomeRoute},
      {"ready with zero route revision", with([](Status& s) { s.route_revision = 0; }), Error::InvalidHomeRoute},
      {"admitted like ready", with([](Status& s) { s.outcome = Outcome::admitted; }), std::nullopt},
      {"admitted without enrollment", with([](Status& s) { s.outcome = Outcome::admitted; s.enrollment_revision = 0; }),
       Error::InvalidHomeRoute},
      {"unavailable without reason", with([](Status& s) { s.outcome = Outcome::unavailable; }), Error::InvalidHomeRoute},
      {"unavailable with reason", with([](Status& s) { s.outcome = Outcome::unavailable; s.reason = RR::stale; }),
       std::nullopt},
      {"not applicable, disabled", with([](Status& s) { s.outcome = Outcome::not_applicable; s.reason = RR::disabled; }),
       std::nullopt},
      {"not applicable, denied", with([](Status& s) { s.outcome = Outcome::not_applicable; s.reason = RR::denied; }),
       Error::InvalidHomeRoute},
      {"not applicable, no reason", with([](Status& s) { s.outcome = Outcome::not_applicable; }),
       Error::InvalidHomeRoute},
  };
  for (const auto& c : cases) {
    auto r = home_route_status::validate(c.status);
    if (c.error) {
      // A status accepted by mistake becomes an empty optional here, so it fails the comparison
      // and error() is not read from a success.
      EXPECT_EQ(r ? std::nullopt : std::optional<Error>(r.error()), c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << errorName(r.error());
    }
  }
}

TEST(RouteStatus, BirthSetupFromStatus) {
  using home_route_status::Outcome;
  using home_route_status::Status;
  using RR = home_route_status::Reason;
  // The broker epoch is set because the route rules refuse zero. The other counters keep their
  // defaults, which these outcomes allow.
  auto status = [](Outcome o, std::optional<RR> reason) {
    Status s;
    s.broker_epoch = 9;
    s.outcome = o;
    s.reason = reason;
    return s;
  };
  // A not_applicable route turns into NotApplicable under best effort, but into Unavailable with
  // the route's reason when ready is required, since a require_ready record may not hold
  // NotApplicable. An admitted route passes the route rules and is still no setup, so it gets
  // InvalidBirthReady.
  struct Case {
    Status status;
    bool require_ready;
    Result<shell_birth::Setup> setup;
  } cases[] = {
      {readyStatus(), false, shell_birth::Setup{ready()}},
      {readyStatus(), true, shell_birth::Setup{ready()}},
      {status(Outcome::unavailable, RR::transport_lost), false, shell_birth::Setup{Unavailable{Reason::transport_lost}}},
      {status(Outcome::unavailable, RR::opted_out), true, shell_birth::Setup{Unavailable{Reason::opted_out}}},
      {status(Outcome::unavailable, RR::disabled), false, shell_birth::Setup{Unavailable{Reason::disabled}}},
      {status(Outcome::unavailable, RR::denied), false, shell_birth::Setup{Unavailable{Reason::denied}}},
      {status(Outcome::unavailable, RR::unknown_backing), false, shell_birth::Setup{Unavailable{Reason::unknown_backing}}},
      {status(Outcome::not_applicable, RR::disabled), false, shell_birth::Setup{NotApplicable{}}},
      {status(Outcome::not_applicable, RR::disabled), true, shell_birth::Setup{Unavailable{Reason::disabled}}},
      {[] { Status s = readyStatus(); s.outcome = Outcome::admitted; return s; }(), false,
       fail(Error::InvalidBirthReady)},
      // The route's own rules come first.
      {status(Outcome::unavailable, std::nullopt), false, fail(Error::InvalidHomeRoute)},
      {[] { Status s = readyStatus(); s.version = 3; return s; }(), false, fail(Error::UnsupportedHomeRoute)},
  };
  for (const auto& c : cases) {
    auto got = birth_registry::fromStatus(c.require_ready, c.status);
    // Whole results are compared, so this covers the setup of a success as well as the error of a
    // refusal.
    EXPECT_EQ(got, c.setup) << static_cast<int>(c.status.outcome) << " require_ready=" << c.require_ready;
  }
}

TEST(RouteStatus, ReadySetupMatchesOnlyTheSameValidReadyRoute) {
  const Ready r = ready();
  EXPECT_TRUE(r.matches(readyStatus()));
  // A conflict does not change which route it is.
  auto conflicted = readyStatus();
  conflicted.conflict = home_route_status::Conflict{{}, {}, {1, 1}, std::nullopt, 1, 1};
  EXPECT_TRUE(r.matches(conflicted));
  // Each change touches one field, and 10 differs from every counter in readyStatus(). Flipping
  // the lowest bit of the last source byte turns 'p' into 'q', which a comparison that stopped
  // short of 16 bytes would miss.
  std::vector<std::function<void(home_route_status::Status&)>> changes = {
      [](auto& s) { s.enrollment_revision = 10; },
      [](auto& s) { s.broker_epoch = 10; },
      [](auto& s) { s.route_revision = 10; },
      [](auto& s) { s.source_epoch = 10; },
      [](auto& s) { s.master_generation = 10; },
      [](auto& s) { (*s.source)[15] ^= 1; },
      [](auto& s) { s.outcome = home_route_status::Outcome::admitted; },
      [](auto& s) { s.reason = home_route_status::Reason::stale; },  // no longer valid
      [](auto& s) { s.version = 2; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The status is built anew for each change, so the changes do not pile up and hide one that
    // matches() ignores.
    auto s = readyStatus();
    changes[i](s);
    EXPECT_FALSE(r.matches(s)) << "change " << i;
  }
}

}  // namespace
}  // namespace kel::shell_birth
