// The push gateway's phone-facing routes on arbitrary requests, configured as
// `kel push-gateway --attestation off` configures them (fixed keys and clock
// here, so that an input always does the same). The first byte picks the
// route and the provider's reply; the rest is the request body. A phone's
// body quotes values only the gateway can make, which a fuzzer never guesses,
// so markers in the body are replaced before the request is handled: "@C" by
// a challenge just issued, "@P" by the possession value pushed to the target
// the body names, "@K" by a key certificate of an attested key and "@T" by a
// capability of the served app. That carries inputs past the challenge and
// possession checks into proof dispatch, sealing and key certificates.
// A first byte of 0xC0 or 0xC1 (no request starts so) reads the rest as the
// files the gateway starts from instead: its capability key ring and its APNs
// signing key, which whoever deploys it writes.
// Never crashes; every answer is a status of 200 to 599 with a JSON object
// body (none with 204), and a minted capability opens under the gateway's
// ring; a key ring that loads has an active key its own lookup finds.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/io_ctx.h"
#include "base/strict_json.h"
#include "fuzz_support.h"
#include "push/push_attest.h"
#include "push/push_attest_apple.h"
#include "push/push_capability.h"
#include "push/push_gateway_config.h"
#include "push/push_mint.h"
#include "push/push_possession.h"
#include "push/push_server.h"
#include "simd/base64.h"

namespace {

namespace cap = kel::push_capability;
namespace mint = kel::push_mint;
namespace srv = kel::push_server;

constexpr std::int64_t kNowMs = 1'780'000'000'123;
constexpr std::int64_t kNowS = kNowMs / 1000;
constexpr std::string_view kBearer = "fuzz-bearer";

// The gateway's time stands still: a challenge issued now stays fresh.
class FixedClock final : public kel::io_ctx::Clock {
 public:
  std::int64_t monotonicNs() const override { return std::int64_t{5'000'000} * 1'000'000; }
  std::int64_t wallNs() const override { return kNowMs * 1'000'000; }
};

cap::Key key(std::string_view name, std::uint8_t fill) {
  cap::Key k;
  k.name = *cap::KeyName::parse(name);
  k.bytes.fill(fill);
  return k;
}

mint::Config mintConfig(kel::push_attest::Verifier* verifier) {
  mint::Config c;
  c.ring.active = key("dev", 0x11);
  c.ring.retiring.push_back(key("old", 0x22));
  c.ring.id_key.fill(0x33);
  c.key_certs.active = key("kc", 0x44);
  c.key_certs.app_id = std::string(kel::push_gateway_config::kDefaultApnsTopic);
  c.served = {std::string(kel::push_gateway_config::kDefaultApnsTopic),
              std::string(kel::push_gateway_config::kDefaultAndroidPackage), cap::ApnsEnv::sandbox};
  c.origin = "http://127.0.0.1:8080";
  c.verifier = verifier;
  // Small tables: the state is made anew for every input.
  c.admission.limiter_capacity = 64;
  c.admission.mint_window_capacity = 64;
  return c;
}

std::string url(std::span<const std::uint8_t> bytes) {
  return kel::simd::base64::encode(bytes, kel::simd::base64::Alphabet::url, false);
}

// The text a phone quotes back: the window and the nonce of what was pushed.
std::string possessionFor(const mint::Capabilities& caps, std::string_view body) {
  auto tree = kel::strict_json::parseTree(body);
  if (!tree || tree->root().kind != kel::strict_json::Value::Kind::Object) return {};
  auto member = [&](std::string_view name) -> std::string_view {
    const auto* v = tree->root().find(name);
    return v && v->kind == kel::strict_json::Value::Kind::String ? v->text : std::string_view{};
  };
  auto target = mint::parseTarget(caps, member("platform"), member("token"), member("topic"), member("apns_env"));
  if (!target) return {};
  auto tid = cap::targetIdOf(caps.config().ring.id_key, *target);
  auto pushed = kel::push_possession::value(caps.config().ring, tid, target->token, kNowS).text;
  auto first = pushed.find('.');
  auto last = pushed.rfind('.');
  if (first == std::string::npos || last == first) return {};
  return pushed.substr(0, first) + pushed.substr(last);
}

std::string challengeNow(const mint::Capabilities& caps) {
  std::array<std::uint8_t, 16> nonce{};
  nonce.fill(0x5a);
  std::string signed_part = std::to_string(kNowS) + "." + url(nonce);
  return signed_part + "." + mint::challengeMac(caps.config().ring.active, signed_part);
}

std::string keyCertNow(const mint::Capabilities& caps) {
  kel::push_attest::AttestedKey k;
  k.key_id.fill(0x66);
  k.public_key[0] = 0x04;
  return kel::push_attest_apple::issueKeyCert(caps.config().key_certs, k, kNowS - 3600);
}

std::string capabilityNow(const mint::Capabilities& caps) {
  cap::Record r;
  r.token = "a1b2c3d4";
  r.topic = std::string(kel::push_gateway_config::kDefaultApnsTopic);
  r.label = "phone";
  r.ref.fill(0x77);
  r.iat_s = kNowS - 60;
  r.exp_s = kNowS + 86'400;
  r.platform = kel::push_devices::Platform::apns;
  r.apns_env = cap::ApnsEnv::sandbox;
  r.via.kind = cap::Via::Kind::pi;
  std::array<std::uint8_t, 24> nonce{};
  auto text = cap::seal(caps.config().ring, r, nonce);
  return text ? *text : std::string{};
}

void replaceAll(std::string& s, std::string_view marker, const std::string& with) {
  for (std::size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at + with.size())) {
    s.replace(at, marker.size(), with);
  }
}

