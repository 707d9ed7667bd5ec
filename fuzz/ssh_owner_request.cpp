// Owner service requests as the service reads them. Invariants: a request
// that parses is written back by the request writer into a text that
// parses to the same request (written again, byte for byte); other bytes
// become a named error, never a crash.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/ssh_owner_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kel::ssh_owner_wire::parseRequest(text);
  if (!r) return 0;
  const std::string once = kel::ssh_owner_wire::jsonStringify(*r);
  auto again = kel::ssh_owner_wire::parseRequest(once);
  fuzz_support::require(static_cast<bool>(again) || once.size() > kel::ssh_owner_wire::kJsonMax,
                        "a written request does not read back");
  if (again) {
    fuzz_support::require(kel::ssh_owner_wire::jsonStringify(*again) == once, "written twice differently");
  }
  return 0;
}
