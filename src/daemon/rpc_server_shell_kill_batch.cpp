// shell_kill_batch: ends several shells under one operation id. Each name
// becomes its own recorded destructive operation (an id and origin derived
// from the batch id, its position and the name), decided in its own
// transaction and killed outside it, one after the other; a failed entry
// does not stop the batch, and a repeated batch replays what each entry
// recorded. Runs on the RPC worker threads.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "daemon/shell_rpc.h"

namespace kel::rpc_server {

namespace {

constexpr auto log = kel::log::scoped("rpc");

using Kind = strict_json::Value::Kind;
using session_state::DestructiveOperationKind;
using session_state::DestructiveOperationOutcome;
using session_state::DestructiveOperationPhase;
using session_state::ShellSlot;

constexpr std::uint32_t kReclaimBudgetMs = 1000;

enum class Bucket : std::uint8_t { failed = 0, exit_pending = 1, unresolved = 2, cancelled = 3 };
constexpr std::string_view kBucketNames[] = {"failed", "exit_pending", "unresolved", "cancelled"};

struct EntryOutcome {
  enum class Tag : std::uint8_t { ok, failed, exit_pending, unresolvable, cancelled } tag = Tag::ok;
  Error cause = Error::Unexpected;
};

void hashLength(sha256::Hasher& h, std::uint64_t n) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(le, sizeof le);
}

// The digest of the three fields under a domain.
sha256::Digest entryDigest(std::string_view domain, std::string_view batch_id, std::uint64_t ordinal,
                                         std::string_view name) {
  sha256::Hasher h;
  h.update(domain.data(), domain.size());
  const std::uint8_t zero = 0;
  h.update(&zero, 1);
  hashLength(h, batch_id.size());
  h.update(batch_id.data(), batch_id.size());
  hashLength(h, ordinal);
  hashLength(h, name.size());
  h.update(name.data(), name.size());
  return h.finish();
}

std::string entryOrigin(std::string_view batch_id, std::uint64_t ordinal, std::string_view name) {
  auto hex = sha256::hex(entryDigest("kel.destructive.requested_kill_batch.v1", batch_id, ordinal, name));
  return std::string(hex.data(), hex.size());
}

std::string entryOperationId(std::string_view batch_id, std::uint64_t ordinal, std::string_view name) {
  auto hex = sha256::hex(entryDigest("kel.destructive.requested_kill_batch_child.v1", batch_id, ordinal, name));
  return std::string(hex.data(), 32);
}

std::optional<std::string> targetBacking(const session_state::SessionState& state,
                                         const std::vector<std::string>& listed, std::string_view name) {
  if (auto s = session_state::findShellSlotByBackingId(state.shell_slots, name)) return s->backing_id;
  auto by_handle = session_state::findShellSlotByHandle(state.shell_slots, name);
  if (by_handle) return by_handle->backing_id;
  auto legacy = session_state::resolveShellBackingForHandle(state, listed, name, std::nullopt);
  if (legacy) return *legacy;
  return std::nullopt;
}

// The batch request, or the refusal reply.
struct BatchRequest {
  std::vector<std::string> names;
  std::string operation_id;
  bool cancel_reservations = false;
  bool report_cause = false;
};

std::optional<BatchRequest> readBatch(std::string_view payload, std::string& refusal) {
  auto tree = strict_json::parseTree(payload);
  if (!tree) {
    refusal = jsonError("invalid JSON payload");
    return std::nullopt;
  }
  const auto& root = tree->root();
  if (root.kind != Kind::Object) {
    refusal = jsonError("payload must be an object");
    return std::nullopt;
  }
  const auto* names = root.find("names");
  if (!names) {
    refusal = jsonError("missing 'names' field");
    return std::nullopt;
  }
  if (names->kind != Kind::Array) {
    refusal = jsonError("'names' must be an array");
    return std::nullopt;
  }
  auto id = strictStringAlias(root, "operation_id", "operationId");
  if (!id) {
    refusal = jsonError(aliasRefusal("operation_id"));
    return std::nullopt;
  }
  if (!*id) {
    refusal = jsonError("missing 'operation_id' field");
    return std::nullopt;
  }
  if (!session_state::isValidCreateRequestId(**id)) {
    refusal = jsonError("'operation_id' must be 32 lowercase hex characters");
    return std::nullopt;
  }
  BatchRequest req;
  req.operation_id = std::string(**id);
  struct Flag {
    std::string_view key;
    bool* out;
    std::string_view message;
  } flags[] = {{"cancel_reservations", &req.cancel_reservations, "'cancel_reservations' must be a boolean"},
               {"report_cause", &req.report_cause, "'report_cause' must be a boolean"}};
  for (const auto& f : flags) {
    const auto* v = root.find(f.key);
    if (!v) continue;
    if (v->kind != Kind::Bool) {
      refusal = jsonError(f.message);
      return std::nullopt;
    }
    *f.out = v->boolean;
  }
  for (std::size_t i = 0; i < names->count; ++i) {
    if (names->items[i].kind != Kind::String) {
      refusal = jsonError("every 'names' member must be a string");
      return std::nullopt;
    }
    req.names.emplace_back(names->items[i].text);
  }
  return req;
}

}  // namespace

