// Fixed-width identifiers carried by presentation and membership documents:
// 32 lower-case hexadecimal characters. One type per kind, so a view id can
// never be passed where an operation id is expected. Pure, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::presentation_id {

enum class Kind : std::uint8_t {
  view, daemon_instance, incarnation, operation, subscription, app_run, connection, window, tab,
};

inline constexpr std::size_t kLength = 32;

// Whether the text is exactly 32 characters of 0-9 and a-f.
bool wellFormed(std::string_view text);
// 16 bytes from the kernel's cryptographic generator as 32 lower-case digits.
std::array<char, kLength> randomText();

template <Kind K>
class Id {
 public:
  static Result<Id> parse(std::string_view text) {
    if (!wellFormed(text)) return fail(Error::InvalidId);
    Id id;
    for (std::size_t i = 0; i < kLength; ++i) id.chars_[i] = text[i];
    return id;
  }
  static bool eql(const Id& a, const Id& b) { return a.chars_ == b.chars_; }
  friend bool operator==(const Id&, const Id&) = default;

  std::string_view text() const { return std::string_view(chars_.data(), kLength); }
  // The id as a JSON string: its 32 characters in quotes.
  std::string json() const { return "\"" + std::string(text()) + "\""; }

 private:
  Id() = default;
  std::array<char, kLength> chars_{};
};

using ViewId = Id<Kind::view>;
using DaemonInstanceId = Id<Kind::daemon_instance>;
using IncarnationId = Id<Kind::incarnation>;
using OperationId = Id<Kind::operation>;
using SubscriptionId = Id<Kind::subscription>;
using AppRunId = Id<Kind::app_run>;
using ConnectionId = Id<Kind::connection>;
using WindowId = Id<Kind::window>;
using TabId = Id<Kind::tab>;

}  // namespace kel::presentation_id
