/*
 * Runs the capability flow of the push gateway in memory: get a challenge, receive a possession
 * value by push, mint a capability, then wake the phone with it. The fixture sends each request
 * straight to push_server::handle() and reads outgoing pushes from a recorder, so no network is
 * involved. Its two clocks stand still unless a test moves them, which makes expiry, refill and
 * rate limits exact. Challenge and possession must be fetched before the mint body is built,
 * because the body quotes both.
 */
#include "push/push_mint.h"

#include <gtest/gtest.h>


#include "push/push_possession.h"
#include "support/regex.h"

namespace kel::push_mint {
namespace push_mint_test {

constexpr std::int64_t kNowMs = 1'700'000'000'000;

// Reads the fixture's two clocks, which the tests move by hand.
struct FixtureClock : io_ctx::Clock {
  // References, not copies, so a change to the fixture's fields shows at the next reading. The
  // fields must outlive the clock.
  const std::int64_t& wall_ms;
  const std::int64_t& mono_ms;
  FixtureClock(const std::int64_t& wall, const std::int64_t& mono) : wall_ms(wall), mono_ms(mono) {}
  // Milliseconds to nanoseconds: kNowMs becomes 1.7e18, which still fits in a signed 64-bit
  // integer.
  std::int64_t wallNs() const override { return wall_ms * 1'000'000; }
  std::int64_t monotonicNs() const override { return mono_ms * 1'000'000; }
};

// Member order matters: the two times are declared before the clock that refers to them, and the
// verifier before caps, so it is destroyed after the capabilities that were given its address.
struct Fixture {
  std::int64_t wall_ms = kNowMs;
  std::int64_t mono_ms = 1'000'000;
  FixtureClock clock{wall_ms, mono_ms};
  push_attest::AcceptingVerifier verifier{false};
  push_server::Recorder recorder{{}, {}};
  push_server::Transport transport = recorder.transport();
  push_server::Config cfg;
  std::unique_ptr<Capabilities> caps;
  std::string last_pushed;

  Fixture() {
    Config c;
    c.ring.active.name = *push_capability::KeyName::parse("dev");
    // Fixed bytes in place of real keys keep runs repeatable, and a different filler for each
    // keeps the keys distinct.
    c.ring.active.bytes.fill(1);
    c.ring.id_key.fill(2);
    c.key_certs.active.name = *push_capability::KeyName::parse("dev");
    c.key_certs.active.bytes.fill(3);
    c.key_certs.app_id = "io.vorlit.kel.ios";
    c.served = {"io.vorlit.kel.ios", "io.vorlit.kel.android", push_capability::ApnsEnv::sandbox};
    c.origin = "http://127.0.0.1:1";
    c.verifier = &verifier;
    auto built = Capabilities::init(std::move(c), clock,
                                    [](std::span<std::uint8_t> b) {
                                      // Stands in for the random source by counting upwards. Being
                                      // static, the count carries on across fixtures in one
                                      // process, and it wraps from 255 to 0.
                                      static std::uint8_t n = 0;
                                      for (auto& x : b) x = ++n;
                                    });
    EXPECT_TRUE(built);
    caps = std::move(*built);
    cfg.bearer = "b";
    cfg.apns_topic = "io.vorlit.kel.ios";
    cfg.fcm_parent = "projects/kel-dev";
    // Only a borrowed pointer; caps stays the owner.
    cfg.capabilities = caps.get();
  }

