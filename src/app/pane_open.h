// Pane-open timings: what the client that opened a pane measured before the
// shell started, handed to the new shell's session host and attach client in
// KEL_PANE_OPEN_TIMING so that both can log it beside their own figures.
//
// Text form, at most 80 bytes, six comma-separated fields:
//   v1,<source>,<gui_request_ms>,<rpc_tunnel_verify_ms>,<rpc_verify_rounds>,<mint_ms>
// source is one of cli, gui, ios, android, unknown; each number is decimal
// without leading zeros, or "na" when absent. Example: v1,gui,12,na,1,340.
//
// Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kel::pane_open {

enum class Source : std::uint8_t { cli = 0, gui = 1, ios = 2, android = 3, unknown = 4 };

inline constexpr std::size_t kTextMax = 80;

std::string_view sourceName(Source s);

struct ClientTiming {
  std::optional<std::uint32_t> gui_request_ms;
  std::optional<std::uint32_t> rpc_tunnel_verify_ms;
  std::optional<std::uint32_t> mint_ms;
  Source source = Source::unknown;
  std::optional<std::uint8_t> rpc_verify_rounds;

  // None for any malformed text.
  static std::optional<ClientTiming> decode(std::string_view text);
  // The six-field text form.
  std::string encode() const;

  friend bool operator==(const ClientTiming&, const ClientTiming&) = default;
};

// A field: valid with a value, valid and absent ("na"), or invalid (none).
std::optional<std::optional<std::uint32_t>> parseOptionalU32(std::string_view text);
std::optional<std::optional<std::uint8_t>> parseOptionalU8(std::string_view text);

// The decimal digits of the value, or "na", written into buf.
std::string_view optionalNumber(std::optional<std::uint64_t> value, std::span<char, 20> buf);

}  // namespace kel::pane_open
