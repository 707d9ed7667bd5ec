/*
 * Ending a grant releases the token reference before its payload is freed, then leaves a plain
 * reconnect value.
 */
#include "session_host/spawn_authority.h"

#include <cstring>
#include <new>


namespace kel::spawn_authority {

void Grant::deinit() {
  if (auto** p = std::get_if<Payload*>(&value)) {
    if (*p) {
      if ((*p)->release_token) (*p)->release_token->release();
      delete *p;
      *p = nullptr;
    }
  }
  value = Reconnect::roster;
}

}  // namespace kel::spawn_authority
