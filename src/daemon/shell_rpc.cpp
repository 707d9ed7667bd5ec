#include "daemon/shell_rpc.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "rpc/rpc_wire.h"
#include "state/shell_identity.h"

namespace kel::shell_rpc {
namespace {

using Kind = strict_json::Value::Kind;
using strict_json::Value;

constexpr std::string_view kDispositionNames[] = {"reserved", "reserved_successor", "live",  "cold",
                                                  "retired",  "released",           "stale", "unknown",
                                                  "unowned_socket", "legacy_unmanaged"};
constexpr std::string_view kVerdictNames[] = {"match", "mismatch", "absent"};
constexpr std::string_view kStateNames[] = {"live", "cold", "reserved"};

template <class E, std::size_t N>
std::optional<E> fromNames(std::string_view name, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

// "error" of a reply: a string goes to the holder and becomes the client's
// error; another type is RpcError.
Error takeRefusalToken(const Value& root, const Value& error, RefusalToken* refusal_out) {
  if (error.kind != Kind::String) return Error::RpcError;
  if (refusal_out) refusal_out->take(root, error);
  return shellResolveErrorFromName(error.text);
}

const Value* stringAt(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  return (v && v->kind == Kind::String) ? v : nullptr;
}

std::optional<std::int64_t> int64Of(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool sameValue(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::String: return a.text == b.text;
    case Kind::Number: {
      auto ia = int64Of(a.text), ib = int64Of(b.text);
      if (ia && ib) return *ia == *ib;
      std::string sa(a.text), sb(b.text);
      double da = std::strtod(sa.c_str(), nullptr), db = std::strtod(sb.c_str(), nullptr);
      return !std::isnan(da) && !std::isnan(db) && da == db;
    }
    case Kind::Array:
    case Kind::Object: return false;
  }
  return false;
}

}  // namespace

// ---- the refusal holder -------------------------------------------------------------

void RefusalToken::set(std::string_view text) {
  std::size_t n = std::min(text.size(), capacity());
  char* dst = full_storage ? full_storage : buf.data();
  std::memcpy(dst, text.data(), n);
  len = n;
  named.reset();
}

void RefusalToken::setNamed(const name_refusal::Refusal& refusal) {
  set(refusal.sentence());
  named = refusal;
}

void RefusalToken::take(const Value& reply, const Value& error) {
  const Value* fields = reply.find("refusal");
  auto said = fields ? name_refusal::fromFields(*fields) : std::nullopt;
  if (said) {
    setNamed(*said);
  } else {
    set(error.text);
  }
}

// ---- names ------------------------------------------------------------------------

std::optional<ShellResolution::State> shellResolveStateFromName(std::string_view name) {
  return fromNames<ShellResolution::State>(name, kStateNames);
}
std::optional<session_state::ShellDisposition> dispositionFromName(std::string_view name) {
  return fromNames<session_state::ShellDisposition>(name, kDispositionNames);
}
std::optional<session_state::ReleaseTokenVerdict> tokenVerdictFromName(std::string_view name) {
  return fromNames<session_state::ReleaseTokenVerdict>(name, kVerdictNames);
}

Error shellResolveErrorFromName(std::string_view name) {
  static constexpr Error kKnown[] = {Error::ShellHandleNotFound,
                                     Error::StaleShellHandle,
                                     Error::ShellExpectationMismatch,
                                     Error::LineageRetired,
                                     Error::LineageRetiredSlotReoccupied,
                                     Error::RawBackingIdRequiresExpectation,
                                     Error::FutureSchema};
  for (Error e : kKnown) {
    if (errorName(e) == name) return e;
  }
  return Error::ShellResolveRefused;
}

// ---- reading ------------------------------------------------------------------------

Result<strict_json::Tree> readReply(std::string_view text) {
  auto tree = strict_json::parseTree(text);
  if (tree) return tree;
  if (tree.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
  // The strict reader says only "invalid"; a text that is JSON to a reader
  // that tolerates repeated names had a repeated name.
  return fail(nlohmann::json::accept(text) ? Error::DuplicateField : Error::SyntaxError);
}

Result<ShellResolution> parseShellResolveReply(std::string_view reply, RefusalToken* refusal_out) {
  auto tree = KEL_TRY(readReply(reply));
  const Value& root = tree.root();
  if (root.kind != Kind::Object) return fail(Error::InvalidShellResolveResponse);
  if (const Value* e = root.find("error")) return fail(takeRefusalToken(root, *e, refusal_out));
  const Value* backing = stringAt(root, "backing_id");
  const Value* handle = stringAt(root, "handle");
  const Value* state = stringAt(root, "state");
  if (!backing || !handle || !state) return fail(Error::InvalidShellResolveResponse);
  auto st = shellResolveStateFromName(state->text);
  if (!st) return fail(Error::InvalidShellResolveResponse);
  ShellResolution out;
  if (const Value* g = root.find("generation"); g && g->kind != Kind::Null) {
    if (g->kind != Kind::Number) return fail(Error::InvalidShellResolveResponse);
    auto v = int64Of(g->text);
    if (!v || *v < 0) return fail(Error::InvalidShellResolveResponse);
    out.generation = static_cast<std::uint64_t>(*v);
  }
  out.handle = std::string(handle->text);
  out.backing_id = std::string(backing->text);
  out.state = *st;
  if (const Value* r = stringAt(root, "resurrected_from")) out.resurrected_from = std::string(r->text);
  if (const Value* c = stringAt(root, "spawn_cwd")) out.spawn_cwd = std::string(c->text);
  return out;
}

Result<ShellDispositionReply> parseShellDispositionReply(std::string_view reply, RefusalToken* refusal_out) {
  auto tree = KEL_TRY(readReply(reply));
  const Value& root = tree.root();
  if (root.kind != Kind::Object) return fail(Error::InvalidShellResolveResponse);
  ShellDispositionReply out;
  const Value* disposition = root.find("disposition");
  if (!disposition) {
    out.legacy = KEL_TRY(parseShellResolveReply(reply, refusal_out));
    return out;
  }
  if (disposition->kind != Kind::String) return fail(Error::InvalidShellResolveResponse);
  out.disposition = dispositionFromName(disposition->text);
  const Value* token = stringAt(root, "token");
  if (!out.disposition || !token) return fail(Error::InvalidShellResolveResponse);
  auto verdict = tokenVerdictFromName(token->text);
  if (!verdict) return fail(Error::InvalidShellResolveResponse);
  out.token = *verdict;
  if (const Value* b = root.find("backing_id"); b && b->kind != Kind::Null) {
    if (b->kind != Kind::String) return fail(Error::InvalidShellResolveResponse);
    out.backing_id = std::string(b->text);
  }
  if (root.find("state")) out.legacy = KEL_TRY(parseShellResolveReply(reply, refusal_out));
  if (const Value* r = root.find("legacy_refusal"); r && r->kind != Kind::Null) {
    if (r->kind != Kind::String) return fail(Error::InvalidShellResolveResponse);
    out.legacy_refusal = std::string(r->text);
  }
  if (out.legacy.has_value() == out.legacy_refusal.has_value()) return fail(Error::InvalidShellResolveResponse);
  return out;
}

// ---- requests -----------------------------------------------------------------------

std::string shellResolveRequest(std::string_view handle, std::optional<std::string_view> expect_backing) {
  std::string r;
  r.reserve(144);
  r += "{\"handle\":\"";
  rpc_client::appendJsonEscaped(r, handle);
  if (expect_backing) {
    r += "\",\"expect_backing\":\"";
    rpc_client::appendJsonEscaped(r, *expect_backing);
  }
  r += "\"}";
  return r;
}

std::string shellResolveDispositionRequest(std::string_view handle, std::optional<std::string_view> expect_backing,
                                           const release_authority::ReleaseAuthority* authority) {
  std::string r;
  r.reserve(144 + (authority ? 2 * authority->size() : 0));
  r += "{\"handle\":\"";
  rpc_client::appendJsonEscaped(r, handle);
  r += '"';
  if (expect_backing) {
    r += ",\"expect_backing\":\"";
    rpc_client::appendJsonEscaped(r, *expect_backing);
    r += '"';
  }
  if (authority) {
    r += ",\"release_token\":\"";
    authority->appendJsonString(r);
    r += '"';
  }
  r += ",\"answers\":\"disposition-v1\"}";
  return r;
}

Result<ShellResolution> shellResolve(rpc_client::RpcClient& client, std::string_view handle,
                                     std::optional<std::string_view> expect_backing, RefusalToken* refusal_out) {
  std::string request = shellResolveRequest(handle, expect_backing);
  auto reply = KEL_TRY(client.sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_resolve), request));
  return parseShellResolveReply(reply, refusal_out);
}

Result<ShellDispositionReply> shellResolveDisposition(rpc_client::RpcClient& client, std::string_view handle,
                                                      std::optional<std::string_view> expect_backing,
                                                      const release_authority::ReleaseAuthority* authority,
                                                      RefusalToken* refusal_out) {
  std::string request = shellResolveDispositionRequest(handle, expect_backing, authority);
  auto reply = client.sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_resolve), request);
  wipe(request);
  if (!reply) return fail(reply.error());
  return parseShellDispositionReply(*reply, refusal_out);
}

