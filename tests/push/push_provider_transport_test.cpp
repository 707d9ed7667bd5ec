// The provider transport against fake providers on loopback: TLS pinned to a
// test root, HTTP/2 for APNs and HTTP/1.1 for FCM and the token endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_provider.h"
#include "push/push_transport.h"

namespace kel::push_transport {
namespace push_provider_transport_test {

using test::FakeAnswer;
using test::FakePki;
using test::FakeProvider;
using test::FakeRequest;

// The topic differs from the configured one, so a test can see that the provider sends its own.
// The body is 10 bytes, the content-length expected below.
push_provider::ApnsRequest apnsRequest() {
  push_provider::ApnsRequest r;
  r.path = "/3/device/abc";
  r.push_type = "alert";
  r.priority = "10";
  r.collapse_id = "h/s1.g1";
  r.expiration = 1'700'000'600;
  r.topic = "ignored.topic";
  r.body = "{\"aps\":{}}";
  return r;
}

// Holds a provider and its dialer. The dialer is declared first because members are built in that
// order and the config takes dialer.dial(); it is also destroyed last, after the provider that
// dials through it. The bearer is a fixed string, so the authorization header can be compared
// exactly.
struct Apns {
  TlsDial dialer;
  ApnsProvider provider;
  Apns(const FakePki& pki, std::uint16_t port, std::uint32_t read_ms = 10'000)
      : dialer(pki.anchors(), read_ms, 10'000), provider([&] {
          ApnsProviderConfig c;
          c.dial = dialer.dial();
          c.endpoint = {"localhost", port};
          c.topic = "io.vorlit.kel.ios";
          c.bearer = "bearer fixed";
          return c;
        }()) {}
};

// reasonAt() follows a path of object keys and returns the string found there, or an empty reason
// when the path, the type or the JSON does not fit.
TEST(PushReason, Scan) {
  struct Case {
    std::string body;
    std::vector<std::string_view> keys;
    std::string reason;
  };
  // The second case must skip a reason nested in an array and a brace inside a string before it
  // reaches the outer key. 64 characters is the longest reason kept; at 65 the result is empty,
  // not cut. A value with an escape gives nothing either, while an escaped quote in an unrelated
  // key does no harm.
  const Case cases[] = {
      {"{\"reason\":\"BadDeviceToken\"}", {"reason"}, "BadDeviceToken"},
      {"{ \"a\" : [1,{\"reason\":\"x\"}], \"b\":{\"c\":\"}\"},\n\"reason\" : \"Unregistered\" }", {"reason"}, "Unregistered"},
      {"{\"error\":{\"code\":404,\"message\":\"x\",\"status\":\"NOT_FOUND\"}}", {"error", "status"}, "NOT_FOUND"},
      {"{\"reason\":\"" + std::string(65, 'r') + "\"}", {"reason"}, ""},
      {"{\"reason\":\"" + std::string(64, 'r') + "\"}", {"reason"}, std::string(64, 'r')},
      {"{\"reason\":\"a\\\"b\"}", {"reason"}, ""},
      {"{\"reason\":42}", {"reason"}, ""},
      {"not json", {"reason"}, ""},
      {"{\"reason\":\"unterminated", {"reason"}, ""},
      {"{\"esc\\\"aped\":1,\"reason\":\"ok\"}", {"reason"}, "ok"},
      {"", {"error", "status"}, ""},
  };
  for (const auto& c : cases) {
    push_server::Reason r;
    if (c.keys.size() == 1) r = reasonAt(c.body, {c.keys[0]});
    else r = reasonAt(c.body, {c.keys[0], c.keys[1]});
    EXPECT_EQ(r.view(), c.reason) << c.body;
  }
}

TEST(PushProviderTransport, ApnsSendsOneHeadersAndOneDataFrameOnOneConnection) {
  FakePki pki;
  ASSERT_TRUE(pki.ok());
  FakeProvider fake(pki, FakeProvider::Kind::h2, [](const FakeRequest& r) {
    if (r.field(":path") == "/3/device/gone") return FakeAnswer{410, "{\"reason\":\"Unregistered\"}"};
    return FakeAnswer{200, ""};
  });
  ASSERT_TRUE(fake.ok());
  Apns apns(pki, fake.port());
  auto reply = apns.provider.send(apnsRequest());
  ASSERT_TRUE(reply) << errorName(reply.error());
  EXPECT_EQ(reply->status, 200);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::pair<std::string, std::string>> want = {
      {":method", "POST"},
      {":scheme", "https"},
      {":authority", "localhost"},
      {":path", "/3/device/abc"},
      {"apns-topic", "io.vorlit.kel.ios"},
      {"apns-push-type", "alert"},
      {"apns-priority", "10"},
      {"apns-expiration", "1700000600"},
      {"apns-collapse-id", "h/s1.g1"},
      {"authorization", "bearer fixed"},
      {"content-length", "10"},
  };
  EXPECT_EQ(reqs[0].fields, want);
  EXPECT_EQ(reqs[0].body, "{\"aps\":{}}");
  ASSERT_EQ(fake.clientSettings().size(), 1u);
  const char settings[18] = {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1};
  // The length is given because the bytes begin with zero, which would end a C string at once.
  EXPECT_EQ(fake.clientSettings()[0], std::string(settings, 18));
  EXPECT_EQ(fake.blocks()[0].substr(0, 2), "\x83\x87");

  // Empty optional fields are left out; the expiration is always sent.
  push_provider::ApnsRequest bare;
  bare.path = "/3/device/gone";
  bare.body = "{}";
  reply = apns.provider.send(bare);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 410);
  EXPECT_EQ(reply->reason.view(), "Unregistered");
  reqs = fake.requests();
  std::vector<std::string> names;
  for (const auto& f : reqs[1].fields) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{":method", ":scheme", ":authority", ":path", "apns-topic", "apns-expiration",
                                             "authorization", "content-length"}));
  EXPECT_EQ(reqs[1].field("apns-expiration"), "0");

  // Two sends came before, so these 998 make 1,000 requests, all on the connection dialled at the
  // start.
  for (int i = 0; i < 998; ++i) ASSERT_TRUE(apns.provider.send(apnsRequest())) << i;
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_EQ(apns.provider.dials(), 1u);
  EXPECT_EQ(fake.requests().size(), 1000u);
}

