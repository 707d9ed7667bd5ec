// The app verb's tables and reply checks, and the attach grammar it hands
// the daemon's mint route: which words a mint may run.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "app/app_mint.h"
#include "cli/app_verb.h"

namespace kel::app_verb {
namespace app_verb_test {

// Must stay a well-formed id: the reply test dereferences its parse result without a check and
// builds the same text into the replies, so that they match the endpoint.
constexpr const char* kApp = "6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b";

TEST(AppCli, MintWordsNameExactlyTheDetachedBacking) {
  // A null parser would have every row refused, and the rows that expect MintInvalidWords would
  // then pass for the wrong reason, so this is asserted first.
  auto parser = mintWordsParser();
  ASSERT_NE(parser, nullptr);
  // Each row is judged against the backing s3.g7, and nullopt means accepted. The bare handle s3
  // is not enough, since it does not say which backing is meant; with --expect-backing s3.g7 it
  // is. The --fallback-cwd row also ends in a bare s3 yet expects MintPathOption, so the path
  // option is reported ahead of the backing mismatch.
  struct Case {
    std::vector<std::string_view> words;
    std::optional<Error> error;
  } cases[] = {
      {{"attach", "--detached", "s3.g7"}, std::nullopt},
      {{"attach", "--detached", "--expect-backing", "s3.g7", "s3"}, std::nullopt},
      {{"attach", "--detached", "s3"}, Error::MintOtherBacking},
      {{"attach", "s3"}, Error::MintInvalidWords},
      {{"attach", "--detached", "--no-create", "s3.g7"}, Error::MintInvalidWords},
      {{"attach", "--detached", "--help"}, Error::MintInvalidWords},
      {{"attach", "--detached", "--bogus", "s3.g7"}, Error::MintInvalidWords},
      {{"new", "--detached", "s3"}, Error::MintNotAttach},
      {{"attach", "--detached", "--fallback-cwd", "/tmp", "s3"}, Error::MintPathOption},
      {{"attach", "--detached", "--release-token-fd", "5", "s3.g7"}, Error::MintPathOption},
      {{"attach", "--detached", "s4"}, Error::MintOtherBacking},
      {{"attach", "--detached", "--expect-backing", "s3.g6", "s3"}, Error::MintOtherBacking},
      {{"attach", "--detached"}, Error::MintOtherBacking},
  };
  for (const auto& c : cases) {
    auto r = app_mint::validateWords(c.words, "s3.g7", parser);
    // Joins the words only to identify the row in a failure message.
    std::string line;
    for (auto w : c.words) line.append(w).append(" ");
    if (c.error) {
      ASSERT_FALSE(r) << line;
      EXPECT_EQ(r.error(), *c.error) << line;
    } else {
      // The streamed operands are evaluated only when the expectation fails, so error() is never
      // asked of a successful result.
      EXPECT_TRUE(r) << line << errorName(r.error());
    }
  }
  // Without the grammar a daemon refuses every spawn.
  auto bare = app_mint::validateWords(cases[0].words, "s3.g7", nullptr);
  // These are the words of the first row, accepted above with the parser, so only its absence can
  // explain the refusal.
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), Error::MintInvalidWords);
}