// ---- aliases --------------------------------------------------------------------------

Result<const Value*> aliasValues(const Value& object, std::span<const std::string_view> names) {
  const Value* first = nullptr;
  for (auto name : names) {
    const Value* v = object.find(name);
    if (!v) continue;
    if (!first) {
      first = v;
      continue;
    }
    if (!sameValue(*first, *v)) return fail(Error::ConflictingJsonAliases);
  }
  return first;
}

Result<const Value*> aliasValue(const Value& object, std::string_view snake, std::string_view camel) {
  const std::string_view names[] = {snake, camel};
  return aliasValues(object, names);
}

Result<std::optional<std::string>> dupeOptionalStringField(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  if (!v || v->kind == Kind::Null) return std::optional<std::string>{};
  if (v->kind != Kind::String) return fail(Error::ShellCreateStringFieldInvalid);
  return std::optional<std::string>{std::string(v->text)};
}

// ---- shell_create replies -------------------------------------------------------------

MintedIdentity::MintedIdentity(MintedIdentity&& o) noexcept { *this = std::move(o); }

MintedIdentity& MintedIdentity::operator=(MintedIdentity&& o) noexcept {
  if (this == &o) return *this;
  deinit();
  handle = std::move(o.handle);
  backing_id = std::move(o.backing_id);
  release_token = o.release_token;
  o.release_token = nullptr;
  creation_epoch = std::move(o.creation_epoch);
  cwd = std::move(o.cwd);
  birth = o.birth;
  adopted = o.adopted;
  return *this;
}

