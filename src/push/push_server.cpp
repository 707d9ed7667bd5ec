// The routes of the push gateway and the delivery of wake intents.
#include "push/push_server.h"

#include <cstring>

#include "base/ascii.h"
#include "base/log.h"
#include "base/observability.h"
#include "push/push_mint.h"

namespace kel::push_server {
namespace {

// Maps one parsed request to one response and turns wake intents into provider sends. handle picks
// the route by path and checks method and credentials; an intent for raw tokens goes to dispatch,
// which calls sendOne per target, while capability work is passed to push_mint. sendOne renders,
// builds and sends through the Transport table, and the classify functions reduce the provider's
// reply to a verdict. Failures inside sendOne become verdicts too, so one bad target does not keep
// the others from being tried.
constexpr auto log = kel::log::scoped("push_server");

bool capabilityPath(std::string_view path) {
  return path == "/v1/challenge" || path == "/v1/capability" || path == "/v1/capability/possession" ||
         path == "/v1/capability/keys";
}

// Meaningful just for a path that capabilityPath accepted; any other path would get "POST".
std::string_view capabilityMethod(std::string_view path) {
  return path == "/v1/challenge" || path == "/v1/capability/keys" ? "GET" : "POST";
}


std::string_view platformWord(push_devices::Platform p) {
  return p == push_devices::Platform::fcm ? "fcm" : "apns";
}

}  // namespace

// Keeps the first 64 bytes at most. The classify functions compare whole strings, so a longer, cut
// reason matches none of theirs and leads to a retry unless the status decides.
Reason Reason::of(std::string_view text) {
  Reason r;
  r.len = static_cast<std::uint8_t>(std::min(text.size(), r.bytes.size()));
  std::memcpy(r.bytes.data(), text.data(), r.len);
  return r;
}

Response ownedError(std::uint16_t status, std::string_view name) {
  Response r;
  r.status = status;
  r.body = "{\"error\":\"" + std::string(name) + "\"}";
  return r;
}

bool bearerMatches(std::string_view auth, std::string_view bearer) {
  // Eight bytes are the scheme, its space and one credential byte, so a bare "Bearer " is refused
  // even if the configured bearer is empty.
  if (auth.size() < 8 || !ascii::equalsIgnoringCase(auth.substr(0, 7), "Bearer ")) return false;
  std::string_view given = auth.substr(7);
  if (given.size() != bearer.size()) return false;
  // Differences are gathered with OR and tested once after the loop, so the running time does not
  // show how many leading bytes matched. A wrong length has already returned above.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ bearer[i]);
  }
  return diff == 0;
}

push_provider::Verdict classifyApns(const Reply& reply) {
  using V = push_provider::Verdict;
  if (reply.status == 200) return V::delivered;
  // 410 drops the token whatever the reason says. For other statuses the reason decides, and an
  // unknown or empty one means retry, so an unfamiliar reply does not cost the device its token.
  if (reply.status == 410) return V::drop;
  auto r = reply.reason.view();
  if (r == "Unregistered" || r == "ExpiredToken" || r == "BadDeviceToken" || r == "DeviceTokenNotForTopic") {
    return V::drop;
  }
  return V::retry;
}

push_provider::Verdict classifyFcm(const Reply& reply) {
  using V = push_provider::Verdict;
  if (reply.status == 200) return V::delivered;
  auto r = reply.reason.view();
  // Apart from 200 the status is not consulted: a 404 with some other reason is retried.
  if (r == "UNREGISTERED" || r == "SENDER_ID_MISMATCH") return V::drop;
  return V::retry;
}

