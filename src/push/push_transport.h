// The provider transport's HTTP/1.1 side: the response reader the FCM
// sender, the OAuth token client and the Play Integrity client share. One
// response per connection ("connection: close"), read entirely inside fixed
// buffers; every excess or malformation is a named error.
//
// Not built yet: the pooled TLS links, the APNs and FCM senders and the
// Google clients.
// Each client owns its buffers and uses them under its own serialisation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "push/push_h2.h"

namespace kel::push_transport {

struct Http1Buffers {
  std::array<char, 8192> head;
  std::array<char, 32768> body;
};

struct Http1Response {
  std::uint16_t status = 0;
  std::string_view body;  // into Http1Buffers::body
  std::string_view head;  // into Http1Buffers::head, up to its empty line
};

// ResponseTooLarge, ProviderProtocol, ProviderUnreachable.
Result<Http1Response> readHttp1(const push_h2::Io& io, Http1Buffers& buffers);
// The first field of that name (any case), trimmed of spaces and tabs.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name);

}  // namespace kel::push_transport
