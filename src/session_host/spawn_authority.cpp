#include "session_host/spawn_authority.h"

#include <cstring>
#include <new>

namespace kel::release_authority {

Result<ReleaseAuthority*> ReleaseAuthority::create(std::string_view token) {
  if (token.size() > kMaxToken) return fail(Error::InvalidArgument);
  auto* a = new (std::nothrow) ReleaseAuthority();
  if (!a) return fail(Error::OutOfMemory);
  std::memcpy(a->token_.data(), token.data(), token.size());
  a->len_ = token.size();
  return a;
}

void ReleaseAuthority::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // volatile stores so the wipe is not dropped as a dead store before free.
  volatile char* p = token_.data();
  for (std::size_t i = 0; i < token_.size(); ++i) p[i] = 0;
  len_ = 0;
  delete this;
}

}  // namespace kel::release_authority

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