void MintedIdentity::deinit() {
  if (release_token) release_token->drop();
  release_token = nullptr;
}

release_authority::ReleaseAuthority* MintedIdentity::retainRelease() const {
  return release_token ? release_token->retain() : nullptr;
}

Result<MintedIdentity> parseShellCreateIdentity(std::string_view reply) {
  using shell_birth_protocol::State;
  auto tree = KEL_TRY(readReply(reply));
  const Value& root = tree.root();
  if (root.kind != Kind::Object) return fail(Error::ShellCreateResponseMustBeObject);
  if (const Value* e = root.find("error")) {
    if (e->kind == Kind::String) {
      for (Error known : {Error::ShellCreateOriginConflict, Error::ShellBirthPolicyConflict,
                          Error::UnsupportedBirthPolicy}) {
        if (e->text == errorName(known)) return fail(known);
      }
    }
    return fail(Error::RpcError);
  }
  std::optional<shell_birth_protocol::Envelope> birth;
  if (const Value* b = root.find("birth")) {
    auto envelope = KEL_TRY(rpc_client::readBirthEnvelope(*b));
    KEL_TRY_VOID(rpc_client::checkBirthEnvelope(envelope));
    if (envelope.state == State::unavailable) return fail(Error::HomeAgentUnavailable);
    if (envelope.state == State::materializing) return fail(Error::ShellBirthMaterializing);
    birth = envelope;
  }
  static constexpr std::string_view kBackingNames[] = {"backing_id", "backingId", "durable_id", "durableId"};
  auto backing = aliasValues(root, kBackingNames);
  if (!backing) return fail(Error::InvalidShellIdentity);
  if (!*backing) return fail(Error::ShellCreateMissingDurableId);
  const Value* token = KEL_TRY(aliasValue(root, "release_token", "releaseToken"));
  const Value* epoch = KEL_TRY(aliasValue(root, "creation_epoch", "creationEpoch"));
  const Value* handle = root.find("handle");
  if (!handle) handle = *backing;
  if (handle->kind != Kind::String || (*backing)->kind != Kind::String) {
    return fail(Error::ShellCreateDurableIdMustBeString);
  }
  if (!shell_identity::validateSemanticIdentity(handle->text, (*backing)->text)) {
    return fail(Error::InvalidShellIdentity);
  }
  MintedIdentity out;
  out.handle = std::string(handle->text);
  out.backing_id = std::string((*backing)->text);
  if (token && token->kind != Kind::Null) {
    if (token->kind != Kind::String) return fail(Error::ShellCreateStringFieldInvalid);
    out.release_token = KEL_TRY(release_authority::ReleaseAuthority::acquire(token->text));
  }
  if (epoch && epoch->kind != Kind::Null) {
    if (epoch->kind != Kind::String) return fail(Error::ShellCreateStringFieldInvalid);
    out.creation_epoch = std::string(epoch->text);
  }
  if (const Value* a = root.find("adopted"); a && a->kind != Kind::Null) {
    if (a->kind != Kind::Bool) return fail(Error::ShellCreateStringFieldInvalid);
    out.adopted = a->boolean;
  }
  out.cwd = KEL_TRY(dupeOptionalStringField(root, "cwd"));
  bool has_token = out.release_token != nullptr;
  if (out.adopted && has_token) return fail(Error::InvalidBirthResult);
  if (birth) {
    bool adopted_state = birth->state == State::adopted;
    if (out.adopted != adopted_state || has_token == adopted_state) return fail(Error::InvalidBirthResult);
    birth->version = 1;
    birth->policy.version = 1;
    out.birth = birth;
  }
  return out;
}