bool jsonObject(std::string_view body) {
  auto tree = kel::strict_json::parseTree(body);
  return tree && tree->root().kind == kel::strict_json::Value::Kind::Object;
}

void keyFiles(std::uint8_t which, std::string_view text) {
  namespace gc = kel::push_gateway_config;
  if (which == 0xC1) {
    (void)gc::parseApnsKey(text);
    return;
  }
  auto ring = gc::parseKeyRing(text);
  if (!ring) return;
  const auto* active =
      cap::findKey(ring->capability_active, ring->capability_retiring, ring->capability_active.name.view());
  fuzz_support::require(active != nullptr, "the active key is found by its name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  if (control == 0xC0 || control == 0xC1) {
    keyFiles(control, fuzz_support::text(data + 1, size - 1));
    return 0;
  }
  std::string body(fuzz_support::text(data + 1, size - 1));

  kel::push_attest::AcceptingVerifier verifier(false);
  static const FixedClock clock;
  std::uint8_t counter = 0;
  auto built = mint::Capabilities::init(mintConfig(&verifier), clock, [&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = counter++;
  });
  fuzz_support::require(built.has_value(), "capability routes start");
  mint::Capabilities& caps = **built;

  if (body.find('@') != std::string::npos) {
    replaceAll(body, "@P", possessionFor(caps, body));
    replaceAll(body, "@C", challengeNow(caps));
    replaceAll(body, "@K", keyCertNow(caps));
    replaceAll(body, "@T", capabilityNow(caps));
  }

  static constexpr std::string_view kPaths[] = {"/v1/challenge", "/v1/capability/keys", "/v1/capability/possession",
                                                "/v1/capability", "/v1/intent", "/v1/intent", "/healthz",
                                                "/v1/capability"};
  static constexpr std::string_view kMethods[] = {"GET", "GET", "POST", "POST", "POST", "POST", "GET", "GET"};
  const unsigned route = control & 7;
  srv::Request req;
  req.path = kPaths[route];
  req.method = kMethods[route];
  req.body = body;
  std::string authorization = "Bearer " + std::string(kBearer);
  if (route == 5) req.authorization = authorization;
  if (control & 0x20) req.forwarded_for = "203.0.113.9, 198.51.100.4";
  req.peer.bytes[0] = 127;
  req.peer.bytes[3] = 1;

  // The provider answers as the second and third bits above the route say.
  static constexpr std::uint16_t kStatus[] = {200, 410, 503, 400};
  static constexpr std::string_view kReason[] = {"", "Unregistered", "ServiceUnavailable", "BadDeviceToken"};
  const unsigned reply = (control >> 3) & 3;
  srv::Transport transport;
  transport.sendApns = [&](const kel::push_provider::ApnsRequest&) -> kel::Result<srv::Reply> {
    return srv::Reply{kStatus[reply], srv::Reason::of(kReason[reply])};
  };
  transport.sendFcm = [&](const kel::push_provider::FcmRequest&) -> kel::Result<srv::Reply> {
    return srv::Reply{kStatus[reply], srv::Reason::of(reply == 1 ? "UNREGISTERED" : kReason[reply])};
  };

  srv::Config cfg;
  cfg.bearer = std::string(kBearer);
  cfg.apns_topic = std::string(kel::push_gateway_config::kDefaultApnsTopic);
  cfg.fcm_parent = "projects/kel-dev";
  cfg.capabilities = &caps;

  auto response = srv::handle(cfg, transport, req);
  if (!response) {
    fuzz_support::require(response.error() == kel::Error::OutOfMemory, "only running out of memory fails a request");
    return 0;
  }
  fuzz_support::require(response->status >= 200 && response->status <= 599, "an HTTP status");
  fuzz_support::require(response->status == 204 ? response->body.empty() : jsonObject(response->body),
                        "a JSON object body, or none with 204");
  if (route == 3 && response->status == 200) {
    auto tree = kel::strict_json::parseTree(response->body);
    const auto* list = tree ? tree->root().find("capabilities") : nullptr;
    fuzz_support::require(list && list->kind == kel::strict_json::Value::Kind::Array && list->count > 0,
                          "a mint answers its capabilities");
    for (std::size_t i = 0; i < list->count; ++i) {
      const auto* c = list->items[i].find("capability");
      fuzz_support::require(c && c->kind == kel::strict_json::Value::Kind::String, "each with its text");
      fuzz_support::require(cap::open(caps.config().ring, caps.config().served, kNowS, c->text).has_value(),
                            "a minted capability opens");
    }
  }
  std::string wire = srv::renderHttpResponse(*response);
  fuzz_support::require(wire.starts_with("HTTP/1.1 "), "a status line");
  return 0;
}
