// The codecs of the session-state documents: slots, births, operations, rows
// and the root, read and written in memory.
#include <gtest/gtest.h>

#include <string>

#include "state/session_state.h"
#include "support/stderr_capture.h"

namespace kel::session_state {
namespace session_state_codec_test {

// Thirty-two lower-case hex digits, the form isValidCreateRequestId accepts. ReplayAuthority shows
// that upper-case letters or 31 digits make it invalid, so keep both the length and the case when
// changing it.
constexpr std::string_view kReqId = "0123456789abcdef0123456789abcdef";
// Sixty-four lower-case hex digits. The letter matters: SlotRulesRefuse builds the same length out
// of 'A' and expects the slot to be refused.
const std::string kDigest(64, 'a');

// The defaults are the lenient path: no warnings, and the projection purpose, under which a bad
// rpc_forward is dropped instead of failing the read. Tests of warnings pass emit, and the
// forward_cleanup tests call parseStateForPurpose themselves.
Result<SessionState> decode(std::string_view text,
                            ParseDiagnostics d = ParseDiagnostics::quiet,
                            StateReadPurpose p = StateReadPurpose::projection) {
  return parseStateForPurpose(text, d, p);
}

// The argument is the text between the array brackets, so it may hold one slot or several joined
// by commas. The document leaves out next_shell_backing_generation, which the reader accepts.
std::string slotsDoc(std::string_view slots) {
  return "{\"version\":5,\"next_shell_durable_id\":9,\"shell_slots\":[" + std::string(slots) + "]}";
}

// Returns Error::Unexpected when the slot loads, so a case that should have been refused shows up
// as a mismatch instead of asking a successful result for its error.
Error slotError(std::string_view slot) {
  auto r = decode(slotsDoc(slot));
  return r ? Error::Unexpected : r.error();
}

// Gives the string fields distinct values, so two members swapped by the writer or reader would
// break the round trip. SlotRulesRefuse has a slot with resurrected_from, an epoch and
// materialized false that is refused without the further fields set here, so removing a field can
// turn this slot invalid.
ShellSlot fullSlot() {
  ShellSlot s;
  s.handle = "s3";
  s.backing_id = "s3.g7";
  s.creation_epoch = "e1";
  // Known but empty is a state of its own: it is written as "", while a missing predecessor is
  // written as null. The round trip must keep the two apart.
  s.predecessor_epoch = {PredecessorEpoch::Tag::known, ""};
  s.shell_prefix = "p";
  // Mixes a byte that is not UTF-8, a control byte, a quote, a backslash, a tab and a newline, so
  // one field passes through each kind of escape. The x after \x01 is not a hex digit, so it ends
  // the escape and stands as a plain letter.
  s.cwd = std::string("/tmp/\xff\x01x\"\\\t\n");
  s.release_token = "tok";
  // Negative times are legal; a fraction such as 1.5 is not.
  s.reserved_at_ms = -12;
  s.resurrected_from = "s3.g6";
  s.lineage_root_generation = 4;
  s.gone_proven_epoch = "ge";
  s.gone_proven_backing = "s3.g5";
  s.pending_shell_prefix = "pp";
  s.pending_cwd = "/pc";
  s.create_request_id = std::string(kReqId);
  s.create_origin_digest = kDigest;
  // An absent member reads back as true, so false is the value that proves the writer really emits
  // it.
  s.materialized = false;
  return s;
}

// Compares whole texts, so a new member, another order or a left-out empty array fails here. The
// empty arrays are written out, and both counters start at 1.
TEST(SessionStateCodec, FreshDocumentsAreExact) {
  SessionState s = freshState();
  EXPECT_EQ(s.version, 5u);
  EXPECT_EQ(*serializeDaemonDoc(s),
            R"({"version":5,"next_shell_durable_id":1,"next_shell_backing_generation":1,)"
            R"("shell_slots":[],"retired_create_request_ids":[],"destructive_operations":[]})");
  EXPECT_EQ(serializeClientDoc(s), R"({"version":5,"sessions":[]})");
}

// Goes from slot to text, back to a slot, and to text again. The first leg checks spelling and
// order, the second that no field is lost, and the third that a load and save without changes
// leaves the bytes alone.
TEST(SessionStateCodec, SlotRoundTripWritesTwinsInOrder) {
  SessionState s;
  s.shell_slots.push_back(fullSlot());
  auto text = serializeDaemonDoc(s);
  ASSERT_TRUE(text) << errorName(text.error());
  // Both spellings of a member carry the same value, snake case first. The reader refuses a slot
  // whose two spellings disagree, so the writer has to take both from one field.
  EXPECT_NE(text->find(R"("handle":"s3","backing_id":"s3.g7","backingId":"s3.g7",)"
                       R"("creation_epoch":"e1","creationEpoch":"e1","predecessor_creation_epoch":"")"),
            std::string::npos)
      << *text;
  // Bytes that are not UTF-8 are escaped, so the document itself is valid text.
  EXPECT_NE(text->find(R"("cwd":"/tmp/\udcff\u0001x\"\\\t\n")"), std::string::npos) << *text;
  auto back = decode(*text);
  ASSERT_TRUE(back) << errorName(back.error());
  ASSERT_EQ(back->shell_slots.size(), 1u);
  EXPECT_EQ(back->shell_slots[0], s.shell_slots[0]);
  EXPECT_EQ(*serializeDaemonDoc(*back), *text);
}

// Holds one broken rule per slot where possible. The generation after ".g" starts at 1, the part
// before it must equal the handle, aliases must agree, and a request id needs its digest.
TEST(SessionStateCodec, SlotRulesRefuse) {
  // The expected error matters as much as the refusal: a null creation_epoch has its own code, and
  // a bad create_origin_version or birth fails as InvalidDocument, not InvalidShellSlot. Version
  // names match exactly, so "V2" is refused like "v3".
  struct Case {
    const char* slot;
    Error error;
  } cases[] = {
      {R"({"handle":"s3","backing_id":"s4.g1"})", Error::InvalidShellSlot},
      {R"({"handle":"s3","backing_id":"s3.g0"})", Error::InvalidShellSlot},
      {R"({"durableId":"s3.g2"})", Error::InvalidShellSlot},
      {R"({"handle":"s3","backingId":"s3.g4","backing_id":"s3.g5"})", Error::InvalidShellSlot},
      {R"({"handle":"s3","backing_id":"s3.g4","durableId":"s3.g5"})", Error::InvalidShellSlot},
      {R"({"handle":"s3","backing_id":"s3.g4","creation_epoch":null})", Error::InvalidShellSlotCreationEpoch},
      {R"({"handle":"s3","backing_id":"s3.g4","cwd":null})", Error::InvalidShellSlot},
      {R"({"handle":"s3","backing_id":"s3.g4","materialized":1})", Error::InvalidShellSlot},
      {R"({"handle":"s3","backing_id":"s3.g4","resurrected_from":"s3.g3"})", Error::InvalidShellSlot},
      {R"({"handle":"s3","backing_id":"s3.g4","resurrected_from":"s3.g3","creation_epoch":"e","materialized":false})",
       Error::InvalidShellSlot},
      {R"({"handle":"s3","backing_id":"s3.g4","lineage_root_generation":-1})", Error::InvalidShellSlot},
      {R"({"handle":"s3","backing_id":"s3.g4","create_request_id":"0123456789abcdef0123456789abcdef"})",
       Error::InvalidShellSlot},
      {R"({"handle":"s3","backing_id":"s3.g4","create_origin_version":"v3"})", Error::InvalidDocument},
      {R"({"handle":"s3","backing_id":"s3.g4","create_origin_version":"V2"})", Error::InvalidDocument},
      {R"({"handle":"s3","backing_id":"s3.g4","birth":null})", Error::InvalidDocument},
      {R"({"handle":"s3","backing_id":"s3.g4","birth":{}})", Error::InvalidDocument},
      {R"({"handle":"s3","backing_id":"s3.g4","reserved_at_ms":1.5})", Error::InvalidShellSlot},
      {"5", Error::InvalidShellSlot},
  };
  // Each slot gets its own document, so one refusal cannot hide the next. The slot text is printed
  // to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(slotError(c.slot), c.error) << c.slot;
  // The request id is valid and the digest has the right length, which leaves the upper-case
  // letters as the reason for refusal.
  auto upper = std::string(R"({"handle":"s3","backing_id":"s3.g4","create_request_id":")") +
               std::string(kReqId) + R"(","create_origin_digest":")" + std::string(64, 'A') + "\"}";
  EXPECT_EQ(slotError(upper), Error::InvalidShellSlot);
  // A container of the wrong type is reported with the plural code, apart from the code for a bad
  // slot inside a proper array.
  auto notArray = decode(R"({"version":5,"next_shell_durable_id":1,"shell_slots":{}})");
  EXPECT_EQ(notArray.error(), Error::InvalidShellSlots);
}

// Covers what the reader fills in or tolerates: the old durableId spelling, either backing alias,
// absent members and some nulls.
TEST(SessionStateCodec, SlotReaderDefaultsAndAliases) {
  auto r = decode(slotsDoc(
      R"({"durableId":"s3"},{"handle":"s3","backingId":"s3.g4","release_token":null,"reserved_at_ms":-5},)"
      R"({"handle":"s3","backing_id":"s3.g4","backingId":"s3.g4","predecessor_creation_epoch":null})"));
  ASSERT_TRUE(r) << errorName(r.error());
  ASSERT_EQ(r->shell_slots.size(), 3u);  // repeated handles and backings both load
  // A bare durableId supplies both names, so handle and backing are each "s3" with no generation
  // part. With a generation, as in "s3.g2", durableId alone is refused.
  EXPECT_EQ(r->shell_slots[0].handle, "s3");
  EXPECT_EQ(r->shell_slots[0].backing_id, "s3");
  EXPECT_TRUE(r->shell_slots[0].materialized);
  EXPECT_EQ(r->shell_slots[1].backing_id, "s3.g4");
  // Null means absent for release_token, but this is decided per member: a null cwd or
  // creation_epoch refuses the slot.
  EXPECT_FALSE(r->shell_slots[1].release_token);
  EXPECT_EQ(r->shell_slots[1].reserved_at_ms, -5);
  EXPECT_EQ(r->shell_slots[2].predecessor_epoch.tag, PredecessorEpoch::Tag::missing);

  // A predecessor of another kind reads as missing, warned once, written as null.
  std::string odd = slotsDoc(R"({"handle":"s3","backing_id":"s3.g4","predecessor_creation_epoch":5})");
  {
    test::LogLevelGuard level(log_sink::Level::warn);
    // The capture spans both decodes below, so the checks on its text cover the emitting and the
    // quiet one together.
    test::StderrCapture cap;
    auto w = decode(odd, ParseDiagnostics::emit);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->shell_slots[0].predecessor_epoch.tag, PredecessorEpoch::Tag::missing);
    // The quiet read must give the same result and add nothing to the captured text.
    auto q = decode(odd, ParseDiagnostics::quiet);
    ASSERT_TRUE(q);
    std::string text = cap.text();
    // This has to be checked along with the next line: find and rfind also agree when the text is
    // absent, as both give npos. Together they prove exactly one warning.
    EXPECT_NE(text.find("invalid predecessor epoch; restart cause unavailable"), std::string::npos);
    EXPECT_EQ(text.find("invalid predecessor"), text.rfind("invalid predecessor"));
    EXPECT_NE(serializeDaemonDoc(*w)->find(R"("predecessor_creation_epoch":null)"), std::string::npos);
  }
}

// The writer applies slot rules too, so a bad slot in memory is an error at save time rather than
// a document that fails on the next load.
TEST(SessionStateCodec, WriterRefusesSlotsItCouldNotRead) {
  SessionState s;
  ShellSlot v2;
  v2.handle = "s1";
  v2.backing_id = "s1.g1";
  // Claims origin version v2 while request id, digest and birth are all left unset.
  v2.create_origin_version = shell_birth::OriginVersion::v2;
  s.shell_slots.push_back(v2);
  EXPECT_EQ(serializeDaemonDoc(s).error(), Error::InvalidShellSlot);
  // Starts again from an empty slot so the v2 marker cannot cause the second refusal; what remains
  // wrong is handle s1 against a backing of s2.
  s.shell_slots[0] = ShellSlot{};
  s.shell_slots[0].handle = "s1";
  s.shell_slots[0].backing_id = "s2.g1";
  EXPECT_EQ(serializeDaemonDoc(s).error(), Error::InvalidShellSlot);
}

// Each row is a whole document, so the table also fixes which error wins: root type, repeated
// members, syntax, version and counters each have an expected code.
TEST(SessionStateCodec, RootDecoderRules) {
  // A row without an error must load with the given counters. A missing backing generation takes
  // the durable id, so id 7 gives 7 and 7, while an explicit 0 is refused. The value
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit number. Versions above 5 are
  // FutureSchema, but 0, negatives, strings and 5.0 are InvalidJson.
  struct Case {
    const char* doc;
    std::optional<Error> error;
    // Read only for rows that must load; rows with an error leave them at 1.
    std::uint64_t id = 1, gen = 1;
  } cases[] = {
      {R"({"version":1})", std::nullopt, 1, 1},
      {R"({"version":1,"shell_slots":[]})", std::nullopt, 1, 1},
      {R"({"version":3,"shell_slots":[]})", Error::InvalidJson},
      {R"({"version":5,"next_shell_durable_id":7})", std::nullopt, 7, 7},
      {R"({"version":5.0})", Error::InvalidJson},
      {R"({"version":"5"})", Error::InvalidJson},
      {R"({"version":0})", Error::InvalidJson},
      {R"({"version":-1})", Error::InvalidJson},
      {R"({"version":null})", Error::InvalidJson},
      {R"({"version":6})", Error::FutureSchema},
      {R"({"version":100})", Error::FutureSchema},
      {R"({"version":5,"next_shell_durable_id":1,"next_shell_backing_generation":0})", Error::InvalidJson},
      {R"({"version":5,"next_shell_durable_id":9223372036854775808})", Error::InvalidJson},
      {R"({"version":5,"sessions":{}})", Error::InvalidJson},
      {R"({"version":5,"sessions":[1]})", Error::InvalidJson},
      {R"([1])", Error::StateRootNotObject},
      {R"({"version":5,"a":1,"a":2})", Error::DuplicateField},
      {R"({"version":5)", Error::UnexpectedEndOfInput},
      {R"({"version":5}x)", Error::SyntaxError},
  };
  for (const auto& c : cases) {
    auto r = decode(c.doc);
    if (c.error) {
      EXPECT_FALSE(r) << c.doc;
      // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
      if (!r) {
        EXPECT_EQ(r.error(), *c.error) << c.doc << " " << errorName(r.error());
      }
    } else {
      ASSERT_TRUE(r) << c.doc << " " << errorName(r.error());
      EXPECT_EQ(r->next_shell_durable_id, c.id) << c.doc;
      EXPECT_EQ(r->next_shell_backing_generation, c.gen) << c.doc;
      // The loaded state carries the current version, not the one in the text: the version 1 rows
      // come back as 5.
      EXPECT_EQ(r->version, 5u);
    }
  }
  // Unknown members and rows of a daemon document are not written back.
  auto r = decode(R"({"version":2,"extra":[1],"next_shell_durable_id":3,"shell_slots":[],)"
                  R"("sessions":[{"host":"h","ssh_host":"h","slug":"w","control_socket":"",)"
                  R"("created_at":"t","socks_port":0}]})");
  ASSERT_TRUE(r) << errorName(r.error());
  // The row is read into the state even though the text also has daemon members; it is the daemon
  // writer that leaves it out.
  EXPECT_EQ(r->sessions.size(), 1u);
  // The input had version 2 and no backing generation. The output shows both changes made on load:
  // version 5, and a generation of 3 taken from next_shell_durable_id.
  EXPECT_EQ(*serializeDaemonDoc(*r),
            R"({"version":5,"next_shell_durable_id":3,"next_shell_backing_generation":3,)"
            R"("shell_slots":[],"retired_create_request_ids":[],"destructive_operations":[]})");
}

// The written version is worked out from the content. A state marked 4 is saved as 4 while no slot
// has a birth, and as 5 once one does, although s.version is not touched.
TEST(SessionStateCodec, DocumentVersionFollowsBirths) {
  SessionState s;
  s.version = 4;
  // Twelve characters reach just past the version digit, which works while the version has a
  // single digit.
  EXPECT_EQ(serializeDaemonDoc(s)->substr(0, 12), "{\"version\":4");
  ShellSlot slot;
  slot.handle = "s1";
  slot.backing_id = "s1.g1";
  slot.materialized = false;
  slot.birth = shell_birth::Record{};
  s.shell_slots.push_back(slot);
  EXPECT_EQ(serializeDaemonDoc(s)->substr(0, 12), "{\"version\":5");
}

// Builds a valid operation whose id follows from n, so a test can rebuild one and compare it
// whole. Calls that leave out the backing share s9.g1; repeated backings are accepted, but
// repeated ids are not.
DestructiveOperation op(int n, DestructiveOperationPhase phase, std::string backing = "s9.g1") {
  DestructiveOperation o;
  // Thirty-two hex digits and the terminating zero. The %032x format pads on the left, so n = 5
  // becomes thirty-one zeros and a 5.
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  o.id = id;
  o.origin_digest = kDigest;
  o.backing_id = std::move(backing);
  o.phase = phase;
  // An outcome belongs to the completed phase alone: the reader refuses completed without one, and
  // intent or confirmed with one.
  if (phase == DestructiveOperationPhase::completed) o.outcome = DestructiveOperationOutcome::removed;
  return o;
}

// Saving trims history: the last 2000 completed operations and the last 2000 retired ids stay,
// while unfinished operations stay whatever their age. The order of what is kept does not change.
TEST(SessionStateCodec, RetentionKeepsUnfinishedAndLastCompleted) {
  SessionState s;
  for (int i = 0; i < 2005; ++i) {
    s.destructive_operations.push_back(op(i, DestructiveOperationPhase::completed));
    // Puts unfinished operations near the start, in the middle and at the very end. Their ids
    // become 100001, 101000 and 102004, clear of the completed ids 0 to 2004.
    if (i == 1 || i == 1000 || i == 2004) {
      s.destructive_operations.push_back(op(100000 + i, DestructiveOperationPhase::intent));
    }
  }
  for (int i = 0; i < 2500; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 900000 + i);
    s.retired_create_request_ids.push_back(id);
  }
  auto text = serializeDaemonDoc(s);
  ASSERT_TRUE(text);
  auto back = decode(*text);
  ASSERT_TRUE(back) << errorName(back.error());
  // 2005 completed operations lose the five oldest, 0 to 4, which leaves 2000; the three intents
  // make 2003.
  ASSERT_EQ(back->destructive_operations.size(), 2003u);
  // The intent with id 100001 came after completed 0 and 1. With 0 to 4 gone it moves to the
  // front, and completed 5 follows it.
  EXPECT_EQ(back->destructive_operations[0], op(100001, DestructiveOperationPhase::intent));
  EXPECT_EQ(back->destructive_operations[1], op(5, DestructiveOperationPhase::completed));
  EXPECT_EQ(back->destructive_operations.back(), op(102004, DestructiveOperationPhase::intent));
  ASSERT_EQ(back->retired_create_request_ids.size(), 2000u);
  // 2500 ids less the 2000 kept drops indexes 0 to 499, so index 500 of the untouched input comes
  // first.
  EXPECT_EQ(back->retired_create_request_ids.front(), s.retired_create_request_ids[500]);
  EXPECT_EQ(back->retired_create_request_ids.back(), s.retired_create_request_ids.back());
  // An already trimmed list yields a false result: there is nothing more to drop.
  EXPECT_FALSE(retainedDestructiveOperations(back->destructive_operations));
}

// Checks single operations, then operations against each other, then operations against the slots
// of the same document.
TEST(SessionStateCodec, DestructiveOperationRules) {
  std::string id(kReqId);
  // The version is a parameter because the kinds accepted depend on it: external_kill loads from
  // version 2 and is refused in version 5.
  auto doc = [&](int version, std::string ops, std::string slots = "") {
    return "{\"version\":" + std::to_string(version) +
           ",\"next_shell_durable_id\":1,\"shell_slots\":[" + slots + "],\"destructive_operations\":[" +
           ops + "]}";
  };
  // The id is fixed, so joining two of these texts gives a repeated id, which is what one of the
  // refused rows relies on.
  auto opText = [&](std::string extra) {
    return "{\"id\":\"" + id + "\",\"origin_digest\":\"" + kDigest + "\",\"backing_id\":\"s1.g1\"," + extra +
           "}";
  };
  // The first two rows are used again by index after the loop, so new rows must go after them. In
  // the last two, the backing still has a slot: outcome "removed" contradicts that and is refused,
  // "unresolvable" does not. A lineage_root_generation of 0 is accepted, but null is not.
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {doc(2, opText(R"("kind":"external_kill","phase":"intent")")), true},
      {doc(5, opText(R"("kind":"external_kill","phase":"intent")")), false},
      {doc(5, opText(R"("kind":"journal_death","phase":"completed")")), false},
      {doc(5, opText(R"("kind":"journal_death","phase":"confirmed","outcome":"failed")")), false},
      {doc(5, opText(R"("kind":"journal_death","phase":"intent","outcome":null)")), false},
      {doc(5, opText(R"("kind":"journal_death","phase":"intent","lineage_root_generation":null)")), false},
      {doc(5, opText(R"("kind":"journal_death","phase":"intent","lineage_root_generation":0)")), true},
      {doc(5, opText(R"("kind":"journal_death","phase":"intent")") + "," +
                  opText(R"("kind":"journal_death","phase":"intent")")),
       false},
      {doc(5, opText(R"("kind":"epoch_cleanup","phase":"completed","outcome":"removed")"),
           R"({"handle":"s1","backing_id":"s1.g1"})"),
       false},
      {doc(5, opText(R"("kind":"epoch_cleanup","phase":"completed","outcome":"unresolvable")"),
           R"({"handle":"s1","backing_id":"s1.g1"})"),
       true},
  };
  for (const auto& c : cases) {
    auto r = decode(c.doc);
    EXPECT_EQ(r.has_value(), c.ok) << c.doc;
    if (!r && !c.ok) {
      EXPECT_EQ(r.error(), Error::InvalidDestructiveOperation) << c.doc;
    }
  }
  auto v2 = decode(cases[0].doc);
  // The old kind is translated on reading, so a save writes requested_kill and the old name does
  // not survive.
  EXPECT_NE(serializeDaemonDoc(*v2)->find(R"("kind":"requested_kill")"), std::string::npos);
  {
    test::LogLevelGuard level(log_sink::Level::warn);
    test::StderrCapture cap;
    (void)decode(cases[1].doc, ParseDiagnostics::emit);
    EXPECT_NE(cap.text().find("destructive operation kind \"external_kill\" is not one this Kel reads "
                              "(requested_kill, explicit_release, journal_death, epoch_cleanup); the "
                              "file was written by a different Kel version"),
              std::string::npos)
        << cap.text();
  }
  // The writer refuses a completed removal of a backing that still has a slot.
  SessionState s;
  s.shell_slots.push_back(ShellSlot{});
  // s9.g1 is the default backing of op(), and a completed op() has outcome removed; together they
  // form the contradiction.
  s.shell_slots[0].handle = "s9";
  s.shell_slots[0].backing_id = "s9.g1";
  s.destructive_operations.push_back(op(1, DestructiveOperationPhase::completed));
  EXPECT_EQ(serializeDaemonDoc(s).error(), Error::InvalidDestructiveOperation);
  // Changing nothing but the outcome makes the state writable, which shows that the clash is with
  // "removed", not with a completed operation as such.
  s.destructive_operations[0].outcome = DestructiveOperationOutcome::failed;
  EXPECT_TRUE(serializeDaemonDoc(s));
}

