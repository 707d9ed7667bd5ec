// The daemon's program status reply, read apart from the exchange that got
// it: it is input from another process, and reading it needs no daemon.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/hex.h"
#include "base/strict_json.h"
#include "cli/shell_program.h"

namespace kel::shell_program {

using std::string_view;

namespace {

bool hex32(string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return hex::digitValue(c) >= 0; });
}

}  // namespace

// Three outcomes leave here: an entry with a lifecycle, an entry without one, and `unavailable`.
// Any missing member, wrong type or unknown word gives the last, never a half-filled entry.
ProgramObservation readProgramReply(string_view backing, string_view reply) {
  using K = strict_json::Value::Kind;
  const ProgramObservation unavailable{ProgramObservation::Kind::unavailable, std::nullopt};
  if (reply.size() > 1024) return unavailable;
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != K::Object) return unavailable;
  const auto& root = tree->root();
  const auto* key = root.find("surface_key");
  const auto* broker = root.find("broker_instance");
  const auto* status = root.find("status");
  const auto* instance = root.find("instance");
  const auto* program = root.find("program");
  // The reply must name the very backing id that was asked about, so an answer for another shell
  // is not taken for this one.
  if (!key || key->kind != K::String || key->text != backing || !broker || broker->kind != K::String ||
      !hex32(broker->text) || !status || status->kind != K::String)
    return unavailable;
  if (status->text == "absent") {
    // "absent" is believed only when instance and program are both present as null; leaving them
    // out is not enough.
    if (!instance || instance->kind != K::Null || !program || program->kind != K::Null) return unavailable;
    return ProgramObservation{ProgramObservation::Kind::entry, std::nullopt};
  }
  if (status->text != "available" || !instance || instance->kind != K::String || !hex32(instance->text) || !program)
    return unavailable;
  // A known instance with a null program is still an entry, only without a lifecycle, and
  // combineProgramLifecycle then clears the slot.
  if (program->kind == K::Null) return ProgramObservation{ProgramObservation::Kind::entry, std::nullopt};
  const auto* state = program->find("state");
  const auto* ts = program->find("ts");
  std::int64_t seconds = 0;
  if (program->kind != K::Object || !state || state->kind != K::String || !ts || ts->kind != K::Number ||
      !strict_json::detail::integerFrom(ts->text, seconds) || seconds < 0)
    return unavailable;
  auto parsed = attention::parseState(state->text);
  if (!parsed) return unavailable;
  return ProgramObservation{ProgramObservation::Kind::entry, attention::Lifecycle{seconds, *parsed}};
}

}  // namespace kel::shell_program
