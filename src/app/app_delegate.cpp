/*
 * Turns the result of a delegated create into text for the log: a decline holds either an
 * enumerator or a capped copy of the refusal, and `name` reduces both to one view that fits the
 * warning's `declined` argument.
 */
#include "app/app_delegate.h"

#include "base/log.h"

namespace kel::app_delegate {

namespace {
constexpr auto kLog = log::scoped("mint_handoff");
}  // namespace

std::string_view undeliveredName(Undelivered u) {
  switch (u) {
    case Undelivered::older_daemon: return "older_daemon";
    case Undelivered::unanswered: return "unanswered";
    case Undelivered::stage_failed: return "stage_failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "stage_failed";
}

AppDecline AppDecline::refused(std::string_view text) {
  return AppDecline{std::string(text.substr(0, kAppRefusalMax))};
}

std::string_view AppDecline::name() const {
  // For a refusal the view points into this object's own string, so it must not outlive the
  // decline.
  if (const auto* u = std::get_if<Undelivered>(&value)) return undeliveredName(*u);
  return std::get<std::string>(value);
}

void logRouteFailure(std::string_view route, std::string_view session, std::string_view reason,
                     std::optional<std::string_view> declined) {
  if (declined) {
    kLog.warn("mint route={} session={} reason={} app_declined:{}", route, session, reason, *declined);
  } else {
    kLog.warn("mint route={} session={} reason={}", route, session, reason);
  }
}

}  // namespace kel::app_delegate

#if defined(KEL_TEST_SEAMS)
namespace kel::app_delegate {
AppDecline AppDecline::undelivered(Undelivered u) { return AppDecline{u}; }
}  // namespace kel::app_delegate
#endif
