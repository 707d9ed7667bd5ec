// shell_resurrect: brings back a shell whose session host is gone. The
// backing's death is proven outside any state transaction (socket probes may
// take seconds); then one transaction mints the successor on the same handle
// with a higher generation, its birth held back ("handoff required") until
// the dead shell's state directory (scrollback, labels) has been renamed to
// the successor's; a second transaction completes the handoff and decides the
// birth as for a created shell. A repeated request finds the reserved
// successor and goes through the same steps, which is how an interrupted
// handoff is finished. Runs on the RPC worker threads.
#include <algorithm>
#include <string>
#include <vector>

#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "daemon/shell_labels.h"
#include "session_host/dod_dir.h"
#include "session_host/util.h"
#include "state/birth_registry.h"
#include "state/epoch.h"
#include "state/owned_files.h"
#include "state/session_state_json.h"
#include "state/shell_identity.h"

namespace kel::rpc_server {

namespace {

constexpr auto log = kel::log::scoped("rpc");

using session_state::LineageResolution;
using session_state::ShellSlot;
using session_state::json::Value;
using Tag = LineageResolution::Tag;

constexpr std::size_t kCwdFileMax = 65537;
constexpr std::size_t kPathMax = 4096;

std::string named(Error e) { return jsonError(errorName(e)); }

// The reply for a probe refused at a name of the home: the sentence naming
// what lay there, else the error's name.
std::string refusedNamed(const name_refusal::Refusal& r) {
  std::string told = refusalReply(r);
  return told.empty() ? named(r.error) : told;
}

struct ResurrectIntent {
  std::string dead_backing_id;
  std::optional<std::string> cwd;
  std::optional<std::string> start_cwd;
  std::optional<std::string> fallback_cwd;
  std::optional<std::string> shell_prefix;
  std::vector<std::string> cmd;
  shell_birth_protocol::Policy birth_agent_policy;
};


// Absent or null: none; a string: its text; else ShellCreateStringFieldInvalid.
Result<std::optional<std::string>> optionalText(const Value* v) {
  if (!v || v->isNull()) return std::optional<std::string>{};
  if (!v->isString()) return fail(Error::ShellCreateStringFieldInvalid);
  return std::optional<std::string>(v->text);
}

// The request, or the error name it is refused with.
Result<ResurrectIntent> readIntent(std::string_view payload) {
  auto doc = session_state::json::parse(payload);
  if (!doc) return fail(doc.error());
  const Value& root = *doc;
  if (!root.isObject()) return fail(Error::ShellResurrectPayloadMustBeObject);
  ResurrectIntent intent;
  auto policy = shell_birth::parsePolicy(root.find("birth_agent_policy"));
  if (!policy) return fail(Error::UnsupportedBirthPolicy);
  intent.birth_agent_policy = *policy;
  const Value* dead = KEL_TRY(jsonAlias(root, "dead_backing_id", "deadBackingId"));
  if (!dead) return fail(Error::ShellResurrectMissingDeadBackingId);
  if (!dead->isString()) return fail(Error::ShellResurrectDeadBackingIdMustBeString);
  intent.dead_backing_id = dead->text;
  intent.cwd = KEL_TRY(optionalText(root.find("cwd")));
  intent.start_cwd = KEL_TRY(optionalText(root.find("start_cwd")));
  intent.fallback_cwd = KEL_TRY(optionalText(root.find("fallback_cwd")));
  intent.shell_prefix = KEL_TRY(optionalText(KEL_TRY(jsonAlias(root, "shell_prefix", "shellPrefix"))));
  const Value* cmd = root.find("cmd");
  if (!cmd) return fail(Error::ShellCreateMissingCmd);
  if (!cmd->isArray()) return fail(Error::ShellCreateCmdMustBeArray);
  for (const auto& word : cmd->items) {
    if (!word.isString()) return fail(Error::ShellCreateCmdArgMustBeString);
    intent.cmd.push_back(word.text);
  }
  return intent;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The content of "kel-cwd" in a backing's state directory; none when missing,
// unreadable, too large, empty or when its path would be too long.
std::optional<std::string> readRecordedCwd(std::string_view home, std::string_view backing) {
  auto dir = dod_dir::shellStateDirPath(home, backing);
  if (!dir) return std::nullopt;
  std::string path = *dir + "/kel-cwd";
  if (path.size() >= kPathMax) return std::nullopt;
  auto file = owned_files::openForReading(path);
  if (!file) return std::nullopt;
  auto text = file->readToEndAlloc(kCwdFileMax);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

bool samePolicy(const shell_birth_protocol::Policy& a, const shell_birth_protocol::Policy& b) {
  return a.version == b.version && a.mode == b.mode;
}

// The outcome of a directory handoff the reply should mention.
struct HandoffNote {
  bool left_alone = false;
};

}  // namespace

Result<std::optional<std::string>> resurrectSpawnCwd(std::string_view home, std::string_view predecessor,
                                                     std::optional<std::string_view> second_backing,
                                                     std::optional<std::string_view> first,
                                                     std::optional<std::string_view> second,
                                                     std::optional<std::string_view> third) {
  KEL_TRY(dod_dir::shellStateDirPath(home, predecessor));
  if (auto recorded = readRecordedCwd(home, predecessor)) return recorded;
  if (second_backing) {
    KEL_TRY(dod_dir::shellStateDirPath(home, *second_backing));
    if (auto recorded = readRecordedCwd(home, *second_backing)) return recorded;
  }
  for (auto candidate : {first, second, third}) {
    if (candidate && !candidate->empty()) return std::optional<std::string>(std::string(*candidate));
  }
  return std::optional<std::string>{};
}

Result<void> recordStartDirectory(std::string_view state_dir, std::string_view directory) {
  // The state directory holds persisted scrollback: private from the start.
  KEL_TRY_VOID(dod_dir::ensureStateDir(state_dir));
  auto dir = KEL_TRY(fs_compat::openDirAbsolute(state_dir));
  return session_state::writeDocAtomic(dir.fd(), "kel-cwd", directory, session_state::defaultWriteOps());
}

Result<void> handoffResurrectSnapshot(std::string_view home, std::string_view predecessor,
                                      std::string_view successor, std::vector<std::string>* left_behind) {
  const std::string pred = KEL_TRY(dod_dir::shellStateDirPath(home, predecessor));
  const std::string succ = KEL_TRY(dod_dir::shellStateDirPath(home, successor));
  if (auto d = fs_compat::openDirAbsolute(succ, fs_compat::OpenDirOptions{.iterate = true})) {
    if (KEL_TRY(dod_dir::hasResurrectMarker(succ))) return {};
    std::vector<std::string> entries;
    auto it = d->iterate();
    while (auto entry = KEL_TRY(it.next())) entries.push_back(entry->name);
    if (!entries.empty()) {
      // Whatever is there is not ours to overwrite; the caller says so.
      if (left_behind) *left_behind = std::move(entries);
      return {};
    }
    d->close();
    if (auto r = fs_compat::deleteDirAbsolute(succ); !r && r.error() != Error::FileNotFound) return r;
  } else if (d.error() != Error::FileNotFound) {
    return fail(d.error());
  }
  if (auto p = fs_compat::accessAbsolute(pred); p) {
    KEL_TRY_VOID(shell_labels::park(pred, predecessor));
    KEL_TRY_VOID(dod_dir::writeResurrectMarker(pred));
    return fs_compat::renameAbsolute(pred, succ);
  } else if (p.error() != Error::FileNotFound) {
    return fail(p.error());
  }
  return dod_dir::writeResurrectMarker(succ);
}

name_refusal::Refused<std::string> RpcServer::handleShellResurrect(std::string_view payload) {
  auto read = readIntent(payload);
  if (!read) {
    if (read.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return named(read.error());
  }
  const ResurrectIntent& intent = *read;
  const std::string& dead = intent.dead_backing_id;

  // Proof of death, outside any transaction.
  {
    auto state = KEL_TRY(session_state::readDaemonStateForMutation(kel_home_));
    auto lineage = session_state::resolveShellLineage(state, dead);
    for (int round = 0;; ++round) {
      if (lineage.tag == Tag::retired) return named(Error::ResurrectLineageRetired);
      if (lineage.tag == Tag::indeterminate) return named(Error::ResurrectUnknownBacking);
      if (lineage.tag == Tag::successor) break;
      if (!lineage.slot->materialized) return named(Error::ResurrectUnmaterializedReservation);
      if (round > 0) return named(Error::ResurrectNoGoneProof);
      // No socket path is built from an id that is not one path component.
      if (!shell_identity::pathComponent(dead)) return named(Error::ResurrectUnknownBacking);
      auto gone = session_liveness::classifyExactBacking(kel_home_, dead, session_liveness::kProbeConfig);
      if (!gone && gone.error() == Error::ShellSlotNotFound) {
        state = KEL_TRY(session_state::readDaemonStateForMutation(kel_home_));
        lineage = session_state::resolveShellLineage(state, dead);
        continue;
      }
      // A home without an epoch stamp can mint no successor: say that, not
      // that the probe could not read the stamp.
      if (!gone && gone.error() == Error::LivenessEpochMissing) return named(Error::ResurrectCreationEpochMissing);
      if (!gone) return refusedNamed(gone.error());
      using session_state::BackingGoneClass;
      if (*gone == BackingGoneClass::live) return named(Error::ResurrectBackingLive);
      if (*gone == BackingGoneClass::no_proof) {
        auto journaled = session_liveness::lookupJournaledDeathExitStatus(home_dirs::kDod.at(kel_home_), dead);
        if (!journaled) return named(journaled.error());
        if (!*journaled) return named(Error::ResurrectNoGoneProof);
      }
      break;
    }
  }

  const std::optional<std::string> home_env = [] {
    auto h = env_vars::get(env_vars::Var::HOME);
    return h && !h->empty() ? std::optional<std::string>(std::string(*h)) : std::nullopt;
  }();

  std::string successor;
  std::string creation_epoch;
  std::optional<std::string> start_dir;
  HandoffNote note;
  {
    auto txn = KEL_TRY(daemon_state::begin(kel_home_));
    session_state::SessionState state = txn.read();
    if (intent.start_cwd && !intent.start_cwd->empty() && !intent.start_cwd->starts_with('/'))
      return named(Error::ShellCwdUnavailable);
    auto lineage = session_state::resolveShellLineage(state, dead);
    std::optional<ShellSlot> answer_existing;
    switch (lineage.tag) {
      case Tag::retired: return named(Error::ResurrectLineageRetired);
      case Tag::indeterminate: return named(Error::ResurrectUnknownBacking);
      case Tag::current: {
        const ShellSlot& slot = *lineage.slot;
        if (!slot.materialized) return named(Error::ResurrectUnmaterializedReservation);
        if (!shell_identity::pathComponent(dead)) return named(Error::ResurrectUnknownBacking);
        if (intent.start_cwd) {
          start_dir = intent.start_cwd;
        } else if (auto chosen = resurrectSpawnCwd(kel_home_, dead, std::nullopt, view(intent.cwd), view(slot.cwd),
                                                   view(intent.fallback_cwd))) {
          start_dir = *chosen;
        }
        break;
      }
      case Tag::successor: {
        const ShellSlot& s = *lineage.slot;
        if (!s.resurrected_from || *s.resurrected_from != dead) {
          if (!s.materialized) return named(Error::ResurrectUnmaterializedReservation);
          answer_existing = s;
          break;
        }
        if (s.birth ? !samePolicy(s.birth->policy, intent.birth_agent_policy)
                    : intent.birth_agent_policy.mode != shell_birth_protocol::Mode::best_effort)
          return named(Error::ShellBirthPolicyConflict);
        if (s.materialized) {
          answer_existing = s;
          break;
        }
        if (!shell_identity::pathComponent(dead) || !shell_identity::pathComponent(s.backing_id))
          return named(Error::ResurrectUnknownBacking);
        if (!intent.start_cwd) {
          if (auto chosen = resurrectSpawnCwd(kel_home_, dead, s.backing_id, view(intent.cwd), view(s.cwd),
                                              view(intent.fallback_cwd)))
            start_dir = *chosen;
        } else {
          auto recorded = resurrectSpawnCwd(kel_home_, dead, s.backing_id, view(s.pending_cwd), view(s.cwd),
                                            view(intent.fallback_cwd));
          if (!recorded || !*recorded || **recorded != *intent.start_cwd)
            return named(Error::ResurrectStartDirectoryConflict);
          start_dir = intent.start_cwd;
        }
        break;
      }
    }
    if (answer_existing) {
      if (intent.start_cwd && answer_existing->cwd != intent.start_cwd)
        return named(Error::ResurrectStartDirectoryConflict);
      KEL_TRY_VOID_DROP_PATH(daemon_state::commitTookEffect(txn.commit(state), "shell_resurrect replay"));
      auto json = birthIdentityJson(*answer_existing, view(answer_existing->cwd));
      if (!json) return named(json.error());
      return *json;
    }

    if (start_dir && !spawn_cwd::available(*start_dir, home_env.value_or("")))
      return named(Error::ShellCwdUnavailable);
    auto stamp = epoch::readStamp(kel_home_);
    if (!stamp) {
      if (stamp.error() == Error::FileNotFound) return named(Error::ResurrectCreationEpochMissing);
      return fail(stamp.error());
    }
    auto listed = KEL_TRY(listBackingIdsNonMutating(kel_home_));
    auto minted = session_state::resurrectShellSlot(state, dead, listed, view(intent.shell_prefix), view(start_dir),
                                                    *stamp);
    if (!minted) return named(minted.error());
    if (!minted->identity.release_token || !minted->identity.creation_epoch) return named(Error::InvalidShellSlot);
    successor = minted->identity.backing_id;
    if (!shell_identity::pathComponent(successor)) return named(Error::InvalidShellSlot);
    auto it = std::find_if(minted->state.shell_slots.begin(), minted->state.shell_slots.end(),
                           [&](const ShellSlot& s) { return s.backing_id == successor; });
    if (it == minted->state.shell_slots.end()) return named(Error::InvalidShellSlot);
    if (!(minted->reused && it->birth)) {
      it->creation_epoch = *stamp;
      shell_birth::Record record;
      record.phase = shell_birth::Pending{};
      record.version = 1;
      record.policy = intent.birth_agent_policy;
      record.agent_opt_out = false;
      record.handoff = shell_birth::Handoff::required;
      it->birth = record;
      if (intent.start_cwd) {
        auto pred_dir = dod_dir::shellStateDirPath(kel_home_, dead);
        auto recorded = pred_dir ? recordStartDirectory(*pred_dir, *intent.start_cwd)
                                 : Result<void>(fail(pred_dir.error()));
        if (!recorded) {
          log.warn("resurrect start cwd not recorded pred={} err={}", dead, errorName(recorded.error()));
          return named(Error::ResurrectHandoffIncomplete);
        }
      }
    }
    creation_epoch = it->creation_epoch.value_or(*stamp);
    KEL_TRY_VOID_DROP_PATH(daemon_state::commitTookEffect(txn.commit(minted->state), "shell_resurrect"));

    std::vector<std::string> left;
    if (auto handed = handoffResurrectSnapshot(kel_home_, dead, successor, &left); !handed) {
      log.warn("resurrect snapshot handoff incomplete pred={} succ={} err={}", dead, successor,
               errorName(handed.error()));
      return named(Error::ResurrectHandoffIncomplete);
    }
    if (!left.empty()) {
      std::string names;
      for (std::size_t i = 0; i < left.size() && i < 8; ++i) names += (i ? "," : "") + left[i];
      if (left.size() > 8) names += ",...";
      log.warn("resurrect snapshot handoff left the successor's directory alone pred={} succ={} entries={}", dead,
               successor, names);
      note.left_alone = true;
    }
  }

  auto fresh = KEL_TRY(initialBirth(kel_home_, intent.birth_agent_policy));
  {
    auto txn = KEL_TRY(daemon_state::begin(kel_home_));
    session_state::SessionState state = txn.read();
    auto key = KEL_TRY(shell_birth::Key::init(successor, creation_epoch));
    const ShellSlot* found = birth_registry::find(state.shell_slots, key);
    if (!found) return named(Error::ResurrectLineageRetired);
    ShellSlot& slot = state.shell_slots[static_cast<std::size_t>(found - state.shell_slots.data())];
    shell_birth::Tracker& tracker = txn.store()->births();
    bool registered = false;
    if (slot.birth && slot.birth->handoff == shell_birth::Handoff::required) {
      slot.birth->handoff = shell_birth::Handoff::complete;
      if (std::holds_alternative<shell_birth::Pending>(slot.birth->phase)) {
        if (std::holds_alternative<shell_birth::Prepared>(fresh.phase)) {
          slot.birth->phase = fresh.phase;
        } else {
          KEL_TRY_VOID(birth_registry::registerBirth(tracker, slot, slot.birth->policy));
          registered = true;
        }
      }
    }
    if (auto committed = txn.commit(state); !committed) {
      if (committed.error() != Error::StateDurabilityUnknown) {
        if (registered) birth_registry::cancelUnpublished(tracker, slot, committed.error().error);
        return fail(name_refusal::dropPath(committed.error()));
      }
      (void)daemon_state::commitTookEffect(committed, "shell_resurrect birth");
    }
  }

  auto reply = KEL_TRY_DROP_PATH(finishBirth(successor, view(start_dir)));
  if (note.left_alone && reply.starts_with("{\"handle\"") && reply.back() == '}') {
    // Clients ignore members they do not know; this one tells a careful
    // reader that the dead shell's screen did not come along.
    reply.insert(reply.size() - 1, ",\"snapshot_handoff\":\"incomplete\"");
  }
  return reply;
}

}  // namespace kel::rpc_server