// A create request id may appear once in the whole document, counting the slots and the retired
// list together.
TEST(SessionStateCodec, ReplayAuthority) {
  std::string slot = std::string(R"({"handle":"s1","backing_id":"s1.g1","create_request_id":")") +
                     std::string(kReqId) + R"(","create_origin_digest":")" + kDigest + "\"}";
  std::string base = "{\"version\":5,\"next_shell_durable_id\":1,\"shell_slots\":[";
  EXPECT_TRUE(decode(base + slot + "]}"));
  // The handle and backing repeat here too, but SlotReaderDefaultsAndAliases loads such repeats,
  // so the shared request id is what refuses it.
  EXPECT_EQ(decode(base + slot + "," + slot + "]}").error(), Error::InvalidShellSlot);
  EXPECT_EQ(decode(base + slot + "],\"retired_create_request_ids\":[\"" + std::string(kReqId) + "\"]}").error(),
            Error::InvalidShellSlot);
  // The code depends on where the clash is: two retired ids give InvalidJson, while a clash that
  // involves a slot gives InvalidShellSlot.
  EXPECT_EQ(decode(base + "],\"retired_create_request_ids\":[\"" + std::string(kReqId) + "\",\"" +
                   std::string(kReqId) + "\"]}")
                .error(),
            Error::InvalidJson);
  EXPECT_TRUE(isValidCreateRequestId(kReqId));
  EXPECT_FALSE(isValidCreateRequestId("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(isValidCreateRequestId(kReqId.substr(1)));
}

// The extra text goes straight before the closing brace, so it must be empty or start with a
// comma. It must not name a member already present, or the strict read fails with DuplicateField.
std::string row(std::string extra) {
  return R"({"host":"h","ssh_host":"u@h","slug":"w","control_socket":"/c","created_at":"t","socks_port":0)" +
         extra + "}";
}
std::string regDoc(std::string rows, int version = 5) {
  return "{\"version\":" + std::to_string(version) + ",\"sessions\":[" + rows + "]}";
}

// Reading is wider than writing: some members are accepted from the text and then left out or
// reset when the row is saved.
TEST(SessionStateCodec, RegistryRowsReadAndWrite) {
  auto r = decode(regDoc(
      row(R"(,"socks_port":1080)").replace(0, 0, "") + "," +
      R"({"host":"h2","ssh_host":"s","slug":"w2","control_socket":"/c","created_at":"t","socks_port":1080,)"
      R"("project_root":"/p","forwards":[{"name":"a","remote_port":1,"local_port":2},{"name":"b","remote_port":3,"local_port":4}],)"
      R"("capabilities":{"chrome":true,"mutagen":true,"socks":true},"rpc_tunnel_port":0,"socks_tunnel_pid":0,)"
      R"("rpc_tunnel_pid":"x","gui":{"b":[1,2.5,"\t"],"a":null}})"));
  // The first row repeats socks_port: a duplicate refuses the strict read.
  EXPECT_EQ(r.error(), Error::DuplicateField);
  r = decode(regDoc(
      R"({"host":"h2","ssh_host":"s","slug":"w2","control_socket":"/c","created_at":"t","socks_port":1080,)"
      R"("project_root":"/p","forwards":[{"name":"a","remote_port":1,"local_port":2},{"name":"b","remote_port":3,"local_port":4}],)"
      R"("capabilities":{"chrome":true,"mutagen":true,"socks":true},"rpc_tunnel_port":0,"socks_tunnel_pid":0,)"
      R"("rpc_tunnel_pid":"x","gui":{"b":[1,2.5,"\t"],"a":null}})"));
  ASSERT_TRUE(r) << errorName(r.error());
  const auto& e = r->sessions[0];
  EXPECT_EQ(e.socks_port, 1080);
  EXPECT_EQ(e.forwards.size(), 2u);
  EXPECT_TRUE(e.capabilities.chrome);
  // The row has no raw_project_root, so project_root supplies it. An explicit null blocks this, as
  // checked further down.
  EXPECT_EQ(e.raw_project_root, std::optional<std::string>("/p"));
  // Zero is kept as a present value for rpc_tunnel_port but reads as absent for socks_tunnel_pid.
  // For rpc_tunnel_pid a string reads as absent, while a 0 refuses the document.
  EXPECT_EQ(e.rpc_tunnel_port, std::optional<std::uint16_t>(0));
  EXPECT_FALSE(e.socks_tunnel_pid);
  EXPECT_FALSE(e.rpc_tunnel_pid);
  std::string out = serializeClientDoc(*r);
  // socks_port is written as 0 although 1080 was read, and forwards and capabilities are gone. The
  // gui value is carried through as it stood, with "b" still before "a" and 2.5 unchanged.
  EXPECT_EQ(out,
            R"({"version":5,"sessions":[{"host":"h2","ssh_host":"s","slug":"w2","control_socket":"/c",)"
            R"("socks_port":0,"raw_project_root":"/p","project_root":"/p","created_at":"t",)"
            R"("rpc_tunnel_port":0,"forward_agent":false,"gui":{"b":[1,2.5,"\t"],"a":null}}]})");
  auto back = decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessions[0].socks_port, 0);
  EXPECT_TRUE(back->sessions[0].forwards.empty());
  EXPECT_FALSE(back->sessions[0].capabilities.chrome);

  struct Case {
    std::string extra;
    std::optional<Error> error;
  } cases[] = {
      {R"(,"raw_project_root":null,"project_root":"/p")", std::nullopt},
      {R"(,"rpc_tunnel_pid":0)", Error::InvalidJson},
      {R"(,"capabilities":[])", Error::InvalidJson},
      {R"(,"forwards":[{"name":"","remote_port":1,"local_port":2}])", Error::InvalidJson},
      {R"(,"forwards":[{"name":"a","remote_port":0,"local_port":2}])", Error::InvalidJson},
  };
  for (const auto& c : cases) {
    auto d = decode(regDoc(row(c.extra)));
    EXPECT_EQ(d.has_value(), !c.error) << c.extra;
    if (!d && c.error) {
      EXPECT_EQ(d.error(), *c.error) << c.extra;
    }
  }
  EXPECT_FALSE(decode(regDoc(row(R"(,"raw_project_root":null,"project_root":"/p")")))->sessions[0].raw_project_root);
  // Which code a missing member gives depends on the member: socks_port gives InvalidJson, host
  // gives MissingField.
  EXPECT_EQ(decode(regDoc(R"({"host":"h","ssh_host":"s","slug":"w","control_socket":"","created_at":"t"})")).error(),
            Error::InvalidJson);
  EXPECT_EQ(decode(regDoc(R"({"ssh_host":"s","slug":"w","control_socket":"","created_at":"t","socks_port":0})")).error(),
            Error::MissingField);
}

// Under the projection purpose a faulty rpc_forward costs the row that one field; the row still
// loads and a warning names the slug and the reason.
TEST(SessionStateCodec, RowForwardChecks) {
  // Some rows break more than one rule and so fix the order of checks: with both port and
  // remote_sock absent, missing_port is reported. The last row has no rpc_tunnel_port at all,
  // which counts as differing from port 40.
  struct Case {
    std::string extra;
    const char* reason;  // nullptr: kept
  } cases[] = {
      {R"(,"rpc_tunnel_port":40,"rpc_forward":{"port":40,"remote_sock":"/r","master_pid":7})", nullptr},
      {R"(,"rpc_tunnel_port":40,"rpc_forward":[])", "not_an_object"},
      {R"(,"rpc_tunnel_port":40,"rpc_forward":{"master_pid":7})", "missing_port"},
      {R"(,"rpc_tunnel_port":40,"rpc_forward":{"port":40,"master_pid":7})", "missing_remote_sock"},
      {R"(,"rpc_tunnel_port":40,"rpc_forward":{"port":40,"remote_sock":"/r"})", "missing_master_pid"},
      {R"(,"rpc_tunnel_port":40,"rpc_forward":{"port":"40","remote_sock":"/r","master_pid":7})", "invalid_port"},
      {R"(,"rpc_tunnel_port":40,"rpc_forward":{"port":40,"remote_sock":"/r","master_pid":0})", "invalid_master_pid"},
      {R"(,"rpc_tunnel_port":40,"rpc_forward":{"port":40,"remote_sock":"r","master_pid":7})", "invalid_remote_sock"},
      {R"(,"rpc_forward":{"port":40,"remote_sock":"/r","master_pid":7})", "port_differs_from_rpc_tunnel_port"},
  };
  test::LogLevelGuard level(log_sink::Level::warn);
  for (const auto& c : cases) {
    // A new capture per case keeps a warning from an earlier row from satisfying a later check.
    test::StderrCapture cap;
    auto r = decode(regDoc(row(c.extra)), ParseDiagnostics::emit);
    ASSERT_TRUE(r) << c.extra;
    EXPECT_EQ(r->sessions[0].rpc_forward.has_value(), c.reason == nullptr) << c.extra;
    if (c.reason != nullptr) {
      EXPECT_NE(cap.text().find(std::string("session row rpc_forward ignored slug=w reason=") + c.reason),
                std::string::npos)
          << cap.text();
    }
  }
  // Same texts, stricter purpose: for forward_cleanup, ownership data that cannot be read is an
  // error instead of a dropped field.
  auto cleanup = [](std::string extra) {
    return parseStateForPurpose(regDoc(row(extra)), ParseDiagnostics::quiet, StateReadPurpose::forward_cleanup);
  };
  // 70000 does not fit a 16-bit port, whose largest value is 65535. The projection read below
  // takes the same value as absent.
  EXPECT_EQ(cleanup(R"(,"rpc_tunnel_port":70000)").error(), Error::InvalidForwardOwnership);
  EXPECT_EQ(cleanup(R"(,"rpc_forward":{"port":1})").error(), Error::InvalidForwardOwnership);
  EXPECT_FALSE(decode(regDoc(row(R"(,"rpc_tunnel_port":70000)")))->sessions[0].rpc_tunnel_port);
}

// Recovery drops the rows that repeat a member and keeps the rest, where the strict read would
// refuse the whole registry.
TEST(SessionStateCodec, RegistryRecoveryDropsRowsWithRepeatedMembers) {
  // The repeated member is the slug itself, so the warning reports the slug as null rather than
  // choosing "a" or "b".
  std::string second = R"({"host":"h","ssh_host":"s","slug":"a","slug":"b","control_socket":"","created_at":"t","socks_port":0})";
  // The repeat sits inside the nested rpc_forward, yet the whole row is dropped. Its slug is
  // unambiguous, so the warning can name it.
  std::string third =
      R"({"host":"h","ssh_host":"s","slug":"z","control_socket":"","created_at":"t","socks_port":0,"rpc_forward":{"port":1,"port":2}})";
  std::string doc = regDoc(row("") + "," + second + "," + third);
  test::LogLevelGuard level(log_sink::Level::warn);
  test::StderrCapture cap;
  auto r = parseClientRegistryRead(doc, ParseDiagnostics::emit, ParseDiagnostics::emit);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->tag, ClientRegistryRead::Tag::recovered);
  ASSERT_EQ(r->state.sessions.size(), 1u);
  // Rows are counted from 1 in the warning, so the second and third array elements are rows 2 and
  // 3.
  EXPECT_NE(cap.text().find("skipping session registry row 2 with duplicate member \"slug\" (slug null)"),
            std::string::npos)
      << cap.text();
  EXPECT_NE(cap.text().find("skipping session registry row 3 with duplicate member \"port\" (slug \"z\")"),
            std::string::npos)
      << cap.text();
  // Without a value for the third argument there is no recovery, and the first duplicate fails the
  // read.
  EXPECT_EQ(parseClientRegistryRead(doc, ParseDiagnostics::quiet, std::nullopt).error(), Error::DuplicateField);
  // A version 3 document is not recovered even with recovery asked for.
  EXPECT_EQ(parseClientRegistryRead(regDoc(row("") + "," + second, 3), ParseDiagnostics::quiet,
                                    ParseDiagnostics::quiet)
                .error(),
            Error::DuplicateField);
  // A repeat at the root belongs to no row, so there is nothing to drop and the read fails.
  EXPECT_EQ(parseClientRegistryRead(R"({"version":5,"version":5,"sessions":[]})", ParseDiagnostics::quiet,
                                    ParseDiagnostics::quiet)
                .error(),
            Error::DuplicateField);
}

