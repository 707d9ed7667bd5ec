/*
 * Compares two identities field by field, reading the remote homes only once both are known
 * present.
 */
#include "state/kept_by_host.h"

namespace kel::kept_by_host {

bool sameIdentity(const Identity& a, const Identity& b) {
  return a.host == b.host && a.forward_agent == b.forward_agent &&
         a.remote_home.has_value() == b.remote_home.has_value() &&
         (!a.remote_home || *a.remote_home == *b.remote_home);
}

}  // namespace kel::kept_by_host
