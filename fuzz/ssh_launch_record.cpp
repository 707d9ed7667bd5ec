// Prepared SSH launch documents and the verb's base64 words. Invariants: a
// document the reader takes writes back into bytes that read as the same
// record and write again byte for byte (the manifest is computed over them);
// the words decode only to records that validate.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "ssh/ssh_launch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::ssh_launch;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = fromBytes(text)) {
    const std::string doc = r->document();
    auto again = fromBytes(doc);
    fuzz_support::require(again.has_value() && *again == *r, "written record reads back");
    fuzz_support::require(again->document() == doc, "second write is byte-identical");
  }
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size(); i += kWordMax) words.push_back(text.substr(i, kWordMax));
  if (auto d = decode(words, std::nullopt)) {
    fuzz_support::require(d->parsed.validate().has_value(), "decoded record validates");
    fuzz_support::require(!d->parsed.view.has_value(), "view matched the command line");
  }
  if (auto b = decodeBase64Url(text)) fuzz_support::require(encodeBase64Url(*b) == text, "base64 is canonical");
  return 0;
}
