/*
 * Checks that Wyhash gives one result however its input is cut, and drives TextLog from its first
 * print to its final identity. A log built with a pending root holds its records and prints
 * nothing. They come out under a session key once resolve supplies the root, or under the
 * start-attempt identity once finishStart is called or the store is full. StderrCapture has to
 * exist before the prints whose text it returns.
 */
#include "base/recovery_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stderr_capture.h"

namespace kel::recovery_log {
namespace recovery_log_test {

using test::StderrCapture;

// Absorbing in pieces gives the one-shot hash, for every length up to a few
// blocks and every split point (the streaming buffer edges at 16 and 48).
TEST(Wyhash, SplitInvariance) {
  std::string data;
  // Since 37 is odd, the 200 values are all different modulo 256, so a byte lost, repeated or
  // swapped at a buffer edge changes the input.
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t len = 0; len <= data.size(); ++len) {
    std::string_view whole(data.data(), len);
    std::uint64_t one = Wyhash::hash(0, whole);
    for (std::size_t cut = 0; cut <= len; ++cut) {
      Wyhash h;
      h.update(whole.substr(0, cut));
      h.update(whole.substr(cut));
      ASSERT_EQ(h.final(), one) << "len " << len << " cut " << cut;
    }
    // At length 0 the loop makes no update at all, so a fresh hasher must already finish as the
    // hash of empty input.
    Wyhash bytewise;
    for (char c : whole) bytewise.update(std::string_view(&c, 1));
    ASSERT_EQ(bytewise.final(), one) << "len " << len;
  }
}

// Writes the low byte first on any host: 9, the size of "build-box", becomes 09 and seven zero
// bytes. The fixed width keeps neighbouring fields apart, so "ab" then "c" differs from "a" then
// "bc".
std::string le64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// A final newline adds no empty entry, but an empty line inside the text does: "a\n\nb" gives "a",
// "" and "b". An unterminated last line is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The high half supplies the first 16 hex digits, so this value and kIdHex must change together.
constexpr u128 kId = (static_cast<u128>(0x0123456789abcdefull) << 64) | 0xfedcba9876543210ull;
constexpr std::string_view kIdHex = "0123456789abcdeffedcba9876543210";

// Without a session key the same id fills both fields.
std::string attemptIdentity() {
  return "identity_scope=start-attempt start_attempt_key=" + std::string(kIdHex) +
         " orchestrator_id=" + std::string(kIdHex);
}

TEST(TextLog, SessionKeyIsWyhashOfTheConcatenation) {
  std::string host = "build-box", home = "/home/u/.kel", root = "/srv/project";
  std::string framed = le64(host.size()) + host + le64(home.size()) + home;

  TextLog with_root(host, home, TextLog::Root::canonicalRoot(root), kId);
  EXPECT_EQ(with_root.state(), TextLog::State::session);
  // The byte 1 says that a root text follows, framed by its length like the other fields.
  EXPECT_EQ(with_root.identity().session_key,
            Wyhash::hash(0, framed + '\x01' + le64(root.size()) + root));

  // Canonical without a text: settled at once with the key of the single 0 byte.
  TextLog no_text(host, home, TextLog::Root::canonicalRoot(std::nullopt), kId);
  EXPECT_EQ(no_text.state(), TextLog::State::session);
  // The explicit count of 1 is needed because a plain "\0" literal would append nothing.
  EXPECT_EQ(no_text.identity().session_key, Wyhash::hash(0, framed + std::string(1, '\0')));

  StderrCapture cap;
  no_text.print(TextLog::Kind::trace, "now {}\n", 1);
  EXPECT_EQ(no_text.heldRecords(), 0u);
  EXPECT_NE(cap.text().find("now 1"), std::string::npos);
}

TEST(TextLog, IdentityTexts) {
  // Ids are padded to 32 hex digits and session keys to 16, so 1 prints as 31 zeros and a 1, and
  // 0xabc as 13 zeros and abc.
  EXPECT_EQ(identityText({1, std::nullopt}).view(),
            "identity_scope=start-attempt start_attempt_key=" + std::string(31, '0') + "1" +
                " orchestrator_id=" + std::string(31, '0') + "1");
  EXPECT_EQ(identityText({kId, 0xabcull}).view(),
            "session_key=0000000000000abc orchestrator_id=" + std::string(kIdHex));
}

TEST(TextLog, HeldLinesPrintWithTheSessionKeyAfterResolve) {
  StderrCapture cap;
  TextLog log("h", "/home", TextLog::Root::pendingRoot(), kId);
  log.print(TextLog::Kind::trace, "first {}\n", "a");
  log.print(TextLog::Kind::progress_plain, "second\n");
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(log.heldRecords(), 2u);

  log.resolve("/srv/p");
  std::string key(identityText(log.identity()).view());
  EXPECT_EQ(key.rfind("session_key=", 0), 0u);
  EXPECT_EQ(cap.text(), "[kel-recovery] " + key + " first a\n[kel-recovery] " + key + " second\n");
  // Nothing was printed under a start-attempt key, so there are no earlier lines to join to the
  // session.
  EXPECT_EQ(cap.text().find("canonical identity acquired"), std::string::npos);
  // session is final
  auto before = log.identity().session_key;
  log.resolve("/elsewhere");
  EXPECT_EQ(log.identity().session_key, before);
}

TEST(TextLog, StartAttemptThenResolveWritesTheJoiningLine) {
  StderrCapture cap;
  TextLog log("h", "/home", TextLog::Root::pendingRoot(), kId);
  log.print(TextLog::Kind::trace, "one\n");
  log.finishStart();
  EXPECT_EQ(log.state(), TextLog::State::attempt);
  log.print(TextLog::Kind::trace, "two\n");
  log.resolve("/srv/p");
  log.print(TextLog::Kind::trace, "three\n");

  // Read after resolve, so this is the session text. The first two lines keep the attempt identity
  // they were written with, and the third ties that key to the session.
  std::string session = std::string(identityText(log.identity()).view());
  auto got = lines(cap.text());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "[kel-recovery] " + attemptIdentity() + " one");
  EXPECT_EQ(got[1], "[kel-recovery] " + attemptIdentity() + " two");
  EXPECT_EQ(got[2], "[kel-recovery] " + session + " canonical identity acquired start_attempt_key=" +
                        std::string(kIdHex));
  EXPECT_EQ(got[3], "[kel-recovery] " + session + " three");
}

