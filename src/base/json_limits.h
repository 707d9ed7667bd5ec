// Bounded reading of small JSON documents from peers: the text's size, its
// UTF-8, its nesting, its members over the whole document and the bytes of
// all keys and string values together are checked before anything reads a
// member, and no key or string may hold a zero byte. The root is depth 1.
//
// Used by the session host for what attaching clients declare, and by the
// client-metadata decoder. Pure, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/strict_json.h"

namespace kel::json_limits {

struct Limits {
  std::size_t bytes_max = 0;
  std::size_t string_bytes_max = 0;
  std::size_t members_max = 0;
  std::size_t depth_max = 0;
};

// PayloadTooLarge over `bytes_max`; InvalidDocument for anything else out of
// bounds, for text that is not JSON, and for a root that is not an object.
Result<strict_json::Tree> parseObject(std::string_view text, const Limits& limits);

}  // namespace kel::json_limits
