/*
 * Renders an intent into notification texts and builds the APNs or FCM request from them. render()
 * comes first: it cleans the texts, picks the shell's label and settles the collapse key, and its
 * result holds views into the caller's RenderBufs, so those must outlive the build call.
 * buildApns() and buildFcm() then check what goes into a path or header and write the JSON,
 * sharing writeKelData() for the data block. A capability addressee changes the host text, the
 * collapse key and the ref.
 */
#include "push/push_provider.h"

#include <sodium.h>

#include <cstring>

#include "base/observability.h"
#include "base/text_sanitize.h"
#include "simd/base64.h"

namespace kel::push_provider {
namespace {

// Cuts without notice at the buffer's size, so callers depend on the sizes in RenderBufs; the
// returned view points into buf.
std::string_view copyInto(std::span<char> buf, std::string_view a) {
  std::size_t n = std::min(a.size(), buf.size());
  std::memcpy(buf.data(), a.data(), n);
  return {buf.data(), n};
}

}  // namespace

// Refusing control bytes keeps a line break from ending a header early. Spaces pass, and so does
// an empty text.
bool headerSafe(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool tokenSendable(std::string_view token, push_devices::Platform platform) {
  if (token.empty() || token.size() > 1024) return false;
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
    // APNs carries the token in the path, where these characters would start another segment, a
    // query or a fragment.
    if (platform == push_devices::Platform::apns && (c == '/' || c == '?' || c == '#')) return false;
  }
  return true;
}

Result<Rendered> render(const push_intent::Intent& intent, const Addressee& addressee, RenderBufs& bufs) {
  // cap stays null for an intent target; below, that null selects the ordinary collapse key and
  // leaves ref unset.
  const auto* cap = std::holds_alternative<const CapabilityTarget*>(addressee)
                        ? std::get<const CapabilityTarget*>(addressee)
                        : nullptr;
  const push_intent::Origin& origin = intent.origin;
  Rendered r;
  r.host = text_sanitize::sanitize(cap ? cap->label : std::string_view(origin.host), bufs.host);
  if (origin.backing) r.backing = text_sanitize::sanitize(*origin.backing, bufs.backing);
  if (origin.handle) r.handle = text_sanitize::sanitize(*origin.handle, bufs.handle);
  // The handle is preferred as the visible name and the backing stands in for it; an intent with
  // neither cannot be rendered.
  std::optional<std::string_view> label = r.handle ? r.handle : r.backing;
  if (!label) return fail(Error::MissingShellIdentity);
  r.reason = text_sanitize::sanitize(intent.reason, bufs.reason);
  if (r.reason.empty()) {
    r.body = copyInto(bufs.body, *label);
  } else {
    std::string joined(*label);
    // The separator takes five bytes, so a 96-byte label and a 160-byte reason come to 261,
    // exactly the size of bufs.body.
    joined += " \xE2\x80\x94 ";
    joined += r.reason;
    r.body = copyInto(bufs.body, joined);
  }
  r.title = r.host;
  if (!cap) {
    r.collapse = push_intent::collapseKey(origin, bufs.collapse);
  } else {
    // The same key, cid and shell give the same id, so a later notification for that shell can
    // replace the earlier one, while the shell's name does not appear in the id.
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, cap->id_key.data(), cap->id_key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(kCollapseIdLabel.data()),
                                  kCollapseIdLabel.size());
    crypto_auth_hmacsha256_update(&st, cap->cid.data(), cap->cid.size());
    // The shell text is the one part of varying length and comes last, behind this zero byte, so
    // the boundary between cid and shell is fixed.
    const unsigned char zero = 0;
    crypto_auth_hmacsha256_update(&st, &zero, 1);
    // Here the backing goes first, unlike the label above: a changed handle leaves the id as it
    // was while a backing is present.
    std::string_view shell = r.backing ? *r.backing : (r.handle ? *r.handle : std::string_view{});
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(shell.data()), shell.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&st, mac);
    // Four prefix characters and 22 for the sixteen MAC bytes fill the 26 bytes of
    // derived_collapse, so copyInto() cuts nothing.
    std::string id = "kl1-" + simd::base64::encode({mac, 16}, simd::base64::Alphabet::url, false);
    r.collapse = copyInto(bufs.derived_collapse, id);
    std::string ref = simd::base64::encode(cap->ref, simd::base64::Alphabet::url, false);
    r.ref = copyInto(bufs.ref, ref);
  }
  if (!headerSafe(r.collapse)) return fail(Error::UnsafeHeaderValue);
  return r;
}

