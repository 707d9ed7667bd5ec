/*
 * Pure checks on option text: one yields a number within the budget's bounds, the other a yes or
 * no.
 */
#include "cli/neighbour_forms.h"

#include <string>

#include "base/decimal.h"
#include "base/keld_launcher.h"

namespace kel::cli {

std::optional<std::uint32_t> daemon::parseBudgetMsArg(std::string_view text) {
  auto v = decimal::readUnsigned(text, 32);
  if (!v || *v < keld_launcher::kBudgetMinMs || *v > keld_launcher::kBudgetMaxMs) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool mint_env::parseEnvAssignment(std::string_view text) {
  // "A=" passes; "=x" has its sign at 0 and fails.
  auto eq = text.find('=');
  return eq != std::string_view::npos && eq > 0;
}

}  // namespace kel::cli