TEST(SessionStateCodec, PeekAndUnsplitSections) {
  // The peek looks for the root's own version and skips nested ones. It does not need a complete
  // document, and takes the first of two versions. The largest value is 18446744073709551615, 2^64
  // - 1; one more gives none. A key spelled with an escape is not matched.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> version;
  } cases[] = {
      {R"({"version":5})", 5},
      {R"({"a":{"version":9},"version":4})", 4},
      {R"({"version":"5"})", std::nullopt},
      {R"({"version":-5})", std::nullopt},
      {R"({"version":5.0})", std::nullopt},
      {R"([{"version":5}])", std::nullopt},
      {"", std::nullopt},
      {R"({"version":5,)", 5},
      {R"({"version":3,"version":4})", 3},
      {R"( { "x" : [1, {"y": "}"}], "version" : 18446744073709551615 })", 18446744073709551615ull},
      {R"({"version":18446744073709551616})", std::nullopt},
      {R"({"v\u0065rsion":5})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peekSchemaVersion(c.text), c.version) << c.text;
  // True needs a numeric version below 4 and shell_slots together; each line after this takes away
  // one of these.
  EXPECT_TRUE(docHoldsUnsplitDaemonSections(R"({"version":3,"sessions":[],"shell_slots":[]})"));
  EXPECT_FALSE(docHoldsUnsplitDaemonSections(R"({"version":4,"sessions":[],"shell_slots":[]})"));
  EXPECT_FALSE(docHoldsUnsplitDaemonSections(R"({"sessions":[],"shell_slots":[]})"));
  EXPECT_FALSE(docHoldsUnsplitDaemonSections(R"({"version":"3","shell_slots":[]})"));
  EXPECT_FALSE(docHoldsUnsplitDaemonSections(R"({"version":2,"sessions":[]})"));
}

