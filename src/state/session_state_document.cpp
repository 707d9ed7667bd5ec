// The root of both documents: the decoder, the daemon document's writer, the
// retired create requests and destructive operations, and the merge of the
// registry with the daemon document.
#include <algorithm>
#include <unordered_set>

#include "base/hex.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "state/fork_evidence.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::session_state {

namespace {

// Turns a parsed JSON root into a SessionState, writes the daemon's part of that state back out as
// JSON, and folds two diverged copies of it into one. decodeStateRoot parses section by section
// and then runs the two validate functions, which check the sections against each other.
// mergeHomeDocuments first settles which slots survive, with arbitrateForkedHandles deciding
// shared handles, and then fits retired ids, operations and counters around those survivors. One
// rule ties the three paths together: a completed removal and a slot must not name the same
// backing.
constexpr auto log = kel::log::scoped("session_state");
using json::Value;

// The position in each of these three tables is the enum's numeric value: wordOf casts an index to
// the enum, and serializeDaemonDoc indexes the table with the enum. Reordering a table or its enum
// alone would change the meaning of files already written.
constexpr std::string_view kKindNames[] = {"requested_kill", "explicit_release", "journal_death",
                                           "epoch_cleanup"};
constexpr std::string_view kPhaseNames[] = {"intent", "effect_boundary", "confirmed", "completed"};
constexpr std::string_view kOutcomeNames[] = {"released", "removed", "failed", "unresolvable"};

// Leaves out untouched when no name matches, so a caller must check the result before it relies on
// the value. The match is exact, including case.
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

bool isLowerHex(std::string_view text, std::size_t len) { return text.size() == len && hex::isLowerHex(text); }

// Only released and removed count as taking the backing away. An operation that completed as
// failed or unresolvable may therefore sit beside a slot that still holds the same backing.
bool removesBacking(const DestructiveOperation& op) {
  return op.phase == DestructiveOperationPhase::completed && op.outcome &&
         (*op.outcome == DestructiveOperationOutcome::released ||
          *op.outcome == DestructiveOperationOutcome::removed);
}

// The last clause makes outcome and phase agree in both directions: a completed operation must
// have an outcome, and one still at intent, effect_boundary or confirmed must not.
bool operationShapeOk(const DestructiveOperation& op) {
  return isValidCreateRequestId(op.id) && isLowerHex64(op.origin_digest) && !op.backing_id.empty() &&
         op.outcome.has_value() == (op.phase == DestructiveOperationPhase::completed);
}

// Counters start at 1, so zero and negative numbers are refused along with non-integers. The check
// also makes the cast from signed to unsigned lossless.
Result<std::uint64_t> counter(const Value& v) {
  if (!v.isInteger() || v.integer < 1) return std::unexpected(Error::InvalidJson);
  return static_cast<std::uint64_t>(v.integer);
}

// Picks the version number to stamp on the daemon document. One slot with a birth record or a v2
// create origin is enough to raise it: a state at version 4 is written as 5 with such a slot and
// as 4 without. A version of 6 or more is left alone.
std::uint32_t writtenVersion(const SessionState& state) {
  bool birth = std::any_of(state.shell_slots.begin(), state.shell_slots.end(), [](const ShellSlot& s) {
    return s.birth.has_value() || s.create_origin_version == shell_birth::OriginVersion::v2;
  });
  return birth && state.version < 6 ? 5 : state.version;
}

}  // namespace

bool isValidCreateRequestId(std::string_view text) { return isLowerHex(text, 32); }
bool isLowerHex64(std::string_view text) { return isLowerHex(text, 64); }

