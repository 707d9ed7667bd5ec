// The program status table's snapshot readers (urgency, projection, reason,
// lifecycle, wake state), the snapshot and request codecs and the receipt.
#include <gtest/gtest.h>

#include <string>

#include "base/strict_json.h"
#include "program/program_status.h"
#include "program/program_status_control.h"
#include "program/program_status_store.h"
#include "program/program_status_wire.h"

namespace kel::program_status {
namespace program_status_test {

// These tests feed status text to a Table, take snapshots of it and check what the readers, codecs
// and frame builders make of them. The table tests pass every time in by hand, so eviction, grace
// and ordering follow from the numbers in the test and not from a clock. The codec tests go both
// ways: valid data must come back equal, and a text with one broken rule must give the error named
// for it. The frame and store tests build input at the size limits and check the byte counts. The
// instance here is 32 hexadecimal digits, the form the decoders accept, and is shared by nearly
// all the tests.
const std::string kInstance(32, 'a');

// Encodes without '=' padding, so the result holds neither ':' nor '=', which separate the members
// of a status text. For example "T" is 0x54, which gives the six-bit values 21 and 0 and so "VA".
std::string b64(std::string_view s) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // The casts to unsigned char matter: a negative char would be sign-extended over the upper
    // bits, and v >> 18 would then index past the alphabet.
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (s.size() - i == 1) {
    // One byte left over gives two characters, two bytes give three; the unused low bits are zero.
    const unsigned v = (unsigned char)s[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63]};
  } else if (s.size() - i == 2) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63]};
  }
  return out;
}

// The pointer aims into s.records and lives no longer than that snapshot. Calls that pass a fresh
// snapshot use the result within the same expression.
const Record* find(const Snapshot& s, std::string_view id) {
  for (const auto& r : s.records)
    if (r.id == id) return &r;
  return nullptr;
}

TEST(ProgramStatusTable, EvictionLifecycleAndInputGrace) {
  Table t(kInstance);
  // The ids p0 to p63 are written at 1000 to 1063, so p0 starts as the oldest. Its rewrite at 2000
  // leaves p1, written at 1001, as the next to go.
  for (int i = 0; i < 64; ++i) t.apply("state=idle:id=p" + std::to_string(i), 1000 + i, std::nullopt);
  // Rewriting an existing id of a full table never evicts.
  t.apply("state=working:id=p0", 2000, std::nullopt);
  EXPECT_EQ(t.count(), 64u);
  EXPECT_TRUE(find(t.snapshot(), "p0") && find(t.snapshot(), "p1"));
  // The 65th distinct id takes the least recently written slot: p1 now.
  t.apply("state=idle:id=q", 2001, std::nullopt);
  EXPECT_EQ(t.count(), 64u);
  EXPECT_FALSE(find(t.snapshot(), "p1"));
  EXPECT_TRUE(find(t.snapshot(), "p0") && find(t.snapshot(), "q"));

  Table l(kInstance);
  // since_ms tells when the present state and kind began, so a write that changes just the
  // progress must not move it.
  l.apply("state=working:id=a:progress=1", 1000, std::nullopt);
  l.apply("state=working:id=a:progress=2", 1500, std::nullopt);
  EXPECT_EQ(find(l.snapshot(), "a")->since_ms, 1000);  // progress keeps it
  l.apply("state=blocked:id=a:kind=question", 2000, std::nullopt);
  EXPECT_EQ(find(l.snapshot(), "a")->since_ms, 2000);  // working to blocked resets it
  l.apply("state=blocked:id=a:kind=auth", 2500, std::nullopt);
  EXPECT_EQ(find(l.snapshot(), "a")->since_ms, 2500);  // another kind too

  Table in(kInstance);
  // The edge of the grace period: at 10000 the record from 8000 is 2000 ms old and goes, while the
  // one from 8001 is 1999 ms old and stays.
  in.apply("state=error:id=old", 8000, std::nullopt);
  in.apply("state=error:id=new", 8001, std::nullopt);
  EXPECT_TRUE(in.drop({Drop::Kind::input, 10000, 0, 0}));
  EXPECT_FALSE(find(in.snapshot(), "old"));
  EXPECT_TRUE(find(in.snapshot(), "new"));
  // Clearing a removes a and a/b, keeps ab.
  in.apply("state=idle:id=a", 1, std::nullopt);
  in.apply("state=idle:id=a/b", 1, std::nullopt);
  in.apply("state=idle:id=ab", 1, std::nullopt);
  EXPECT_TRUE(in.clear("a"));
  EXPECT_FALSE(find(in.snapshot(), "a") || find(in.snapshot(), "a/b"));
  EXPECT_TRUE(find(in.snapshot(), "ab"));
}

