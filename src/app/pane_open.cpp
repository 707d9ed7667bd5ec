/*
 * Converts pane-open timings between a struct and one comma-separated line. Decoding splits the
 * text into exactly six fields, then checks version, source and numbers, and any bad field rejects
 * the whole text. Encoding writes the same order, with both directions sharing one name table.
 */
#include "app/pane_open.h"

#include <charconv>
#include <limits>

namespace kel::pane_open {

namespace {

// Indexed by Source's numeric value, and decode casts the index back, so the order must match the
// enum.
constexpr std::array<std::string_view, 5> kSourceNames{"cli", "gui", "ios", "android", "unknown"};

template <class T>
std::optional<std::optional<T>> parseOptional(std::string_view text) {
  // The outer optional is engaged and the inner one empty: valid but absent, unlike the nullopt
  // returned for bad text.
  if (text == "na") return std::optional<std::optional<T>>(std::in_place);
  // Ten digits suffice for 4294967295 and cannot overflow the 64-bit accumulator; the range check
  // below then narrows to T, so 256 fails for a uint8_t.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return std::optional<T>{static_cast<T>(v)};
}

}  // namespace

std::string_view sourceName(Source s) { return kSourceNames[static_cast<std::size_t>(s)]; }

std::optional<std::optional<std::uint32_t>> parseOptionalU32(std::string_view text) {
  return parseOptional<std::uint32_t>(text);
}
std::optional<std::optional<std::uint8_t>> parseOptionalU8(std::string_view text) {
  return parseOptional<std::uint8_t>(text);
}

// The digits view points into buf and lasts only until buf is reused; "na" is a literal and leaves
// buf untouched.
std::string_view optionalNumber(std::optional<std::uint64_t> value, std::span<char, 20> buf) {
  if (!value) return "na";
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), *value);
  (void)ec;  // 20 digits hold any u64
  return std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

std::optional<ClientTiming> ClientTiming::decode(std::string_view text) {
  if (text.size() > kTextMax) return std::nullopt;
  std::array<std::string_view, 6> fields;
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Checked before the store, so extra commas cannot write past the array.
    if (n == fields.size()) return std::nullopt;  // a seventh field
    fields[n++] = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (n != fields.size()) return std::nullopt;
  if (fields[0] != "v1") return std::nullopt;
  ClientTiming t;
  bool named = false;
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (fields[1] == kSourceNames[i]) {
      t.source = static_cast<Source>(i);
      named = true;
    }
  }
  if (!named) return std::nullopt;
  auto gui = parseOptionalU32(fields[2]);
  auto tunnel = parseOptionalU32(fields[3]);
  auto rounds = parseOptionalU8(fields[4]);
  auto mint = parseOptionalU32(fields[5]);
  if (!gui || !tunnel || !rounds || !mint) return std::nullopt;
  t.gui_request_ms = *gui;
  t.rpc_tunnel_verify_ms = *tunnel;
  t.rpc_verify_rounds = *rounds;
  t.mint_ms = *mint;
  return t;
}

std::string ClientTiming::encode() const {
  std::array<char, 20> buf;
  auto num = [&buf](auto v) -> std::string {
    // Copied into a string at once, because the calls in one expression share buf.
    return std::string(optionalNumber(v ? std::optional<std::uint64_t>(*v) : std::nullopt, buf));
  };
  std::string out = "v1,";
  out += sourceName(source);
  out += ',' + num(gui_request_ms) + ',' + num(rpc_tunnel_verify_ms) + ',' + num(rpc_verify_rounds) + ',' +
         num(mint_ms);
  return out;
}

}  // namespace kel::pane_open
