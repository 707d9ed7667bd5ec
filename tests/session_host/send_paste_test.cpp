// Send-and-paste admission against a real terminal's modes and the
// session's input queue; the screen checks without a snapshot endpoint.
// (Screen assertions against a live endpoint are in snapshot_endpoint_test.)

#include <gtest/gtest.h>

#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "terminal/terminal_test_util.h"

namespace kel {
namespace send_paste_test {

using R = ipc::SendPasteResult;
using terminal::test::feed;

class SendPasteFixture : public ::testing::Test {
 protected:
  SendPasteFixture() : d(cfg, "s1.g1"), t(terminal::test::makeTerm(80, 24)) {}
  host_record::Admission admit(std::string_view payload) {
    auto dec = ipc::decodeSendPaste(payload);
    EXPECT_EQ(dec.kind, ipc::SendPasteDecoded::Kind::request);
    return d.admitSendPaste(*t, dec.request);
  }
  cfg::Cfg cfg;
  host_record::Record d;
  std::unique_ptr<terminal::Terminal> t;
};

TEST_F(SendPasteFixture, KeyTokensFollowTheCursorKeysMode) {
  const std::string keys = std::string("\x02") + "\x01\x05\x32";  // keys flag; up, enter, "n"
  EXPECT_EQ(admit(keys).kind, host_record::Admission::Kind::keys_queued);
  EXPECT_EQ(d.pty_write_buf, "\x1b[A\rn");
  d.pty_write_buf.clear();
  feed(*t, "\x1b[?1h");
  EXPECT_EQ(admit(keys).answer(), R::queued);
  EXPECT_EQ(d.pty_write_buf, "\x1bOA\rn");
  d.pty_write_buf.clear();
  // One invalid token refuses the whole list; keys with submit are refused.
  EXPECT_EQ(admit(std::string("\x02\x01\x33", 3)).answer(), R::unknown_flags);
  EXPECT_EQ(admit(std::string("\x03\x01", 2)).answer(), R::unknown_flags);
  EXPECT_TRUE(d.pty_write_buf.empty());
}

TEST_F(SendPasteFixture, TextIsFencedOnlyUnderBracketedPaste) {
  EXPECT_EQ(admit("\x01" "abc").answer(), R::queued);
  EXPECT_EQ(d.pty_write_buf, "abc\r");
  d.pty_write_buf.clear();
  feed(*t, "\x1b[?2004h");
  auto a = admit("\x01" "abc");
  EXPECT_EQ(a.kind, host_record::Admission::Kind::text_queued);
  EXPECT_EQ(a.text.framing, paste::Framing::fenced);
  EXPECT_EQ(d.pty_write_buf, "\x1b[200~abc\x1b[201~\r");
  d.pty_write_buf.clear();
  EXPECT_EQ(admit(std::string("\x00" "x\x1b[201~y", 9)).answer(), R::end_fence_in_body);
  EXPECT_TRUE(d.pty_write_buf.empty());
}

TEST_F(SendPasteFixture, QueueLimitIsWholeOrNothing) {
  d.pty_write_buf.assign(262140, 'q');
  EXPECT_EQ(admit(std::string("\x00", 1) + "12345").answer(), R::queue_full);
  EXPECT_EQ(d.pty_write_buf.size(), 262140u);
  EXPECT_EQ(admit(std::string("\x00", 1) + "1234").answer(), R::queued);
  EXPECT_EQ(d.pty_write_buf.size(), 262144u);
  // Under bracketed paste the fences are not counted: a body of the whole
  // queue's size (its carriage return included) goes into an empty queue.
  feed(*t, "\x1b[?2004h");
  d.pty_write_buf.clear();
  EXPECT_EQ(admit("\x01" + std::string(262143, 'b')).answer(), R::queued);
  EXPECT_EQ(d.pty_write_buf.size(), 262144u + 12u);
  d.pty_write_buf.assign(1, 'q');
  EXPECT_EQ(admit("\x01" + std::string(262143, 'b')).answer(), R::queue_full);
  EXPECT_EQ(d.pty_write_buf.size(), 1u);
}

TEST_F(SendPasteFixture, ScreenChecksWithoutAnEndpointAreUnavailable) {
  EXPECT_EQ(admit("\x04").answer(), R::screen_unavailable);  // probe
  EXPECT_EQ(admit(std::string("\x04") + std::string(32, 'h') + "hi").answer(), R::screen_unavailable);
  EXPECT_TRUE(d.pty_write_buf.empty());
  EXPECT_EQ(admit(std::string("\x00", 1) + "hi").answer(), R::queued);
  EXPECT_EQ(d.pty_write_buf, "hi");
}

TEST(SendPastePayload, DecodesTheFlagForms) {
  using K = ipc::SendPasteDecoded::Kind;
  EXPECT_EQ(ipc::decodeSendPaste("").kind, K::empty);
  EXPECT_EQ(ipc::decodeSendPaste("\x10").kind, K::unknown_flags);
  EXPECT_EQ(ipc::decodeSendPaste("\x08xyz").kind, K::relay);
  EXPECT_EQ(ipc::decodeSendPaste(std::string("\x04") + std::string(31, 'a')).kind, K::unknown_flags);
  auto a = ipc::decodeSendPaste(std::string("\x04") + std::string(32, 'a'));
  EXPECT_EQ(a.kind, K::request);
  EXPECT_EQ(a.request.screen.kind, ipc::ScreenExpectation::Kind::assert_hash);
  EXPECT_TRUE(a.request.body.empty());
  ipc::SendPasteRequest r;
  r.body = "hey";
  r.submit = true;
  r.screen.kind = ipc::ScreenExpectation::Kind::assert_hash;
  r.screen.hash.fill(7);
  const std::string wire = ipc::encodeSendPaste(r);
  auto back = ipc::decodeSendPaste(wire);
  EXPECT_EQ(back.request.body, "hey");
  EXPECT_TRUE(back.request.submit);
  EXPECT_EQ(back.request.screen.hash, r.screen.hash);
  for (int v = 0; v <= 5; ++v) {
    auto name = ipc::sendPasteResultName(static_cast<R>(v));
    EXPECT_EQ(ipc::sendPasteResultFromName(name), static_cast<R>(v));
  }
  EXPECT_FALSE(ipc::sendPasteResultFromName("queued\n"));
}

}  // namespace
}  // namespace kel