  // Requests share one default peer address, so a test about limits can pass another to see
  // whether the count follows the address.
  push_server::Response call(std::string_view method, std::string_view path, std::string_view body = {},
                             std::string_view peer = "192.0.2.1") {
    push_server::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.peer = *push_admission::parseAddress(peer);
    auto r = push_server::handle(cfg, transport, req);
    EXPECT_TRUE(r);
    return *r;
  }
  std::string challenge() {
    auto r = call("GET", "/v1/challenge");
    kel::test::Match m;
    // The pattern has to match the whole body. Its 22 and 43 characters are the unpadded base64url
    // lengths of 16 and 32 bytes.
    kel::test::Regex re(R"re(\{"challenge":"([0-9]{1,19}\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})"\})re");
    EXPECT_TRUE(regexMatch(r.body, m, re)) << r.body;
    return m[1];
  }
  // The possession value the gateway pushed, as the phone quotes it.
  std::string possession(std::string_view platform = "apns", std::string_view token = "tok") {
    std::string body = std::string(R"({"v":1,"platform":")") + std::string(platform) + R"(","token":")" +
                       std::string(token) + R"(","topic":")" +
                       (platform == "apns" ? "io.vorlit.kel.ios\",\"apns_env\":\"sandbox\"}"
                                           : "io.vorlit.kel.android\",\"apns_env\":\"\"}");
    auto r = call("POST", "/v1/capability/possession", body);
    // The reply is an empty 204, so the value can only be learned from the push itself, as on a
    // real phone.
    EXPECT_EQ(r.status, 204) << r.body;
    std::string printed;
    recorder.printNew(1, [&](std::string_view s) { printed += s; });
    kel::test::Match m;
    kel::test::Regex re(R"re("kel_pos":"([0-9]+)\.[A-Za-z0-9_-]{8}(\.[A-Za-z0-9_-]{22})")re");
    EXPECT_TRUE(regexSearch(printed, m, re)) << printed;
    // Leaves out the 8-character middle part. The second group brings its own dot, so
    // "12.abcdefgh.X" would be quoted as "12.X".
    return m[1] + m[2];
  }
  // v and proof are pasted in as raw JSON, which lets a test send a wrong type or an unexpected
  // member. Passing nullopt leaves the possession member out altogether.
  std::string mintBody(const std::string& challenge, std::optional<std::string> possession,
                       std::string_view v = "2", std::string_view proof = R"({"kind":"attest","key_id":"k","attestation":"oA=="})") {
    std::string body = std::string(R"({"v":)") + std::string(v) +
                       R"(,"platform":"apns","token":"tok","topic":"io.vorlit.kel.ios","apns_env":"sandbox","challenge":")" +
                       challenge + "\"";
    if (possession) body += ",\"possession\":\"" + *possession + "\"";
    body += R"(,"profiles":[{"label":"Phone","ref":"AAAAAAAAAAAAAAAAAAAAAA"}],"proof":)" + std::string(proof) + "}";
    return body;
  }
};

TEST(PushMint, PhoneFlowMintsAndWakes) {
  Fixture f;
  auto keys = f.call("GET", "/v1/capability/keys");
  EXPECT_EQ(keys.body,
            R"({"active":"dev","accepted":["dev"],"kc_active":"dev","kc_accepted":["dev"],"kc_revoked":[],"legacy_tokens":true})");
  std::string ch = f.challenge();
  std::string pos = f.possession();
  auto minted = f.call("POST", "/v1/capability", f.mintBody(ch, pos));
  ASSERT_EQ(minted.status, 200) << minted.body;
  kel::test::Match m;
  // Matches the complete reply, so an added or reordered member fails the test. The groups pick
  // out the capability and its expiry.
  kel::test::Regex re(
      R"re(\{"capabilities":\[\{"capability":"(klc1\.dev\.[A-Za-z0-9_-]+)","kid":"dev","label":"Phone","ref":"AAAAAAAAAAAAAAAAAAAAAA","via":"attest","expires_at_ms":([0-9]+)\}\],"gateway":"http://127\.0\.0\.1:1","key_cert":"klk1\.dev\.[A-Za-z0-9_-]+"\})re");
  ASSERT_TRUE(regexMatch(minted.body, m, re)) << minted.body;
  // The expiry is counted in whole seconds, 30 days ahead: 1,700,000,000 + 2,592,000 =
  // 1,702,592,000 seconds, then written in milliseconds.
  EXPECT_EQ(m[2], std::to_string((kNowMs / 1000 + 2'592'000) * 1000));
  std::string cap = m[1];

  std::string intent = R"({"v":2,"intent_id":"i1","tier":"interrupt","event":"blocked","origin":{"host":"h","backing":"s1.g1","handle":"s1"},"reason":"needs you","occurred_at_ms":1700000000000,"collapse_key":"h/s1.g1","targets":[{"cap":")" +
                       cap + "\"}]}";
  auto woke = f.call("POST", "/v1/intent", intent);
  // The result names the target by the capability's fingerprint and does not repeat the
  // capability.
  EXPECT_EQ(woke.body, R"({"intent_id":"i1","results":[{"cap_fp":")" + push_capability::Capability{cap}.fingerprint() +
                           R"(","status":"delivered"}]})");
  std::string printed;
  f.recorder.printNew(1, [&](std::string_view s) { printed += s; });
  // The intent carries neither the label nor the ref, so their presence in the push traces back to
  // the profile sent when minting.
  EXPECT_NE(printed.find("\"title\":\"Phone\""), std::string::npos) << printed;
  EXPECT_TRUE(regexSearch(printed, kel::test::Regex("apns-collapse-id: kl1-[A-Za-z0-9_-]{22}\n"))) << printed;
  EXPECT_NE(printed.find(R"("ref":"AAAAAAAAAAAAAAAAAAAAAA"}})"), std::string::npos) << printed;
}

