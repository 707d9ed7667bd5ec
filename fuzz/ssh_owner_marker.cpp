// The owner marker's receipt as a later daemon reads it from ssh/p2: the
// input is the receipt file beside a marker, read as the owner reads it.
// Invariants: the file reads as its bytes parse (the reader takes at most
// one byte past the receipt's limit); a receipt that parses is rendered into
// a text that parses to the same receipt and renders again byte for byte;
// other bytes become a named error, never a crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/ssh_owned_master.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string marker = fuzz_support::Scratch::get().file("p2");
  fuzz_support::writeFile(marker + ".owner-marker", text);
  auto r = kel::ssh::readMarkerReceipt(marker);
  auto parsed = kel::ssh::parseMarkerReceipt(text.substr(0, kel::ssh::kMarkerReceiptMax + 1));
  fuzz_support::require(r.has_value() == parsed.has_value() && (!r || *r == *parsed),
                        "the receipt file reads as its bytes parse");
  if (!r) return 0;
  const std::string once = kel::ssh::renderMarkerReceipt(*r);
  auto again = kel::ssh::parseMarkerReceipt(once);
  fuzz_support::require(static_cast<bool>(again) && *again == *r, "a rendered receipt does not read back");
  fuzz_support::require(kel::ssh::renderMarkerReceipt(*again) == once, "rendered twice differently");
  return 0;
}
