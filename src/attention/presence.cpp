/*
 * Parses viewer beacons, keeps the latest one for each pair of client and durable object, and
 * renders who is viewing what. handleViewerPayload parses a whole payload first and hands the list
 * to Cache::apply after that, so a request that does not parse leaves the map alone. Parsing and
 * key building share no state; the map is used under the cache's mutex. Stale entries are removed
 * when the viewers map is rendered, not by a timer, so entries() can still return them.
 */
#include "attention/presence.h"

#include <algorithm>

#include "attention/attention.h"
#include "base/strict_json.h"

namespace kel::presence {

namespace {

using Kind = strict_json::Value::Kind;

// Each caller passes its own three errors, so the reply can name the field at fault. Refusing a
// zero byte also keeps composeKey unambiguous, since that byte separates the two ids.
Result<void> validateId(std::string_view id, Error missing, Error too_long, Error nul) {
  if (id.empty()) return fail(missing);
  if (id.size() > kIdMax) return fail(too_long);
  if (id.find('\0') != std::string_view::npos) return fail(nul);
  return {};
}

Result<Beacon> parseRequestObject(const strict_json::Value& v, std::int64_t now_s) {
  const auto* client = v.find("client_id");
  if (!client || client->kind != Kind::String) return fail(Error::MissingClientId);
  KEL_TRY_VOID(validateClientId(client->text));
  const auto* durable = v.find("durable_id");
  if (!durable || durable->kind != Kind::String) return fail(Error::MissingDurableId);
  KEL_TRY_VOID(validateDurableId(durable->text));
  bool retract = false;
  // A missing "retract" means assert; a null one is refused, because it is present and not a
  // boolean.
  if (const auto* r = v.find("retract")) {
    if (r->kind != Kind::Bool) return fail(Error::RetractMustBeBool);
    retract = r->boolean;
  }
  if (retract) return Beacon{RetractUpdate{std::string(client->text), std::string(durable->text)}};
  // The daemon stamps the time; whatever the client sends is not used.
  return Beacon{AssertUpdate{std::string(client->text), std::string(durable->text), now_s}};
}

}  // namespace

Result<void> validateClientId(std::string_view id) {
  return validateId(id, Error::MissingClientId, Error::ClientIdTooLong, Error::ClientIdContainsNul);
}

Result<void> validateDurableId(std::string_view id) {
  return validateId(id, Error::MissingDurableId, Error::DurableIdTooLong, Error::DurableIdContainsNul);
}

// The separator keeps pairs apart that plain joining would merge: "ab" with "c" and "a" with "bc"
// would both become "abc".
std::string composeKey(std::string_view client_id, std::string_view durable_id) {
  std::string key(client_id);
  key += '\0';
  key += durable_id;
  return key;
}

Result<std::vector<Beacon>> parseRequests(std::string_view payload, std::int64_t now_s) {
  if (payload.size() > kPayloadMax) return fail(Error::PayloadTooLarge);
  auto tree = attention::parseDocument(payload);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedJson);
  const auto& root = tree->root();
  std::vector<Beacon> out;
  if (root.kind == Kind::Object) {
    out.push_back(KEL_TRY(parseRequestObject(root, now_s)));
    return out;
  }
  if (root.kind != Kind::Array) return fail(Error::PayloadMustBeObjectOrArray);
  // Element kinds are checked in a pass of their own, so a non-object anywhere wins over a field
  // error before it: [{}, 5] gives PayloadMustBeObject, not MissingClientId. An empty array passes
  // both loops and yields no beacons.
  for (std::size_t i = 0; i < root.count; ++i) {
    if (root.items[i].kind != Kind::Object) return fail(Error::PayloadMustBeObject);
  }
  for (std::size_t i = 0; i < root.count; ++i) out.push_back(KEL_TRY(parseRequestObject(root.items[i], now_s)));
  return out;
}

