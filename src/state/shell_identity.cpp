#include "state/shell_identity.h"

#include "base/decimal.h"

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

Result<void> validateSemanticIdentity(std::string_view handle, std::string_view backing_id) {
  auto h = handleForBackingId(backing_id);
  if (!h || *h != handle) return fail(Error::InvalidShellIdentity);
  return {};
}

std::optional<std::uint64_t> publicShellOrdinal(std::string_view text) {
  if (auto o = parseDurableShellOrdinal(text)) return o;
  if (auto split = parseSplitBackingId(text)) return split->handle_ordinal;
  return std::nullopt;
}

std::uint64_t backingGenerationSortKey(std::string_view text) {
  auto split = parseSplitBackingId(text);
  return split ? split->generation : 0;
}

std::optional<std::uint32_t> parseShellIndex(std::string_view prefix, std::string_view text) {
  if (text.size() < prefix.size() || text.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto v = decimal::readUnsigned(text.substr(prefix.size()), 32);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool isReconcilableShellId(std::string_view id, std::string_view prefix) {
  return parseDurableShellOrdinal(id) || parseSplitBackingId(id) ||
         parseShellIndex(prefix, id).has_value();
}

bool shellIdentityLessThan(std::string_view prefix, std::string_view a, std::string_view b) {
  if (a == b) return false;
  auto oa = publicShellOrdinal(a);
  auto ob = publicShellOrdinal(b);
  if (oa.has_value() != ob.has_value()) return !oa.has_value();
  if (oa) {
    if (*oa != *ob) return *oa < *ob;
    auto ga = backingGenerationSortKey(a);
    auto gb = backingGenerationSortKey(b);
    if (ga != gb) return ga < gb;
  } else {
    std::uint32_t ia = parseShellIndex(prefix, a).value_or(UINT32_MAX);
    std::uint32_t ib = parseShellIndex(prefix, b).value_or(UINT32_MAX);
    if (ia != ib) return ia < ib;
  }
  // std::string_view compares through char_traits<char>, which orders bytes
  // as unsigned, a proper prefix first.
  return a < b;
}

Result<std::string_view> pathComponent(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return fail(Error::InvalidShellIdentity);
  }
  return id;
}

}  // namespace kel::shell_identity