// Error bodies add up past the 65,535-byte connection window the fake
// enforces; the client gives the window back, so answers keep coming.
TEST(PushProviderTransport, ApnsLongRunOfErrorBodiesDoesNotStall) {
  FakePki pki;
  FakeProvider fake(pki, FakeProvider::Kind::h2, [](const FakeRequest&) {
    // This body is 38 bytes. A window of 65,535 holds 1,724 such answers, so if it were not given
    // back the 1,725th send would stall until the 5-second read time-out; 3,000 sends need 114,000
    // bytes.
    return FakeAnswer{400, "{\"reason\":\"BadDeviceToken\",\"pad\":\"xx\"}"};
  });
  Apns apns(pki, fake.port(), 5'000);
  for (int i = 0; i < 3'000; ++i) {
    auto r = apns.provider.send(apnsRequest());
    ASSERT_TRUE(r) << i << " " << errorName(r.error());
    ASSERT_EQ(r->reason.view(), "BadDeviceToken");
  }
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(PushProviderTransport, ApnsConnectionFailures) {
  FakePki pki;
  std::atomic<int> n{0};
  // The second request finds its connection closed; a fresh one carries it.
  FakeProvider closing(pki, FakeProvider::Kind::h2, [&](const FakeRequest&) {
    // This counts handler calls, not sends: call 1 is the first send, call 2 the second send,
    // whose connection closes, and call 3 its repeat on the new connection.
    return ++n == 2 ? FakeAnswer{200, "", false, true} : FakeAnswer{200, ""};
  });
  Apns a(pki, closing.port());
  ASSERT_TRUE(a.provider.send(apnsRequest()));
  auto r = a.provider.send(apnsRequest());
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(closing.connections(), 2u);

  FakeProvider goaway(pki, FakeProvider::Kind::h2, [](const FakeRequest&) { return FakeAnswer{200, "", true, false}; });
  Apns g(pki, goaway.port());
  EXPECT_EQ(g.provider.send(apnsRequest()).error(), Error::ProviderUnreachable);
  // Every request is turned away here, so the send is repeated once and then given up: two
  // requests.
  EXPECT_EQ(goaway.requests().size(), 2u);

  FakeProvider stranger(pki, FakeProvider::Kind::h2, [](const FakeRequest&) { return FakeAnswer{}; }, true);
  Apns s(pki, stranger.port());
  EXPECT_EQ(s.provider.send(apnsRequest()).error(), Error::ProviderUnreachable);
  // The provider folds the cause into ProviderUnreachable; the dialer itself names it. The failed
  // dial must also leave no live link behind.
  EXPECT_EQ(s.dialer.open("localhost", stranger.port(), push_tls::Alpn::h2).error(), Error::PeerUnverified);
  EXPECT_EQ(s.dialer.liveLinks(), 0u);
}

TEST(PushProviderTransport, PoolHoldsThreeLinksAndAbortEndsBlockedSends) {
  FakePki pki;
  std::atomic<bool> hold{true};
  // Requests stay unanswered until hold is cleared, which happens after the sender is joined, so
  // it is the abort that ends the send.
  FakeProvider fake(pki, FakeProvider::Kind::h2, [&](const FakeRequest&) {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FakeAnswer{};
  });
  // A read time-out of a minute: a send the abort did not end would last it.
  TlsDial dialer(pki.anchors(), 60'000, 10'000);
  std::vector<push_h2::Io> ios;
  for (int i = 0; i < 3; ++i) {
    auto io = dialer.open("localhost", fake.port(), push_tls::Alpn::h2);
    ASSERT_TRUE(io) << errorName(io.error());
    ios.push_back(*io);
  }
  EXPECT_EQ(dialer.open("localhost", fake.port(), push_tls::Alpn::h2).error(), Error::NoFreeLink);
  EXPECT_EQ(dialer.liveLinks(), 3u);
  dialer.close(ios[2]);
  dialer.close(ios[2]);  // twice is harmless
  // The second close of the same handle must not free another link's place: three less one is 2,
  // not 1.
  EXPECT_EQ(dialer.liveLinks(), 2u);
  dialer.close(ios[0]);
  dialer.close(ios[1]);
  EXPECT_EQ(dialer.open("localhost", 1, push_tls::Alpn::none).error(), Error::ConnectionRefused);
  // A refused dial must give its place back too, or failures would use up the pool.
  EXPECT_EQ(dialer.liveLinks(), 0u);

  ApnsProviderConfig c;
  c.dial = dialer.dial();
  c.endpoint = {"localhost", fake.port()};
  c.bearer = "bearer x";
  ApnsProvider apns(std::move(c));
  std::atomic<bool> returned{false};
  // Written by the sender thread and read after join(), so it needs no lock.
  Result<push_server::Reply> blocked = fail(Error::Unexpected);
  std::thread sender([&] {
    blocked = apns.send(apnsRequest());
    returned = true;
  });
  // Abort only once the request has arrived, so that the send is waiting for its answer and not
  // still dialling.
  ASSERT_TRUE(test::waitUntil([&] { return fake.requests().size() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  dialer.abort();
  // Waiting 90 seconds outlasts the one-minute read time-out, so even a send that the abort misses
  // returns and can be joined; destroying a joinable std::thread ends the process. The 20-second
  // limit below tells the two cases apart.
  ASSERT_TRUE(test::waitUntil([&] { return returned.load(); }, std::chrono::seconds(90)));
  sender.join();
  hold = false;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_FALSE(blocked);
  // The abort is lasting: later sends and dials fail although the fake is still up.
  EXPECT_EQ(apns.send(apnsRequest()).error(), Error::ProviderUnreachable);
  EXPECT_EQ(dialer.open("localhost", fake.port(), push_tls::Alpn::h2).error(), Error::DialAborted);
}

TEST(PushProviderTransport, FcmAndTokenEndpointOverHttp1) {
  FakePki pki;
  test::TempDir dir;
  std::string account = dir.path() + "/sa.json";
  // Makes a real RSA key and puts it in a service account file, so that loading and the token
  // request have a usable key. json.dumps escapes the newlines of the PEM text. The test needs a
  // shell, openssl and python3.
  auto r = test::run({"/bin/sh", "-c",
                      "cd " + dir.path() + " && openssl genrsa -out k.pem 2048 2>/dev/null && "
                      "python3 -c 'import json,sys; print(json.dumps({\"type\":\"service_account\",\"project_id\":\"p-1\","
                      "\"private_key\":open(\"k.pem\").read(),\"client_email\":\"a@b\",\"token_uri\":\"https://oauth2.googleapis.com/token\"}))' > sa.json "
                      "&& chmod 600 sa.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::atomic<int> token_calls{0};
  FakeProvider oauth(pki, FakeProvider::Kind::http1, [&](const FakeRequest&) {
    ++token_calls;
    return FakeAnswer{200, "{\"access_token\":\"ya29\",\"expires_in\":3600,\"token_type\":\"Bearer\"}"};
  });
  FakeProvider fcm(pki, FakeProvider::Kind::http1, [](const FakeRequest& req) {
    if (req.body == "gone") return FakeAnswer{404, "{\"error\":{\"code\":404,\"message\":\"x\",\"status\":\"UNREGISTERED\"}}"};
    return FakeAnswer{200, "{\"name\":\"m\"}"};
  });
  auto loaded = push_jwt::FcmServiceAccount::loadFile(account);
  ASSERT_TRUE(loaded) << errorName(loaded.error());
  CredentialedConfig c;
  // Only the FCM account is set, so the APNs half stays unconfigured. The endpoints send both
  // exchanges to the loopback fakes, though the account file names the public token address.
  c.fcm_account = std::move(*loaded);
  c.anchors = pki.anchors();
  c.fcm_endpoint = {"localhost", fcm.port()};
  c.oauth_endpoint = {"localhost", oauth.port()};
  CredentialedProviders providers(std::move(c));
  EXPECT_FALSE(providers.apnsConfigured());
  EXPECT_EQ(providers.sendApns(apnsRequest()).error(), Error::ProviderUnconfigured);
  push_provider::FcmRequest req{"/v1/projects/p-1/messages:send", "{\"message\":{}}"};
  auto reply = providers.sendFcm(req);
  ASSERT_TRUE(reply) << errorName(reply.error());
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(oauth.requests().size(), 1u);
  const auto tok = oauth.requests()[0];
  // The whole head is compared, so header order, letter case and line ends count.
  EXPECT_EQ(tok.head, "POST /token HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                      "content-length: " + std::to_string(tok.body.size()) + "\r\nconnection: close\r\n\r\n");
  // The grant type is a URN, whose colons must be form-encoded as %3A.
  EXPECT_TRUE(tok.body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
  ASSERT_EQ(fcm.requests().size(), 1u);
  EXPECT_EQ(fcm.requests()[0].head,
            "POST /v1/projects/p-1/messages:send HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer ya29\r\n"
            "content-type: application/json\r\ncontent-length: 14\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(fcm.requests()[0].body, "{\"message\":{}}");

  // This falls within the token's 3,600 seconds, so it must go out with the bearer already
  // fetched.
  reply = providers.sendFcm({req.path, "gone"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->reason.view(), "UNREGISTERED");
  EXPECT_EQ(token_calls.load(), 1);  // the bearer is reused
  EXPECT_EQ(fcm.connections(), 2u);  // one connection per exchange

  providers.abort();
  EXPECT_EQ(providers.sendFcm(req).error(), Error::ProviderUnreachable);
}

}  // namespace
}  // namespace kel::push_transport
