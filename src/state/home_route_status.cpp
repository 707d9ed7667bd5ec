/*
 * Checks a status from its general fields down to its outcome, returning at the first broken rule.
 */
#include "state/home_route_status.h"

namespace kel::home_route_status {

namespace {

bool zeroIn(const Counters& c) { return c.source_epoch == 0 || c.master_generation == 0; }

}  // namespace

Result<void> validate(const Status& s) {
  if (s.version != 1) return fail(Error::UnsupportedHomeRoute);
  if (s.broker_epoch == 0) return fail(Error::InvalidHomeRoute);
  // Past this line both are present or neither is, so the next one may read master_generation
  // after testing only source_epoch.
  if (s.source_epoch.has_value() != s.master_generation.has_value()) return fail(Error::InvalidHomeRoute);
  if (s.source_epoch && (*s.source_epoch == 0 || *s.master_generation == 0)) return fail(Error::InvalidHomeRoute);
  if (s.conflict) {
    const Conflict& c = *s.conflict;
    if (zeroIn(c.claimed) || (c.accepted && zeroIn(*c.accepted))) return fail(Error::InvalidCounters);
    if (c.enrollment_revision == 0 || c.claimed_revision == 0) return fail(Error::InvalidHomeRoute);
  }
  switch (s.outcome) {
    case Outcome::ready:
    case Outcome::admitted:
      // The counters were checked together above: present means non-zero.
      if (!s.source_epoch || s.reason || s.enrollment_revision == 0 || s.route_revision == 0 || !s.source) {
        return fail(Error::InvalidHomeRoute);
      }
      return {};
    case Outcome::unavailable:
      if (!s.reason) return fail(Error::InvalidHomeRoute);
      return {};
    case Outcome::not_applicable:
      // An absent reason also compares unequal to disabled, so it is refused too.
      if (s.reason != Reason::disabled) return fail(Error::InvalidHomeRoute);
      return {};
  }
  // Reached only when outcome holds a value outside the enumerators, such as 4 cast to the type.
  return fail(Error::InvalidHomeRoute);
}

}  // namespace kel::home_route_status
