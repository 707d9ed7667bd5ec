// What the attention doctor reads of the agent hooks' failure log,
// "<home>/attention-hook-failures.log": one record per line, five fields
// separated by single tabs:
//   timestamp (decimal, >= 0, signed 64-bit) | surface key (1..128 bytes of
//   [A-Za-z0-9.:_-]) | operation ("state", "clear", "progress") |
//   exit code (decimal 1..255) | kind ("submit_failed", "bin_unresolved")
//
// Not built yet: the doctor's report (collect) grows here; only the record
// parser exists, for the send guard. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::attention_doctor {

struct HookSubmitFailure {
  std::int64_t timestamp_unix = 0;
  std::string_view surface_key;
  std::string_view operation;
  std::string_view kind;
  std::int32_t exit_code = 0;
};

// The record of one line (without its newline), or nothing when the line
// breaks any rule above. Texts view the line.
std::optional<HookSubmitFailure> parseHookFailureRecord(std::string_view line);

}  // namespace kel::attention_doctor
