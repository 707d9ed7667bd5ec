// What the daemon's push client reads from outside, one arm per first byte:
// a gateway's HTTP answer fed in pieces, a gateway's per-target answer
// document, a gateway URL (setting file or environment), a phone's
// registered origin, and the device store file.
// Invariants: an accepted answer's head ends the head and its body lies
// inside the 65,536-byte buffer; a bound answer gives one status per target;
// a parsed URL keeps its limits (host <= 253 bytes, a port, a path from
// "/", http only to 127/8); a normalised origin is no longer than its input
// and normalises to itself; every device the store loads passes the
// registration rules again.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "push/push_client.h"
#include "push/push_config.h"
#include "push/push_devices.h"
#include "push/push_gateway.h"

namespace {

using fuzz_support::require;

void answer(std::string_view in) {
  std::size_t step = in.empty() ? 1 : (static_cast<unsigned char>(in[0]) % 13) + 1;
  std::size_t at = 0;
  std::vector<char> buffer(kel::push_gateway::kAnswerMax);
  auto read = [&](std::span<char> out) -> kel::Result<std::size_t> {
    std::size_t n = std::min({step, out.size(), in.size() - at});
    std::memcpy(out.data(), in.data() + at, n);
    at += n;
    return n;
  };
  auto r = kel::push_gateway::readHttpMessage(read, buffer);
  if (!r) return;
  require(r->head.ends_with("\r\n\r\n"), "the head ends at its terminator");
  require(r->head.data() == buffer.data(), "the head starts the buffer");
  require(r->body.data() == r->head.data() + r->head.size(), "the body follows the head");
  require(r->head.size() + r->body.size() <= buffer.size(), "head and body fit the buffer");
}

void document(std::string_view in) {
  kel::push_intent::Targets tokens = std::vector<kel::push_intent::Target>{
      {kel::push_devices::Token{"T1"}, kel::push_devices::Platform::apns},
      {kel::push_devices::Token{"T2"}, kel::push_devices::Platform::fcm}};
  kel::push_intent::Targets caps = std::vector<kel::push_capability::Capability>{{"c1"}};
  for (const auto* targets : {&tokens, &caps}) {
    auto r = kel::push_client::bindResponse(in, *targets);
    if (r) require(r->size() == (targets == &tokens ? 2u : 1u), "one status per target");
  }
}

void url(std::string_view in) {
  auto r = kel::push_gateway::parseUrl(in);
  (void)kel::push_config::parseUrlHost(in);
  (void)kel::push_gateway::parsePort(in);
  if (!r) return;
  require(!r->host.empty() && r->host.size() <= 253, "a host within its limit");
  require(r->port != 0, "a port");
  require(r->path.starts_with("/"), "a path from /");
  if (r->scheme == kel::push_gateway::Scheme::loopback_http)
    require(kel::push_gateway::isIpv4Loopback(r->host), "http only to loopback");
}

void origin(std::string_view in) {
  auto r = kel::push_config::normalizeRegisteredOrigin(in);
  if (!r) return;
  require(r->size() <= in.size(), "never longer than the input");
  auto again = kel::push_config::normalizeRegisteredOrigin(*r);
  require(again && *again == *r, "normalised once for all");
}

void store(std::string_view in) {
  auto& scratch = fuzz_support::Scratch::get();
  scratch.clear();
  fuzz_support::writeFile(scratch.file("push-devices.json"), in);
  kel::push_devices::Store s(scratch.path());
  s.load();
  for (auto& d : s.snapshot()) {
    require(kel::push_devices::validateDeviceId(d.device_id).has_value(), "a loaded id passes the rules");
    require(kel::push_devices::validateCredential(d.credential).has_value(), "a loaded credential passes the rules");
    (void)kel::push_devices::parsePlatform(kel::push_devices::platformName(d.platform));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: answer(in); break;
    case 1: document(in); break;
    case 2: url(in); break;
    case 3: origin(in); break;
    case 4: store(in); break;
  }
  return 0;
}
