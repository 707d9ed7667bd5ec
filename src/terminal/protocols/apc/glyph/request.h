// Glyph protocol requests: a program registers its own outlines for private
// use code points, asks whether a code point is covered, and clears what it
// registered. Requests are APC strings "25a1;" BODY; this module collects the
// body, classifies it and reads its options.
//
// BODY is "s" (support, anything after "s;" ignored), "q;" OPTIONS,
// "c;" OPTIONS or "r;" OPTIONS ";" PAYLOAD. OPTIONS are KEY "=" VALUE items
// separated by ";": the first "=" splits, items without "=" are skipped, keys
// are case-sensitive, the last occurrence wins, unknown keys are ignored.
// A register PAYLOAD is everything after the request's last ";": standard
// base64 of one TrueType simple-glyph description (glyf table entry).
//
// Runs on the thread that feeds the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "terminal/model/glyph/glossary.h"

namespace kel::terminal::apc::glyph::request {

inline constexpr std::size_t kMaxPayloadBytes = 65536;  // decoded glyf bytes
inline constexpr std::size_t kMaxPoints = 5461;

enum class Reply : std::uint8_t { none = 0, all = 1, failures = 2 };
enum class Format : std::uint8_t { glyf = 0, colrv0 = 1, colrv1 = 2 };
enum class Size : std::uint8_t { height = 0, advance = 1, contain = 2, cover = 3, stretch = 4 };
struct Align {
  enum class Horizontal : std::uint8_t { start = 0, center = 1, end = 2 };
  enum class Vertical : std::uint8_t { start = 0, center = 1, end = 2, baseline = 3 };
  Horizontal horizontal = Horizontal::center;
  Vertical vertical = Vertical::center;
};
struct Pad {
  double top = 0, right = 0, bottom = 0, left = 0;
};

// The value text of the last item with that key, or nothing.
std::optional<std::string_view> optionValue(std::string_view options, std::string_view key);

// "cp": hexadecimal, 21-bit. Nothing when absent; an error when unparsable.
std::optional<Result<std::uint32_t>> codePoint(std::string_view options);

struct Request {
  struct Support {};
  struct Query {
    std::string raw;
    std::string_view options() const { return std::string_view(raw).substr(2); }
  };
  struct Register {
    std::string raw;
    std::size_t payload_idx = 0;
    std::string_view options() const {
      return std::string_view(raw).substr(2, payload_idx - 2);
    }
    std::string_view payload() const { return std::string_view(raw).substr(payload_idx); }
    // The outline, or MalformedPayload, PayloadTooLarge,
    // CompositeUnsupported, HintingUnsupported, OutOfMemory.
    Result<Outline> decodeGlyfPayload() const;
  };
  struct Clear {
    std::string raw;
    std::string_view options() const { return std::string_view(raw).substr(2); }
  };
  std::variant<Support, Query, Register, Clear> v;

  // Classifies owned request bytes; InvalidFormat.
  static Result<Request> parse(std::string raw);
};

// Collects the body after "25a1;" (the APC framework bounds it).
class CommandParser {
 public:
  explicit CommandParser(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  std::string& data() { return data_; }
  // OutOfMemory past the limit.
  Result<void> feedSlice(std::string_view bytes);
  Result<Request> complete();

 private:
  std::string data_;
  std::size_t max_bytes_;
};

}  // namespace kel::terminal::apc::glyph::request
