#include "relay/operator_beacon.h"

#include <sys/stat.h>

#include <time.h>

#include <cerrno>
#include <string>

#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/observability.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"

namespace kel::operator_beacon {

namespace {
constexpr auto log = log::scoped("operator_beacon");
}

Result<bool> isOwnedHomeEntry(std::string_view path) {
  auto entry = KEL_TRY(posix_compat::lstatEntry(path));
  bool kind_ok =
      entry.kind == posix_compat::EntryKind::regular || entry.kind == posix_compat::EntryKind::directory;
  return kind_ok && entry.uid == posix_compat::geteuid();
}

Result<void> missingOrDangling(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    Error e = errno_error::fromErrno(errno_error::Family::open, errno);
    if (e == Error::FileNotFound) return {};
    return fail(e);
  }
  if (S_ISLNK(st.st_mode)) {
    log.warn("operator source-uuid is a dangling symlink path={}; not minting a source identity", text_sanitize::escapeControlsForLog(path));
    return fail(Error::DanglingSourceUuid);
  }
  return {};
}

}  // namespace kel::operator_beacon

// ---- operator frames ----------------------------------------------------------------

namespace kel::operator_beacon {

namespace {

using Kind = strict_json::Value::Kind;

constexpr std::string_view kStateNames[] = {"active", "idle", "away"};

std::string errorReply(Error e) { return "{\"error\":\"" + std::string(errorName(e)) + "\"}"; }

Result<void> validateId(std::string_view id, Error missing, Error too_long, Error nul) {
  if (id.empty()) return fail(missing);
  if (id.size() > 256) return fail(too_long);
  if (id.find('\0') != std::string_view::npos) return fail(nul);
  return {};
}

std::optional<std::int64_t> integerOf(const strict_json::Value& v) {
  std::int64_t out = 0;
  if (v.kind != Kind::Number || !strict_json::detail::integerFrom(v.text, out)) return std::nullopt;
  return out;
}

}  // namespace

Result<Frame> classify(std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree) {
    if (payload.size() > kPayloadMax) return fail(Error::PayloadTooLarge);
    return Frame::viewer;
  }
  const auto& root = tree->root();
  if (root.kind == Kind::Object) {
    if (!root.find("schema")) return Frame::viewer;
    return root.find("durable_id") ? Frame::ambiguous : Frame::operator_frame;
  }
  if (root.kind == Kind::Array) {
    for (std::size_t i = 0; i < root.count; ++i) {
      if (root.items[i].kind == Kind::Object && root.items[i].find("schema")) return Frame::ambiguous;
    }
  }
  return Frame::viewer;
}

std::string ack(std::string_view source_id) {
  std::string out = "{\"ok\":true,\"schema\":1,\"source_id\":";
  strict_json::writeString(out, source_id, strict_json::string_policy::kBytes);
  out += '}';
  return out;
}

Result<void> onlyFields(const strict_json::Value& object, std::initializer_list<std::string_view> allowed) {
  for (std::size_t i = 0; i < object.count; ++i) {
    bool known = false;
    for (auto name : allowed) known = known || name == object.members[i].name;
    if (!known) return fail(Error::UnknownField);
  }
  return {};
}

Result<std::string_view> requiredString(const strict_json::Value& object, std::string_view name) {
  const auto* v = object.find(name);
  if (!v) return fail(Error::MissingField);
  if (v->kind != Kind::String) return fail(Error::InvalidField);
  return v->text;
}

std::int64_t Store::nowMs() const { return test_clock_ ? test_clock_() : io_ctx::systemClock().bootMs(); }

void Store::expireLocked(std::int64_t now_ms) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->second.deadline_ms <= now_ms) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void Store::expire() {
  std::lock_guard lock(mu_);
  expireLocked(nowMs());
}

std::size_t Store::size() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::string Store::snapshot() {
  std::lock_guard lock(mu_);
  expireLocked(nowMs());
  std::string out = "{\"schema\":1,\"source_id\":";
  strict_json::writeString(out, source_id_, strict_json::string_policy::kBytes);
  out += ",\"clients\":[";
  bool first = true;
  for (const auto& [id, e] : clients_) {
    if (!first) out += ',';
    first = false;
    out += "{\"client_id\":";
    strict_json::writeString(out, e.client_id, strict_json::string_policy::kBytes);
    out += ",\"since\":" + std::to_string(e.since);
    out += ",\"last_received_at\":" + std::to_string(e.last_received_at);
    out += ",\"expires_at\":" + std::to_string(e.last_received_at + ttlMs() / 1000);
    out += ",\"focused_backing\":";
    if (e.focused_backing) {
      strict_json::writeString(out, *e.focused_backing, strict_json::string_policy::kBytes);
    } else {
      out += "null";
    }
    out += ",\"state\":\"";
    out += kStateNames[static_cast<std::size_t>(e.state)];
    out += "\"}";
  }
  out += "]}";
  return out;
}