TEST(ProgramStatusSnapshot, ReadersOrderByUrgency) {
  Table t(kInstance);
  t.apply("state=blocked:id=b:kind=auth:title=" + b64("Login"), 5000, std::nullopt);
  Snapshot s = t.snapshot();
  EXPECT_EQ(s.reason(), "Sign-in required");  // a title alone makes no reason
  ASSERT_TRUE(s.lifecycle());
  // The lifecycle carries seconds: the record's 5000 ms become 5.
  EXPECT_EQ(*s.lifecycle(), (Lifecycle{5, State::blocked}));

  t.apply("state=error:id=e:title=" + b64("Build") + ":msg=" + b64("failed"), 6000, std::nullopt);
  s = t.snapshot();
  EXPECT_EQ(s.lead()->id, "b");  // blocked outranks a newer error
  // This write has no title, and the reason is the message alone: the earlier "Login" is not
  // carried over into it.
  t.apply("state=blocked:id=b:msg=" + b64("why"), 7000, std::nullopt);
  EXPECT_EQ(t.snapshot().reason(), "why");
  // With b done, the error e leads again, and its title and message are joined by a dash.
  t.apply("state=done:id=b", 7000, std::nullopt);
  EXPECT_EQ(t.snapshot().reason(), "Build \u2014 failed");

  // A projection of 10 keeps the 8 most urgent and counts all 10.
  Table p(kInstance);
  p.apply("state=idle:id=tool:app=make", 1, std::nullopt);
  // The jobs are written at 100 to 108. The places go to j8 down to j1; j0 is the oldest working
  // record and falls out, as does the idle tool.
  for (int i = 0; i < 9; ++i) p.apply("state=working:id=tool/j" + std::to_string(i), 100 + i, std::nullopt);
  const Projection pr = p.snapshot().project();
  EXPECT_EQ(pr.count, 10u);
  ASSERT_EQ(pr.records.size(), 8u);
  EXPECT_EQ(pr.records.front().id, "tool/j8");  // newest first at equal urgency
  EXPECT_EQ(pr.records.back().id, "tool/j1");
  // The ancestor "tool" was itself cut from the projection, so the app has to be looked up in the
  // full snapshot.
  EXPECT_EQ(pr.records.front().app, "make");  // inherited from its ancestor

  // The wake state: once per new blocked or error lead.
  Table w(kInstance);
  // The baseline is an empty table, so the first blocked record counts as a new lead.
  WakeState ws = WakeState::init(w.snapshot());
  w.apply("state=blocked:id=x", 1000, std::nullopt);
  EXPECT_TRUE(ws.evaluate(w.snapshot()));
  EXPECT_FALSE(ws.evaluate(w.snapshot()));
  // x has to leave the blocked state first: blocked outranks error, so y could not become the lead
  // before that.
  w.apply("state=done:id=x", 2000, std::nullopt);
  w.apply("state=error:id=y", 3000, std::nullopt);
  EXPECT_TRUE(ws.evaluate(w.snapshot()));
}

// Reports syntax errors from the parser and shape errors from decodeSnapshot through one Result.
// The tree ends with this call, so the returned snapshot must own its text.
Result<Snapshot> decodeText(const std::string& text) {
  auto tree = strict_json::parseTree(text);
  if (!tree) return fail(tree.error());
  return decodeSnapshot(tree->root());
}