push_provider::Verdict sendOne(const Config& cfg, const Transport& transport, const push_intent::Intent& intent,
                               const push_provider::Addressee& addressee, std::string_view device) {
  using V = push_provider::Verdict;
  push_devices::Platform platform;
  std::string_view token;
  bool capability = false;
  if (const auto* t = std::get_if<const push_intent::Target*>(&addressee)) {
    platform = (*t)->platform;
    token = (*t)->token.push_token;
  } else {
    const auto* c = std::get<const push_provider::CapabilityTarget*>(addressee);
    platform = c->platform;
    token = c->token;
    capability = true;
  }
  std::string_view word = platformWord(platform);
  // A token that cannot go into a request path can never be delivered, so
  // it is dropped rather than retried, and never printed.
  if (!push_provider::tokenSendable(token, platform)) {
    log.warn("{} request not built device={} err=UnsafeHeaderValue", word, device);
    return V::drop;
  }
  push_provider::RenderBufs bufs;
  auto rendered = push_provider::render(intent, addressee, bufs);
  if (!rendered) {
    log.warn("{} request not built device={} err={}", word, device, errorName(rendered.error()));
    return V::retry;
  }
  if (platform == push_devices::Platform::fcm) {
    auto req = push_provider::buildFcm(*rendered, capability, token, cfg.fcm_parent, cfg.ttl_s);
    if (!req) {
      log.warn("fcm request not built device={} err={}", device, errorName(req.error()));
      return V::retry;
    }
    auto reply = transport.sendFcm(*req);
    if (!reply) {
      log.warn("fcm send failed device={} err={}", device, errorName(reply.error()));
      return V::retry;
    }
    return classifyFcm(*reply);
  }
  auto req = push_provider::buildApns(intent, *rendered, token, cfg.apns_topic, cfg.ttl_s);
  if (!req) {
    log.warn("apns request not built device={} err={}", device, errorName(req.error()));
    return V::retry;
  }
  auto reply = transport.sendApns(*req);
  if (!reply) {
    log.warn("apns send failed device={} err={}", device, errorName(reply.error()));
    return V::retry;
  }
  return classifyApns(*reply);
}

// Requires an intent whose targets are raw tokens, since std::get throws on the other alternative;
// handle checks the version first. The response is 200 even when sends failed: the outcomes stand
// in "results", in target order.
Response dispatch(const Config& cfg, const Transport& transport, const push_intent::Intent& intent) {
  const auto& targets = std::get<std::vector<push_intent::Target>>(intent.targets);
  std::string body = "{\"intent_id\":";
  log::writeJsonString(body, intent.intent_id);
  body += ",\"results\":[";
  bool first = true;
  for (const auto& t : targets) {
    std::string fp = t.token.fingerprint();
    auto verdict = sendOne(cfg, transport, intent, &t, fp);
    if (!first) body += ',';
    first = false;
    body += "{\"platform\":\"";
    body += platformWord(t.platform);
    body += "\",\"token_fp\":\"" + fp + "\",\"status\":\"";
    // The cast needs Verdict and Status to number the same outcomes alike; reordering one enum
    // alone would change the reported status.
    body += push_intent::statusName(static_cast<push_intent::Status>(verdict));
    body += "\"}";
  }
  body += "]}";
  Response r;
  r.body = std::move(body);
  // Set even when zero, which lets the observer tell an answered intent without targets from a
  // connection that carried no intent.
  r.intent_targets = targets.size();
  return r;
}

Result<Response> handle(const Config& cfg, const Transport& transport, const Request& req) {
  if (req.path == "/healthz") {
    if (req.method != "GET") return ownedError(405, "method_not_allowed");
    Response r;
    r.body = "{\"status\":\"ok\"}";
    return r;
  }
  if (capabilityPath(req.path)) {
    if (!cfg.capabilities) return ownedError(503, "capabilities_unconfigured");
    if (req.method != capabilityMethod(req.path)) return ownedError(405, "method_not_allowed");
    return push_mint::route(*cfg.capabilities, cfg, transport, req);
  }
  if (req.path != "/v1/intent") return ownedError(404, "not_found");
  if (req.method != "POST") return ownedError(405, "method_not_allowed");

  bool authorised = false;
  // A wrong bearer ends the request even where capabilities are configured. A missing one may go
  // on in that case, because the intent's version, which decides whether a bearer is needed, is
  // known after parsing.
  if (req.authorization) {
    if (!bearerMatches(*req.authorization, cfg.bearer)) return ownedError(401, "unauthorized");
    authorised = true;
  } else if (!cfg.capabilities) {
    return ownedError(401, "unauthorized");
  }
  if (req.body.size() > kMaxIntentBody) return ownedError(413, "payload_too_large");
  auto parsed = push_intent::parse(req.body);
  if (!parsed) {
    // Returned as an error, not a 400, because the client's body is not to blame; the server frame
    // answers it with 500.
    if (parsed.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return ownedError(400, errorName(parsed.error()));
  }
  const push_intent::Intent& intent = parsed->intent;
  if (intent.version() == push_intent::Version::token) {
    if (!authorised) return ownedError(401, "unauthorized");
    return dispatch(cfg, transport, intent);
  }
  if (!cfg.capabilities) return ownedError(503, "capabilities_unconfigured");
  return push_mint::dispatchCapabilities(*cfg.capabilities, cfg, transport, req, intent);
}

}  // namespace kel::push_server
