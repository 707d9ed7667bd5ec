// The "acquired" and "binding" members of an owner reply, as the client
// pool reads them. Invariant: a binding that reads back is written by the
// binding writer into a text that reads back to the same binding.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strict_json.h"
#include "fuzz_support.h"
#include "ssh/ssh_owner_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 32768 || !kel::strict_json::bounded(text, 16)) return 0;
  auto tree = kel::strict_json::parseTree(text);
  if (!tree) return 0;
  (void)kel::ssh_owner_wire::acquiredFrom(tree->root());
  auto b = kel::ssh_owner_wire::bindingFrom(tree->root());
  if (!b) return 0;
  std::string again;
  kel::ssh_executable::appendBindingJson(again, *b);
  auto back_tree = kel::strict_json::parseTree(again);
  fuzz_support::require(back_tree.has_value(), "written binding parses");
  auto back = kel::ssh_owner_wire::bindingFrom(back_tree->root());
  fuzz_support::require(back.has_value() && *back == *b, "binding round trip");
  return 0;
}