// A missing array means no retired ids, while an array with one malformed or repeated id fails the
// whole parse. The order of the file is kept, which matters because serializeDaemonDoc trims from
// the front.
Result<std::vector<std::string>> parseRetiredCreateRequestIds(const Value& root) {
  std::vector<std::string> ids;
  const Value* arr = root.find("retired_create_request_ids");
  if (arr == nullptr) return ids;
  if (!arr->isArray()) return std::unexpected(Error::InvalidJson);
  // The set holds views into the parsed tree's strings, not into ids, so it stays valid while ids
  // grows.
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

// Reads the operations in file order and stops at the first bad one, so the caller gets either the
// full list or an error. Rules that span several operations, such as unique ids, are left to
// validateDestructiveOperations.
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
    // Version 2 files spell this kind external_kill. The old word is accepted for that version
    // alone, and since the writer takes its words from kKindNames, it comes back out as
    // requested_kill.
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
    // Whether an outcome is allowed here depends on the phase, which operationShapeOk checks once
    // all fields are filled in.
    if (const Value* outcome = item.find("outcome")) {
      DestructiveOperationOutcome o{};
      if (!outcome->isString() || !wordOf(outcome->text, kOutcomeNames, o)) return bad;
      op.outcome = o;
    }
    if (const Value* lineage = item.find("lineage_root_generation")) {
      // Zero is a legal lineage root, unlike the two next_shell counters, which go through
      // counter() and must be at least 1.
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

// Makes sure a create request id has one owner: it belongs to a single slot or to the retired
// list, not both. A slot that carries a request id must also carry a well-formed origin digest.
// Slots without a request id are skipped.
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

// Checks shape and unique ids over the list first, then looks for a completed removal whose
// backing a slot still holds. Shape is tested again here because the operations passed in need not
// have come from the parser.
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

// Limits the completed operations to kRetainedEntries, dropping those earliest in the list;
// unfinished ones are kept whatever their number. If three too many are completed, the first three
// completed entries go and any unfinished entry between them stays. nullopt means nothing has to
// go and the caller should use the full list. The pointers borrow from operations, so that vector
// must outlive the result unchanged.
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

// Copies the daemon's sections and the version but not the sessions, which the caller fills in
// from elsewhere, as mergeHomeDocuments does with the registry's.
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
  // Files of version 6 and up are refused before any other section is read, so a newer layout is
  // reported as FutureSchema and not as broken JSON.
  if (version->integer >= 6) return std::unexpected(Error::FutureSchema);
  auto disk_version = static_cast<std::uint64_t>(version->integer);
  // Records whether the root has any daemon section at all. From version 2 on, such a root must
  // also state next_shell_durable_id; a root holding only sessions may leave it out, and so may a
  // version 1 file.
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
    // Without a generation counter of its own, the file's generation starts from the durable id
    // counter. A file with next_shell_durable_id 9 and no generation decodes with both at 9.
    state.next_shell_backing_generation = state.next_shell_durable_id;
  }
  if (const Value* sessions = root.find("sessions")) {
    if (!sessions->isArray()) return std::unexpected(Error::InvalidJson);
    // Row types are checked in a pass of their own, so a row that is not an object yields
    // InvalidJson before decodeSessionEntry runs on any row.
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
  // The cross checks have to wait until slots, retired ids and operations are all in the state,
  // since each check compares two of those lists.
  if (auto ok = validateReplayAuthority(state.shell_slots, state.retired_create_request_ids); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validateDestructiveOperations(state.destructive_operations, state.shell_slots); !ok) {
    return std::unexpected(ok.error());
  }
  // The decoded state carries the current schema version, not the one on disk. The disk version is
  // used only while parsing, so later code cannot learn from the state which version was read.
  state.version = kSchemaVersion;
  return state;
}

// Fails rather than write a document whose operations contradict its slots, which decodeStateRoot
// would reject on the next read. The input state is not changed: trimming affects only what is
// written.
Result<std::string> serializeDaemonDoc(const SessionState& state) {
  std::string out;
  // The sizes are estimates that spare regrowth and do not limit the output. The 35 bytes for a
  // retired id are its 32 hex digits, two quotes and a comma, and the count is capped because no
  // more than kRetainedEntries are written.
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
  // Only the tail of the list is written, so the oldest entries by position fall away. With five
  // ids over the limit, first is 5 and the ids at 0 to 4 are left out.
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
  // Runs on the trimmed list, so a completed removal that retention has already dropped cannot
  // make the write fail.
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
    // The two optional fields are left out when unset instead of being written as null, because
    // the parser takes a missing key as unset and refuses a value of the wrong type.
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
//
// A home rolled back to a build that kept the daemon's sections in the
// registry, and forward again, holds two copies that went apart. The merge
// keeps every slot either copy holds unless a completed destruction names it
// and no shell answers, settles a handle both copies gave to different
// backings by fork evidence, and raises the counters past everything either
// copy used, so no backing id is issued twice.

namespace {

// The pointer refers into ops, and null means no completed removal names this backing. Operations
// that are unfinished, failed or unresolvable do not count.
const DestructiveOperation* completedDestruction(const std::vector<DestructiveOperation>& ops,
                                                 std::string_view backing_id) {
  for (const auto& op : ops) {
    if (op.backing_id == backing_id && removesBacking(op)) return &op;
  }
  return nullptr;
}

// Raises both counters above the numbers found in a backing id and its handle, and never lowers
// them. Generation 7 moves a counter of 5 to 8 but leaves a counter of 12 alone. A number equal to
// UINT64_MAX is skipped, as adding one would wrap to 0. Without a handle, as for an operation, the
// handle is taken from the backing id, and if that cannot be split only the generation is raised.
void advancePast(std::string_view backing_id, std::optional<std::string_view> handle, std::uint64_t& durable_id,
                 std::uint64_t& generation) {
  if (auto g = shell_identity::parseBackingGeneration(backing_id); g && *g != UINT64_MAX) {
    generation = std::max(generation, *g + 1);
  }
  std::optional<std::string_view> h = handle;
  std::optional<shell_identity::SplitBackingId> split;
  if (!h) {
    split = shell_identity::parseSplitBackingId(backing_id);
    if (!split) return;
    h = split->handle;
  }
  if (auto n = shell_identity::parseDurableShellOrdinal(*h); n && *n != UINT64_MAX) {
    durable_id = std::max(durable_id, *n + 1);
  }
}

bool sharesHandle(const std::vector<ShellSlot>& slots, std::size_t i) {
  for (std::size_t j = 0; j < slots.size(); ++j) {
    if (j != i && slots[j].handle == slots[i].handle) return true;
  }
  return false;
}

bool anyHandleShared(const std::vector<ShellSlot>& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (sharesHandle(slots, i)) return true;
  }
  return false;
}

// Tells whether another slot on the same handle, reserved no earlier, replaced this one. Either it
// names this backing in resurrected_from, or its lineage spans this generation. For a slot at
// generation 4, a rival at 6 with lineage root 3 qualifies since 3 <= 4 < 6; with root 5 it does
// not. A slot whose own backing id yields no generation is not treated as superseded.
bool supersededBySuccessor(const std::vector<ShellSlot>& slots, std::size_t i) {
  const ShellSlot& slot = slots[i];
  auto g = shell_identity::parseBackingGeneration(slot.backing_id);
  if (!g) return false;
  for (std::size_t j = 0; j < slots.size(); ++j) {
    const ShellSlot& other = slots[j];
    if (j == i || other.backing_id == slot.backing_id || other.handle != slot.handle) continue;
    if (other.reserved_at_ms < slot.reserved_at_ms) continue;
    if (other.resurrected_from && *other.resurrected_from == slot.backing_id) return true;
    auto h = shell_identity::parseBackingGeneration(other.backing_id);
    if (h && other.lineage_root_generation && *other.lineage_root_generation <= *g && *g < *h) return true;
  }
  return false;
}

}  // namespace

// Drops finished slots until no handle is shared, or fails with AmbiguousDaemonSections if some
// still are. Slots may already have been erased when it fails, so the caller must not use the
// vector after an error.
Result<void> arbitrateForkedHandles(std::string_view home, const SessionState& client, const SessionState& daemon,
                                    std::vector<ShellSlot>& slots) {
  if (slots.size() < 2 || !anyHandleShared(slots)) return {};
  // Each removal restarts the scan, because indexes shift and the sharing must be worked out
  // again. This is what keeps the last claimant: if two slots share a handle and both have ended,
  // the first is erased, and on the next pass the second no longer shares its handle and stays.
  for (bool removed = true; removed;) {
    removed = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!sharesHandle(slots, i)) continue;
      auto verdict = KEL_TRY(fork_evidence::observe(home, slots[i].backing_id, slots[i].reserved_at_ms));
      // Lineage is consulted only when the evidence is unproven. A backing observed as live is
      // kept even if another slot looks like its successor.
      bool finished = verdict == fork_evidence::Verdict::ended ||
                      (verdict == fork_evidence::Verdict::unproven && supersededBySuccessor(slots, i));
      if (!finished) continue;
      // The message must be logged before the erase, since it reads the slot that is about to go.
      log.warn("{}: handle {} was claimed in both copies of the daemon's state; backing {} is finished (its death "
               "is journaled here or a successor superseded it), so the surviving shell keeps the handle.",
               text_sanitize::escapeControlsForLog(home), slots[i].handle, slots[i].backing_id);
      slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
      break;
    }
  }
  if (slots.size() < 2 || !anyHandleShared(slots)) return {};
  std::size_t pairs = 0;
  // Every remaining conflict is logged before the function fails, so one run shows the operator
  // all the pairs to resolve.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    for (std::size_t j = i + 1; j < slots.size(); ++j) {
      if (slots[i].handle != slots[j].handle) continue;
      ++pairs;
      log.err("{}: handle {} is claimed in both copies of the daemon's state, on {} and on {}. One handle names one "
              "shell, so both cannot keep it: reach each one directly with `kel attach {} --no-create "
              "--expect-backing <id>` to save its work, then end the one you are finished with from inside it "
              "(`exit`).",
              text_sanitize::escapeControlsForLog(home), slots[i].handle, slots[i].backing_id, slots[j].backing_id, slots[i].handle);
    }
  }
  log.err("{}: this home holds two copies of the daemon's state and {} handle(s) above are claimed in both. "
          "{}/libkel-sessions.json reached shell {} generation {}; {}/keld-state.json reached shell {} generation "
          "{}. Nothing was written and neither file was touched; a copy of each is kept beside it as "
          "`libkel-sessions.json.schema<n>-<timestamp>` and `keld-state.json.schema<n>-<timestamp>` whenever a "
          "migration has run here. End one shell of every handle above and run `kel daemon --ensure` again; the "
          "next start retires the ended side and keeps the survivor. Deleting either file instead takes the "
          "shells that file names with it.",
          text_sanitize::escapeControlsForLog(home), pairs, text_sanitize::escapeControlsForLog(home), client.next_shell_durable_id, client.next_shell_backing_generation, text_sanitize::escapeControlsForLog(home),
          daemon.next_shell_durable_id, daemon.next_shell_backing_generation);
  return fail(Error::AmbiguousDaemonSections);
}

