/*
 * Checks how an intent becomes a provider request: render() picks title, body and collapse key for
 * a raw token or a capability target, and buildApns() and buildFcm() turn that result into a path
 * and a JSON body. Each test keeps its RenderBufs alive for as long as it uses the rendered
 * result. Values bound for headers or paths are refused when they hold characters that cannot
 * stand there.
 */
#include "push/push_provider.h"

#include <gtest/gtest.h>

namespace kel::push_provider {
namespace push_provider_test {

push_intent::Intent intent(push_intent::Origin origin, std::string reason = "needs you") {
  push_intent::Intent i;
  i.intent_id = "i1";
  i.origin = std::move(origin);
  i.reason = std::move(reason);
  i.occurred_at_ms = 1700000000000;
  return i;
}

TEST(PushProvider, RendersTheShellLabelAndBody) {
  push_intent::Target t{{"abc"}, push_devices::Platform::apns};
  RenderBufs bufs;
  auto both = render(intent({"h", "s3.g7", "s3"}), &t, bufs);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->title, "h");
  EXPECT_EQ(both->body, "s3 \xE2\x80\x94 needs you");
  EXPECT_EQ(both->collapse, "h/s3.g7");
  // With no handle the backing is the label, and with an empty reason the dash goes too.
  auto backing_only = render(intent({"h", "s3.g7", std::nullopt}, ""), &t, bufs);
  ASSERT_TRUE(backing_only);
  EXPECT_EQ(backing_only->body, "s3.g7");
  auto none = render(intent({"h", std::nullopt, std::nullopt}), &t, bufs);
  EXPECT_EQ(none.error(), Error::MissingShellIdentity);
  auto control = render(intent({"h\x01", "s", std::nullopt}), &t, bufs);
  EXPECT_EQ(control.error(), Error::UnsafeHeaderValue);
  // The escape sits at offset 200, past the 96 bytes kept, so this renders where the control
  // character above was refused.
  auto long_host = render(intent({std::string(200, 'x') + "\x1b[1m", "s", std::nullopt}), &t, bufs);
  ASSERT_TRUE(long_host);
  EXPECT_LE(long_host->host.size(), 96u);
}

TEST(PushProvider, CapabilityCollapseIsDerivedAndPerClient) {
  CapabilityTarget cap;
  cap.token = "tok";
  cap.label = "Phone";
  cap.id_key.fill(7);
  RenderBufs bufs;
  // The same control character is accepted here: the title comes from the label and the collapse
  // key is derived, so the host shows in neither.
  auto a = render(intent({"h\x01", "s3.g7", "s3"}), &cap, bufs);
  ASSERT_TRUE(a) << errorName(a.error());
  EXPECT_EQ(a->title, "Phone");
  // Copied first, because the next render is given the same bufs.
  std::string first(a->collapse);
  EXPECT_EQ(first.size(), 26u);
  EXPECT_TRUE(first.starts_with("kl1-"));
  EXPECT_EQ(*a->ref, "AAAAAAAAAAAAAAAAAAAAAA");
  cap.cid[0] = 1;
  auto b = render(intent({"h", "s3.g7", "s3"}), &cap, bufs);
  EXPECT_NE(std::string(b->collapse), first);
}

TEST(PushProvider, ApnsRequest) {
  push_intent::Target t{{"abc"}, push_devices::Platform::apns};
  RenderBufs bufs;
  auto i = intent({"h", "s1.g1", "s1"});
  auto r = render(i, &t, bufs);
  auto req = buildApns(i, *r, "abc", "io.vorlit.kel.ios", 600);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/3/device/abc");
  EXPECT_EQ(req->expiration, 1700000600);
  // An intent id that is not a UUID is left out; the UUID below is passed through.
  EXPECT_EQ(req->id, "");
  EXPECT_EQ(req->body,
            R"({"aps":{"alert":{"title":"h","body":"s1 — needs you"},"sound":"default","interruption-level":"time-sensitive","thread-id":"h/s1.g1"},"kel":{"tier":"interrupt","host":"h","backing":"s1.g1","handle":"s1","reason":"needs you"}})");
  // The division rounds down: -1 ms falls in second -1, and -1 + 600 = 599. Rounding toward zero
  // would give 600.
  i.occurred_at_ms = -1;
  i.intent_id = "123E4567-E89B-12D3-A456-426614174000";
  auto neg = buildApns(i, *r, "abc", "t", 600);
  EXPECT_EQ(neg->expiration, 599);
  EXPECT_EQ(neg->id, i.intent_id);
  EXPECT_EQ(buildApns(i, *r, "abc", "bad\ntopic", 600).error(), Error::UnsafeHeaderValue);
}

TEST(PushProvider, FcmRequests) {
  push_intent::Target t{{"abc"}, push_devices::Platform::fcm};
  RenderBufs bufs;
  auto i = intent({"h", "s1.g1", "s1"});
  auto r = render(i, &t, bufs);
  auto raw = buildFcm(*r, false, "abc", "projects/kel-dev", 600);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->path, "/v1/projects/kel-dev/messages:send");
  EXPECT_EQ(raw->body,
            R"({"message":{"token":"abc","android":{"priority":"high","collapseKey":"h/s1.g1","ttl":"600s","notification":{"title":"h","body":"s1 — needs you","notificationPriority":"PRIORITY_MAX","defaultSound":true,"channelId":"kel.interrupt"}},"data":{"tier":"interrupt","host":"h","backing":"s1.g1","handle":"s1","reason":"needs you"}}})");
  // With the flag set, for a capability target, the message carries no notification block.
  auto cap = buildFcm(*r, true, "abc", "projects/p", 600);
  EXPECT_EQ(cap->body.find("notification"), std::string::npos);
}

TEST(PushProvider, SendableTokens) {
  using P = push_devices::Platform;
  EXPECT_TRUE(tokenSendable("abc", P::apns));
  EXPECT_FALSE(tokenSendable("", P::apns));
  EXPECT_FALSE(tokenSendable("a/b", P::apns));
  EXPECT_FALSE(tokenSendable("a?b", P::apns));
  // An FCM token travels in the JSON body, not in the path, so a slash is allowed.
  EXPECT_TRUE(tokenSendable("a/b", P::fcm));
  EXPECT_FALSE(tokenSendable("a b", P::fcm));
  EXPECT_FALSE(tokenSendable(std::string(1025, 'a'), P::fcm));
}

}  // namespace
}  // namespace kel::push_provider
