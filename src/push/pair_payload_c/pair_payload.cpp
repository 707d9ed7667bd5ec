// The C interface of the pairing payload over pair::parsePayload.
#include "push/pair_payload.h"

#include <cstring>
#include <new>

#include "push/pair.h"

struct kel_pair_payload {
  kel::pair::Payload payload;
};

namespace {

int copyOut(const std::string& value, char* buf, size_t buf_len) {
  if (buf == nullptr) return KEL_PAIR_INVALID_ARGUMENT;
  if (buf_len == 0 || buf_len < value.size() + 1) return KEL_PAIR_BUFFER_TOO_SMALL;
  std::memcpy(buf, value.data(), value.size());
  buf[value.size()] = '\0';
  return KEL_PAIR_OK;
}

}  // namespace

extern "C" {

int kel_pair_payload_parse(const char* text_, kel_pair_payload** out_) {
  if (text_ == nullptr || out_ == nullptr) return KEL_PAIR_INVALID_ARGUMENT;
  std::size_t len = ::strnlen(text_, kel::pair::kPayloadMax + 1);
  auto parsed = kel::pair::parsePayload(std::string_view(text_, len));
  if (!parsed) {
    switch (parsed.error()) {
      case kel::Error::OutOfMemory: return KEL_PAIR_OUT_OF_MEMORY;
      case kel::Error::UnsupportedSchemaVersion: return KEL_PAIR_UNSUPPORTED_VERSION;
      case kel::Error::PrivateKeyInPayload: return KEL_PAIR_PRIVATE_KEY;
      default: return KEL_PAIR_MALFORMED;
    }
  }
  auto* handle = new (std::nothrow) kel_pair_payload{std::move(*parsed)};
  if (handle == nullptr) return KEL_PAIR_OUT_OF_MEMORY;
  *out_ = handle;
  return KEL_PAIR_OK;
}

void kel_pair_payload_free(kel_pair_payload* payload) { delete payload; }

int kel_pair_payload_copy_field(const kel_pair_payload* payload, int field, char* buf, size_t buf_len) {
  if (payload == nullptr) return KEL_PAIR_INVALID_ARGUMENT;
  const auto& p = payload->payload;
  const std::string* value = nullptr;
  switch (field) {
    case KEL_PAIR_FIELD_NAME: value = &p.name; break;
    case KEL_PAIR_FIELD_HOST: value = &p.host; break;
    case KEL_PAIR_FIELD_USER: value = &p.user; break;
    case KEL_PAIR_FIELD_KEL_HOME: value = &p.kel_home; break;
    case KEL_PAIR_FIELD_TOKEN: value = &p.token; break;
    default: return KEL_PAIR_INVALID_ARGUMENT;
  }
  return copyOut(*value, buf, buf_len);
}

int kel_pair_payload_fingerprint(const kel_pair_payload* payload, char* buf, size_t buf_len) {
  if (payload == nullptr) return KEL_PAIR_INVALID_ARGUMENT;
  return copyOut(payload->payload.host_fp, buf, buf_len);
}

int64_t kel_pair_payload_exp(const kel_pair_payload* payload) { return payload ? payload->payload.exp : 0; }
uint16_t kel_pair_payload_listen(const kel_pair_payload* payload) { return payload ? payload->payload.listen : 0; }
uint16_t kel_pair_payload_port(const kel_pair_payload* payload) { return payload ? payload->payload.port : 0; }

}  // extern "C"