// ---- ids --------------------------------------------------------------------------------

std::string generateCreateRequestId() {
  std::array<std::uint8_t, 16> bytes{};
  io_ctx::randomBytes(bytes.data(), bytes.size());
  std::string out(32, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) hex::writeByte(bytes[i], out.data() + 2 * i);
  return out;
}

#if defined(KEL_TEST_SEAMS)
CreateIntent CreateIntent::fresh() {
  CreateIntent intent;
  auto id = generateCreateRequestId();
  std::copy(id.begin(), id.end(), intent.request_id.begin());
  return intent;
}
#endif

// ---- resurrect provenance -------------------------------------------------------------

Result<std::vector<ShellResurrectProvenance>> parseShellResurrectProvenance(std::string_view reply) {
  auto tree = KEL_TRY(readReply(reply));
  const Value& root = tree.root();
  if (root.kind != Kind::Object) return fail(Error::InvalidShellListResponse);
  if (root.find("error")) return fail(Error::RpcError);
  const Value* identity = root.find("shell_identity");
  std::vector<ShellResurrectProvenance> out;
  if (!identity) return out;
  if (identity->kind != Kind::Object) return fail(Error::InvalidShellListResponse);
  // The tree keeps members sorted; the reply's own order comes from an
  // order-keeping reading of the same (already validated) text.
  auto ordered = nlohmann::ordered_json::parse(reply, nullptr, false);
  if (ordered.is_discarded() || !ordered.is_object() || !ordered.contains("shell_identity")) {
    return fail(Error::InvalidShellListResponse);
  }
  for (const auto& item : ordered["shell_identity"].items()) {
    std::string name = item.key();
    const Value* v = identity->find(name);
    if (!v || v->kind != Kind::Object) return fail(Error::InvalidShellListResponse);
    const Value* from = v->find("resurrected_from");
    if (!from) continue;
    if (from->kind != Kind::String) return fail(Error::InvalidShellListResponse);
    out.push_back({name, std::string(from->text)});
  }
  return out;
}

// ---- kill batch -----------------------------------------------------------------------

Result<std::vector<std::string>> decodeKillBatchNames(const Value& root, std::string_view member,
                                                      std::span<const std::string> allowed,
                                                      std::span<const std::string> excluded) {
  std::vector<std::string> out;
  const Value* list = root.find(member);
  if (!list) return out;
  if (list->kind != Kind::Array) return fail(Error::InvalidShellKillBatchResponse);
  auto contains = [](std::span<const std::string> set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
  };
  for (std::size_t i = 0; i < list->count; ++i) {
    const Value& item = list->items[i];
    if (item.kind != Kind::String) return fail(Error::InvalidShellKillBatchResponse);
    std::string_view name = item.text;
    if (!contains(allowed, name) || contains(excluded, name) ||
        std::find(out.begin(), out.end(), name) != out.end()) {
      return fail(Error::InvalidShellKillBatchResponse);
    }
    out.emplace_back(name);
  }
  return out;
}

bool isKillCauseName(std::string_view word) {
  if (word.empty() || word.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(word.front())) return false;
  for (char c : word.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace kel::shell_rpc