TEST(TextLog, OverflowingTheStoreSettlesAsStartAttempt) {
  {
    StderrCapture cap;
    TextLog log("h", "/home", TextLog::Root::pendingRoot(), kId);
    for (int i = 0; i < 64; ++i) log.print(TextLog::Kind::trace, "line {}\n", i);
    EXPECT_EQ(cap.text(), "");
    // The store takes 64 records. One more makes the log give up waiting, print the held lines in
    // order and then this one.
    log.print(TextLog::Kind::trace, "line {}\n", 64);  // the 65th
    EXPECT_EQ(log.state(), TextLog::State::attempt);
    auto got = lines(cap.text());
    ASSERT_EQ(got.size(), 65u);
    for (int i = 0; i < 65; ++i) {
      EXPECT_EQ(got[i], "[kel-recovery] " + attemptIdentity() + " line " + std::to_string(i));
    }
  }
  {
    // A body too large for the remaining bytes is printed whole, after the
    // held lines.
    StderrCapture cap;
    TextLog log("h", "/home", TextLog::Root::pendingRoot(), kId);
    log.print(TextLog::Kind::trace, "{}\n", std::string(8000, 'a'));
    std::string big(500, 'b');
    // Here bytes run out, not records: the first text formats to 8001 bytes with its newline, and
    // this one needs 501 more.
    log.print(TextLog::Kind::trace, "{}\n", big);
    auto got = lines(cap.text());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), ("[kel-recovery] " + attemptIdentity() + " ").size() + 8000);
    EXPECT_EQ(got[1], "[kel-recovery] " + attemptIdentity() + " " + big);
  }
}

TEST(TextLog, KindsShapeTheirLines) {
  StderrCapture cap;
  TextLog log("h", "/home", TextLog::Root::canonicalRoot("/p"), kId);
  std::string id(identityText(log.identity()).view());
  log.print(TextLog::Kind::progress_tty, "tty\n");
  log.print(TextLog::Kind::trace, "trace\n");
  // Text from another host cannot act on the terminal.
  log.print(TextLog::Kind::trace, "remote {}\n", "root\x1b]0;owned\x07");
  log.print(TextLog::Kind::warning, "careful\n");
  std::string out = cap.text();
  auto got = lines(out);
  ASSERT_EQ(got.size(), 5u) << out;
  // A carriage return and the erase-line sequence come first, so this line replaces the progress
  // text already on the terminal row.
  EXPECT_EQ(got[0], "\r\x1b[2K[kel-recovery] " + id + " tty");
  EXPECT_EQ(got[1], "[kel-recovery] " + id + " trace");
  // The escape and bell bytes of the argument come out as four printable characters each, while
  // the log's own control bytes in the first line stay real.
  EXPECT_EQ(got[2], "[kel-recovery] " + id + " remote root\\x1B]0;owned\\x07");
  // The warning goes through the log sink, scope orchestrator.
  EXPECT_EQ(got[3].rfind("warning (orchestrator): ", 0), 0u) << got[3];
  std::string tail = "Z recovery idempotency " + id + " careful";
  EXPECT_EQ(got[3].substr(got[3].size() - tail.size()), tail);
  // Four prints give five lines because the warning's output ends in two newlines.
  EXPECT_EQ(got[4], "");
}

}  // namespace
}  // namespace kel::recovery_log
