// The byte stream under the provider clients: one TLS link seen as reads
// that return at least one byte and writes of all bytes.
//
// Not built yet: the HTTP/2 client and HPACK that APNs needs.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::push_h2 {

struct Io {
  // At least one byte, or ConnectionClosed, TransportFailed, WouldBlock.
  std::function<Result<std::size_t>(std::span<char>)> read;
  std::function<Result<void>(std::string_view)> write;
};

}  // namespace kel::push_h2