// The spawn's checks at their exact bounds, against a fixed receipt time:
// the deadline window is [now, now + 2,500 ms], and the first failing check
// in the order of the table names the refusal.
TEST(AppCli, SpawnChecksHoldAtTheirBounds) {
  // Passed to validate as the time of receipt in place of a clock reading, which lets the rows hit
  // a bound to the millisecond.
  constexpr std::int64_t kNow = 1'000'000;
  // The same for every row, so a row with another well-formed backing fails with MintOtherBacking
  // when the words are compared with it. That is how the long backing and the one with a leading
  // underscore show that their shape is accepted, while ".s3" gives MintInvalidBacking.
  const std::vector<std::string_view> words = {"attach", "--detached", "s3.g7"};
  // INT64_MIN minus the receipt time does not fit in 64 bits, so the far-past row also catches a
  // window check done by plain subtraction. The NUL row gives its length of 3 explicitly, because
  // a view made from the bare literal would stop before the NUL. KEL_HOME_X is accepted, so the
  // KEL_ prefix alone does not refuse an entry.
  struct Case {
    const char* what;
    std::int64_t not_after;
    std::string_view backing;
    std::string_view nonce;
    std::vector<std::string_view> env;
    std::optional<Error> error;
  } cases[] = {
      {"at the time of receipt", kNow, "s3.g7", "0123456789abcdef", {}, std::nullopt},
      {"2,500 ms ahead", kNow + 2500, "s3.g7", "0123456789abcdef", {}, std::nullopt},
      {"2,501 ms ahead", kNow + 2501, "s3.g7", "0123456789abcdef", {}, Error::MintExpired},
      {"1 ms past", kNow - 1, "s3.g7", "0123456789abcdef", {}, Error::MintExpired},
      {"the far future", INT64_MAX, "s3.g7", "0123456789abcdef", {}, Error::MintExpired},
      {"the far past", INT64_MIN, "s3.g7", "0123456789abcdef", {}, Error::MintExpired},
      // The backing is checked before the deadline, the deadline before the nonce.
      {"bad backing, bad deadline", kNow - 1, ".s3", "0123456789abcdef", {}, Error::MintInvalidBacking},
      {"bad deadline, bad nonce", kNow - 1, "s3.g7", "x", {}, Error::MintExpired},
      {"64-byte backing", kNow, std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       "0123456789abcdef", {}, Error::MintOtherBacking},
      {"_ leading a backing", kNow, "_s3", "0123456789abcdef", {}, Error::MintOtherBacking},
      {"empty backing", kNow, "", "0123456789abcdef", {}, Error::MintInvalidBacking},
      {"non-ASCII backing", kNow, "s\xc3\xa9", "0123456789abcdef", {}, Error::MintInvalidBacking},
      {"g in the nonce", kNow, "s3.g7", "0123456789abcdeg", {}, Error::MintInvalidNonce},
      {"entries at the limit", kNow, "s3.g7", "0123456789abcdef", std::vector<std::string_view>(1024, "A=b"),
       std::nullopt},
      {"KEL_MINT_HANDOFF", kNow, "s3.g7", "0123456789abcdef", {"KEL_MINT_HANDOFF=1"}, Error::MintInvalidEnv},
      {"KEL_MINT_ROUTE", kNow, "s3.g7", "0123456789abcdef", {"KEL_MINT_ROUTE=1"}, Error::MintInvalidEnv},
      {"KEL_MINT_APP", kNow, "s3.g7", "0123456789abcdef", {"KEL_MINT_APP=1"}, Error::MintInvalidEnv},
      {"the spawn pause", kNow, "s3.g7", "0123456789abcdef", {"KEL_TEST_CREATE_SPAWN_PAUSE_FIFO=/x"},
       Error::MintInvalidEnv},
      {"NUL in an entry", kNow, "s3.g7", "0123456789abcdef", {std::string_view("A=\0", 3)}, Error::MintInvalidEnv},
      {"a value holding =", kNow, "s3.g7", "0123456789abcdef", {"A==b=c", "KEL_HOME_X=1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Designated initializers have to follow the order in which Spawn declares its fields. The op
    // and cwd stay fixed, so no row's outcome depends on a change in them.
    app_mint::Spawn spawn{.op = "mint",
                          .backing_id = c.backing,
                          .words = words,
                          .env = c.env,
                          .cwd = "/tmp",
                          .nonce = c.nonce,
                          .spawn_not_after_ms = c.not_after};
    auto r = app_mint::validate(spawn, kNow, mintWordsParser());
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << " " << errorName(r.error());
    }
  }
}

TEST(AppCli, ReasonsAndErrorsMapToTheirExitCodes) {
  // Each row checks two steps, reason to error and error to exit code. Several reasons may share
  // an error: stale_plan and StaleAppChannel both become AppControlConflict and exit with 4. An
  // empty reason still gets an error, AppResponseError, and exit code 5.
  struct Case {
    std::string_view reason;
    Error error;
    int exit;
  } cases[] = {
      {"InvalidAppAction", Error::InvalidAppArgument, 2},   {"RpcReadTimeout", Error::AppControlTimeout, 3},
      {"stale_plan", Error::AppControlConflict, 4},         {"StaleAppChannel", Error::AppControlConflict, 4},
      {"outcome_unknown", Error::AppOperationTerminalFailure, 6},
      {"cancelled", Error::AppOperationCancelled, 7},        {"VersionMismatch", Error::AppControlVersionMismatch, 8},
      {"AppControlSizeLimit", Error::AppControlSizeLimit, 9}, {"too_late", Error::AppControlTooLate, 10},
      {"os_observation_unavailable", Error::AppOsObservationUnavailable, 11},
      {"AppBusy", Error::AppBusy, 5},                        {"resnapshot_required", Error::AppResnapshotRequired, 5},
      {"UnsupportedAppAction", Error::AppResponseError, 5}, {"", Error::AppResponseError, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorForReason(c.reason), c.error) << c.reason;
    // Takes the expected error and not the one just computed, so a fault in the first mapping does
    // not show up again as a fault in the second. The cast makes a failure print plain numbers.
    EXPECT_EQ(static_cast<int>(exitForError(c.error)), c.exit) << c.reason;
  }
  // Errors that no reason in the table produces need an exit code too.
  EXPECT_EQ(static_cast<int>(exitForError(Error::InvalidAppDeadline)), 2);
  EXPECT_EQ(static_cast<int>(exitForError(Error::ConnectionTimedOut)), 3);
  EXPECT_EQ(static_cast<int>(exitForError(Error::FileNotFound)), 5);
}

TEST(AppCli, RepliesAreCheckedAgainstTheAddressedEndpoint) {
  // The replies below must carry this home and this app id to be accepted.
  Endpoint e{"/h", std::nullopt, *app_control::Id::parse(kApp), {}};
  const std::string app = std::string("\"app\":\"") + kApp + "\"";
  const std::string op = R"("operation":{"id":"99999999-8888-4777-8666-555555555555","state":"running"})";
  // Most refused rows differ from an accepted one in a single field. The app field shows how
  // finely errors are told apart: missing gives InvalidAppResponse, the number 7 StaleAppChannel,
  // the malformed text "x" InvalidAppControlId, and a well-formed id of another app
  // StaleAppChannel again.
  struct Case {
    std::string reply;
    ResponseClass cls;
    std::optional<Error> error;  // none: accepted (a refusal's error checked apart)
  } cases[] = {
      {R"({"schema":1,"kind":"snapshot",)" + app + R"(,"home":"/h","complete":true})", ResponseClass::inspect, {}},
      {R"({"schema":1,"kind":"snapshot",)" + app + R"(,"home":"/h","complete":false})", ResponseClass::inspect,
       Error::InvalidAppResponse},
      {R"({"schema":2,"kind":"snapshot",)" + app + R"(,"home":"/h","complete":true})", ResponseClass::inspect,
       Error::InvalidAppResponse},
      {R"({"schema":1,"kind":"snapshot","home":"/h","complete":true})", ResponseClass::inspect,
       Error::InvalidAppResponse},
      {R"({"schema":1,"kind":"snapshot","app":7,"home":"/h","complete":true})", ResponseClass::inspect,
       Error::StaleAppChannel},
      {R"({"schema":1,"kind":"snapshot","app":"x","home":"/h","complete":true})", ResponseClass::inspect,
       Error::InvalidAppControlId},
      {R"({"schema":1,"kind":"snapshot","app":"11111111-2222-4333-8444-555555555555","home":"/h","complete":true})",
       ResponseClass::inspect, Error::StaleAppChannel},
      {R"({"schema":1,"kind":"snapshot",)" + app + R"(,"home":"/g","complete":true})", ResponseClass::inspect,
       Error::InvalidAppResponse},
      {R"({"schema":1,"kind":"operation",)" + app + R"(,"home":"/h",)" + op + "}", ResponseClass::operation, {}},
      {R"({"schema":1,"kind":"operation",)" + app + R"(,"home":"/h","operation":{"id":"99999999-8888-4777-8666-555555555555","state":"odd"}})",
       ResponseClass::operation, Error::InvalidAppResponse},
      {R"({"schema":1,"kind":"events",)" + app + R"(,"home":"/h","events":[]})", ResponseClass::observation, {}},
      {R"({"schema":1,"kind":"accessibility",)" + app + R"(,"home":"/h"})", ResponseClass::observation,
       Error::InvalidAppResponse},
      {"not json", ResponseClass::inspect, Error::InvalidAppResponse},
      {R"({"schema":1,"kind":"error"})", ResponseClass::inspect, Error::InvalidAppResponse},
  };
  for (const auto& c : cases) {
    auto v = validateResponse(e, c.cls, c.reply);
    if (c.error) {
      ASSERT_FALSE(v) << c.reply;
      EXPECT_EQ(v.error(), *c.error) << c.reply;
    } else {
      ASSERT_TRUE(v) << c.reply << " " << errorName(v.error());
      // A refusal sent by the other side also counts as a valid reply, so success alone does not
      // show that the reply was accepted as an answer.
      EXPECT_FALSE(v->refusal) << c.reply;
    }
  }
  // With a reason, an error reply passes validation though it names neither app nor home, and the
  // reason arrives translated in the refusal field. Without one, as in the last row of the table,
  // the reply itself is invalid.
  auto refusal = validateResponse(e, ResponseClass::inspect, R"({"schema":1,"kind":"error","reason":"too_late"})");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->refusal, Error::AppControlTooLate);
}

