#include "session_host/client_metadata.h"

#include <algorithm>
#include <new>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/json_limits.h"
#include "base/out_of_memory.h"

namespace kel::client_metadata {
namespace {

constexpr json_limits::Limits kLimits{kPayloadMax, 512, 24, 3};
constexpr std::string_view kKindNames[] = {"desktop", "ios", "android", "cli", "web", "unknown"};
constexpr std::string_view kTransportNames[] = {"local", "ssh", "relay", "unknown"};
constexpr std::string_view kTextNames[] = {"client_run_id",  "app_version",   "app_build", "app_commit",
                                           "libkel_version", "libkel_commit", "os_name",   "os_version",
                                           "architecture",   "device_model"};

template <class E, std::size_t N>
std::optional<E> named(const std::string_view (&names)[N], std::string_view s) {
  for (std::size_t k = 0; k < N; ++k)
    if (names[k] == s) return static_cast<E>(k);
  return std::nullopt;
}

}  // namespace

std::string_view kindName(Kind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view transportName(Transport t) { return kTransportNames[static_cast<std::size_t>(t)]; }
std::string_view statusName(Status s) {
  static constexpr std::string_view kNames[] = {"declared", "legacy", "invalid", "capacity"};
  return kNames[static_cast<std::size_t>(s)];
}
std::string_view textName(Text t) { return kTextNames[static_cast<std::size_t>(t)]; }

std::size_t textBound(std::string_view name) {
  if (name == "os_name" || name == "architecture") return 32;
  if (name == "client_run_id" || name.ends_with("commit")) return 64;
  return 96;
}

Result<Declaration> decode(std::string_view payload) {
  using K = strict_json::Value::Kind;
  auto tree = json_limits::parseObject(payload, kLimits);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidDocument);
  const strict_json::Value& root = tree->root();
  const strict_json::Value* version = root.find("version");
  if (!version || version->kind != K::Number || version->text != "1") return fail(Error::InvalidDocument);
  return out_of_memory::attempt([&]() -> Result<Declaration> {
    Declaration d;
    std::size_t total = 0;
    for (std::size_t k = 0; k < kTexts; ++k) {
      const strict_json::Value* v = root.find(kTextNames[k]);
      if (!v || v->kind == K::Null) continue;
      if (v->kind != K::String || v->text.size() > textBound(kTextNames[k])) return fail(Error::InvalidDocument);
      total += v->text.size();
      d.texts[k] = std::string(v->text);
    }
    if (const strict_json::Value* v = root.find("client_kind"); v && v->kind != K::Null) {
      if (v->kind != K::String || v->text.size() > 32) return fail(Error::InvalidDocument);
      // A kind this host does not know yet is an unknown client.
      d.kind = named<Kind>(kKindNames, v->text).value_or(Kind::unknown);
    }
    if (const strict_json::Value* v = root.find("transport"); v && v->kind != K::Null) {
      if (v->kind != K::String) return fail(Error::InvalidDocument);
      auto t = named<Transport>(kTransportNames, v->text);
      if (!t) return fail(Error::InvalidDocument);
      d.transport = *t;
    }
    total += kindName(d.kind).size() + transportName(d.transport).size();
    if (total > kTextTotalMax) return fail(Error::InvalidDocument);
    return d;
  });
}

Result<void> validateRecord(const Record& r) {
  auto clean = [](std::string_view t) { return strict_json::validUtf8(t) && t.find('\0') == std::string_view::npos; };
  if (r.connection_id.empty() || r.connection_id.size() > 64 || !clean(r.connection_id))
    return fail(Error::InvalidMetadata);
  std::size_t total = kindName(r.client_kind).size() + transportName(r.transport).size();
  for (std::size_t k = 0; k < kTexts; ++k) {
    if (!r.texts[k]) continue;
    const std::string_view t = *r.texts[k];
    if (t.size() > textBound(kTextNames[k]) || !clean(t)) return fail(Error::InvalidDeclaration);
    total += t.size();
  }
  if (total > kTextTotalMax) return fail(Error::InvalidDeclaration);
  if (r.last_input_at_ms.has_value() != r.last_input_age_ms.has_value()) return fail(Error::InvalidMetadata);
  if (r.metadata_error) {
    const std::string_view e = *r.metadata_error;
    if (e.empty() || e.size() > 64) return fail(Error::InvalidMetadata);
    for (char ch : e)
      if (ch < 0x21 || ch > 0x7e) return fail(Error::InvalidMetadata);
  }
  return {};
}

Result<std::string_view> Snapshot::keep(std::string_view s) {
  if (kSnapshotText - text_len < s.size()) return fail(Error::Capacity);
  char* at = text.data() + text_len;
  std::copy(s.begin(), s.end(), at);
  text_len += s.size();
  return std::string_view(at, s.size());
}

}  // namespace kel::client_metadata

namespace kel::client_metadata_registry {

std::string_view errorTagName(ErrorTag t) {
  static constexpr std::string_view kNames[] = {"invalid_declaration", "conflicting_declaration", "capacity"};
  return kNames[static_cast<std::size_t>(t)];
}

Connection Connection::open(Pool* pool) {
  Connection c;
  c.pool = pool;
  std::array<std::uint8_t, 16> raw{};
  io_ctx::randomBytes(raw.data(), raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    c.id[2 * k] = hex::kLowerDigits[raw[k] >> 4];
    c.id[2 * k + 1] = hex::kLowerDigits[raw[k] & 15];
  }
  return c;
}

void Connection::admit(std::int64_t wall_ms, std::uint64_t now_ns) {
  if (!admitted) admitted = Receipt{now_ns, wall_ms};
}

bool Connection::declare(std::string_view payload, std::uint64_t now_ns) {
  auto reject = [&](ErrorTag tag, client_metadata::Status status) {
    error_tag = tag;
    if (!slot) this->status = status;
    if (warned) return false;
    warned = true;
    if (!pool) return false;
    if (pool->warning_after_ns && now_ns < *pool->warning_after_ns) return false;
    pool->warning_after_ns = now_ns + 1000000000ull;
    return true;
  };
  auto d = client_metadata::decode(payload);
  if (!d) {
    return d.error() == Error::OutOfMemory ? reject(ErrorTag::capacity, client_metadata::Status::capacity)
                                           : reject(ErrorTag::invalid_declaration, client_metadata::Status::invalid);
  }
  if (slot) {
    if (pool && pool->slots[*slot] && *pool->slots[*slot] == *d) return false;
    return reject(ErrorTag::conflicting_declaration, status);
  }
  if (pool) {
    for (std::size_t k = 0; k < kSlots; ++k) {
      if (pool->slots[k]) continue;
      pool->slots[k] = std::move(*d);
      slot = static_cast<std::uint8_t>(k);
      status = client_metadata::Status::declared;
      error_tag.reset();
      return false;
    }
  }
  return reject(ErrorTag::capacity, client_metadata::Status::capacity);
}

void Connection::release() {
  if (slot && pool) pool->slots[*slot].reset();
  slot.reset();
}

}  // namespace kel::client_metadata_registry
