// The "budgets" object of owner requests. Invariants: a document the reader
// takes writes back into one it reads as the same record, and the writer's
// output of any record always reads back.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/ssh_budgets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::ssh_budgets;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = fromJson(text);
  if (b) {
    auto back = fromJson(toJson(*b));
    fuzz_support::require(back.has_value() && *back == *b, "written budgets read back");
  }
  if (parseOverride(text)) fuzz_support::require(!text.empty(), "empty override parsed");
  return 0;
}
