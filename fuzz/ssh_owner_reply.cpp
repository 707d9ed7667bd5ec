// Owner service replies as a client reads them. Invariants: a reply the
// check accepts names the request it answers and an accepting outcome;
// any other bytes become a named error, never a crash.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/ssh_owner_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}}) {
    if (kel::ssh_owner_client::checkReply(text, id)) {
      fuzz_support::require(text.find("changed\"") != std::string_view::npos, "accepted without an accepting outcome");
      fuzz_support::require(text.find(std::to_string(id)) != std::string_view::npos, "accepted another request's id");
    }
  }
  return 0;
}