TEST(ProgramStatusWire, SnapshotRoundTripsAndRefusals) {
  Table t(kInstance);
  // b has all the optional members set and a has none, so the round trip covers both forms.
  t.apply("state=blocked:id=b:kind=auth:progress=5:app=make:title=" + b64("T") + ":msg=" + b64("M"), 10, 3);
  t.apply("state=done:id=a", 20, std::nullopt);
  const Snapshot s = t.snapshot();
  auto back = decodeText(s.json());
  ASSERT_TRUE(back) << errorName(back.error());
  EXPECT_EQ(*back, s);

  // No seq is set here, yet the text shows 1, which is a new Snapshot's own value. Absent optional
  // members are left out of the text, not written as null.
  Snapshot plain;
  plain.instance = kInstance;
  plain.records.push_back(Record{1, 2, "a", {}, {}, {}, Status{State::done, {}, {}}});
  EXPECT_EQ(plain.json(),
            "{\"instance\":\"" + kInstance +
                "\",\"seq\":1,\"records\":[{\"id\":\"a\",\"state\":\"done\",\"since_ms\":1,\"updated_ms\":2}]}");

  auto control = decodeText("{\"instance\":\"" + kInstance +
                            "\",\"seq\":1,\"records\":[{\"id\":\"a\",\"state\":\"idle\",\"title\":\"\\u0001\\u0002\","
                            "\"since_ms\":1,\"updated_ms\":1}]}");
  ASSERT_TRUE(control);
  EXPECT_FALSE(control->records[0].title);  // control characters only: absent

  const std::string head = "{\"instance\":\"" + kInstance + "\",\"seq\":";
  // Each record made here has the id "a", so two of them in one table are duplicates.
  auto rec = [](std::string members) { return "{\"id\":\"a\"," + members + ",\"since_ms\":1,\"updated_ms\":1}"; };
  std::string many;
  // 65 records are one over the limit. Their ids differ, so the count is what gets refused and not
  // a duplicate.
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + std::string("{\"id\":\"r") + std::to_string(i) +
                                       "\",\"state\":\"idle\",\"since_ms\":1,\"updated_ms\":1}";
  struct Case {
    std::string text;
    Error err;
  };
  // Each text breaks one rule and keeps the others, so the error shows which check refused it.
  // Progress is refused with idle at any value, and with working above 100.
  const Case cases[] = {
      {"[]", Error::InvalidProgramTable},
      {head + "0,\"records\":[]}", Error::InvalidProgramSequence},
      {head + "1,\"records\":[" + many + "]}", Error::TooManyProgramRecords},
      {head + "1,\"records\":[" + rec("\"state\":\"idle\"") + "," + rec("\"state\":\"done\"") + "]}",
       Error::DuplicateProgramId},
      {head + "1,\"records\":[" + rec("\"state\":\"working\",\"kind\":\"auth\"") + "]}", Error::InvalidProgramKind},
      {head + "1,\"records\":[" + rec("\"state\":\"idle\",\"progress\":1") + "]}", Error::InvalidProgramProgress},
      {head + "1,\"records\":[" + rec("\"state\":\"working\",\"progress\":101") + "]}",
       Error::InvalidProgramProgress},
      {head + "1,\"records\":[" + rec("\"state\":\"gone\"") + "]}", Error::UnknownState},
      {head + "1,\"records\":[1]}", Error::InvalidProgramRecord},
      {"{\"instance\":\"xyz\",\"seq\":1,\"records\":[]}", Error::InvalidProgramInstance},
  };
  for (const auto& c : cases) {
    auto r = decodeText(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.err) << c.text << " gave " << errorName(r.error());
  }
}

