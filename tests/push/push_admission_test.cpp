/*
 * Pins the limits that decide whether a push request gets in, from address text to decode budget.
 * Addresses and CIDR ranges settle which client a request counts for; prefixId turns that address
 * into an Id, and a Key pairs the Id with a Class whose bucket the Limiter charges. State puts the
 * mint window and the decode pool behind one object. Times are plain millisecond arguments, so the
 * tests step the clock by hand and never sleep, and the order of calls within a test matters
 * because each take changes what the next one finds.
 */
#include "push/push_admission.h"

#include <gtest/gtest.h>

namespace kel::push_admission {
namespace push_admission_test {

// Dereferences the parse result unchecked, so pass only text that parses.
Address ip(std::string_view text) { return *parseAddress(text); }
Cidr cidr(std::string_view text) { return *parseExact(text); }

TEST(PushAdmission, CidrTexts) {
  auto v6 = parseExact("::/0");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->base.kind, Address::Kind::v6);
  EXPECT_TRUE(parseExact("10.0.0.0/32"));
  EXPECT_FALSE(parseExact("10.0.0.0/33"));
  EXPECT_TRUE(parseExact("fe80::/128"));
  EXPECT_FALSE(parseExact("fe80::/129"));
  EXPECT_FALSE(parseExact("10.0.0.0"));
  EXPECT_FALSE(parseExact("10.0.0.0/"));
  EXPECT_FALSE(parseExact("10.0.0.0/x8"));
  EXPECT_EQ(ip("::ffff:192.0.2.1"), ip("192.0.2.1"));
}

TEST(PushAdmission, TrustAndClientAddress) {
  Cidr ten[] = {cidr("10.0.0.0/8")};
  Address peer = ip("10.0.0.1");
  EXPECT_EQ(clientAddress(peer, "203.0.113.5, 10.0.0.2", ten), ip("203.0.113.5"));
  EXPECT_EQ(clientAddress(peer, "junk, 10.0.0.2", ten), peer);
  EXPECT_EQ(clientAddress(peer, "10.0.0.9,10.0.0.2", ten), ip("10.0.0.9"));  // leftmost, trusted
  EXPECT_EQ(clientAddress(peer, std::nullopt, ten), peer);
  Address stranger = ip("198.51.100.7");
  EXPECT_EQ(clientAddress(stranger, "203.0.113.5", ten), stranger);
  std::string many;
  for (int i = 0; i < 17; ++i) many += (i ? "," : "") + std::string("10.1.1.1");
  EXPECT_EQ(clientAddress(peer, many, ten), peer);

  Cidr any6[] = {cidr("::/0")};
  Cidr any4[] = {cidr("0.0.0.0/0")};
  EXPECT_TRUE(isTrusted(ip("192.0.2.1"), any6));
  EXPECT_FALSE(isTrusted(ip("2001:db8::1"), any4));
  // A prefix that ends inside a byte: /25 compares the top bit of the last octet, set in 200 and
  // clear in 100.
  Cidr odd[] = {cidr("192.0.2.128/25")};
  EXPECT_TRUE(isTrusted(ip("192.0.2.200"), odd));
  EXPECT_FALSE(isTrusted(ip("192.0.2.100"), odd));
}

TEST(PushAdmission, PrefixIdsShareNetworks) {
  // The IPv4 pairs fix the prefix at 24 bits: 10 and 200 differ in bit 25, while 2 and 3 differ in
  // bit 24.
  EXPECT_EQ(prefixId(ip("192.0.2.10")), prefixId(ip("192.0.2.200")));
  EXPECT_NE(prefixId(ip("192.0.2.10")), prefixId(ip("192.0.3.10")));
  EXPECT_EQ(prefixId(ip("2001:db8:1::1")), prefixId(ip("2001:db8:1:ffff::2")));
  EXPECT_NE(prefixId(ip("2001:db8:1::1")), prefixId(ip("2001:db8:2::1")));
}

TEST(PushAdmission, TokenBuckets) {
  Limiter l(1000);
  Key mint{Class::prefix_mint, prefixId(ip("192.0.2.1"))};
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(l.take(mint, 1000).allowed) << i;
  Decision d = l.take(mint, 1000);
  EXPECT_FALSE(d.allowed);
  // One token returns 20 s after the burst of 30 is spent, hence the success at 21000.
  EXPECT_EQ(d.retry_after_s, 20u);
  EXPECT_TRUE(l.take(mint, 21000).allowed);

  Key tid{Class::tid_all, {}};
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(l.take(tid, 0).allowed);
  Decision early = l.take(tid, 4001);
  EXPECT_FALSE(early.allowed);
  // The wait is rounded up: 999 ms are left until 5000, reported as 1 s and not 0.
  EXPECT_EQ(early.retry_after_s, 1u);
  EXPECT_TRUE(l.take(tid, 5000).allowed);
}

TEST(PushAdmission, SeveralKeysAllOrNothing) {
  Limiter l(1000);
  Id a{1}, b{2};
  Key first{Class::cid_notification, a}, second{Class::tid_notification, b};
  // Only the second key is emptied, so takeAll meets a key that could pay before the one that
  // cannot.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l.take(second, 0).allowed);
  Key both[] = {first, second};
  EXPECT_FALSE(l.takeAll(both, 0).allowed);
  // The first key was not charged: its ten-request burst is whole.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.take(first, 0).allowed) << i;
  EXPECT_FALSE(l.take(first, 0).allowed);
}

TEST(PushAdmission, LruForgetsTheLeastRecent) {
  Limiter l(3);
  auto key = [](std::uint8_t n) { return Key{Class::possession_enrollment, Id{n}}; };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(l.take(key(1), 0).allowed);
  ASSERT_FALSE(l.take(key(1), 0).allowed);
  l.take(key(2), 0);
  l.take(key(3), 0);
  l.take(key(4), 0);  // evicts key 1
  // The clock has not moved, so no refill explains this success: an evicted key comes back with a
  // full burst.
  EXPECT_TRUE(l.take(key(1), 0).allowed);
}

TEST(PushAdmission, MintWindow) {
  State s(StateConfig{.limiter_capacity = 10, .mint_window_capacity = 10, .decode = {}}, 0);
  Id tid{9};
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(s.takeMint(tid, 1000 + i).allowed);
  Decision d = s.takeMint(tid, 2000);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.retry_after_s, 86399u);  // 1000 + 86,400,000 - 2000 ms
  // Places free one by one, each 86,400,000 ms after its own mint. The mint at 1000 makes room for
  // one here, and the next place opens 1 ms later.
  EXPECT_TRUE(s.takeMint(tid, 1000 + 86'400'000).allowed);
  EXPECT_FALSE(s.takeMint(tid, 1000 + 86'400'000).allowed);
  EXPECT_TRUE(s.takeMint(tid, 1001 + 86'400'000).allowed);
}