TEST(AppCli, CaptureChunksAreBoundedAndStrictBase64) {
  const std::string capture = "abcdefab-cdef-4abc-8def-abcdefabcdef";
  // The index and final arguments go into the JSON unquoted, so passing "1" for final produces a
  // number where a boolean belongs.
  auto chunk = [&](std::string_view index, std::string_view data, std::string_view final = "false") {
    return R"({"kind":"capture_chunk","home":"/h","capture":")" + capture + R"(","index":)" + std::string(index) +
           R"(,"final":)" + std::string(final) + R"(,"data":")" + std::string(data) + "\"}";
  };
  // The third argument is the index the caller expects next, and the chunk has to carry the same
  // one. The eight characters decode to four bytes, with two padding signs in the last group.
  auto ok = parseCaptureChunk("/h", capture, 2, chunk("2", "YWJjZA=="));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, "abcd");
  // In order: the wrong index, a length that is no multiple of four, padding inside a group, a
  // final that is not a boolean, and too much data. The last has 262,148 characters, which is 4 x
  // 65,537, so its length is well formed and only its size can refuse it.
  for (const auto& bad : {chunk("1", "YWJj"), chunk("2", "YWJ"), chunk("2", "YW=j"), chunk("2", "YWJj", "1"),
                          chunk("2", std::string(262148, 'A'))}) {
    auto r = parseCaptureChunk("/h", capture, 2, bad);
    // Cuts the message short, since the oversized chunk would otherwise be printed whole.
    ASSERT_FALSE(r) << bad.substr(0, 120);
    EXPECT_EQ(r.error(), Error::InvalidAppResponse);
  }
  // A digest is exactly 64 lower-case hex digits; upper case is refused, not folded.
  EXPECT_TRUE(lowerHexDigest(std::string(64, 'f')));
  EXPECT_FALSE(lowerHexDigest(std::string(64, 'F')));
  EXPECT_FALSE(lowerHexDigest(std::string(63, 'f')));
}

}  // namespace
}  // namespace kel::app_verb