TEST(ProgramStatusWire, RequestsScopesAndReceipts) {
  namespace wire = program_status_wire;
  const std::string snap = "{\"instance\":\"" + kInstance + "\",\"seq\":3,\"records\":[]}";
  // The flag picks the request form: true is a publish, whose seq comes from the nested program;
  // false is a sync, with instance and seq at the top level and no update in the result.
  auto pub = wire::decodeText("{\"surface_key\":\"s1.g2\",\"reply_deadline_ms\":5,\"program\":" + snap + "}", true);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->seq, 3u);
  EXPECT_EQ(pub->key, "s1.g2");
  auto sync = wire::decodeText(
      "{\"surface_key\":\"s1.g2\",\"reply_deadline_ms\":5,\"instance\":\"" + std::string(32, 'A') + "\",\"seq\":2}",
      false);
  ASSERT_TRUE(sync);  // upper-case hexadecimal is accepted
  EXPECT_FALSE(sync->update);

  struct Case {
    std::string text;
    bool publish;
    Error err;
  };
  // A seq of 0 is refused in both forms, at the top level of a sync and inside the program of a
  // publish.
  const Case cases[] = {
      {"{\"surface_key\":\"s1.g2\",\"reply_deadline_ms\":5,\"state\":\"done\",\"program\":" + snap + "}", true,
       Error::MixedProgramUpdate},
      {"{\"surface_key\":\"s1.g2\",\"reply_deadline_ms\":0,\"program\":" + snap + "}", true,
       Error::InvalidProgramDeadline},
      {"{\"surface_key\":\"s1\",\"reply_deadline_ms\":5,\"program\":" + snap + "}", true, Error::InvalidProgramBacking},
      {"{\"surface_key\":\"s1.g2\",\"reply_deadline_ms\":5}", true, Error::InvalidProgramRequest},
      {"{\"surface_key\":\"s1.g2\",\"reply_deadline_ms\":5,\"instance\":\"" + kInstance + "\",\"seq\":0}", false,
       Error::InvalidProgramSequence},
      {"{\"surface_key\":\"s1.g2\",\"reply_deadline_ms\":5,\"program\":{\"instance\":\"" + kInstance +
           "\",\"seq\":0,\"records\":[]}}",
       true, Error::InvalidProgramSequence},
  };
  for (const auto& c : cases) {
    auto r = wire::decodeText(c.text, c.publish);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.err) << c.text << " gave " << errorName(r.error());
  }

  // A refusal's scope takes what has the right type, from "program" for a publish.
  auto scope = wire::refusalScope("{\"surface_key\":\"s9.g1\",\"program\":{\"instance\":\"x\",\"seq\":0}}", true);
  EXPECT_EQ(scope.key, "s9.g1");
  EXPECT_EQ(scope.instance, "x");
  EXPECT_EQ(scope.seq, 0u);
  scope = wire::refusalScope("{\"surface_key\":7,\"seq\":1}", false);
  EXPECT_FALSE(scope.key || scope.seq);

  auto ok = wire::receipt(kInstance, {1, 2, 2, program_status_store::ReceiptStatus::committed}, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"broker_instance\":\"" + kInstance +
                     "\",\"status\":\"committed\",\"staged_seq\":1,\"applied_seq\":2,\"committed_seq\":2,\"err\":null}");
  // An error sets the status to "error" whatever the sequence values are, and err holds the
  // error's name in place of null.
  auto refused = wire::receipt(kInstance, {}, Error::InvalidProgramSequence);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("\"status\":\"error\""), std::string::npos);
  EXPECT_NE(refused->find("\"err\":\"InvalidProgramSequence\""), std::string::npos);
}

TEST(ProgramStatusControl, FramesSpanTheirBounds) {
  namespace psc = program_status_control;
  psc::Context c{"s1.g1", std::string(32, '0'), {}, {}};
  auto smallest = psc::encode(psc::Phase::discover, c, "");
  ASSERT_TRUE(smallest);
  // 82 is the 77 bytes in front of the key plus the 5 of "s1.g1", with an empty tail.
  EXPECT_EQ(smallest->size(), 82u);
  // The longest backing id: both numbers at the top of 64 bits.
  c.key = "s18446744073709551615.g18446744073709551615";
  std::string tail;
  // The tail is a two-byte little-endian length, the id of that length, then text that fills the
  // frame to its limit. With 77 bytes of header and a 43-byte key, 463 leaves 343 for the tail: 2
  // + 128 + 213.
  psc::appendLe(tail, 128, 2);
  tail += std::string(128, 'a');
  tail += std::string(psc::kFrameMax - psc::kHeaderLen - c.key.size() - tail.size(), 'b');
  auto largest = psc::encode(psc::Phase::dismiss, c, tail);
  ASSERT_TRUE(largest) << errorName(largest.error());
  EXPECT_EQ(largest->size(), 463u);
  EXPECT_EQ(psc::encode(psc::Phase::dismiss, c, tail + "x").error(), Error::InvalidLength);
  // No id: 0xFFFF is the whole tail.
  EXPECT_EQ(psc::dismissTarget("\xff\xff").value(), std::nullopt);
  EXPECT_EQ(psc::dismissTarget("\xff\xffx").error(), Error::InvalidLength);
}

