// The shells step: the shared texts, close intents, login-session JSON, the
// reply join, and the whole step against a fake daemon socket answering
// canned replies.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strict_json.h"
#include "doctor/doctor.h"
#include "daemon/shells_join.h"
#include "support/env_guard.h"
#include "support/fake_rpc_daemon.h"
#include "support/temp_home.h"

namespace kel::doctor {
namespace shells_join_test {

using shells_join::SummaryCounts;

TEST(ShellsJoinTexts, SummaryCounts) {
  // The four numbers are backings, mismatches, agent notes and login-session notes, in that order.
  // {3, 2, 0, 1} gives 2 mismatches across 3 backings and one login-session note. A note count of
  // zero drops its clause, and a count of one takes the singular.
  struct Case {
    SummaryCounts c;
    std::string text;
  } cases[] = {
      {{2, 0, 0, 0}, "shells join clean (2 backings)"},
      {{1, 0, 1, 0}, "shells join clean (1 backing); 1 agent note"},
      {{3, 2, 0, 1}, "shells join: 2 mismatches across 3 backings; 1 login-session note"},
      {{1, 1, 2, 1}, "shells join: 1 mismatch across 1 backing; 2 agent notes; 1 login-session note"},
      {{0, 0, 0, 0}, "shells join clean (0 backings)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shells_join::summaryCounts(c.c), c.text);
}

TEST(ShellsJoinTexts, NoClientNoteEscapesTheId) {
  EXPECT_EQ(shells_join::noClientNote("s1.g1", shells_join::Owner::inherited),
            "agent_no_client: s1.g1 \u2014 no attached agent and no enabled host signing policy; fresh agent "
            "connections have no signing authority; attach a client with a keyed agent or separately provision an "
            "external host signing policy (owner: inherited)");
  // This escaping is for plain text and differs from writeJsonEscaped: control bytes, 0x7f and the
  // invalid byte 0xff become \x and two hex digits, while valid UTF-8 such as c3 a9 is kept.
  const std::string note = shells_join::noClientNote("a\tb\"\x01\x7f\xff\xc3\xa9", shells_join::Owner::per_handle_export);
  EXPECT_TRUE(note.starts_with("agent_no_client: a\\tb\\\"\\x01\\x7f\\xff\xc3\xa9 \u2014 no attached")) << note;
}

TEST(ShellsJoinTexts, CloseIntentsFromArrangementFiles) {
  test::TempDir home;
  // A home without an arrangements directory yields an empty list, not an error.
  EXPECT_TRUE(shells_join::loadCloseIntents(home.path())->empty());
  const std::string dir = home.file("arrangements");
  ::mkdir(dir.c_str(), 0700);
  // Entries are judged one by one. s1.g1 and team/s3.g2 are kept; s2 has no .g part, 7 is not a
  // string and s4.g0 has the number zero, so those three are dropped without losing the rest of
  // the file.
  test::writeFile(dir + "/a.json", R"j({"closeIntents":["s1.g1","s2","team/s3.g2",7,"s4.g0"]})j");
  // The name does not end in .json, so its id must not appear in the result.
  test::writeFile(dir + "/notes.txt", R"j({"closeIntents":["s5.g1"]})j");
  ::mkdir((dir + "/x.json").c_str(), 0700);
  // x.json is a directory. It is neither read as a file nor searched, so the id inside it is left
  // out.
  test::writeFile(dir + "/x.json/inner.json", R"j({"closeIntents":["s6.g1"]})j");
  // A name that consists of the suffix alone still counts, and the version number 9 does not keep
  // the file from being read.
  test::writeFile(dir + "/.json", R"j({"version":9,"closeIntents":["s7.g1"]})j");
  // The padding alone is 2 << 20, or 2097152 bytes. A file this large is skipped although its JSON
  // is valid and its id well formed.
  test::writeFile(dir + "/big.json", R"j({"closeIntents":["s8.g1"],"pad":")j" + std::string(2 << 20, 'x') + "\"}");
  // A repeated key makes the whole file invalid, so s9.g1 is not taken from the first list. The
  // other files are still read.
  test::writeFile(dir + "/bad.json", R"j({"closeIntents":["s9.g1"],"closeIntents":[]})j");
  auto ids = shells_join::loadCloseIntents(home.path());
  ASSERT_TRUE(ids);
  // Directory entries come back in no fixed order, so the ids are sorted before the comparison.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"s1.g1", "s7.g1", "team/s3.g2"}));
  ::chmod(dir.c_str(), 0);
  // A directory that exists but cannot be read is an error, unlike a missing one. Root bypasses
  // permission bits, so the check would not hold when the tests run as root. The mode is put back
  // to 0700 afterwards.
  if (::geteuid() != 0) {
    EXPECT_FALSE(shells_join::loadCloseIntents(home.path()));
  }
  ::chmod(dir.c_str(), 0700);
}

TEST(ShellsJoinTexts, CloseIntentWarnings) {
  const std::string line = "s1.g12 handle=s1 lineage=retired";
  // Ids are compared whole. The intent s1.g1 is a prefix of s1.g12 but must not match it, so the
  // text comes back unchanged.
  EXPECT_EQ(shells_join::appendClientCloseIntentWarnings(line, {"s1.g1"}), line);
  const std::string warned = shells_join::appendClientCloseIntentWarnings("s1.g1 handle=s1 lineage=retired", {"s1.g1"});
  EXPECT_EQ(warned, "s1.g1 handle=s1 lineage=retired\nclose_intent_retired: s1.g1 \u2014 client close-intent still names "
                    "a released lineage; attach will fatal lineage retired");
  // The line already says close_intent=yes, so no second notice about the same intent is added.
  EXPECT_EQ(shells_join::appendClientCloseIntentWarnings("s1.g1 lineage=retired close_intent=yes", {"s1.g1"}),
            "s1.g1 lineage=retired close_intent=yes");
  // The same id appears on a current and on a retired line, and the retired one is enough for a
  // warning. The text already ends in a newline, so the warning starts exactly at its old length,
  // with no blank line between.
  const std::string two = shells_join::appendClientCloseIntentWarnings(
      "s1.g1 lineage=current\ns1.g1 lineage=retired\n", {"s1.g1", "s1.g1"});
  EXPECT_EQ(two.find("close_intent_retired"), std::string("s1.g1 lineage=current\ns1.g1 lineage=retired\n").size());
  EXPECT_NE(two.find("\nclose_intent_retired"), std::string::npos);
  // With no lines to match, an intent alone adds nothing.
  EXPECT_EQ(shells_join::appendClientCloseIntentWarnings("", {"s1.g1"}), "");
}

TEST(ShellsJoinTexts, RowsNormalisation) {
  // An object row without login_session gets one with state unknown and keychain unprobed. An
  // existing one is kept and gains just a missing keychain, and it ends up as the last field: in
  // the fifth case it moves behind socket. Entries that are not objects pass through, and spaces
  // between tokens are removed.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"j([{"backing_id":"s1.g1"}])j", R"j([{"backing_id":"s1.g1","login_session":{"state":"unknown","keychain":"unprobed"}}])j"},
      {R"j([{}])j", R"j([{"login_session":{"state":"unknown","keychain":"unprobed"}}])j"},
      {"[3, null]", "[3,null]"},
      {"[]", "[]"},
      {R"j([{"backing_id":"s1.g1","login_session":{"state":"observed","asid":7,"flags":16,"graphic":true},"socket":true}])j",
       R"j([{"backing_id":"s1.g1","socket":true,"login_session":{"state":"observed","asid":7,"flags":16,"graphic":true,"keychain":"unprobed"}}])j"},
      {R"j([{"z":1,"a":{"k":[1, 2]},"login_session":{"keychain":"x"}}])j",
       R"j([{"z":1,"a":{"k":[1,2]},"login_session":{"keychain":"x"}}])j"},
  };
  // An error is replaced by the text "error", which matches no expected output, so a failed call
  // shows up as an ordinary mismatch.
  for (const auto& c : cases) EXPECT_EQ(shells_join::ensureRowsLoginSessionJson(c.in).value_or("error"), c.out) << c.in;
  // The top level must be an array; an object is refused even when it is empty.
  EXPECT_EQ(shells_join::ensureRowsLoginSessionJson("{}").error(), Error::InvalidDoctorShellsResponse);
}

TEST(ShellsJoinTexts, LoginSessionJson) {
  using S = shells_join::Session;
  std::string out;
  // The flags come before the asid in the initializer, although the JSON prints the asid first.
  // 0x30 is 48 and contains the bit 0x10, so graphic is true. The next case, 0x20 or 32, lacks
  // that bit and gives false.
  shells_join::writeLoginSessionJson(out, S{S::Kind::observed, 0x30, 7, 0});
  EXPECT_EQ(out, R"j({"state":"observed","asid":7,"flags":48,"graphic":true,"keychain":"unprobed"})j");
  out.clear();
  shells_join::writeLoginSessionJson(out, S{S::Kind::observed, 0x20, -1, 0});
  EXPECT_EQ(out, R"j({"state":"observed","asid":-1,"flags":32,"graphic":false,"keychain":"unprobed"})j");
  out.clear();
  // An unavailable session reports its errno in place of asid, flags and graphic, which would have
  // no meaning here.
  shells_join::writeLoginSessionJson(out, S{S::Kind::unavailable, 0, 0, 5});
  EXPECT_EQ(out, R"j({"state":"unavailable","errno":5,"keychain":"unprobed"})j");
}

TEST(LoginSessionRow, Summaries) {
  const std::string observed =
      R"j({"session":{"state":"observed","asid":7,"graphic":true,"console":true},"domain":{"state":"available","asid":7}})j";
  // The reply leaves out tty, remote, authenticated and initial, and each reads as no. It also has
  // no mint_route, which is reported as unavailable with the reason older_daemon.
  CheckResult r = loginSessionResult(observed, 0, 1);
  EXPECT_EQ(r.status, Status::pass);
  EXPECT_EQ(r.summary,
            "login session (control plane): asid=7 graphic=yes console=yes tty=no remote=no authenticated=no "
            "initial=no; gui domain asid=7; not inherited by listed shells; keychain unprobed; mint_route=unavailable "
            "reason=older_daemon");
  // The daemon's JSON is kept exactly as received, so the JSON report can carry it as an object.
  EXPECT_EQ(r.login_session_json, observed);
  // The second argument counts shells without graphic access. Any number above zero in these cases
  // turns the row into a warning and adds a clause at the end, in the singular for one.
  r = loginSessionResult(observed, 2, 1);
  EXPECT_EQ(r.status, Status::warn);
  EXPECT_TRUE(r.summary.ends_with("; 2 shells without graphic access"));
  EXPECT_TRUE(loginSessionResult(observed, 1, 1).summary.ends_with("; 1 shell without graphic access"));
  EXPECT_EQ(loginSessionResult(
                R"j({"session":{"state":"unsupported"},"domain":{"state":"unavailable","reason":"unsupported_platform"},"keychain":"unprobed","mint_route":{"state":"unavailable","reason":"no_app"}})j",
                0, 1)
                .summary,
            "login session (control plane): unsupported; gui domain unavailable (unsupported_platform); not inherited "
            "by listed shells; keychain unprobed; mint_route=unavailable reason=no_app");
  EXPECT_TRUE(loginSessionResult(
                  R"j({"session":{"state":"unavailable"},"domain":{"state":"x"},"mint_route":{"state":"unavailable","reason":"registration_refused","registration_refused":{"reason":"AppControlVersionMismatch","at_ms":0}}})j",
                  0, 1)
                  .summary.find("unavailable (errno 0); gui domain unavailable (unknown)") != std::string::npos);
  // The unknown field "future" is ignored, so a newer daemon can add fields. The time is in
  // milliseconds since the Unix epoch, so 0 prints as the first second of 1970.
  EXPECT_TRUE(loginSessionResult(
                  R"j({"session":{"state":"observed","future":1},"domain":{"state":"x"},"mint_route":{"state":"unavailable","reason":"registration_refused","registration_refused":{"reason":"AppControlVersionMismatch","at_ms":0}}})j",
                  0, 1)
                  .summary.ends_with("; mint_route=unavailable reason=registration_refused "
                                     "registration_refused=AppControlVersionMismatch@1970-01-01T00:00:00Z"));
  // A session without a state, a missing domain, a graphic that is not a boolean and an at_ms that
  // is not a number each void the whole reply. The row then has the fixed unknown text and no
  // JSON, so no half-read values are shown.
  for (const char* bad : {R"j({"session":{},"domain":{"state":"a"}})j", R"j({"session":{"state":"observed"}})j",
                          R"j({"session":{"state":"observed","graphic":"yes"},"domain":{"state":"a"}})j",
                          R"j({"session":{"state":"a"},"domain":{"state":"a"},"mint_route":{"state":"a","mint_refused":{"reason":"r","at_ms":true}}})j"}) {
    const CheckResult u = loginSessionResult(std::string(bad), 0, 1);
    EXPECT_EQ(u.summary, kLoginSessionUnknown) << bad;
    EXPECT_EQ(u.status, Status::warn);
    EXPECT_FALSE(u.login_session_json);
  }
}

TEST(ShellsJoinReply, JoinCases) {
  test::TempDir home;
  auto join = [&](const std::string& reply, bool opted_out = false) { return joinFromReply(home.path(), reply, opted_out); };
  auto clean = join(R"j({"summary":"shells join clean (2 backings)","details":null,"mismatch_count":0,"agent_note_count":0,"session_note_count":0,"rows":[{"backing_id":"s1.g1"},{"backing_id":"s2.g1"}]})j");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->summary, "shells join clean (2 backings)");
  EXPECT_FALSE(clean->details);
  // A negative count is taken as zero, while the fractions and strings below are refused.
  EXPECT_EQ(join(R"j({"summary":"s","details":"","mismatch_count":-3})j")->mismatch_count, 0u);
  for (const char* bad : {R"j({"summary":"s","details":"","mismatch_count":1.5})j", R"j({"summary":"s","details":"","mismatch_count":"2"})j",
                          R"j({"details":"","mismatch_count":0})j", R"j({"summary":"s","details":"","mismatch_count":0,"agent_note_count":"1"})j"}) {
    EXPECT_EQ(join(bad).error(), Error::InvalidDoctorShellsResponse) << bad;
  }
  // Parser errors keep their own names. InvalidDoctorShellsResponse is for replies that parse but
  // have the wrong shape, such as the array below.
  EXPECT_EQ(join(R"j({"summary":"s","summary":"t"})j").error(), Error::DuplicateField);
  EXPECT_EQ(join("{nope}").error(), Error::SyntaxError);
  EXPECT_EQ(join("{\"a\":").error(), Error::UnexpectedEndOfInput);
  EXPECT_EQ(join("[]").error(), Error::InvalidDoctorShellsResponse);
  // An error reply still yields a join result rather than an error. Its value is not a string, so
  // a fixed wording takes the place of the name.
  EXPECT_EQ(join(R"j({"error":42})j")->summary, "shells join unavailable (doctor_shells error)");
  // Two daemon notes but a count of one.
  EXPECT_EQ(join(R"j({"summary":"s","details":"agent_no_client: a\nagent_no_client: b","mismatch_count":0,"agent_note_count":1,"rows":[]})j").error(),
            Error::InvalidDoctorShellsResponse);
  // No count: the daemon's lines stay.
  auto older = join(R"j({"summary":"s","details":"agent_no_client: a","mismatch_count":0,"rows":[]})j");
  EXPECT_EQ(older->details, "agent_no_client: a");
  EXPECT_EQ(older->summary, "s");
  // The client's own wording replaces the daemon's note.
  const std::string noted =
      R"j({"summary":"shells join clean (1 backing); 1 agent note","details":"agent_no_client: old","mismatch_count":0,"agent_note_count":1,"rows":[{"backing_id":"s1.g1","agent":{"state":"no_client","owner":"inherited"}}]})j";
  // The note is built again from the row's backing_id and owner, and it replaces the daemon's
  // "old" line. The count stays at one, so the summary does not change.
  auto rewritten = join(noted);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->details, shells_join::noClientNote("s1.g1", shells_join::Owner::inherited));
  EXPECT_EQ(rewritten->summary, "shells join clean (1 backing); 1 agent note");
  // With opted_out set, the agent note is not wanted. It goes from the details, which become
  // unset, and its clause goes from the summary.
  auto opted = join(noted, true);
  EXPECT_FALSE(opted->details);
  EXPECT_EQ(opted->summary, "shells join clean (1 backing)");
  // An owner word that is not known cannot be put into a note, so the reply is refused even though
  // its counts agree.
  EXPECT_EQ(join(R"j({"summary":"s","details":"","mismatch_count":0,"agent_note_count":0,"rows":[{"backing_id":"s1.g1","agent":{"state":"no_client","owner":"other"}}]})j").error(),
            Error::InvalidDoctorShellsResponse);
  // A close intent of the client on a retired line.
  ::mkdir(home.file("arrangements").c_str(), 0700);
  // Written after the cases above, so they run in a home without close intents.
  test::writeFile(home.file("arrangements/w.json"), R"j({"closeIntents":["s1.g1"]})j");
  // The rows are empty; the match comes from the details line, which names s1.g1 as retired. The
  // daemon's count of 0 plus the one warning from the client gives 1, and the summary changes from
  // clean to a mismatch.
  auto retired = join(R"j({"summary":"shells join clean (1 backing)","details":"s1.g1 handle=s1 lineage=retired","mismatch_count":0,"agent_note_count":0,"rows":[]})j");
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->summary, "shells join: 1 mismatch (including client close-intent)");
  EXPECT_EQ(retired->mismatch_count, 1u);
}