std::string Store::processFromPeer(std::string_view payload, std::optional<int> peer) {
  if (!peer) return errorReply(Error::PeerIdentityUnavailable);
  posix_compat::ProcessIdentity producer;
  {
    auto proof = posix_compat::LinuxPeerProof<posix_compat::LinuxPeerProbe>::open(*peer);
    if (!proof) return errorReply(proof.error());
    producer = proof->identity();
  }
  return processFrame(payload, producer, io_ctx::systemClock().wallSeconds());
}

std::string Store::processFrame(std::string_view payload, const posix_compat::ProcessIdentity& producer,
                                std::int64_t now_s) {
  auto r = processChecked(payload, producer, now_s);
  return r ? *r : errorReply(r.error());
}

Result<std::string> Store::processChecked(std::string_view payload, const posix_compat::ProcessIdentity& producer,
                                          std::int64_t now_s) {
  if (payload.size() > kPayloadMax) return fail(Error::PayloadTooLarge);
  auto tree = strict_json::parseTree(payload);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedJson);
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return fail(Error::PayloadMustBeObject);
  const auto* schema = root.find("schema");
  if (!schema) return fail(Error::MissingSchema);
  if (integerOf(*schema) != std::optional<std::int64_t>(1)) return fail(Error::UnsupportedSchema);
  auto kind = KEL_TRY(requiredString(root, "kind"));
  if (kind != "operator") return fail(Error::UnknownKind);
  if (const auto* op = root.find("op")) {
    if (op->kind != Kind::String || op->text != "snapshot") return fail(Error::UnknownOperation);
    KEL_TRY_VOID(onlyFields(root, {"schema", "kind", "op"}));
    return snapshot();
  }
  auto client_id = KEL_TRY(requiredString(root, "client_id"));
  KEL_TRY_VOID(validateId(client_id, Error::MissingClientId, Error::ClientIdTooLong, Error::ClientIdContainsNul));
  auto source = KEL_TRY(requiredString(root, "source_id"));
  if (source != source_id_) return fail(Error::WrongSource);
  if (const auto* t = root.find("test_source")) {
    if (t->kind != Kind::Bool) return fail(Error::InvalidTestSource);
    if (t->boolean) return fail(Error::TestSourceUnavailable);
  }
  if (const auto* r = root.find("retract")) {
    if (r->kind != Kind::Bool) return fail(Error::InvalidRetract);
    if (r->boolean) {
      KEL_TRY_VOID(onlyFields(root, {"schema", "kind", "client_id", "source_id", "retract", "test_source"}));
      std::string reply = ack(source_id_);
      std::lock_guard lock(mu_);
      auto it = clients_.find(client_id);
      if (it != clients_.end()) {
        if (!(it->second.producer == producer)) return fail(Error::ClientOwnedByAnotherProducer);
        clients_.erase(it);
      }
      return reply;
    }
  }
  KEL_TRY_VOID(onlyFields(root, {"schema", "kind", "client_id", "source_id", "state", "since", "focused_backing",
                                 "test_source"}));
  auto state_text = KEL_TRY(requiredString(root, "state"));
  std::optional<State> state;
  for (std::size_t i = 0; i < std::size(kStateNames); ++i) {
    if (kStateNames[i] == state_text) state = static_cast<State>(i);
  }
  if (!state) return fail(Error::UnknownState);
  const auto* since = root.find("since");
  if (!since) return fail(Error::MissingSince);
  auto since_v = integerOf(*since);
  if (!since_v || *since_v < 0) return fail(Error::InvalidSince);
  std::optional<std::string> focused;
  if (const auto* f = root.find("focused_backing"); f && f->kind != Kind::Null) {
    if (f->kind != Kind::String) return fail(Error::InvalidFocusedBacking);
    KEL_TRY_VOID(validateId(f->text, Error::MissingDurableId, Error::DurableIdTooLong, Error::DurableIdContainsNul));
    focused = std::string(f->text);
  }
  std::string reply = ack(source_id_);
  std::lock_guard lock(mu_);
  std::int64_t now_ms = nowMs();
  expireLocked(now_ms);
  std::int64_t deadline = now_ms > INT64_MAX - ttlMs() ? INT64_MAX : now_ms + ttlMs();
  auto it = clients_.find(client_id);
  if (it != clients_.end()) {
    Entry& e = it->second;
    if (!(e.producer == producer)) return fail(Error::ClientOwnedByAnotherProducer);
    if (e.state != *state) e.since = now_s;
    e.last_received_at = now_s;
    e.deadline_ms = deadline;
    e.focused_backing = std::move(focused);
    e.state = *state;
    return reply;
  }
  if (clients_.size() >= kMaxClients) return fail(Error::TooManyClients);
  std::size_t owned = 0;
  for (const auto& [k, e] : clients_) owned += e.producer == producer ? 1 : 0;
  if (owned >= kMaxPerProducer) return fail(Error::TooManyProducerClients);
  Entry e;
  e.client_id = std::string(client_id);
  e.since = now_s;
  e.last_received_at = now_s;
  e.deadline_ms = deadline;
  e.producer = producer;
  e.focused_backing = std::move(focused);
  e.state = *state;
  clients_.emplace(e.client_id, std::move(e));
  return reply;
}

}  // namespace kel::operator_beacon
