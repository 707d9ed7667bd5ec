// The kitty CSI u key parser the session host reads its detach key with (the
// bytes after ESC [). Invariants: an accepted key ends with 'u' inside the
// input; what follows it does not change the result; and the key rendered
// canonically parses back to the same values.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "session_host/util.h"

using fuzz_support::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz_support::text(data, size);
  const auto k = kel::util::parseKittyCsiU(in);
  if (!k) return 0;
  require(k->consumed >= 1 && k->consumed <= in.size() && in[k->consumed - 1] == 'u', "accepted key ends with u");
  const auto prefix = kel::util::parseKittyCsiU(in.substr(0, k->consumed));
  require(prefix && *prefix == *k, "trailing bytes change the key");
  if (k->modifiers < 0xFFFFFFFFu) {
    std::string canon = std::to_string(k->key_code) + ";" + std::to_string(k->modifiers + 1) + ":" +
                        std::to_string(k->event_type) + "u";
    auto again = kel::util::parseKittyCsiU(canon);
    require(again && again->key_code == k->key_code && again->modifiers == k->modifiers &&
                again->event_type == k->event_type && again->consumed == canon.size(),
            "canonical rendering reads back");
  }
  return 0;
}
