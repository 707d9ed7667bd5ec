// Why one step of reaching a remote daemon failed, rendered as one short
// line for messages and logs: either the step failed inside this process
// (an error, perhaps a timeout), or an `ssh` command ended badly, in which
// case its standard error is condensed to one phrase of a fixed table so no
// remote text is ever echoed. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kel::rpc_failure {

enum class Step : std::uint8_t { remote_home, target_admission, master_check, rpc_forward, tunnel_watchdog };
std::string_view stepName(Step step);

inline constexpr std::size_t kPhraseCount = 22;

struct StderrSummary {
  std::optional<std::uint8_t> phrase;
  bool control_socket = false;
  bool empty = false;
};

// How the ssh process ended.
struct Term {
  enum class Kind : std::uint8_t { exited, signal, stopped, unknown } kind = Kind::exited;
  std::uint32_t value = 0;
};

struct Execution {
  Error err = Error::Unexpected;
  std::optional<std::uint32_t> timeout_ms;
};
struct Command {
  StderrSummary stderr_summary;
  Term term;
};

inline constexpr std::size_t kReasonMax = 384;

struct Failure {
  Step step = Step::remote_home;
  std::variant<Execution, Command> cause;

  // Looks at the first 16,384 bytes of standard error only.
  static Failure command(Step step, Term term, std::string_view stderr_bytes);
  // "<Category>: step=<step> …" in `out` (384 bytes always suffice).
  std::string_view reason(Error category, std::span<char, kReasonMax> out) const;
};

StderrSummary summarizeStderr(std::string_view stderr_bytes);

}  // namespace kel::rpc_failure
