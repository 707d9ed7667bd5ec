// Wake intents on arbitrary bytes: never crashes; an accepted intent keeps
// every limit the parser promises (targets, reason, collapse key, texts); an
// event name the input is read as alone names itself back.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "push/push_intent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz_support::text(data, size);
  if (auto e = kel::push_intent::parseEvent(in)) {
    fuzz_support::require(kel::push_intent::eventName(*e) == in, "an event names itself");
  }
  auto p = kel::push_intent::parse(in);
  if (!p) return 0;
  const auto& i = p->intent;
  const std::size_t targets = std::visit([](const auto& list) { return list.size(); }, i.targets);
  fuzz_support::require(targets <= kel::push_intent::kMaxTargets, "at most 32 targets");
  fuzz_support::require(i.reason.size() <= 160, "reason within 160 bytes");
  fuzz_support::require(p->collapse_key.size() <= 64, "collapse key within 64 bytes");
  fuzz_support::require(i.intent_id.size() <= 128 && i.origin.host.size() <= 256, "texts within bounds");
  for (unsigned char c : i.reason) fuzz_support::require(c >= 0x20 && c != 0x7F, "reason sanitised");
  char buf[128];
  fuzz_support::require(kel::push_intent::collapseKey(i.origin, buf).size() <= 64, "collapse key cut");
  return 0;
}
