#include "cli/neighbour_forms.h"

#include <string>


namespace kel::cli {

std::optional<std::uint64_t> decimal::readUnsigned(std::string_view text, unsigned bits) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  const std::uint64_t max = bits >= 64 ? UINT64_MAX : ((std::uint64_t{1} << bits) - 1);
  std::uint64_t v = 0;
  for (char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative && v != 0) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> daemon::parseBudgetMsArg(std::string_view text) {
  auto v = decimal::readUnsigned(text, 32);
  if (!v || *v < kMinBudgetMs || *v > kMaxBudgetMs) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool mint_env::parseEnvAssignment(std::string_view text) {
  auto eq = text.find('=');
  return eq != std::string_view::npos && eq > 0;
}

}  // namespace kel::cli
