// The viewer cache: which clients show which durable objects (typically a
// shell by its durable id), fed by the viewer beacons of RPC method 14
// `presence_submit` and read by the roster listing, which drops entries
// older than ttl_sec. Nothing is persisted; the RPC server owns one cache.
//
// A viewer request is one object or an array of objects, each
// {"client_id": s, "durable_id": s, "retract": optional bool}; other members
// are ignored. Both ids are 1 to 256 bytes without a zero byte. A batch is
// parsed whole before anything is applied, so one bad element changes
// nothing. Any thread; the cache's mutex is taken once per beacon.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kel::presence {

inline constexpr std::size_t kIdMax = 256;
inline constexpr std::size_t kPayloadMax = 65536;

struct AssertUpdate {
  std::string client_id;
  std::string durable_id;
  std::int64_t ts = 0;
};
struct RetractUpdate {
  std::string client_id;
  std::string durable_id;
};
using Beacon = std::variant<AssertUpdate, RetractUpdate>;

struct BeaconEnvelope {
  std::string client_id;
  std::string durable_id;
  std::int64_t ts = 0;
};

Result<void> validateClientId(std::string_view id);
Result<void> validateDurableId(std::string_view id);
// The client id, one zero byte, the durable id.
std::string composeKey(std::string_view client_id, std::string_view durable_id);

// The whole payload into beacons stamped with `now_s`; PayloadTooLarge,
// MalformedJson, PayloadMustBeObjectOrArray, PayloadMustBeObject,
// RetractMustBeBool and the id errors.
Result<std::vector<Beacon>> parseRequests(std::string_view payload, std::int64_t now_s);

class Cache {
 public:
  std::int64_t ttl_sec = 0;

  Result<void> apply(const std::vector<Beacon>& beacons);
  // A copy of every entry, in key order.
  std::vector<BeaconEnvelope> entries();
  // The roster's "viewers": beacons older than ttl_sec (now_s - ts) are
  // dropped first, then {"<durable id>":["<client id>",...],...} with both
  // levels in ascending byte order.
  void appendViewersJsonMap(std::string& out, std::int64_t now_s);

 private:
  std::map<std::string, BeaconEnvelope> map_;
  std::mutex mu_;
};

// The viewer road's refusal text for an error.
std::string_view requestErrorMessage(Error e);

// The viewer road of method 14: {"ok":true} or {"error":"<text>"}.
std::string handleViewerPayload(Cache& cache, std::string_view payload, std::int64_t now_s);

}  // namespace kel::presence