// A frame's key is a backing id as the daemon names shells, no looser:
// neither side builds or takes a frame for any other text.
TEST(ProgramStatusControl, KeysAreBackingIds) {
  namespace psc = program_status_control;
  const psc::Context valid{"s1.g1", std::string(32, '0'), {}, {}};
  const std::string frame = psc::encode(psc::Phase::discover, valid, "").value();
  // The discover frame of `valid` with its key replaced.
  auto withKey = [&](std::string_view key) {
    std::string f;
    // The length in the first four bytes covers the key, so it is written anew for each key. The
    // next 71 bytes are copied as they are, and the key's own two-byte length follows.
    psc::appendLe(f, psc::kHeaderLen + key.size(), 4);
    f += frame.substr(4, 71);
    psc::appendLe(f, key.size(), 2);
    return f += key;
  };
  // Shows that a rebuilt frame decodes at all, so the refusals below come from the key and not
  // from the rebuilding.
  ASSERT_TRUE(psc::decode(withKey("s1.g1"), psc::Phase::discover));
  ASSERT_TRUE(psc::decode(withKey("s0.g18446744073709551615"), psc::Phase::discover));
  // The number after s may be 0 but the one after g may not. Leading zeros, a value of 2^64,
  // trailing text, a lacking or extra part and a prefix are refused as well.
  for (std::string_view key : {"s01.g1", "s1.g0", "s1.g01", "s18446744073709551616.g1", "s1.g1x", "s1", "s1.g1.g2",
                               "h/s1.g1"}) {
    SCOPED_TRACE(key);
    psc::Context c = valid;
    c.key = key;
    EXPECT_EQ(psc::encode(psc::Phase::discover, c, "").error(), Error::InvalidProgramBacking);
    EXPECT_EQ(psc::decode(withKey(key), psc::Phase::discover).error(), Error::InvalidProgramBacking);
  }
}

TEST(ProgramStatusStore, WorstCaseSnapshotFitsItsCheckpoint) {
  Snapshot s;
  s.instance = kInstance;
  // The largest numbers have the most digits: 20 for the seq and 19 for each time.
  s.seq = UINT64_MAX;
  for (int i = 0; i < 64; ++i) {
    Record r;
    // Segments of 8, 29, 29, 29 and 24 characters with four slashes make 123. The numbers 1000 to
    // 1063 keep the ids distinct at equal length.
    r.id = std::string(8, 'a') + "/" + std::string(29, 'b') + "/" + std::string(29, 'c') + "/" + std::string(29, 'd') +
           "/" + std::to_string(1000 + i) + std::string(24 - 4, 'e');
    ASSERT_TRUE(validId(r.id));
    r.app = std::string(32, 'z');
    // A quote is escaped in JSON and takes two bytes, so texts full of them double in size.
    r.title = std::string(kSnapshotTitleMax, '"');
    r.msg = std::string(kSnapshotMsgMax, '"');
    r.status = Status{State::blocked, Kind::permission, 100};
    r.since_ms = r.updated_ms = INT64_MAX;
    s.records.push_back(r);
  }
  auto doc = program_status_store::encodeFile(std::string(256, 's'), s);
  ASSERT_TRUE(doc) << errorName(doc.error());
  EXPECT_LT(doc->size(), 65536u);
  auto tree = strict_json::parseTree(*doc);
  ASSERT_TRUE(tree);
  auto back = program_status_store::decodeFileValue(tree->root(), std::string(256, 's'));
  ASSERT_TRUE(back) << errorName(back.error());
  EXPECT_EQ(back->program, s);
  // The file holds the key it was written for, and a reader that expects another key is refused
  // even though the content is intact.
  EXPECT_EQ(program_status_store::decodeFileValue(tree->root(), std::string_view("s1.g1")).error(),
            Error::ProgramStoreKeyMismatch);
}

}  // namespace
}  // namespace kel::program_status
