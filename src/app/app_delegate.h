// A shell create handed to another party, as the attach client sees it: the
// desktop app opening a console that runs the shell's attach (the "app"
// route), or launchd starting it on the app's behalf (the "launchd" route).
// The client joins such a create instead of forking the session host itself
// and judges the result by probing the backing (the attach verb's create step, cli/attach_verb.h).
//
// This holds what a delegated create reports back to the client (each
// route's join record and the app's decline), the interface a route is
// reached through, and the warning line of a delegated create that could
// not be joined. No route is built on this platform: the desktop app and
// launchd are not here, so the client forks its hosts itself and a route
// exists only where a caller supplies one.
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kel::app_delegate {

// Why a mint never reached the app.
enum class Undelivered : std::uint8_t { older_daemon = 0, unanswered = 1, stage_failed = 2 };

std::string_view undeliveredName(Undelivered u);

inline constexpr std::size_t kAppRefusalMax = 48;

// The app's answer when it did not mint: undelivered, or the app's own
// refusal text (at most kAppRefusalMax bytes).
struct AppDecline {
  std::variant<Undelivered, std::string> value;

  // Defined in test builds only, where tests read it.
  static AppDecline undelivered(Undelivered u);
  // Keeps at most kAppRefusalMax bytes of `text`.
  static AppDecline refused(std::string_view text);
  // "older_daemon", "unanswered", "stage_failed", or the refusal text.
  std::string_view name() const;
};

// The app opened the console itself.
struct AppJoin {};

// launchd started the shell's attach for the app.
struct LaunchdJoin {
  std::optional<AppDecline> app_decline;  // the app declined first
  std::int32_t asid = 0;                  // the audit session it was started in
  bool created = false;
};

using DelegatedMint = std::variant<AppJoin, LaunchdJoin>;

inline std::string_view routeName(const DelegatedMint& mint) {
  return std::holds_alternative<AppJoin>(mint) ? "app" : "launchd";
}

// What a route reports once the create it was handed has run.
struct MintReport {
  DelegatedMint mint{};
  bool created = false;          // the route created the backing (not joined an existing one)
  bool unknown_app = false;      // an app answered that this client could not identify
  bool accepts_death = false;    // a death of the new shell is the create's receipt
  bool born_with_notice = false; // the shell was born with a notice in its pane
};

struct MintRequest {
  std::string_view home;
  std::string_view backing_id;
  std::string_view session_name;
};

// A party that creates a shell for the client. A failed mint is the error
// the client reports; nothing is known to have started then.
class Route {
 public:
  virtual ~Route() = default;
  virtual Result<MintReport> mint(const MintRequest& request) = 0;
};

// Warning, scope "mint_handoff":
// "mint route=<route> session=<session> reason=<reason>[ app_declined:<declined>]".
void logRouteFailure(std::string_view route, std::string_view session, std::string_view reason,
                     std::optional<std::string_view> declined);

}  // namespace kel::app_delegate