void noteKillBatchFailure(std::string_view name, std::string_view entry_operation_id, Error cause) {
  log.warn("kill batch entry failed name={} operation={} err={}", name, entry_operation_id, errorName(cause));
}

std::string withKillCause(std::string reply, std::string_view cause) {
  if (!shell_rpc::isKillCauseName(cause) || reply.empty() || reply.size() > 256 || reply.back() != '}')
    return reply;
  reply.pop_back();
  reply += ",\"cause\":";
  appendJsonStringValue(reply, cause);
  reply += '}';
  return reply;
}

void RpcServer::dropShellAttention(std::string_view key) {
  if (!attention_store_) return;
  if (auto r = attention_store_->remove(key); !r)
    log.warn("attention removal failed key={} err={}", text_sanitize::escapeLogWord(key), errorName(r.error()));
}

Result<std::string> RpcServer::handleShellKillBatch(std::string_view payload) {
  std::string refusal;
  auto req = readBatch(payload, refusal);
  if (!req) return refusal;

  std::vector<std::string> buckets[4];
  std::vector<std::pair<std::string, Error>> causes;
  std::optional<Error> single_cause;
  auto put = [&](Bucket b, const std::string& name) { buckets[static_cast<std::size_t>(b)].push_back(name); };

  for (std::size_t ordinal = 0; ordinal < req->names.size(); ++ordinal) {
    const std::string& name = req->names[ordinal];
    const std::string id = entryOperationId(req->operation_id, ordinal, name);
    const std::string origin = entryOrigin(req->operation_id, ordinal, name);
    EntryOutcome outcome;
    bool recorded_failure = false;
    // The entry's record did not fit on a full disk (its cause): the shell
    // is ended unrecorded, as a single kill ends it.
    std::optional<Error> unrecorded;

    // Decides the entry; a value means the entry is done without a kill.
    // "No outcome yet" is built in place: g++ 12 at -O2 warns that a
    // disengaged optional moved into the result carries an uninitialized
    // payload, which nothing reads.
    auto decide = [&](std::string& backing, DestructiveOperationPhase& phase) -> Result<std::optional<EntryOutcome>> {
      auto listed = listBackingIdsNonMutating(kel_home_);
      if (!listed) return std::optional<EntryOutcome>(EntryOutcome{EntryOutcome::Tag::failed, listed.error()});
      auto txn = daemon_state::begin(kel_home_);
      if (!txn) return std::optional<EntryOutcome>(EntryOutcome{EntryOutcome::Tag::failed, txn.error()});
      session_state::SessionState state = txn->read();
      if (auto found = session_state::findDestructiveOperation(state.destructive_operations, id)) {
        if (found->kind != DestructiveOperationKind::requested_kill || found->origin_digest != origin)
          return std::optional<EntryOutcome>(EntryOutcome{EntryOutcome::Tag::failed, Error::OperationRecordConflict});
        if (found->phase == DestructiveOperationPhase::completed) {
          using O = DestructiveOperationOutcome;
          switch (found->outcome.value_or(O::failed)) {
            case O::removed: return std::optional<EntryOutcome>(EntryOutcome{});
            case O::unresolvable:
              return std::optional<EntryOutcome>(EntryOutcome{EntryOutcome::Tag::unresolvable, Error::Unexpected});
            case O::released:
              return std::optional<EntryOutcome>(EntryOutcome{EntryOutcome::Tag::cancelled, Error::Unexpected});
            case O::failed:
              recorded_failure = true;
              return std::optional<EntryOutcome>(EntryOutcome{EntryOutcome::Tag::failed, Error::RecordedFailure});
          }
        }
        backing = found->backing_id;
        phase = found->phase;
        return Result<std::optional<EntryOutcome>>(std::in_place);
      }
      auto target = targetBacking(state, *listed, name);
      if (!target) {
        KEL_TRY_VOID(session_state::prepareDestructiveOperation(state, id, origin, name,
                                                                DestructiveOperationKind::requested_kill));
        auto rec = session_state::findDestructiveOperation(state.destructive_operations, id);
        if (!rec) return fail(Error::DestructiveOperationNotFound);
        if (rec->phase != DestructiveOperationPhase::intent) return fail(Error::InvalidDestructiveOperation);
        KEL_TRY_VOID(session_state::completeDestructiveOperation(
            state.destructive_operations, id, DestructiveOperationKind::requested_kill,
            DestructiveOperationOutcome::unresolvable));
        // Nothing answers for the name: on a full disk it is no less gone
        // for its record not fitting.
        if (auto c = daemon_state::commitTookEffect(txn->commit(state), "shell_kill_batch unresolved");
            !c && !diskFull(c.error().error))
          return fail(name_refusal::dropPath(c.error()));
        return std::optional<EntryOutcome>(EntryOutcome{EntryOutcome::Tag::unresolvable, Error::Unexpected});
      }
      backing = *target;
      auto slot = session_state::findShellSlotByBackingId(state.shell_slots, backing);
      if (req->cancel_reservations && slot && !slot->materialized) {
        auto next = KEL_TRY(session_state::removeShellSlotByBackingId(state, backing));
        KEL_TRY_VOID(session_state::prepareDestructiveOperation(next, id, origin, backing,
                                                                DestructiveOperationKind::requested_kill));
        KEL_TRY_VOID(session_state::completeDestructiveOperation(next.destructive_operations, id,
                                                                 DestructiveOperationKind::requested_kill,
                                                                 DestructiveOperationOutcome::released));
        KEL_TRY_VOID_DROP_PATH(daemon_state::commitTookEffect(txn->commit(next), "shell_kill_batch cancel"));
        txn->deinit();
        session_liveness::reclaimCancelledBacking(kel_home_, backing, kReclaimBudgetMs,
                                                  services_.receipts.discard_key_record);
        dropShellAttention(backing);
        if (slot->resurrected_from) dropShellAttention(*slot->resurrected_from);
        return std::optional<EntryOutcome>(EntryOutcome{EntryOutcome::Tag::cancelled, Error::Unexpected});
      }
      KEL_TRY_VOID(session_state::prepareDestructiveOperation(state, id, origin, backing,
                                                              DestructiveOperationKind::requested_kill));
      if (auto c = daemon_state::commitTookEffect(txn->commit(state), "shell_kill_batch intent"); !c) {
        if (!diskFull(c.error().error)) return fail(name_refusal::dropPath(c.error()));
        unrecorded = c.error().error;
      }
      phase = DestructiveOperationPhase::intent;
      return Result<std::optional<EntryOutcome>>(std::in_place);
    };

    std::string backing;
    DestructiveOperationPhase phase = DestructiveOperationPhase::intent;
    auto decided = decide(backing, phase);
    if (!decided) {
      if (decided.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
      outcome = {EntryOutcome::Tag::failed, decided.error()};
    } else if (*decided) {
      outcome = **decided;
    } else {
      session_liveness::OperationContext op;
      op.id = id;
      op.kind = DestructiveOperationKind::requested_kill;
      op.resumed_phase = phase;
      op.authority = session_state::GoneAuthority::inferred;
      Result<void> destroyed =
          unrecorded ? Result<void>(fail(*unrecorded)) : name_refusal::dropPath(destroyShell(backing, op));
      if (!destroyed && diskFull(destroyed.error())) destroyed = fail(endShellUnrecorded(backing, destroyed.error()));
      if (destroyed) {
        dropShellAttention(backing);
        if (backing != name) dropShellAttention(name);
      } else if (destroyed.error() == Error::OutOfMemory) {
        return fail(Error::OutOfMemory);
      } else if (destroyed.error() == Error::KillNotConfirmed) {
        outcome = {EntryOutcome::Tag::exit_pending, Error::KillNotConfirmed};
      } else {
        outcome = {EntryOutcome::Tag::failed, destroyed.error()};
      }
    }

    switch (outcome.tag) {
      case EntryOutcome::Tag::ok: break;
      case EntryOutcome::Tag::unresolvable: put(Bucket::unresolved, name); break;
      case EntryOutcome::Tag::cancelled: put(Bucket::cancelled, name); break;
      case EntryOutcome::Tag::exit_pending:
        noteKillBatchFailure(name, id, outcome.cause);
        put(Bucket::failed, name);
        put(Bucket::exit_pending, name);
        break;
      case EntryOutcome::Tag::failed:
        noteKillBatchFailure(name, id, outcome.cause);
        put(Bucket::failed, name);
        if (req->report_cause && !recorded_failure) {
          if (req->names.size() == 1) {
            single_cause = outcome.cause;
          } else if (shell_rpc::isKillCauseName(errorName(outcome.cause)) &&
                     std::none_of(causes.begin(), causes.end(), [&](const auto& c) { return c.first == name; })) {
            // A batch may name one shell twice; "causes" is an object, and
            // a second member of the same name would make the reply one
            // that a strict reader, the client's own, refuses. The first
            // entry's cause is kept.
            causes.emplace_back(name, outcome.cause);
          }
        }
        break;
    }
  }

  std::string out = "{\"ok\":true";
  for (std::size_t b = 0; b < 4; ++b) {
    if (buckets[b].empty()) continue;
    out += ',';
    appendJsonStringValue(out, kBucketNames[b]);
    out += ":[";
    for (std::size_t i = 0; i < buckets[b].size(); ++i) {
      if (i) out += ',';
      appendJsonStringValue(out, buckets[b][i]);
    }
    out += ']';
  }
  if (!causes.empty()) {
    out += ",\"causes\":{";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      if (i) out += ',';
      appendJsonStringValue(out, causes[i].first);
      out += ':';
      appendJsonStringValue(out, errorName(causes[i].second));
    }
    out += '}';
  }
  out += '}';
  if (single_cause) out = withKillCause(std::move(out), errorName(*single_cause));
  return out;
}

}  // namespace kel::rpc_server
