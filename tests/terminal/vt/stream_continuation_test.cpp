/*
 * Checks what is kept of input that stops in the middle of a sequence, and the log that reports an
 * unsupported item once. Tracker takes chunks through append and holds the unfinished end, cut at
 * the last ESC or UTF-8 lead byte, until it is cleared or grows past its limit and is marked
 * broken. findVTReplayStart is tested directly as the search for the last ESC. The log tests share
 * one table of keys, so they reset it before and after.
 */
#include "terminal/vt/stream_continuation.h"

#include <gtest/gtest.h>

#include <string>

#include "terminal/log_capture.h"
#include "terminal/vt/stream_unsupported.h"

namespace kel::terminal {
namespace stream_continuation_test {

using stream_continuation::findVTReplayStart;
using stream_continuation::Tracker;
using P = Tracker::Pending;

std::span<const std::uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string str(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(StreamContinuation, KeepsTheUnfinishedTail) {
  Tracker t(64);
  t.append(P::vt, b("text\x1b[3"));
  EXPECT_EQ(str(t.bytes()), "\x1b[3");
  // A chunk without an ESC continues the kept tail, so it is added whole.
  t.append(P::vt, b("8;5"));
  EXPECT_EQ(str(t.bytes()), "\x1b[38;5");
  t.clear();
  EXPECT_TRUE(t.bytes().empty());

  t.append(P::utf8, b("ab\xe2\x82"));
  EXPECT_EQ(str(t.bytes()), "\xe2\x82");
  // The new lead byte makes the old tail obsolete: it is replaced, not extended.
  t.append(P::utf8, b("ab\xf0\x9f\x98"));
  EXPECT_EQ(str(t.bytes()), "\xf0\x9f\x98");
  t.append(P::utf8, b("\x80\x80\x80\x80"));  // no lead: the whole chunk is added
  EXPECT_EQ(str(t.bytes()), "\xf0\x9f\x98\x80\x80\x80\x80");
}

TEST(StreamContinuation, BreaksWhenTooLongAndRecovers) {
  Tracker t(8);
  // 4 + 16 = 20 bytes exceed the limit of 8, and the tail is then dropped entirely rather than
  // kept in part.
  t.append(P::vt, b("\x1b]0;" + std::string(16, 'x')));
  EXPECT_TRUE(t.broken());
  EXPECT_TRUE(t.bytes().empty());
  t.append(P::vt, b("more"));  // still broken, still empty
  EXPECT_TRUE(t.broken());
  EXPECT_TRUE(t.bytes().empty());
  // An ESC starts a new tail, which ends the broken state.
  t.append(P::vt, b("\x1b["));
  EXPECT_FALSE(t.broken());
  EXPECT_EQ(str(t.bytes()), "\x1b[");
  t.append(P::vt, b("1234567"));  // 2 + 7 > 8
  EXPECT_TRUE(t.broken());
  EXPECT_TRUE(t.bytes().empty());
}

TEST(StreamContinuation, FindsTheLastEsc) {
  std::string s(100, 'a');
  s[3] = '\x1b';
  s[70] = '\x1b';
  EXPECT_EQ(findVTReplayStart(b(s)), 70u);
  // Every position, across the 64- and 16-byte blocks and the byte tail.
  for (std::size_t len : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u}) {
    for (std::size_t at = 0; at < len; ++at) {
      std::string t(len, 'x');
      t[at] = '\x1b';
      // A second ESC at the front makes a search that returns the first match fail.
      if (at > 0) t[0] = '\x1b';
      EXPECT_EQ(findVTReplayStart(b(t)), at) << len << " " << at;
    }
  }
  EXPECT_EQ(findVTReplayStart(b(std::string(100, 'a'))), std::nullopt);
  EXPECT_EQ(findVTReplayStart(b("")), std::nullopt);
}

TEST(UnsupportedLog, OncePerKeyAndSixteenKeys) {
  stream::resetUnsupportedLogForTest();
  test::LogCapture log;
  for (int i = 0; i < 5; ++i) stream::logInvalidC0(0x05);
  stream::logInvalidC0(0x06);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"stream: invalid C0 character, ignoring: 0x5",
                                                   "stream: invalid C0 character, ignoring: 0x6"}));
  // Keys are shared across kinds: mode 5 is silenced by the C0 byte 5.
  stream::logUnimplementedMode(5);
  EXPECT_EQ(log.lines().size(), 2u);
  // These 14 keys and the two C0 bytes bring the table to 16.
  for (std::uint16_t k = 100; k < 114; ++k) stream::logUnimplementedMode(k);
  EXPECT_EQ(log.lines().size(), 16u);
  stream::logUnimplementedMode(999);  // a seventeenth key
  EXPECT_EQ(log.lines().size(), 16u);
  stream::resetUnsupportedLogForTest();
}

TEST(UnsupportedLog, MessageTexts) {
  // Keys left by an earlier test could suppress lines expected below.
  stream::resetUnsupportedLogForTest();
  test::LogCapture log;
  const std::uint8_t inter[] = {'?'};
  const std::uint16_t params[] = {1049};
  stream::logInvalidDeviceAttributes({inter, params, 0, 1, 1, 'h'}, 1);
  const std::uint16_t p2[] = {22, 0};
  stream::logCsi2223TExtra({nullptr, p2, 0, 0, 2, 't'}, 22);
  stream::logDecodedC1(0x9b);
  stream::logIconIgnored("ico");
  const std::uint8_t hash[] = {'#'};
  stream::logUnimplementedEsc({hash, 1, '9'});
  // The intermediate is logged in decimal: '>' is 62.
  stream::logCsiMIntermediate('>', '>');
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "stream: invalid device attributes command: ESC [ ? { 1049 } h",
                "stream: ignoring CSI 22/23 t with extra parameters: ESC [  { 22, 0 } t",
                "stream: ignoring UTF-8-decoded C1 controls, first: 0x9b",
                "stream: OSC 1 (change icon) received and ignored icon=ico",
                "stream: unimplemented ESC action: ESC # 9",
                "stream: unknown CSI m with intermediate: 62"}));
  stream::resetUnsupportedLogForTest();
}

}  // namespace
}  // namespace kel::terminal