// Returns the registry unchanged when there is no daemon document. The result is built in memory
// and this function writes no file. On success it keeps the registry's sessions and version in
// every case.
name_refusal::Refused<SessionState> mergeHomeDocuments(std::string_view home, SessionState registry,
                                                       std::optional<std::string_view> registry_bytes) {
  auto bytes = readDocAlloc(home, kDaemonDocName);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return registry;
  auto daemon = parseDocState(home, StateDocument::daemon(), **bytes);
  if (!daemon) return std::unexpected(daemon.error());
  // A registry that does not hold daemon sections of its own has nothing to reconcile, so the
  // daemon document supplies all of them and no fork evidence is gathered.
  if (!registry_bytes || !docHoldsUnsplitDaemonSections(*registry_bytes)) {
    SessionState merged = dupeDaemonSections(*daemon);
    merged.sessions = std::move(registry.sessions);
    merged.version = registry.version;
    return merged;
  }

  std::vector<ShellSlot> slots;
  std::unordered_set<std::string> backings;
  // The daemon document is read first, so when both copies hold a backing and the daemon's row is
  // kept, the registry's row is ignored. A row dropped below is not added to backings, which gives
  // the other copy's row for that backing its own chance.
  for (const auto* source : {&daemon->shell_slots, &registry.shell_slots}) {
    for (const auto& slot : *source) {
      if (backings.contains(slot.backing_id)) continue;
      const DestructiveOperation* done = completedDestruction(registry.destructive_operations, slot.backing_id);
      if (!done) done = completedDestruction(daemon->destructive_operations, slot.backing_id);
      if (done) {
        // A slot that was not materialized is dropped on the record alone. A materialized one is
        // kept only if it is observed as live; both ended and unproven let the destruction stand.
        if (!slot.materialized) continue;
        auto verdict = KEL_TRY(fork_evidence::observe(home, slot.backing_id, slot.reserved_at_ms));
        if (verdict != fork_evidence::Verdict::live) continue;
        log.warn("{}/{}: a completed destruction names backing {}, but that backing's socket answers and the other "
                 "copy of the daemon's state still holds it as a running shell on handle {}. Keeping the shell: "
                 "the record retired an earlier backing whose id a rolled-back build re-issued, and dropping a row "
                 "whose shell is up is the loss the no-lost-shell guarantee exists to prevent.",
                 text_sanitize::escapeControlsForLog(home), kDaemonDocName, slot.backing_id, slot.handle);
      }
      backings.insert(slot.backing_id);
      slots.push_back(slot);
    }
  }
  // Must run before the rest is assembled, because it can remove slots, and the request ids and
  // backings collected next have to describe the survivors.
  KEL_TRY_VOID(arbitrateForkedHandles(home, registry, *daemon, slots));

  SessionState merged;
  std::unordered_set<std::string> slot_requests;
  std::unordered_set<std::string> kept_backings;
  for (const auto& s : slots) {
    if (s.create_request_id) slot_requests.insert(*s.create_request_id);
    kept_backings.insert(s.backing_id);
  }
  std::unordered_set<std::string> taken;
  for (const auto* source : {&daemon->retired_create_request_ids, &registry.retired_create_request_ids}) {
    for (const auto& id : *source) {
      // A request id still held by a surviving slot is left out of the retired list, even if one
      // copy had retired it. validateReplayAuthority refuses a state that has the id in both
      // places.
      if (slot_requests.contains(id) || !taken.insert(id).second) continue;
      merged.retired_create_request_ids.push_back(id);
    }
  }
  std::unordered_set<std::string> op_ids;
  for (const auto* source : {&daemon->destructive_operations, &registry.destructive_operations}) {
    for (const auto& op : *source) {
      if (op_ids.contains(op.id)) continue;
      // An operation that claims to have removed a surviving backing is dropped, or the merged
      // state would break the rule the validator enforces. Its id is not recorded at that point,
      // so an entry with the same id in the registry is still considered.
      if (removesBacking(op) && kept_backings.contains(op.backing_id)) continue;
      op_ids.insert(op.id);
      merged.destructive_operations.push_back(op);
    }
  }
  std::uint64_t durable = std::max(daemon->next_shell_durable_id, registry.next_shell_durable_id);
  std::uint64_t generation = std::max(daemon->next_shell_backing_generation, registry.next_shell_backing_generation);
  for (const auto& s : slots) advancePast(s.backing_id, s.handle, durable, generation);
  for (const auto& op : merged.destructive_operations) advancePast(op.backing_id, std::nullopt, durable, generation);
  // Goes over both source lists again, including rows dropped above, so the numbers of a discarded
  // slot are not handed out a second time.
  for (const auto* source : {&registry.shell_slots, &daemon->shell_slots}) {
    for (const auto& s : *source) advancePast(s.backing_id, s.handle, durable, generation);
  }
  merged.next_shell_durable_id = durable;
  merged.next_shell_backing_generation = generation;
  // The move has to come after the loops above, which still read slots to build the sets and raise
  // the counters.
  merged.shell_slots = std::move(slots);
  merged.sessions = std::move(registry.sessions);
  merged.version = registry.version;
  return merged;
}

}  // namespace kel::session_state
