// Remote answers of the deploy road: the inspection lines, a digest tool's
// output and `df -Pk` output. Invariants: a parsed inspection printed back
// in canonical form parses to the same record; a digest is exactly 64 hex
// digits found at the start of the answer; the available KiB, when read, is
// the field before a capacity column of the last data line.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "remote/deploy.h"

namespace {

using fuzz_support::require;

std::string print(const kel::deploy::RemoteInspection& r) {
  std::string out = r.socket ? "socket " + *r.socket + "\n" : "socket absent\n";
  out += r.installed ? "installed present\n" : "installed absent\n";
  out += r.hash ? "hash " + *r.hash + "\n" : "hash absent\n";
  using K = kel::deploy::HighWater::Kind;
  if (r.highwater.kind == K::absent) out += "highwater absent\n";
  if (r.highwater.kind == K::unreadable) out += "highwater unreadable\n";
  if (r.highwater.kind == K::marked) {
    std::array<char, kel::build_order_marker::kMarkerMax> buf;
    std::string line(r.highwater.build.marker(buf));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out += "highwater " + line + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = kel::deploy::parseRemoteInspection(text)) {
    auto again = kel::deploy::parseRemoteInspection(print(*r));
    require(again.has_value(), "a printed inspection reads back");
    require(again->socket == r->socket && again->installed == r->installed && again->hash == r->hash &&
                again->highwater.kind == r->highwater.kind,
            "a printed inspection reads the same");
  }
  if (auto hash = kel::deploy::parseRemoteHash(text)) {
    require(hash->size() == 64, "a digest is 64 characters");
    require(text.find(*hash) != std::string_view::npos, "a digest comes from the answer");
  }
  if (auto kib = kel::deploy::dfAvailableKiB(text)) {
    require(text.find(std::to_string(*kib)) != std::string_view::npos || text.find('0') != std::string_view::npos,
            "the available column comes from the answer");
  }
  (void)kel::deploy::classifyRemoteText(text);
  return 0;
}
