// The fleet listing that the SSH owner service serves to the desktop app on
// methods 206 (one listing) and 207 (a listing, then one more each time the
// registry file changes): the request's shape, the revision counter and the
// listing reply.
//
// Request: {"request_id": unsigned, "after_revision": unsigned or null
// (optional, checked for type only)}; any other member or a duplicate makes
// it invalid. Reply, compact: {"request_id":N,"listing":L|null,
// "error_name":S|null}; L = {"revision":{"counter":C,"file":{"inode","size",
// "mtime_ns"}|null},"members":[…],"skipped":K}; each member carries the
// registry entry's fields in file order plus "unusable" (the sentence, or
// null). A JSON longer than 1,048,571 bytes is replaced by the error
// "FleetListTooLarge".
//
// Runs on the owner service's loop thread; a Tracker belongs to one service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/host_config.h"

namespace kel::fleet_hosts {

inline constexpr std::uint8_t kMethodHosts = 206;
inline constexpr std::uint8_t kMethodWatch = 207;
inline constexpr std::size_t kReplyJsonMax = 1'048'571;
inline constexpr std::size_t kMaxFleetConnections = 8;

struct Request {
  std::uint64_t request_id = 0;
  std::optional<std::uint64_t> after_revision;
};
// None when the payload is not a request of that shape.
std::optional<Request> decodeRequest(std::string_view payload);

// Counts the identity changes of `config.json` this service has seen; the
// first observation only records.
struct Tracker {
  std::optional<host_config::FileIdentity> file;
  std::uint64_t counter = 0;
  bool observed_once = false;

  std::uint64_t observe(const std::optional<host_config::FileIdentity>& identity);
};

struct Queued {
  std::string json;
  std::uint64_t counter = 0;  // the tracker's counter the reply shows
};

// Reads the registry of `home`, observes its identity and builds the reply;
// a read failure other than OutOfMemory becomes an error reply (the counter
// unchanged).
Result<Queued> listingReply(std::string_view home, Tracker& tracker, std::uint64_t request_id);
std::string errorReply(std::uint64_t request_id, std::string_view error_name);

}  // namespace kel::fleet_hosts
