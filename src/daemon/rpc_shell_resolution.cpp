#include "daemon/rpc_shell_resolution.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>

#include "base/home_dirs.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "session_host/dod_dir.h"
#include "state/owned_files.h"
#include "state/session_state_json.h"
#include "state/epoch.h"
#include "state/shell_identity.h"

namespace kel::rpc_shell_resolution {

namespace {

constexpr auto log = kel::log::scoped("rpc");
constexpr std::size_t kSpawnCwdMax = 65537;

using session_state::json::Value;
using rpc_server::appendJsonStringValue;
using rpc_server::jsonError;

struct Request {
  std::string handle;
  std::optional<std::string> expect_backing;
  std::optional<std::string> release_token;
  bool answers_disposition = false;
};

bool expired(std::optional<std::int64_t> deadline_ms) {
  return deadline_ms && posix_compat::monotonicMs() >= *deadline_ms;
}

// The request, or the refusal reply in `answer`.
std::optional<Request> readRequest(std::string_view payload, std::string& answer) {
  // A request is one object of strings: deeper nesting is refused before
  // anything of it is built.
  if (!strict_json::bounded(payload, rpc_server::kRequestDepthMax)) {
    answer = jsonError("invalid JSON payload");
    return std::nullopt;
  }
  auto doc = session_state::json::parse(payload);
  if (!doc) {
    answer = jsonError("invalid JSON payload");
    return std::nullopt;
  }
  if (!doc->isObject()) {
    answer = jsonError("payload must be a JSON object");
    return std::nullopt;
  }
  Request req;
  const Value* handle = doc->find("handle");
  if (!handle || (handle->isString() && handle->text.empty())) {
    answer = jsonError("missing 'handle' field");
    return std::nullopt;
  }
  if (!handle->isString()) {
    answer = jsonError("'handle' must be a string");
    return std::nullopt;
  }
  req.handle = handle->text;
  if (const Value* e = doc->find("expect_backing"); e && !e->isNull()) {
    if (!e->isString()) {
      answer = jsonError("'expect_backing' must be a string or null");
      return std::nullopt;
    }
    if (!e->text.empty()) req.expect_backing = e->text;
  }
  const Value* answers = doc->find("answers");
  req.answers_disposition = answers && answers->isString() && answers->text == "disposition-v1";
  if (req.answers_disposition) {
    if (const Value* t = doc->find("release_token"); t && !t->isNull()) {
      if (!t->isString()) {
        answer = jsonError("'release_token' must be a string or null");
        return std::nullopt;
      }
      req.release_token = t->text;
    }
  }
  return req;
}

bool compatibleName(std::string_view text) {
  if (text.size() > 256) return false;
  if (text.find('\0') != std::string_view::npos || text.find('/') != std::string_view::npos) return false;
  return shell_identity::parseSplitBackingId(text).has_value() || text.find('.') == std::string_view::npos;
}

bool readOnlyCompatible(const Request& req) {
  if (!req.answers_disposition || !req.expect_backing) return false;
  if (req.release_token && !req.release_token->empty()) return false;
  return compatibleName(req.handle) && compatibleName(*req.expect_backing);
}

// The start directory of an unmaterialized successor: its kel-cwd file, then
// the pending directory, then the slot's own.
std::optional<std::string> spawnCwd(std::string_view home, const session_state::ShellSlot& slot) {
  if (auto dir = dod_dir::shellStateDirUnderSocketDir(home_dirs::kDod.at(home), slot.backing_id)) {
    std::string path = *dir + "/kel-cwd";
    auto opened = owned_files::openRead(path);
    if (opened) {
      int fd = *opened;
      std::string bytes;
      char buf[4096];
      bool ok = true;
      while (bytes.size() < kSpawnCwdMax) {
        auto n = posix_compat::read(fd, std::span<char>(buf, std::min(sizeof buf, kSpawnCwdMax - bytes.size())));
        if (!n) {
          ok = false;
          break;
        }
        if (*n == 0) break;
        bytes.append(buf, *n);
      }
      posix_compat::close(fd);
      if (ok && !bytes.empty()) return bytes;
    }
  }
  if (slot.pending_cwd && !slot.pending_cwd->empty()) return slot.pending_cwd;
  if (slot.cwd && !slot.cwd->empty()) return slot.cwd;
  return std::nullopt;
}

const session_state::ShellSlot* slotOf(const session_state::SessionState& state, std::string_view backing) {
  for (const auto& s : state.shell_slots) {
    if (s.backing_id == backing) return &s;
  }
  return nullptr;
}

// The roster a resolution reads: the daemon's committed state when this
// process holds the home's store (the document is only its copy, read and
// parsed whole for every resolution), the document otherwise.
Result<std::shared_ptr<const session_state::SessionState>> rosterState(std::string_view home) {
  auto held = daemon_state::committedState(home);
  if (held || !daemon_state::isNotOwnerError(held.error())) return held;
  auto read = KEL_TRY_DROP_PATH(session_state::readDaemonState(home));
  return std::make_shared<const session_state::SessionState>(std::move(read));
}

}  // namespace

void appendShellResolveFields(std::string& out, std::string_view home, const session_state::SessionState& state,
                              const std::vector<std::string>& listed, std::string_view backing) {
  const session_state::ShellSlot* slot = slotOf(state, backing);
  auto split = shell_identity::parseSplitBackingId(backing);
  std::string_view handle = slot ? std::string_view(slot->handle) : split ? split->handle : backing;
  out += "\"handle\":";
  appendJsonStringValue(out, handle);
  for (std::string_view key : {"backing_id", "backingId", "durableId"}) {
    out += ",\"";
    out += key;
    out += "\":";
    appendJsonStringValue(out, backing);
  }
  std::string_view state_name = slot && !slot->materialized && slot->resurrected_from ? "reserved"
                                : session_state::containsBackingId(listed, backing)   ? "live"
                                                                                      : "cold";
  out += ",\"state\":\"";
  out += state_name;
  out += '"';
  if (auto g = shell_identity::parseBackingGeneration(backing)) out += ",\"generation\":" + std::to_string(*g);
  if (slot && slot->resurrected_from) {
    out += ",\"resurrected_from\":";
    appendJsonStringValue(out, *slot->resurrected_from);
    out += ",\"resurrectedFrom\":";
    appendJsonStringValue(out, *slot->resurrected_from);
    if (!slot->materialized) {
      if (auto cwd = spawnCwd(home, *slot)) {
        out += ",\"spawn_cwd\":";
        appendJsonStringValue(out, *cwd);
      }
    }
  }
}

Result<LiveDisposition> materializedLiveDisposition(std::string_view home, const session_liveness::ProbeConfig& config,
                                                    std::string_view backing,
                                                    std::optional<std::int64_t> deadline_ms) {
  std::optional<ipc::Deadline> outer;
  if (deadline_ms) {
    std::int64_t left = *deadline_ms - posix_compat::monotonicMs();
    if (left <= 0) return fail(Error::Timeout);
    outer = ipc::Deadline::after(static_cast<std::uint64_t>(left) * 1000000u);
  }
  auto presence = session_liveness::probeBackingBy(home, backing, config, outer);
  if (!presence) {
    if (expired(deadline_ms)) return fail(Error::Timeout);
    log.info("shell_resolve probe inconclusive backing={} err={}", backing, errorName(presence.error()));
    return LiveDisposition::live;
  }
  return *presence == session_state::BackingSocketPresence::reachable ? LiveDisposition::live
                                                                        : LiveDisposition::cold;
}

Result<std::string> resolveBy(std::string_view home, std::string_view payload,
                              std::optional<std::int64_t> deadline_ms) {
  if (expired(deadline_ms)) return fail(Error::Timeout);
  std::string answer;
  auto req = readRequest(payload, answer);
  if (!req) return answer;
  if (deadline_ms && !readOnlyCompatible(*req)) return jsonError(errorName(Error::ReadOnlyCompatibilityRefused));

  auto state = rosterState(home);
  if (!state) {
    if (state.error() == Error::OutOfMemory) return fail(state.error());
    return jsonError(errorName(state.error()));
  }
  std::vector<std::string> listed;
  if (auto ids = session_liveness::listBackingIdsForKelHome(home)) {
    listed = std::move(*ids);
  } else if (ids.error() == Error::OutOfMemory) {
    return fail(ids.error());
  } else if (ids.error() != Error::FileNotFound) {
    return jsonError(errorName(ids.error()));
  }
  if (expired(deadline_ms)) return fail(Error::Timeout);
  std::optional<std::string_view> expected =
      req->expect_backing ? std::optional<std::string_view>(*req->expect_backing) : std::nullopt;
  const session_state::SessionState& roster = **state;

  if (!req->answers_disposition) {
    auto backing = session_state::resolveShellBackingForHandle(roster, listed, req->handle, expected);
    if (!backing) {
      if (backing.error() == Error::OutOfMemory) return fail(backing.error());
      return jsonError(errorName(backing.error()));
    }
    std::string out = "{";
    appendShellResolveFields(out, home, roster, listed, *backing);
    out += '}';
    return out;
  }

  auto disposition = session_state::classifyShellDisposition(roster, listed, req->handle, expected);
  if (!disposition) {
    if (disposition.error() == Error::OutOfMemory) return fail(disposition.error());
    return jsonError(errorName(disposition.error()));
  }
  const session_state::ShellSlot* slot = disposition->backing_id ? slotOf(roster, *disposition->backing_id) : nullptr;
  session_state::ShellDisposition verdict = disposition->disposition;
  if (verdict == session_state::ShellDisposition::live && slot) {
    auto live = KEL_TRY(materializedLiveDisposition(home, session_liveness::kProbeConfig, slot->backing_id, deadline_ms));
    if (live == LiveDisposition::cold) verdict = session_state::ShellDisposition::cold;
  }
  if (expired(deadline_ms)) return fail(Error::Timeout);
  std::string out;
  out.reserve(129);
  out += '{';
  if (disposition->legacy_resolved && disposition->backing_id) {
    appendShellResolveFields(out, home, roster, listed, *disposition->backing_id);
    out += ',';
  } else if (disposition->backing_id) {
    out += "\"handle\":";
    appendJsonStringValue(out, slot ? std::string_view(slot->handle) : std::string_view(*disposition->backing_id));
    out += ",\"backing_id\":";
    appendJsonStringValue(out, *disposition->backing_id);
    out += ',';
  }
  if (disposition->legacy_refusal) {
    out += "\"legacy_refusal\":";
    appendJsonStringValue(out, *disposition->legacy_refusal);
    out += ',';
  }
  out += "\"disposition\":\"";
  out += session_state::dispositionName(verdict);
  out += "\",\"token\":\"";
  if (!req->release_token) {
    out += "absent";
  } else if (slot && slot->release_token && rpc_server::constantTimeEqual(*slot->release_token, *req->release_token)) {
    out += "match";
  } else {
    out += "mismatch";
  }
  out += "\"}";
  return out;
}

namespace {

bool invalidTarget(std::string_view t) {
  return t.empty() || t.find('\0') != std::string_view::npos || t.find('.') != std::string_view::npos ||
         t.find('/') != std::string_view::npos || shell_identity::parseDurableShellOrdinal(t).has_value();
}

struct LifecycleAnswer {
  std::string id;
  std::optional<std::string> backing_id;
  std::string_view disposition;
  std::optional<epoch::DeathProof> exit;
  std::optional<std::string> occupant;
  std::optional<std::string> creation_epoch;
  std::optional<std::string> prefix;
};

std::optional<std::string> bounded256(const std::optional<std::string>& v) {
  if (v && v->size() <= kLifecycleResolveTargetMax) return v;
  return std::nullopt;
}

}  // namespace

Result<std::string> lifecycleResolve(std::string_view home, std::string_view payload) {
  if (payload.size() > kLifecycleResolvePayloadMax) return fail(Error::LifecycleResolveTooLarge);
  session_state::json::ParseFailure failure;
  auto doc = session_state::json::parse(payload, {}, &failure);
  if (!doc) return fail(doc.error());
  if (!doc->isObject()) return fail(Error::InvalidDocument);
  const Value* targets_v = doc->find("targets");
  if (!targets_v) return fail(Error::MissingField);
  if (!targets_v->isArray()) return fail(Error::InvalidDocument);
  std::vector<std::string> targets;
  for (const auto& t : targets_v->items) {
    if (!t.isString()) return fail(Error::InvalidDocument);
    targets.push_back(t.text);
  }
  if (targets.size() > kLifecycleResolveTargetsMax) return fail(Error::LifecycleResolveTooLarge);
  for (const auto& t : targets) {
    if (t.size() > kLifecycleResolveTargetMax) return fail(Error::LifecycleResolveTooLarge);
  }
  if (auto mirrored = epoch::mirrorPendingLifecycle(home);
      !mirrored && mirrored.error() != Error::CorruptLifecycleJournal &&
      mirrored.error() != Error::CorruptLifecycleJournalSegment)
    return fail(name_refusal::dropPath(mirrored.error()));
  auto stamp = epoch::readStamp(home);
  if (!stamp) return fail(stamp.error() == Error::FileNotFound ? Error::InvalidEpochStamp : Error(stamp.error()));
  const std::string live_epoch = std::move(*stamp);
  if (live_epoch.size() > 256) return fail(Error::InvalidEpochStamp);

  auto journal = KEL_TRY(epoch::JournalRead::open(home));
  auto state = KEL_TRY_DROP_PATH(session_state::readDaemonState(home));
  std::vector<std::string> listed;
  if (auto ids = session_liveness::listBackingIdsForKelHome(home)) {
    listed = std::move(*ids);
  } else if (ids.error() != Error::FileNotFound) {
    return fail(ids.error());
  }

  std::vector<LifecycleAnswer> answers;
  for (const auto& target : targets) {
    LifecycleAnswer a;
    a.id = target;
    if (!shell_identity::parseSplitBackingId(target) && invalidTarget(target)) {
      a.disposition = "invalid";
      answers.push_back(std::move(a));
      continue;
    }
    auto d = KEL_TRY(session_state::classifyShellDisposition(state, listed, target, std::nullopt));
    a.disposition = session_state::dispositionName(d.disposition);
    if (d.backing_id) {
      a.backing_id = bounded256(d.backing_id);
      if (const auto* slot = slotOf(state, *d.backing_id)) {
        a.creation_epoch = bounded256(slot->creation_epoch);
        a.prefix = bounded256(slot->shell_prefix);
      }
      if (d.disposition == session_state::ShellDisposition::retired)
        a.occupant = bounded256(session_state::liveSuccessorForRetiredBacking(listed, *d.backing_id));
    }
    answers.push_back(std::move(a));
  }

  std::vector<epoch::DeathTarget> deaths;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].disposition == "invalid" || !answers[i].backing_id) continue;
    deaths.push_back({*answers[i].backing_id, std::nullopt});
    owner.push_back(i);
  }
  auto bounds = KEL_TRY(journal.bounds(deaths));
  for (std::size_t k = 0; k < deaths.size(); ++k) answers[owner[k]].exit = deaths[k].exit;

  session_liveness::ProbeConfig recheck = session_liveness::kProbeConfig;
  recheck.roster_socket_probe_ms = 100;
  const std::int64_t recheck_until = posix_compat::monotonicMs() + 1000;
  for (auto& a : answers) {
    if (a.disposition != "live" || !a.backing_id) continue;
    if (posix_compat::monotonicMs() >= recheck_until) break;
    auto live = materializedLiveDisposition(home, recheck, *a.backing_id, recheck_until);
    a.disposition = !live ? std::string_view("invalid") : *live == LiveDisposition::live ? "live" : "cold";
  }

  std::string out = "{\"high_water\":" + std::to_string(bounds.high_water) + ",\"live_epoch\":";
  appendJsonStringValue(out, live_epoch);
  out += bounds.prefix_only ? ",\"journal\":\"prefix\"" : ",\"journal\":\"complete\"";
  out += ",\"answers\":[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    if (i) out += ',';
    out += "{\"id\":";
    appendJsonStringValue(out, a.id);
    auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
      if (!v) return;
      out += ",\"";
      out += key;
      out += "\":";
      appendJsonStringValue(out, *v);
    };
    opt("backing_id", a.backing_id);
    out += ",\"disposition\":\"";
    out += a.disposition;
    out += '"';
    if (a.exit) {
      out += ",\"exit\":{\"cursor\":" + std::to_string(a.exit->cursor);
      if (a.exit->exit_code) {
        const auto& code = *a.exit->exit_code;
        if (code.kind == watch::ExitCode::Kind::code) {
          out += ",\"code\":" + std::to_string(code.value);
        } else if (code.value > 0) {
          out += ",\"code\":" + std::to_string(-code.value);
        }
      }
      out += '}';
    }
    opt("occupant", a.occupant);
    opt("creation_epoch", a.creation_epoch);
    opt("prefix", a.prefix);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace kel::rpc_shell_resolution
