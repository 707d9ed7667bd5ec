#include "base/sha256.h"

#include <mbedtls/sha256.h>

#include "base/hex.h"

namespace kel::sha256 {

struct Hasher::State {
  mbedtls_sha256_context ctx;
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  mbedtls_sha256_init(&state_->ctx);
  mbedtls_sha256_starts_ret(&state_->ctx, 0);
}

Hasher::~Hasher() { mbedtls_sha256_free(&state_->ctx); }

void Hasher::update(const void* data, std::size_t n) {
  mbedtls_sha256_update_ret(&state_->ctx, static_cast<const unsigned char*>(data), n);
}

Digest Hasher::finish() {
  Digest d{};
  mbedtls_sha256_finish_ret(&state_->ctx, d.data());
  return d;
}

Digest digest(std::string_view bytes) {
  Digest d{};
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data(), 0);
  return d;
}

std::array<char, 64> hex(const Digest& d) {
  std::array<char, 64> out{};
  for (std::size_t i = 0; i < d.size(); ++i) hex::writeByte(d[i], &out[2 * i]);
  return out;
}

}  // namespace kel::sha256