// A document cut at any byte must fail with one of two syntax errors, never load as a shorter
// state or report a rule of some inner record.
TEST(SessionStateCodec, CutDocumentsGiveValueOrNamedError) {
  SessionState s;
  s.shell_slots.push_back(fullSlot());
  s.shell_slots[0].materialized = true;
  s.shell_slots[0].birth = shell_birth::Record{shell_birth::Materialized{shell_birth::NotApplicable{}}, 1, {}, true,
                                               shell_birth::Handoff::complete};
  s.destructive_operations.push_back(op(3, DestructiveOperationPhase::confirmed));
  std::string text = *serializeDaemonDoc(s);
  // Stops one short of the full length, since the last byte is the closing brace and the complete
  // text is valid, as the final check confirms.
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto r = decode(text.substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error() == Error::UnexpectedEndOfInput || r.error() == Error::SyntaxError) << n << " "
                                                                                              << errorName(r.error());
  }
  EXPECT_TRUE(decode(text));
}

// Writer and parser are tested directly here, without a state document around them.
TEST(SessionStateCodec, StringWriterEscapes) {
  std::string out;
  writeJsonString(out, std::string("\t\n\x01\"\\\x08\x0c\x1f\x7f") + "é");
  EXPECT_EQ(out, "\"\\t\\n\\u0001\\\"\\\\\\u0008\\u000c\\u001f\x7f" "é\"");
  auto v = json::parse(R"("\udcff\udc80\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, std::string("\xff\x80") + "é" + "\xf0\x9f\x98\x80");
  EXPECT_EQ(json::parse(R"("\udc00")").error(), Error::SyntaxError);
  // The C++ escape puts a real control byte into the text; inside a JSON string it must be written
  // in escaped form.
  EXPECT_EQ(json::parse("\"a\x01\"").error(), Error::SyntaxError);
}

}  // namespace
}  // namespace kel::session_state
