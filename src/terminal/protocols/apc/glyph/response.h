// Glyph protocol replies: ESC "_25a1;" BODY ESC "\", BODY being
// "s;fmt=" FORMATS, "q;cp=" HEX ";status=" COVERAGE,
// "r;cp=" HEX ";status=" DIGIT [";reason=" REASON] or
// "c;status=" DIGIT [";reason=" REASON]; HEX lower case without leading
// zeros, DIGIT 0 for ok and 1 for err. Plain values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kel::terminal::apc::glyph::response {

enum class Status : std::uint8_t { ok = 0, err = 1 };

struct Response {
  struct Support {
    std::uint8_t fmt = 1;  // bit 0 glyf, bit 1 colrv0, bit 2 colrv1
  };
  struct Query {
    std::uint32_t cp = 0;
    std::uint8_t status = 0;  // bit 0 system, bit 1 glossary
  };
  struct Register {
    // A reason word: "out_of_namespace", "composite_unsupported",
    // "hinting_unsupported", "malformed_payload", "payload_too_large" or the
    // text of another reason ("out_of_memory").
    std::optional<std::string_view> reason;
    std::uint32_t cp = 0;
    Status status = Status::ok;
  };
  struct Clear {
    std::optional<std::string_view> reason;
    Status status = Status::ok;
  };
  std::variant<Support, Query, Register, Clear> v;

  // Appends the reply bytes to `out`.
  void formatWire(std::string& out) const;
};

}  // namespace kel::terminal::apc::glyph::response
