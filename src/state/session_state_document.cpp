// The root of both documents: the decoder, the daemon document's writer, the
// retired create requests and destructive operations, and the merge of the
// registry with the daemon document.
#include <algorithm>
#include <unordered_set>

#include "base/log.h"
#include "state/session_state.h"

namespace kel::session_state {

namespace {

constexpr auto log = kel::log::scoped("session_state");
using json::Value;

constexpr std::string_view kKindNames[] = {"requested_kill", "explicit_release", "journal_death",
                                           "epoch_cleanup"};
constexpr std::string_view kPhaseNames[] = {"intent", "effect_boundary", "confirmed", "completed"};
constexpr std::string_view kOutcomeNames[] = {"released", "removed", "failed", "unresolvable"};

template <class E, std::size_t N>
bool wordOf(std::string_view word, const std::string_view (&names)[N], E& out) {
  for (std::size_t i = 0; i < N; ++i) {
    if (word == names[i]) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

bool isLowerHex(std::string_view text, std::size_t len) {
  if (text.size() != len) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool removesBacking(const DestructiveOperation& op) {
  return op.phase == DestructiveOperationPhase::completed && op.outcome &&
         (*op.outcome == DestructiveOperationOutcome::released ||
          *op.outcome == DestructiveOperationOutcome::removed);
}

bool operationShapeOk(const DestructiveOperation& op) {
  return isValidCreateRequestId(op.id) && isLowerHex64(op.origin_digest) && !op.backing_id.empty() &&
         op.outcome.has_value() == (op.phase == DestructiveOperationPhase::completed);
}

Result<std::uint64_t> counter(const Value& v) {
  if (!v.isInteger() || v.integer < 1) return std::unexpected(Error::InvalidJson);
  return static_cast<std::uint64_t>(v.integer);
}

std::uint32_t writtenVersion(const SessionState& state) {
  bool birth = std::any_of(state.shell_slots.begin(), state.shell_slots.end(), [](const ShellSlot& s) {
    return s.birth.has_value() || s.create_origin_version == shell_birth::OriginVersion::v2;
  });
  return birth && state.version < 6 ? 5 : state.version;
}

}  // namespace

bool isValidCreateRequestId(std::string_view text) { return isLowerHex(text, 32); }
bool isLowerHex64(std::string_view text) { return isLowerHex(text, 64); }

Result<std::vector<std::string>> parseRetiredCreateRequestIds(const Value& root) {
  std::vector<std::string> ids;
  const Value* arr = root.find("retired_create_request_ids");
  if (arr == nullptr) return ids;
  if (!arr->isArray()) return std::unexpected(Error::InvalidJson);
  std::unordered_set<std::string_view> seen;
  ids.reserve(arr->items.size());
  for (const auto& item : arr->items) {
    if (!item.isString() || !isValidCreateRequestId(item.text) || !seen.insert(item.text).second) {
      return std::unexpected(Error::InvalidJson);
    }
    ids.push_back(item.text);
  }
  return ids;
}

Result<std::vector<DestructiveOperation>> parseDestructiveOperations(const Value& root,
                                                                     std::uint64_t disk_version,
                                                                     ParseDiagnostics diagnostics) {
  std::vector<DestructiveOperation> ops;
  const auto bad = std::unexpected(Error::InvalidDestructiveOperation);
  const Value* arr = root.find("destructive_operations");
  if (arr == nullptr) return ops;
  if (!arr->isArray()) return bad;
  for (const auto& item : arr->items) {
    if (!item.isObject()) return bad;
    DestructiveOperation op;
    const Value* id = item.find("id");
    const Value* digest = item.find("origin_digest");
    const Value* backing = item.find("backing_id");
    if (id == nullptr || !id->isString() || digest == nullptr || !digest->isString() ||
        backing == nullptr || !backing->isString()) {
      return bad;
    }
    const Value* kind = item.find("kind");
    if (kind == nullptr || !kind->isString()) return bad;
    if (disk_version == 2 && kind->text == "external_kill") {
      op.kind = DestructiveOperationKind::requested_kill;
    } else if (!wordOf(kind->text, kKindNames, op.kind)) {
      if (diagnostics == ParseDiagnostics::emit) {
        log.err(
            "destructive operation kind \"{}\" is not one this Kel reads (requested_kill, "
            "explicit_release, journal_death, epoch_cleanup); the file was written by a different "
            "Kel version",
            kind->text);
      }
      return bad;
    }
    const Value* phase = item.find("phase");
    if (phase == nullptr || !phase->isString() || !wordOf(phase->text, kPhaseNames, op.phase)) return bad;
    if (const Value* outcome = item.find("outcome")) {
      DestructiveOperationOutcome o{};
      if (!outcome->isString() || !wordOf(outcome->text, kOutcomeNames, o)) return bad;
      op.outcome = o;
    }
    if (const Value* lineage = item.find("lineage_root_generation")) {
      if (!lineage->isInteger() || lineage->integer < 0) return bad;
      op.lineage_root_generation = static_cast<std::uint64_t>(lineage->integer);
    }
    op.id = id->text;
    op.origin_digest = digest->text;
    op.backing_id = backing->text;
    if (!operationShapeOk(op)) return bad;
    ops.push_back(std::move(op));
  }
  return ops;
}

Result<void> validateReplayAuthority(const std::vector<ShellSlot>& slots,
                                     const std::vector<std::string>& retired) {
  const auto bad = std::unexpected(Error::InvalidShellSlot);
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> retired_set(retired.begin(), retired.end());
  for (const auto& s : slots) {
    if (!s.create_request_id) continue;
    if (!isValidCreateRequestId(*s.create_request_id)) return bad;
    if (!s.create_origin_digest || !isLowerHex64(*s.create_origin_digest)) return bad;
    if (!seen.insert(*s.create_request_id).second) return bad;
    if (retired_set.contains(*s.create_request_id)) return bad;
  }
  return {};
}

Result<void> validateDestructiveOperations(const std::vector<DestructiveOperation>& operations,
                                           const std::vector<ShellSlot>& slots) {
  const auto bad = std::unexpected(Error::InvalidDestructiveOperation);
  std::unordered_set<std::string_view> ids;
  for (const auto& op : operations) {
    if (!operationShapeOk(op) || !ids.insert(op.id).second) return bad;
  }
  if (slots.empty()) return {};
  std::unordered_set<std::string_view> backings;
  for (const auto& s : slots) backings.insert(s.backing_id);
  for (const auto& op : operations) {
    if (removesBacking(op) && backings.contains(op.backing_id)) return bad;
  }
  return {};
}

std::optional<std::vector<const DestructiveOperation*>> retainedDestructiveOperations(
    const std::vector<DestructiveOperation>& operations) {
  std::size_t completed = 0;
  for (const auto& op : operations) {
    if (op.phase == DestructiveOperationPhase::completed) ++completed;
  }
  if (completed <= kRetainedEntries) return std::nullopt;
  std::size_t drop = completed - kRetainedEntries;
  std::vector<const DestructiveOperation*> kept;
  kept.reserve(operations.size() - drop);
  for (const auto& op : operations) {
    if (op.phase == DestructiveOperationPhase::completed && drop > 0) {
      --drop;
      continue;
    }
    kept.push_back(&op);
  }
  return kept;
}

SessionState dupeDaemonSections(const SessionState& state) {
  SessionState out;
  out.next_shell_durable_id = state.next_shell_durable_id;
  out.next_shell_backing_generation = state.next_shell_backing_generation;
  out.shell_slots = state.shell_slots;
  out.retired_create_request_ids = state.retired_create_request_ids;
  out.destructive_operations = state.destructive_operations;
  out.version = state.version;
  return out;
}

Result<SessionState> decodeStateRoot(const Value& root, ParseDiagnostics diagnostics,
                                     StateReadPurpose purpose) {
  SessionState state;
  const Value* version = root.find("version");
  if (version == nullptr || !version->isInteger() || version->integer < 1) {
    return std::unexpected(Error::InvalidJson);
  }
  if (version->integer >= 6) return std::unexpected(Error::FutureSchema);
  auto disk_version = static_cast<std::uint64_t>(version->integer);
  bool daemon_sections = root.find("shell_slots") != nullptr ||
                         root.find("next_shell_backing_generation") != nullptr ||
                         root.find("retired_create_request_ids") != nullptr ||
                         root.find("destructive_operations") != nullptr;
  if (const Value* id = root.find("next_shell_durable_id")) {
    auto c = counter(*id);
    if (!c) return std::unexpected(c.error());
    state.next_shell_durable_id = *c;
  } else if (disk_version != 1 && daemon_sections) {
    return std::unexpected(Error::InvalidJson);
  }
  if (const Value* gen = root.find("next_shell_backing_generation")) {
    auto c = counter(*gen);
    if (!c) return std::unexpected(c.error());
    state.next_shell_backing_generation = *c;
  } else {
    state.next_shell_backing_generation = state.next_shell_durable_id;
  }
  if (const Value* sessions = root.find("sessions")) {
    if (!sessions->isArray()) return std::unexpected(Error::InvalidJson);
    for (const auto& row : sessions->items) {
      if (!row.isObject()) return std::unexpected(Error::InvalidJson);
    }
    state.sessions.reserve(sessions->items.size());
    for (const auto& row : sessions->items) {
      auto entry = decodeSessionEntry(row, diagnostics, purpose);
      if (!entry) return std::unexpected(entry.error());
      state.sessions.push_back(std::move(*entry));
    }
  }
  auto slots = parseShellSlots(root, diagnostics);
  if (!slots) return std::unexpected(slots.error());
  state.shell_slots = std::move(*slots);
  auto retired = parseRetiredCreateRequestIds(root);
  if (!retired) return std::unexpected(retired.error());
  state.retired_create_request_ids = std::move(*retired);
  auto ops = parseDestructiveOperations(root, disk_version, diagnostics);
  if (!ops) return std::unexpected(ops.error());
  state.destructive_operations = std::move(*ops);
  if (auto ok = validateReplayAuthority(state.shell_slots, state.retired_create_request_ids); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validateDestructiveOperations(state.destructive_operations, state.shell_slots); !ok) {
    return std::unexpected(ok.error());
  }
  state.version = kSchemaVersion;
  return state;
}

Result<std::string> serializeDaemonDoc(const SessionState& state) {
  std::string out;
  out.reserve(256 + state.shell_slots.size() * 320 + state.destructive_operations.size() * 200 +
              std::min(state.retired_create_request_ids.size(), kRetainedEntries) * 35);
  out += "{\"version\":" + std::to_string(writtenVersion(state));
  out += ",\"next_shell_durable_id\":" + std::to_string(state.next_shell_durable_id);
  out += ",\"next_shell_backing_generation\":" + std::to_string(state.next_shell_backing_generation);
  out += ",\"shell_slots\":[";
  for (std::size_t i = 0; i < state.shell_slots.size(); ++i) {
    if (i != 0) out.push_back(',');
    if (auto ok = writeShellSlot(out, state.shell_slots[i]); !ok) return std::unexpected(ok.error());
  }
  out += "],\"retired_create_request_ids\":[";
  const auto& retired = state.retired_create_request_ids;
  std::size_t first = retired.size() > kRetainedEntries ? retired.size() - kRetainedEntries : 0;
  for (std::size_t i = first; i < retired.size(); ++i) {
    if (i != first) out.push_back(',');
    writeJsonString(out, retired[i]);
  }
  std::vector<const DestructiveOperation*> ops;
  if (auto kept = retainedDestructiveOperations(state.destructive_operations)) {
    ops = std::move(*kept);
  } else {
    ops.reserve(state.destructive_operations.size());
    for (const auto& op : state.destructive_operations) ops.push_back(&op);
  }
  if (!state.shell_slots.empty()) {
    std::unordered_set<std::string_view> backings;
    for (const auto& s : state.shell_slots) backings.insert(s.backing_id);
    for (const auto* op : ops) {
      if (removesBacking(*op) && backings.contains(op->backing_id)) {
        return std::unexpected(Error::InvalidDestructiveOperation);
      }
    }
  }
  out += "],\"destructive_operations\":[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& op = *ops[i];
    if (i != 0) out.push_back(',');
    out.push_back('{');
    writeJsonField(out, "id", op.id, false);
    writeJsonField(out, "origin_digest", op.origin_digest, true);
    writeJsonField(out, "backing_id", op.backing_id, true);
    writeJsonField(out, "kind", kKindNames[static_cast<std::size_t>(op.kind)], true);
    writeJsonField(out, "phase", kPhaseNames[static_cast<std::size_t>(op.phase)], true);
    if (op.outcome) {
      writeJsonField(out, "outcome", kOutcomeNames[static_cast<std::size_t>(*op.outcome)], true);
    }
    if (op.lineage_root_generation) {
      out += ",\"lineage_root_generation\":" + std::to_string(*op.lineage_root_generation);
    }
    out.push_back('}');
  }
  out += "]}";
  out.shrink_to_fit();
  return out;
}

// ---- merge ----------------------------------------------------------------------

namespace {

// Folds the daemon sections that a schema-3 (or older) registry still holds
// into those of keld-state.json: keld-state.json's entries come first and win,
// the registry adds what keld-state.json does not know.
void mergeSections(SessionState& into, const SessionState& legacy) {
  into.next_shell_durable_id = std::max(into.next_shell_durable_id, legacy.next_shell_durable_id);
  into.next_shell_backing_generation =
      std::max(into.next_shell_backing_generation, legacy.next_shell_backing_generation);
  std::unordered_set<std::string> backings;
  for (const auto& s : into.shell_slots) backings.insert(s.backing_id);
  for (const auto& s : legacy.shell_slots) {
    if (backings.insert(s.backing_id).second) into.shell_slots.push_back(s);
  }
  std::unordered_set<std::string> retired(into.retired_create_request_ids.begin(),
                                          into.retired_create_request_ids.end());
  for (const auto& id : legacy.retired_create_request_ids) {
    if (retired.insert(id).second) into.retired_create_request_ids.push_back(id);
  }
  std::unordered_set<std::string> op_ids;
  for (const auto& op : into.destructive_operations) op_ids.insert(op.id);
  for (const auto& op : legacy.destructive_operations) {
    if (op_ids.insert(op.id).second) into.destructive_operations.push_back(op);
  }
  // A slot request id retired by the other copy loses its replay authority.
  for (auto& s : into.shell_slots) {
    if (s.create_request_id && retired.contains(*s.create_request_id) &&
        s.create_origin_version == shell_birth::OriginVersion::v1) {
      s.create_request_id.reset();
      s.create_origin_digest.reset();
    }
  }
  // A kept shell that a completed destruction of the other copy names: the
  // shell stays (it may still run) and the conflicting record is dropped so
  // the merged state can be written.
  std::unordered_set<std::string> slot_backings;
  for (const auto& s : into.shell_slots) slot_backings.insert(s.backing_id);
  std::erase_if(into.destructive_operations, [&](const DestructiveOperation& op) {
    if (!removesBacking(op) || !slot_backings.contains(op.backing_id)) return false;
    log.warn("merged session state keeps shell {} that completed destruction {} names", op.backing_id,
             op.id);
    return true;
  });
}

}  // namespace

Result<SessionState> mergeHomeDocuments(std::string_view home, SessionState registry,
                                        std::optional<std::string_view> registry_bytes) {
  auto bytes = readDocAlloc(home, kDaemonDocName);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return registry;
  auto daemon = parseDocState(home, StateDocument::daemon(), **bytes);
  if (!daemon) return std::unexpected(daemon.error());
  SessionState merged = dupeDaemonSections(*daemon);
  if (registry_bytes && docHoldsUnsplitDaemonSections(*registry_bytes)) {
    mergeSections(merged, registry);
  }
  merged.sessions = std::move(registry.sessions);
  merged.version = kSchemaVersion;
  return merged;
}

}  // namespace kel::session_state