TEST(PushMint, Refusals) {
  Fixture f;
  std::string ch = f.challenge();
  std::string pos = f.possession();
  EXPECT_EQ(f.call("POST", "/v1/capability", f.mintBody(ch, std::nullopt)).body, R"({"error":"possession_invalid"})");
  // The version must be the number 2; the string "2" and the number 1 are both refused.
  EXPECT_EQ(f.call("POST", "/v1/capability", f.mintBody(ch, pos, "\"2\"")).body, R"({"error":"request_invalid"})");
  EXPECT_EQ(f.call("POST", "/v1/capability", f.mintBody(ch, pos, "1")).body, R"({"error":"request_invalid"})");
  // Here key_cert is present but null, which is not treated as if it were absent.
  EXPECT_EQ(f.call("POST", "/v1/capability", f.mintBody(ch, pos, "2", R"({"kind":"attest","key_id":"k","attestation":"oA==","key_cert":null})")).body,
            R"({"error":"request_invalid"})");
  // This kind of proof is refused for an APNs token; the next test uses it with FCM.
  EXPECT_EQ(f.call("POST", "/v1/capability", f.mintBody(ch, pos, "2", R"({"kind":"pi","token":"abc"})")).body,
            R"({"error":"request_invalid"})");
  std::string forged = ch;
  // Picks a letter that differs from the current one, so the forged challenge is never equal to
  // the real one.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(f.call("POST", "/v1/capability", f.mintBody(forged, pos)).body, R"({"error":"challenge_invalid"})");
  // One second more than three days. The possession value has aged just as much, yet the challenge
  // error is the one reported.
  f.wall_ms += 259'201'000;
  EXPECT_EQ(f.call("POST", "/v1/capability", f.mintBody(ch, pos)).body, R"({"error":"challenge_expired"})");
  // One byte over 32 KiB. The body is not JSON either, so the 413 shows that size is judged before
  // content.
  EXPECT_EQ(f.call("POST", "/v1/capability", std::string(32'769, ' ')).status, 413);
}

TEST(PushMint, FreshDecodePoolRefusesPlayIntegrity) {
  Fixture f;
  std::string ch = f.challenge();
  std::string pos = f.possession("fcm", "ftok");
  std::string body = R"({"v":2,"platform":"fcm","token":"ftok","topic":"io.vorlit.kel.android","apns_env":"","challenge":")" + ch +
                     R"(","possession":")" + pos +
                     R"(","profiles":[{"label":"Phone","ref":"AAAAAAAAAAAAAAAAAAAAAA"}],"proof":{"kind":"pi","token":"abc"}})";
  auto r = f.call("POST", "/v1/capability", body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"unavailable"})");
  ASSERT_TRUE(r.retry_after_s);
  // The wait is given in whole seconds, so the 21.6 seconds used below rounds up to 22.
  EXPECT_LE(*r.retry_after_s, 22u);
  // Only the monotonic clock moves, so the refill does not depend on wall time.
  f.mono_ms += 21'600;
  std::string ch2 = f.challenge();
  // Just the challenge is replaced. The possession value from the refused attempt stays in the
  // body and is still accepted.
  body.replace(body.find(ch), ch.size(), ch2);
  EXPECT_EQ(f.call("POST", "/v1/capability", body).status, 200);
}

TEST(PushMint, ChallengesAndUnopenableIntentsAreRateLimited) {
  Fixture f;
  // With the clocks standing still nothing refills during the loop, so request 31 is the first to
  // be limited.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(f.call("GET", "/v1/challenge").status, 200) << i;
  auto limited = f.call("GET", "/v1/challenge");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retry_after_s, 20u);
  std::string intent = R"({"v":2,"intent_id":"i1","tier":"interrupt","event":"blocked","origin":{"host":"h","handle":"s1"},"reason":"r","occurred_at_ms":1,"collapse_key":"h","targets":[{"cap":"klc1.dev.nope"}]})";
  // The intent is well formed, so it gets status 200 with a drop for its target. Such failures
  // still use up the allowance of 60.
  for (int i = 0; i < 60; ++i) {
    auto r = f.call("POST", "/v1/intent", intent, "198.51.100.1");
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_NE(r.body.find(R"("status":"drop","reason":"capability_invalid")"), std::string::npos);
  }
  // Sent from a different address than the 60 before it and still limited, so the count is not
  // tied to one exact address.
  auto over = f.call("POST", "/v1/intent", intent, "198.51.100.9");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.retry_after_s, 1u);
}

}  // namespace
}  // namespace kel::push_mint
