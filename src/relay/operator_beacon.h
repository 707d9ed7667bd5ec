// Operator presence by client, keyed under the home's operator source id, and
// the two checks the daemon makes on its source-uuid file before it mints one.
//
// Not built yet: the beacon clients map with its time to live (expire() is a
// no-op until operator beacons are reported); the daemon's RPC server holds a
// Store for its source id. isOwnedHomeEntry and missingOrDangling are pure
// file checks; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::operator_beacon {

class Store {
 public:
  explicit Store(std::string source_id) : source_id_(std::move(source_id)) {}
  const std::string& sourceId() const { return source_id_; }
  // Drops stale client entries.
  void expire() {}

 private:
  std::string source_id_;
};

// The entry, not following links, is a regular file or a directory owned by
// the effective user; look-up errors are returned.
Result<bool> isOwnedHomeEntry(std::string_view path);

// For a path whose read just failed with FileNotFound: a symbolic link there
// (dangling) logs a warning and is DanglingSourceUuid; nothing, a file or a
// directory is success ("missing"); other look-up errors are returned.
Result<void> missingOrDangling(std::string_view path);

}  // namespace kel::operator_beacon
