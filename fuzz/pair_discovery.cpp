// What pairing's host-key discovery reads from other programs and files,
// one arm per first byte: a public-key line, ssh-keyscan's text, the hidden
// resolver child's output, and a server's "-G" configuration (through a
// runner that answers with the input).
// Invariants: an accepted key's canonical line parses back to the same key
// and fingerprint; the observed key is one of the scanned lines' keys and
// its line parses back to it; every resolver target is rebuilt to a text
// that reads back as itself; a configuration yields at most 16 sources, each
// a ".pub" file, within the record's capacities.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "push/pair_identity.h"
#include "push/pair_probe.h"

namespace {

using fuzz_support::require;
namespace pi = kel::pair_identity;
namespace pp = kel::pair_probe;

void key(std::string_view in) {
  auto k = pi::parseKey(in);
  if (!k) return;
  require(k->fingerprint.size() == 50 && pi::canonicalFingerprint(k->fingerprint).has_value(), "a canonical fingerprint");
  auto again = pi::parseKey(k->line);
  require(again && again->sameKey(*k) && again->line == k->line, "the line parses back to the key");
}

void observation(std::string_view in) {
  auto k = pi::parseObservation(in);
  if (!k) return;
  auto again = pi::parseKey(k->line);
  require(again && again->sameKey(*k), "the observed key's line parses back");
}

void resolver(std::string_view in) {
  auto t = pp::parseResolverOutput(in, 22);
  if (!t) return;
  require(!t->items.empty() && t->items.size() <= pp::kMaxTargets, "1 to 64 targets");
  std::string rebuilt = t->skipped_scope ? "scope_skipped\n" : "ok\n";
  for (const auto& target : t->items) {
    require(target.text.size() <= pp::kTargetTextMax, "a short target text");
    rebuilt += target.text + "\n";
  }
  auto again = pp::parseResolverOutput(rebuilt, 22);
  require(again && again->items.size() == t->items.size(), "the rebuilt output reads back");
  for (std::size_t i = 0; i < t->items.size(); ++i) require(again->items[i].text == t->items[i].text, "same texts");
}

void configuration(std::string_view in) {
  pi::Environment env;
  std::string out(in);
  env.runner = [&](std::span<const std::string>, std::uint32_t, std::size_t) -> kel::Result<pp::RunOutput> {
    return pp::RunOutput{out, {kel::process_compat::Term::Kind::exited, 0}};
  };
  env.trusted = [](std::string_view) { return true; };
  env.monotonic_ms = [] { return std::int64_t{0}; };
  pi::Discovery d(std::move(env));
  (void)d.readConfig("/bin/sh", true, 5000);
  require(d.sources.size() <= pi::kConfiguredKeysMax, "at most 16 configured sources");
  require(d.groups.size() <= 1 && d.skipped.size() <= pi::kMaxDiagnostics, "within capacity");
  for (const auto& s : d.sources) require(s.path.ends_with(".pub"), "only public halves are read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: key(in); break;
    case 1: observation(in); break;
    case 2: resolver(in); break;
    case 3: configuration(in); break;
  }
  return 0;
}