// The ids are checked again because the list need not come from parseRequests. A failure stops the
// loop, and beacons before it stay applied.
Result<void> Cache::apply(const std::vector<Beacon>& beacons) {
  for (const auto& b : beacons) {
    // The pair is a temporary kept alive by the reference, and its views point into the beacon's
    // own strings, which outlive the iteration.
    const auto& [client, durable] = std::visit(
        [](const auto& u) { return std::pair<std::string_view, std::string_view>(u.client_id, u.durable_id); }, b);
    KEL_TRY_VOID(validateClientId(client));
    KEL_TRY_VOID(validateDurableId(durable));
    std::string key = composeKey(client, durable);
    std::lock_guard lock(mu_);
    if (std::holds_alternative<RetractUpdate>(b)) {
      // Retracting a pair that is not in the map does nothing and is no error.
      map_.erase(key);
    } else {
      // A repeated assert must overwrite, since the new ts is what keeps the viewer listed; a
      // plain insert would leave the old time in place.
      map_.insert_or_assign(std::move(key), BeaconEnvelope{std::string(client), std::string(durable),
                                                           std::get<AssertUpdate>(b).ts});
    }
  }
  return {};
}

std::vector<BeaconEnvelope> Cache::entries() {
  std::lock_guard lock(mu_);
  std::vector<BeaconEnvelope> out;
  for (const auto& [k, e] : map_) out.push_back(e);
  return out;
}

void Cache::appendViewersJsonMap(std::string& out, std::int64_t now_s) {
  std::lock_guard lock(mu_);
  // These views point into map_ entries. That holds while the loop erases others, because std::map
  // does not move its remaining nodes, and an erased entry is not added here.
  std::map<std::string_view, std::vector<std::string_view>> viewers;
  for (auto it = map_.begin(); it != map_.end();) {
    // An entry exactly ttl_sec old is kept: with a ttl of 30 and ts 100 it is listed at 130 and
    // dropped at 131. With ttl_sec left at 0 it lasts through the second of its stamp.
    if (now_s - it->second.ts > ttl_sec) {
      it = map_.erase(it);
      continue;
    }
    viewers[it->second.durable_id].push_back(it->second.client_id);
    ++it;
  }
  out += '{';
  bool first = true;
  for (auto& [durable, clients] : viewers) {
    std::sort(clients.begin(), clients.end());
    if (!first) out += ',';
    first = false;
    attention::appendJsonString(out, durable);
    out += ":[";
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (i) out += ',';
      attention::appendJsonString(out, clients[i]);
    }
    out += ']';
  }
  out += '}';
}

std::string_view requestErrorMessage(Error e) {
  switch (e) {
    case Error::MissingClientId: return "missing 'client_id' field";
    case Error::ClientIdTooLong: return "client_id too long";
    case Error::ClientIdContainsNul: return "client_id contains NUL";
    case Error::MissingDurableId: return "missing 'durable_id' field";
    case Error::DurableIdTooLong: return "durable_id too long";
    case Error::DurableIdContainsNul: return "durable_id contains NUL";
    case Error::PayloadTooLarge: return "payload too large";
    case Error::MalformedJson: return "invalid JSON payload";
    case Error::PayloadMustBeObject: return "payload must be a JSON object";
    // Errors without a text of their own, such as RetractMustBeBool, are answered with their name.
    default: return errorName(e);
  }
}

std::string handleViewerPayload(Cache& cache, std::string_view payload, std::int64_t now_s) {
  auto beacons = parseRequests(payload, now_s);
  // A parse error is carried into the same Result as an apply error, so both are answered in one
  // place.
  Result<void> applied = beacons ? cache.apply(*beacons) : Result<void>(fail(beacons.error()));
  if (!applied) {
    std::string out = "{\"error\":";
    attention::appendJsonString(out, requestErrorMessage(applied.error()));
    out += '}';
    return out;
  }
  return "{\"ok\":true}";
}

}  // namespace kel::presence