// A daemon socket that answers the version frame and then one canned frame
// under `method`, and hands back the request it answered.
struct FakeDaemon {
  using Request = test::FakeRpcDaemon::Request;
  using Answer = test::FakeRpcDaemon::Answer;
  // The payload is moved into the handler, which owns it for as long as it answers. Method 7 is
  // answered with an empty object and everything else with the canned payload under the chosen
  // method number, which need not be the number that was asked for.
  FakeDaemon(const std::string& path, std::uint8_t method, std::string payload)
      : daemon(path, test::FakeRpcDaemon::EveryFrame{[method, payload = std::move(payload)](const Request& r) {
          return std::optional<Answer>(r.method == 7 ? Answer{"{}", std::nullopt, false} : Answer{payload, method, false});
        }}) {}
  // Returns the first request after leaving out the version frames. If none arrived the result is
  // an empty string, which fails the comparison with the expected JSON.
  std::string request() {
    for (const auto& r : daemon.requests()) {
      if (r.method != 7) return r.payload;
    }
    return {};
  }
  test::FakeRpcDaemon daemon;
};

TEST(ShellsStep, AgainstCannedReplies) {
  test::TempDir home;
  test::EnvGuard env;
  // Cleared because the value none turns opted_out to true in the request, as the last block of
  // this test checks.
  env.unset("KEL_AGENT");
  const std::string sock = home.file("kel.sock");
  struct Case {
    // The number the answer arrives under. 18 is taken as the reply to doctor_shells; 7 does not
    // fit the request and gives MethodMismatch. The advice to upgrade appears just when that
    // answer also says UnknownMethod.
    std::uint8_t method;
    std::string payload;
    Status status;
    std::string summary;
    std::optional<std::string> details;
  } cases[] = {
      {18, R"j({"error":"UnknownMethod"})j", Status::warn, "shells join unavailable (UnknownMethod)", "UnknownMethod"},
      {18, R"j({"error":42})j", Status::warn, "shells join unavailable (doctor_shells error)", "doctor_shells error"},
      {7, R"j({"error":"UnknownMethod"})j", Status::warn, "shells join unavailable (MethodMismatch)",
       "remote kel daemon does not serve doctor_shells; upgrade the daemon"},
      {7, R"j({"error":"Other"})j", Status::warn, "shells join unavailable (MethodMismatch)", std::nullopt},
      {18, R"j({"summary":"s","details":"agent_no_client: a\nagent_no_client: b","mismatch_count":0,"agent_note_count":1,"rows":[]})j",
       Status::warn, "shells join unavailable (InvalidDoctorShellsResponse)", std::nullopt},
      {18, R"j({"summary":"shells join clean (0 backings)","details":null,"mismatch_count":0,"agent_note_count":0,"session_note_count":0,"rows":[]})j",
       Status::pass, "shells join clean (0 backings)", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new daemon takes over the same path for each case. The path is unlinked at the end of each
    // pass, because binding a Unix socket fails while the file exists.
    FakeDaemon d(sock, c.method, c.payload);
    const ShellsChecks out = checkShellsJoin(home.path(), std::nullopt, DiagnosticEndpoint{sock});
    EXPECT_EQ(out.shells.status, c.status) << c.payload;
    EXPECT_EQ(out.shells.summary, c.summary) << c.payload;
    EXPECT_EQ(out.shells.details, c.details) << c.payload;
    // None of the canned replies leads to a usable login session, so that row shows the fixed
    // unknown text even when the shells row passes.
    EXPECT_EQ(out.login_session.summary, kLoginSessionUnknown);
    // Without a name the field is left out of the request rather than sent as null.
    EXPECT_EQ(d.request(), "{\"opted_out\":false}");
    ::unlink(sock.c_str());
  }
  {
    // The reply is a plain error because just the request matters here: the name must be sent
    // whole, ahead of opted_out.
    FakeDaemon d(sock, 18, R"j({"error":"x"})j");
    (void)checkShellsJoin(home.path(), std::string_view("s1.g12"), DiagnosticEndpoint{sock});
    EXPECT_EQ(d.request(), R"j({"name":"s1.g12","opted_out":false})j");
    ::unlink(sock.c_str());
  }
  {
    // Has to be set before the check runs, since the request already carries the choice.
    env.set("KEL_AGENT", "none");
    FakeDaemon d(sock, 18, R"j({"error":"x"})j");
    (void)checkShellsJoin(home.path(), std::nullopt, DiagnosticEndpoint{sock});
    EXPECT_EQ(d.request(), R"j({"opted_out":true})j");
    ::unlink(sock.c_str());
  }
  // No socket: a missing file is no transport loss.
  const ShellsChecks gone = checkShellsJoin(home.path(), std::nullopt, DiagnosticEndpoint{sock});
  // The block above unlinked the socket. The error name goes into the usual unavailable wording,
  // not into the "transport lost" text used for a broken connection.
  EXPECT_EQ(gone.shells.summary, "shells join unavailable (FileNotFound)");
}

}  // namespace
}  // namespace kel::doctor