// Appends members without a leading or trailing comma, so the caller must open an object first and
// close it after. An absent backing, handle or ref is left out; reason is written even when empty.
void writeKelData(std::string& out, const Rendered& r) {
  out += "\"tier\":\"interrupt\",\"host\":";
  log::writeJsonString(out, r.host);
  if (r.backing) {
    out += ",\"backing\":";
    log::writeJsonString(out, *r.backing);
  }
  if (r.handle) {
    out += ",\"handle\":";
    log::writeJsonString(out, *r.handle);
  }
  out += ",\"reason\":";
  log::writeJsonString(out, r.reason);
  if (r.ref) {
    out += ",\"ref\":\"";
    out += *r.ref;
    out += '"';
  }
}

Result<ApnsRequest> buildApns(const push_intent::Intent& intent, const Rendered& r, std::string_view token,
                              std::string_view topic, std::int64_t ttl_s) {
  if (!headerSafe(topic)) return fail(Error::UnsafeHeaderValue);
  if (!tokenSendable(token, push_devices::Platform::apns)) return fail(Error::UnsafeHeaderValue);
  ApnsRequest req;
  std::string& b = req.body;
  b += "{\"aps\":{\"alert\":{\"title\":";
  log::writeJsonString(b, r.title);
  b += ",\"body\":";
  log::writeJsonString(b, r.body);
  b += "},\"sound\":\"default\",\"interruption-level\":\"time-sensitive\",\"thread-id\":";
  log::writeJsonString(b, r.collapse);
  b += "},\"kel\":{";
  writeKelData(b, r);
  b += "}}";
  // Measured on the finished body, since JSON escaping can make the texts longer than their
  // buffers.
  if (b.size() > kApnsBodyMax) return fail(Error::PayloadTooLarge);
  req.path = "/3/device/" + std::string(token);
  req.push_type = "alert";
  req.priority = "10";
  req.collapse_id = std::string(r.collapse);
  // Flooring division: an instant before the epoch still expires ttl_s later.
  std::int64_t ms = intent.occurred_at_ms;
  // For -1,500 ms, -1 - 1 gives -2; with a ttl_s of 60 the request expires at 58.
  std::int64_t s = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  req.expiration = s + ttl_s;
  // An intent id in any other form leaves req.id empty and the notification still goes out.
  if (push_intent::isCanonicalUuid(intent.intent_id)) req.id = intent.intent_id;
  req.topic = std::string(topic);
  return req;
}

Result<FcmRequest> buildFcm(const Rendered& r, bool capability, std::string_view token,
                            std::string_view fcm_parent, std::int64_t ttl_s) {
  if (!tokenSendable(token, push_devices::Platform::fcm)) return fail(Error::UnsafeHeaderValue);
  FcmRequest req;
  req.path = "/v1/" + std::string(fcm_parent) + "/messages:send";
  std::string& b = req.body;
  b += "{\"message\":{\"token\":";
  log::writeJsonString(b, token);
  b += ",\"android\":{\"priority\":\"high\",\"collapseKey\":";
  log::writeJsonString(b, r.collapse);
  // A duration passed through as given, where buildApns() adds it to the time the event occurred.
  b += ",\"ttl\":\"" + std::to_string(ttl_s) + "s\"";
  if (!capability) {
    b += ",\"notification\":{\"title\":";
    log::writeJsonString(b, r.title);
    b += ",\"body\":";
    log::writeJsonString(b, r.body);
    b += ",\"notificationPriority\":\"PRIORITY_MAX\",\"defaultSound\":true,\"channelId\":\"kel.interrupt\"}";
  }
  b += "},\"data\":{";
  writeKelData(b, r);
  b += "}}}";
  return req;
}

}  // namespace kel::push_provider
