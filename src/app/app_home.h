// The desktop app's choice of backend for a home, as the clients that build
// a session orchestrator receive it: the home it was made for and its
// outcome, no backend, a backend bundle, or a refusal with the text to show.
//
// Pure values; any thread.
//
// Not built yet: the backend outcome (the bundle's binding, its resources and
// its opened executable) and the app receipts of launcher generations; a
// selection names no backend or a refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::app_home {

// What the app refused, and why, for the user (at most 1024 bytes).
struct Refusal {
  static constexpr std::size_t kMax = 1024;
  std::optional<Error> name;
  std::string bytes;

  void set(std::optional<Error> error, std::string_view text) {
    name = error;
    bytes.assign(text.substr(0, kMax));
  }
};

struct Selection {
  enum class Outcome : std::uint8_t { none = 0, refused = 2 };
  std::string home;
  Outcome outcome = Outcome::none;
  Refusal refusal;  // refused
};

}  // namespace kel::app_home
