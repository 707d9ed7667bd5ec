// The daemon's reader of push_register (method 19) requests, with the
// registration rules it applies next. Invariants: a refusal is one of the
// fixed texts (printable, never the payload's bytes); a request that reads
// encodes to a document that reads back as the same request; every rule
// failure has a refusal text of its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/rpc_server.h"
#include "fuzz_support.h"
#include "push/push_devices.h"

namespace {

namespace rpc_server = kel::rpc_server;
namespace push_devices = kel::push_devices;
using fuzz_support::require;

// An empty text fails too, so a refusal with no wording is caught as well as one with stray bytes.
// Only 0x20 to 0x7E passes: a tab (0x09), DEL (0x7F) or a UTF-8 lead byte such as 0xC3 makes it
// false.
bool printable(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

// Writes the keys of whichever credential the request holds, never both sets. A field added to the
// request has to be written here and compared in same(), or the round trip stops covering it.
std::string encode(const rpc_server::PushRegisterRequest& r) {
  std::string out = "{\"device_id\":";
  fuzz_support::appendJsonString(out, r.device_id);
  out += ",\"platform\":";
  fuzz_support::appendJsonString(out, push_devices::platformName(r.platform));
  if (const auto* token = std::get_if<push_devices::Token>(&r.credential)) {
    out += ",\"push_token\":";
    fuzz_support::appendJsonString(out, token->push_token);
  } else {
    // std::get throws on any other alternative, so a third kind of credential needs its own branch
    // here and in same().
    const auto& reg = std::get<push_devices::Registration>(r.credential);
    out += ",\"capability\":";
    fuzz_support::appendJsonString(out, reg.capability);
    out += ",\"gateway\":";
    fuzz_support::appendJsonString(out, reg.gateway);
    // The expiry goes out as a bare JSON number, not a quoted string.
    out += ",\"capability_expires_at_ms\":" + std::to_string(reg.expires_at_ms);
  }
  out += '}';
  return out;
}

bool same(const rpc_server::PushRegisterRequest& a, const rpc_server::PushRegisterRequest& b) {
  // The index comparison must come first: it ensures b holds the same alternative as a, so the
  // std::get calls on b below cannot throw.
  if (a.device_id != b.device_id || a.platform != b.platform || a.credential.index() != b.credential.index())
    return false;
  if (const auto* t = std::get_if<push_devices::Token>(&a.credential))
    return t->push_token == std::get<push_devices::Token>(b.credential).push_token;
  const auto& x = std::get<push_devices::Registration>(a.credential);
  const auto& y = std::get<push_devices::Registration>(b.credential);
  return x.capability == y.capability && x.gateway == y.gateway && x.expires_at_ms == y.expires_at_ms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz_support::text(data, size);
  auto read = rpc_server::decodePushRegister(in);
  if (const auto* refusal = std::get_if<std::string_view>(&read)) {
    require(printable(*refusal), "a refusal is a fixed printable text");
    return 0;
  }
  auto& request = std::get<rpc_server::PushRegisterRequest>(read);
  // Values are compared rather than texts, since the input may space or order its JSON differently
  // from encode().
  auto again = rpc_server::decodePushRegister(encode(request));
  const auto* back = std::get_if<rpc_server::PushRegisterRequest>(&again);
  // back is null when the second read is refused; the && then fails the check before it is
  // dereferenced.
  require(back && same(*back, request), "a request read encodes to the same request");

  // A rule failure is an ordinary outcome here and only its text is checked. The credential is
  // validated even when the device id fails.
  if (auto ok = push_devices::validateDeviceId(request.device_id); !ok)
    require(printable(push_devices::refusalText(ok.error())), "a device id refusal has its text");
  if (auto ok = push_devices::validateCredential(request.credential); !ok)
    require(printable(push_devices::refusalText(ok.error())), "a credential refusal has its text");
  return 0;
}
