/*
 * Checks SSH agent traffic one frame at a time without changing or keeping it. A caller takes a
 * frame's extent from frameSize, passes the payload to request to learn its kind, and later hands
 * that kind to response with the agent's reply. Parsing is exact: a field that runs short or a
 * byte left over makes the frame invalid.
 */
#include "agent/host_agent_protocol.h"

namespace kel::host_agent_protocol {

namespace {

constexpr std::uint8_t kFailure = 5;
constexpr std::uint8_t kSuccess = 6;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;
constexpr std::uint8_t kExtension = 27;
constexpr std::uint8_t kExtensionFailure = 28;
// A mask, so the two flags may also come together: 6 passes, while 1 or 8 sets a bit outside it
// and is Forbidden.
constexpr std::uint32_t kAllowedSignFlags = 2 | 4;  // RSA SHA-2 256 and 512

// Reads big-endian fields off the front of a payload.
struct Reader {
  std::string_view rest;
  std::optional<std::uint32_t> u32() {
    if (rest.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // higher bits. The bytes 00 00 01 02 give 258.
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
    rest.remove_prefix(4);
    return v;
  }
  // The result is a view into the payload, valid only as long as that buffer. A length that runs
  // past the end fails with its four bytes already consumed, so the reader is of no use after a
  // failure.
  std::optional<std::string_view> string() {
    auto n = u32();
    if (!n || *n > rest.size()) return std::nullopt;
    auto s = rest.substr(0, *n);
    rest.remove_prefix(*n);
    return s;
  }
  std::optional<std::uint8_t> byte() {
    if (rest.empty()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return b;
  }
};

// Must hold before payload[0] is read or substr(1) is taken.
bool bounded(std::string_view payload) { return !payload.empty() && payload.size() <= kFrameMax; }

}  // namespace

Result<std::optional<std::size_t>> frameSize(std::string_view buffered) {
  Reader r{buffered};
  auto len = r.u32();
  if (!len) return std::optional<std::size_t>{};
  // Judged from the length alone, so a bad frame is refused after four bytes instead of being
  // waited for.
  if (*len == 0 || *len > kFrameMax) return fail(Error::InvalidFrame);
  // The subtraction cannot wrap, since u32 succeeded only with four bytes present. A length of 5
  // needs 9 buffered bytes; anything beyond them belongs to the next frame.
  if (buffered.size() - 4 < *len) return std::optional<std::size_t>{};
  return std::optional<std::size_t>(4 + static_cast<std::size_t>(*len));
}

Result<Request> request(std::string_view payload) {
  if (!bounded(payload)) return fail(Error::InvalidFrame);
  Reader r{payload.substr(1)};
  switch (static_cast<std::uint8_t>(payload[0])) {
    case kRequestIdentities:
      if (!r.rest.empty()) return fail(Error::InvalidFrame);
      return Request::identities;
    case kSignRequest: {
      auto key = r.string();
      auto data = r.string();
      auto flags = r.u32();
      // The reads above go on after one has failed, so all three results must be tested before any
      // is used.
      if (!key || !data || !flags || !r.rest.empty()) return fail(Error::InvalidFrame);
      // A signature kind other than the RSA SHA-2 ones is not served.
      if ((*flags & ~kAllowedSignFlags) != 0) return fail(Error::Forbidden);
      return Request::sign;
    }
    case kExtension: {
      auto name = r.string();
      // An unreadable name is malformed, but a readable name of another extension is only
      // Forbidden.
      if (!name) return fail(Error::InvalidFrame);
      if (*name != kSessionBind) return fail(Error::Forbidden);
      auto host_key = r.string();
      auto session = r.string();
      auto signature = r.string();
      auto forwarding = r.byte();
      if (!host_key || !session || !signature || !forwarding || *forwarding > 1 || !r.rest.empty())
        return fail(Error::InvalidFrame);
      return Request::session_bind;
    }
    default:
      return fail(Error::Forbidden);
  }
}

Result<bool> response(Request kind, std::string_view payload) {
  if (!bounded(payload)) return fail(Error::InvalidFrame);
  const auto type = static_cast<std::uint8_t>(payload[0]);
  Reader r{payload.substr(1)};
  if (type == kFailure) {
    if (!r.rest.empty()) return fail(Error::InvalidFrame);
    // A refused listing or signature leaves the connection open; a refused session bind closes it.
    return kind == Request::session_bind;
  }
  switch (kind) {
    case Request::identities: {
      if (type != kIdentitiesAnswer) return fail(Error::InvalidFrame);
      // Bounding the count by the bytes left stops a huge number from driving the loop: with 16
      // bytes left, at most 2 keys are believed.
      auto count = r.u32();
      // Each key takes two strings, eight bytes at the least.
      if (!count || *count > r.rest.size() / 8) return fail(Error::InvalidFrame);
      for (std::uint32_t i = 0; i < *count; ++i) {
        if (!r.string() || !r.string()) return fail(Error::InvalidFrame);
      }
      if (!r.rest.empty()) return fail(Error::InvalidFrame);
      return false;
    }
    case Request::sign:
      if (type != kSignResponse || !r.string() || !r.rest.empty()) return fail(Error::InvalidFrame);
      return false;
    case Request::session_bind:
      if ((type != kSuccess && type != kExtensionFailure) || !r.rest.empty()) return fail(Error::InvalidFrame);
      return type == kExtensionFailure;
  }
  // Reached only by a kind outside the enumerators.
  return fail(Error::InvalidFrame);
}

}  // namespace kel::host_agent_protocol
