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
  return fmt::format("{}KEL_HOME={} {} {} {} {} {}", env, home, of(home), kDaemonVerb, kEnsure, kForeignHome,
                     budgetWord(std::clamp<std::uint32_t>(budget_ms, kBudgetMinMs, kBudgetMaxMs)));
}

std::string checkHomeCommand(std::string_view home) {
  return fmt::format("KEL_HOME={} {} {} {} {}", home, of(home), kDaemonVerb, kCheckHome, kForeignHome);
}

std::string backingIdsCommand(std::string_view home) {
  return fmt::format("KEL_HOME={} {} {} {}", home, of(home), kListVerb, kBackingIds);
}

std::string whenInstalled(std::string_view keld, std::string_view command) {
  return fmt::format("if test -x {0}; then {1}; else printf '%s\\n' '{2}' >&2; exit 1; fi", keld, command,
                     kNoInstalledDaemon);
}

}  // namespace kel::keld_launcher
