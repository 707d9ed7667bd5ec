/*
 * Checks a proof of possession: value() makes a pushed text from a key ring, an id, a token and a
 * time in seconds, and accepted() judges what the phone quotes back against the ring, the id and a
 * later time. The same value feeds the APNs and FCM request builders, and classify() turns
 * provider replies into outcomes. Times are passed in, so nothing waits.
 */
#include "push/push_possession.h"

#include <gtest/gtest.h>

namespace kel::push_possession {
namespace push_possession_test {

push_capability::KeyRing ring(std::uint8_t active = 1) {
  push_capability::KeyRing r;
  r.active.name = *push_capability::KeyName::parse("a1");
  r.active.bytes.fill(active);
  return r;
}

// What the phone quotes back: the pushed text without its hint.
std::string answer(const Value& v) {
  auto first = v.text.find('.');
  auto second = v.text.find('.', first + 1);
  return v.text.substr(0, first) + v.text.substr(second);
}

TEST(PushPossession, WindowsAndKeys) {
  push_capability::Bytes16 tid{};
  tid[0] = 7;
  Value v = value(ring(), tid, "tok", 21'599);
  EXPECT_EQ(v.w, 0);
  EXPECT_EQ(v.text.size(), 1 + 1 + 8 + 1 + 22u);
  std::string a = answer(v);
  EXPECT_TRUE(accepted(ring(), tid, 21'599, a));
  // 21'599 is the last second of window 0, as windows last 21'600 seconds. The answer holds
  // through window 1 and fails at 43'200, where window 2 starts.
  EXPECT_TRUE(accepted(ring(), tid, 43'199, a));
  EXPECT_FALSE(accepted(ring(), tid, 43'200, a));
  EXPECT_FALSE(accepted(ring(), tid, 0, answer(value(ring(), tid, "tok", 21'600))));  // ahead
  EXPECT_FALSE(accepted(ring(), tid, 21'599, v.text));                               // hint quoted too
  push_capability::Bytes16 other = tid;
  other[1] = 1;
  EXPECT_FALSE(accepted(ring(), other, 21'599, a));

  auto rotated = ring(2);
  // A retiring key still verifies: the answer was made with the key that is no longer active.
  rotated.retiring.push_back(ring().active);
  EXPECT_TRUE(accepted(rotated, tid, 100, a));
  EXPECT_FALSE(accepted(ring(3), tid, 100, a));

  // 21 digits overflow 64 bits; the others have a sign, an empty window or no separator.
  for (std::string bad : {"+0" + a.substr(1), std::string(21, '1') + a.substr(1), a.substr(1),
                          std::string(44, '1'), std::string("0")}) {
    EXPECT_FALSE(accepted(ring(), tid, 100, bad)) << bad;
  }
}

TEST(PushPossession, ProviderRequests) {
  push_capability::Bytes16 tid{};
  Value v = value(ring(), tid, "tok", 0);
  auto apns = apnsRequest("tok", "io.vorlit.kel.ios", v);
  EXPECT_EQ(apns.path, "/3/device/tok");
  EXPECT_EQ(apns.push_type, "background");
  EXPECT_EQ(apns.priority, "5");
  EXPECT_EQ(apns.collapse_id, "");
  EXPECT_EQ(apns.expiration, 43'200);
  EXPECT_EQ(apns.body, "{\"aps\":{\"content-available\":1},\"kel_pos\":\"" + v.text + "\"}");
  auto first = fcmRequest("projects/p", "tok", v, 0);
  EXPECT_NE(first.body.find("\"ttl\":\"43200s\""), std::string::npos);
  EXPECT_EQ(first.path, "/v1/projects/p/messages:send");
  // APNs gets the absolute end 43'200, FCM the seconds left: 43'200 - 21'599 = 21'601.
  auto last = fcmRequest("projects/p", "tok", value(ring(), tid, "tok", 21'599), 21'599);
  EXPECT_NE(last.body.find("\"ttl\":\"21601s\""), std::string::npos);
}

TEST(PushPossession, Classify) {
  using P = push_devices::Platform;
  using push_server::Reason;
  EXPECT_EQ(classify(P::fcm, {400, Reason::of("INVALID_ARGUMENT")}), Outcome::token_unreachable);
  EXPECT_EQ(classify(P::apns, {410, {}}), Outcome::token_unreachable);
  // ExpiredToken under a 403 does not condemn the token, while a bare 410 does.
  EXPECT_EQ(classify(P::apns, {403, Reason::of("ExpiredToken")}), Outcome::unavailable);
  EXPECT_EQ(classify(P::apns, {200, {}}), Outcome::sent);
}

}  // namespace
}  // namespace kel::push_possession
