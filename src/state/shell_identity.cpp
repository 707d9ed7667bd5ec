#include "state/shell_identity.h"

namespace kel::shell_identity {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits (already checked) into u64; none on overflow.
std::optional<std::uint64_t> readDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parseDurableShellOrdinal(std::string_view text) {
  if (text.size() < 2 || text[0] != 's') return std::nullopt;
  if (text == "s0") return 0;
  if (text[1] < '1' || text[1] > '9') return std::nullopt;
  return readDecimal(text.substr(1));
}

std::optional<std::uint64_t> parseBackingGeneration(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(dot + 1);
  if (rest.size() < 2 || rest[0] != 'g' || rest[1] < '1' || rest[1] > '9') return std::nullopt;
  return readDecimal(rest.substr(1));
}

std::optional<SplitBackingId> parseSplitBackingId(std::string_view text) {
  auto k = text.rfind('.');
  if (k == std::string_view::npos || k < 2) return std::nullopt;
  if (text[0] != 's') return std::nullopt;
  std::uint64_t ordinal = 0;
  if (k == 2 && text[1] == '0') {
    ordinal = 0;
  } else {
    if (text[1] < '1' || text[1] > '9') return std::nullopt;
    auto o = readDecimal(text.substr(1, k - 1));
    if (!o) return std::nullopt;
    ordinal = *o;
  }
  auto gen = parseBackingGeneration(text);
  if (!gen) return std::nullopt;
  return SplitBackingId{text.substr(0, k), ordinal, *gen};
}

Result<std::string_view> handleForBackingId(std::string_view text) {
  if (auto split = parseSplitBackingId(text)) return split->handle;
  if (text.find('.') == std::string_view::npos) return text;
  return fail(Error::InvalidShellIdentity);
}

std::string_view unscopedHandle(std::string_view text) {
  auto slash = text.find('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace kel::shell_identity
