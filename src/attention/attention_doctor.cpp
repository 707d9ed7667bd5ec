#include "attention/attention_doctor.h"

#include <array>

#include <charconv>

namespace kel::attention_doctor {
namespace {

bool safeSurfaceKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A decimal integer: an optional minus and digits only, fitting T.
template <class T>
bool decimal(std::string_view text, T& out) {
  if (text.empty() || text == "-") return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<HookSubmitFailure> parseHookFailureRecord(std::string_view line) {
  std::array<std::string_view, 5> f;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    auto tab = line.find('\t', at);
    if (i < 4) {
      if (tab == std::string_view::npos) return std::nullopt;
      f[i] = line.substr(at, tab - at);
      at = tab + 1;
    } else {
      if (tab != std::string_view::npos) return std::nullopt;
      f[i] = line.substr(at);
    }
  }
  if (f[2] != "state" && f[2] != "clear" && f[2] != "progress") return std::nullopt;
  if (f[4] != "submit_failed" && f[4] != "bin_unresolved") return std::nullopt;
  if (!safeSurfaceKey(f[1])) return std::nullopt;
  HookSubmitFailure r;
  if (!decimal(f[0], r.timestamp_unix) || !decimal(f[3], r.exit_code))
    return std::nullopt;
  if (r.timestamp_unix < 0 || r.exit_code < 1 || r.exit_code > 255) return std::nullopt;
  r.surface_key = f[1];
  r.operation = f[2];
  r.kind = f[4];
  return r;
}

}  // namespace kel::attention_doctor
