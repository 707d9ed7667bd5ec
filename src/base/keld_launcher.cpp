/*
 * Builds the command lines that run a home's launcher through a shell, with the sentences and
 * range text that go with them. The functions only format strings and run nothing. Apart from
 * hostStopCommand, the command builders insert `home` unchecked, so the caller must pass a word
 * the shell already reads as the path.
 */
#include "base/keld_launcher.h"

#include <algorithm>

#include <fmt/format.h>

namespace kel::keld_launcher {

std::string of(std::string_view home) {
  std::string out(home);
  out += kPath;
  return out;
}

std::string budgetWord(std::uint32_t ms) { return fmt::format("{}{}", kBudgetOption, ms); }

std::string budgetRangeText() { return fmt::format("[{}, {}]", kBudgetMinMs, kBudgetMaxMs); }

std::string ensureCommand(std::string_view env, std::string_view home, std::uint32_t budget_ms) {
  // A budget of 50 goes out as 100, and 700000 as 600000.
  return fmt::format("{}KEL_HOME={} {} {} {} {} {}", env, home, of(home), kDaemonVerb, kEnsure, kForeignHome,
                     budgetWord(std::clamp<std::uint32_t>(budget_ms, kBudgetMinMs, kBudgetMaxMs)));
}

std::optional<std::string> hostStopCommand(std::string_view home) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789~_@%+:,./-";
  // The home is inserted unquoted, so one character outside kPlain yields no command: "/srv/my
  // kel" fails on its space.
  if (home.empty() || home.front() == '-' || home.find_first_not_of(kPlain) != std::string_view::npos) {
    return std::nullopt;
  }
  return fmt::format("KEL_HOME={0} {1} {2} --stop", home, of(home), kDaemonVerb);
}

std::string checkHomeCommand(std::string_view home) {
  return fmt::format("KEL_HOME={} {} {} {} {}", home, of(home), kDaemonVerb, kCheckHome, kForeignHome);
}

std::string backingIdsCommand(std::string_view home) {
  return fmt::format("KEL_HOME={} {} {} {}", home, of(home), kListVerb, kBackingIds);
}

std::string noInstalledDaemonSentence(std::string_view host_word) {
  return fmt::format("NoInstalledDaemon: this host's home has no kel installed; run `kel up {} --no-attach` to install it",
                     host_word);
}

// `test -e` follows links and fails on a dangling one; `test -h` catches that case, so the command
// still runs.
std::string whenInstalled(std::string_view keld, std::string_view command, std::string_view refusal_word) {
  // Only a name with nothing at it is a home without kel: whatever else
  // lies there is run, so the refusal that names it is the one the user reads.
  return fmt::format("if test -e {0} || test -h {0}; then {1}; else printf '%s\\n' {2} >&2; exit 1; fi", keld,
                     command, refusal_word);
}

}  // namespace kel::keld_launcher
