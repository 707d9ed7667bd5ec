// Names read from outside: a Tailscale status document, a peer's machine
// name, a home's host-name record and a fleet listing request. Invariants: a tailnet name has 1 to 253
// bytes, at least two labels and no trailing dot; an accepted machine name
// has 1 to 63 bytes of letters, digits and '-' and round-trips; reading the
// record never changes the file.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/fleet_hosts.h"
#include "ssh/machine_name.h"
#include "ssh/tailnet_name.h"

using fuzz_support::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::text(data, size);
  if (auto name = kel::tailnet_name::parseStatus(text)) {
    require(!name->empty() && name->size() <= kel::tailnet_name::kNameMax, "tailnet name length");
    require(name->find('.') != std::string::npos && name->back() != '.', "tailnet name labels");
  }
  if (auto name = kel::machine_name::parse(text)) {
    require(*name == text && name->size() <= kel::machine_name::kNameMax, "machine name round trip");
    for (char c : *name) require(c == '-' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'), "name byte");
  }
  if (auto reduced = kel::machine_name::reduceHostName(text)) require(kel::machine_name::validName(*reduced), "reduced name");
  if (auto req = kel::fleet_hosts::decodeRequest(text)) {
    const std::string back = "{\"request_id\":" + std::to_string(req->request_id) + "}";
    require(kel::fleet_hosts::decodeRequest(back).has_value(), "fleet request round trip");
  }
  const auto& dir = fuzz_support::Scratch::get();
  const std::string path = dir.file("host-name");
  fuzz_support::writeFile(path, text);
  auto r = kel::machine_name::readRecordedAt(path);
  require(r.has_value(), "record read fails only without memory");
  if (r->state == kel::machine_name::Recorded::State::valid) require(kel::machine_name::validName(r->name), "valid record");
  require(fuzz_support::readFile(path) == text, "reading left host-name as it was");
  return 0;
}