TEST(PushAdmission, DecodeBudget) {
  auto one = decodeRule({8000, 200, 1});
  ASSERT_TRUE(one.ok);
  // 86,400,000 ms / 21,600 is 4,000, half of 8,000, and the burst is half of 200. Dividing by the
  // third number, 101 takes the burst below one and 4001 the rate too.
  EXPECT_EQ(one.rule.period_ms, 21600u);
  EXPECT_EQ(one.rule.burst, 100u);
  EXPECT_TRUE(decodeRule({8000, 200, 100}).ok);
  auto burst = decodeRule({8000, 200, 101});
  EXPECT_FALSE(burst.ok);
  EXPECT_FALSE(burst.rate_below_one);
  auto rate = decodeRule({8000, 200, 4001});
  EXPECT_FALSE(rate.ok);
  EXPECT_TRUE(rate.rate_below_one);

  // The pool starts empty, so the first take fails and waits 21.6 s, rounded up to 22. ran_dry
  // marks only the first of these refusals.
  DecodeBudget b(one.rule, 0);
  auto first = b.take(Pool::enrollment, 0);
  EXPECT_FALSE(first.decision.allowed);
  EXPECT_EQ(first.decision.retry_after_s, 22u);
  EXPECT_TRUE(first.ran_dry);
  auto second = b.take(Pool::enrollment, 1);
  EXPECT_FALSE(second.ran_dry);
  EXPECT_EQ(second.refused_total, 2u);
  auto later = b.take(Pool::enrollment, 21600);
  EXPECT_TRUE(later.decision.allowed);
  EXPECT_EQ(later.charged_total, 1u);
}

TEST(PushAdmission, RenewalDecodeOnADryPoolChargesNoTarget) {
  State s(StateConfig{.limiter_capacity = 10, .mint_window_capacity = 10, .decode = {}}, 0);
  Id tid{3};
  // Ten tries exceed the target's burst of four, yet none is denied, because the empty pool
  // refuses before the target is charged.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(s.takeRenewalDecode(tid, 0).attempt_denied);
  // With credit for five decodes, the target's four-attempt burst decides.
  std::int64_t t = 5 * 21600;
  for (int i = 0; i < 4; ++i) {
    auto d = s.takeRenewalDecode(tid, t);
    ASSERT_FALSE(d.attempt_denied) << i;
    EXPECT_TRUE(d.charge.decision.allowed) << i;
  }
  // The target refuses here although four of the five decodes are spent.
  EXPECT_TRUE(s.takeRenewalDecode(tid, t).attempt_denied);
}

TEST(PushAdmission, Slots) {
  Slots s(2);
  EXPECT_TRUE(s.tryTake());
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());
  s.give();
  EXPECT_TRUE(s.tryTake());
}

}  // namespace
}  // namespace kel::push_admission
