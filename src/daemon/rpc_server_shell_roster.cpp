// The shell roster: the shell_list reply, and the small roster questions the
// other shell methods ask (which sockets exist, which are live, which slot is
// a handle's reserved successor) with the origin digests of the destructive
// requests. Runs on the RPC worker threads; reads its own copies only.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <unistd.h>

#include "base/home_dirs.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "session_host/cfg.h"
#include "session_host/socket.h"
#include "base/sha256.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "state/epoch.h"
#include "state/shell_identity.h"

namespace kel::rpc_server {

namespace {

using session_state::ShellSlot;
using session_liveness::SessionEntry;

void hashLength(sha256::Hasher& h, std::size_t n) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  h.update(le, sizeof le);
}

void hashField(sha256::Hasher& h, std::string_view text) {
  hashLength(h, text.size());
  h.update(text.data(), text.size());
}

// The domain text is hashed with its terminating zero byte.
void hashDomain(sha256::Hasher& h, std::string_view domain) {
  h.update(domain.data(), domain.size());
  const std::uint8_t zero = 0;
  h.update(&zero, 1);
}

std::string hexOf(sha256::Hasher& h) {
  auto hex = sha256::hex(h.finish());
  return std::string(hex.data(), hex.size());
}

void member(std::string& out, std::string_view key, std::string_view value) {
  appendJsonStringValue(out, key);
  out += ':';
  appendJsonStringValue(out, value);
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string killOriginDigest(std::string_view name, std::optional<std::string_view> expected_backing) {
  sha256::Hasher h;
  hashDomain(h, "kel.destructive.requested_kill.v1");
  hashField(h, name);
  const std::uint8_t marker = expected_backing ? 1 : 0;
  h.update(&marker, 1);
  if (expected_backing) hashField(h, *expected_backing);
  return hexOf(h);
}

std::string releaseOriginDigest(std::string_view backing_id, std::string_view release_token) {
  sha256::Hasher h;
  hashDomain(h, "kel.destructive.explicit_release.v1");
  hashField(h, backing_id);
  hashField(h, release_token);
  return hexOf(h);
}

Result<std::vector<std::string>> listBackingIdsNonMutating(std::string_view home) {
  auto listed = session_liveness::listBackingIdsForKelHome(home);
  if (!listed && listed.error() == Error::FileNotFound) return std::vector<std::string>{};
  return listed;
}

Result<std::vector<std::string>> liveBackingIds(std::string_view home) {
  // Only names, lingering tasks and refusals are kept, so the walk reads no
  // shell's sidecar files.
  auto walk = session_liveness::walkSockets(home, session_liveness::kProbeConfig,
                                            session_liveness::RowDetail::liveness);
  if (!walk) {
    if (walk.error() == Error::FileNotFound) return std::vector<std::string>{};
    // A create has made its shell directories before it asks, and told
    // what lay in their place; a release reads only names.
    return fail(name_refusal::dropPath(walk.error()));
  }
  std::vector<std::string> live;
  for (auto& row : walk->sessions) {
    if (row.lingering_task) continue;
    if (row.is_error && row.error_name == std::optional<std::string_view>(errorName(Error::ConnectionRefused))) continue;
    live.push_back(std::move(row.name));
  }
  return live;
}

std::optional<std::string> reservedSuccessorPresentedAs(const std::vector<ShellSlot>& slots, std::string_view name,
                                                        std::optional<std::string_view> presented) {
  if (!presented || slots.empty()) return std::nullopt;
  for (const auto& s : slots) {
    if (s.handle != name) continue;
    if (!s.resurrected_from || s.materialized) return std::nullopt;
    if (*s.resurrected_from == *presented) return s.backing_id;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string shellListJsonWithAttention(std::string_view home, const std::vector<ShellSlot>& slots,
                                       const std::vector<SessionEntry>& sessions, const RosterViews& views) {
  // Later slots of one backing replace earlier ones in the identity
  // lookups; the joins below take the first slot, and the first row, of a
  // name. Each is a map built once, so a listing of many shells is not a
  // scan of every slot for every row.
  std::unordered_map<std::string_view, const ShellSlot*> by_backing, first_by_backing;
  by_backing.reserve(slots.size());
  first_by_backing.reserve(slots.size());
  for (const auto& s : slots) {
    by_backing[s.backing_id] = &s;
    first_by_backing.try_emplace(s.backing_id, &s);
  }
  std::unordered_map<std::string_view, bool> lingering_by_name;
  lingering_by_name.reserve(sessions.size());
  for (const auto& row : sessions) lingering_by_name.try_emplace(row.name, row.lingering_task);
  auto advertisedOwned = [&](std::string_view name) {
    auto hit = first_by_backing.find(name);
    return hit != first_by_backing.end() && hit->second->materialized;
  };
  auto isLingeringTask = [&](std::string_view backing) {
    auto hit = lingering_by_name.find(backing);
    return hit != lingering_by_name.end() && hit->second;
  };

  std::string out;
  out.reserve(144);
  out += "{\"shells\":[";
  bool first = true;
  for (const auto& s : slots) {
    if (!s.materialized || isLingeringTask(s.backing_id)) continue;
    if (!first) out += ',';
    first = false;
    appendJsonStringValue(out, s.backing_id);
  }
  out += "],\"shell_reservations\":{";
  first = true;
  for (const auto& s : slots) {
    if (s.materialized || !s.resurrected_from) continue;
    if (!first) out += ',';
    first = false;
    appendJsonStringValue(out, s.backing_id);
    out += ":{";
    member(out, "handle", s.handle);
    out += ',';
    member(out, "backing_id", s.backing_id);
    out += ',';
    member(out, "backingId", s.backing_id);
    out += ',';
    member(out, "durableId", s.backing_id);
    out += ',';
    member(out, "resurrected_from", *s.resurrected_from);
    out += ',';
    member(out, "resurrectedFrom", *s.resurrected_from);
    if (s.shell_prefix) {
      out += ',';
      member(out, "shell_prefix", *s.shell_prefix);
      out += ',';
      member(out, "shellPrefix", *s.shell_prefix);
    }
    if (s.pending_cwd || s.cwd) {
      out += ',';
      member(out, "cwd", s.pending_cwd ? *s.pending_cwd : *s.cwd);
    }
    out += '}';
  }
  out += "},\"shell_create_reservations\":[";
  first = true;
  for (const auto& s : slots) {
    if (s.materialized || s.resurrected_from) continue;
    if (!first) out += ',';
    first = false;
    appendJsonStringValue(out, s.backing_id);
  }
  out += "],\"shell_probe\":{";
  first = true;
  for (const auto& row : sessions) {
    if (!row.is_error || !row.error_name || !advertisedOwned(row.name)) continue;
    if (!first) out += ',';
    first = false;
    member(out, row.name, *row.error_name);
  }
  for (const auto& s : slots) {
    if (!s.materialized || lingering_by_name.contains(s.backing_id)) continue;
    if (!first) out += ',';
    first = false;
    member(out, s.backing_id, errorName(Error::ConnectionRefused));
  }
  out += "},\"shell_identity\":{";
  first = true;
  for (const auto& s : slots) {
    if (!s.materialized || isLingeringTask(s.backing_id)) continue;
    if (!first) out += ',';
    first = false;
    const ShellSlot& last = *by_backing[s.backing_id];
    appendJsonStringValue(out, s.backing_id);
    out += ":{";
    member(out, "handle", last.handle);
    out += ',';
    member(out, "backing_id", s.backing_id);
    out += ',';
    member(out, "backingId", s.backing_id);
    out += ',';
    member(out, "durableId", s.backing_id);
    auto pair = [&](std::string_view snake, std::string_view camel, const std::optional<std::string>& v) {
      if (!v) return;
      out += ',';
      member(out, snake, *v);
      out += ',';
      member(out, camel, *v);
    };
    pair("shell_prefix", "shellPrefix", last.shell_prefix);
    pair("creation_epoch", "creationEpoch", last.creation_epoch);
    pair("resurrected_from", "resurrectedFrom", last.resurrected_from);
    out += '}';
  }
  out += "},\"shell_creation_epoch\":{";
  first = true;
  for (const auto& s : slots) {
    if (!s.creation_epoch) continue;
    if (!first) out += ',';
    first = false;
    member(out, s.backing_id, *s.creation_epoch);
  }
  out += "},\"shell_pids\":{";
  first = true;
  for (const auto& row : sessions) {
    if (!row.pid || *row.pid <= 0 || row.is_error || row.lingering_task || !advertisedOwned(row.name)) continue;
    if (!first) out += ',';
    first = false;
    appendJsonStringValue(out, row.name);
    out += ':';
    out += std::to_string(*row.pid);
  }
  out += "},\"attention\":";
  out += views.attention;
  std::vector<std::string_view> walked_names;
  walked_names.reserve(sessions.size());
  for (const auto& row : sessions) walked_names.push_back(row.name);
  appendShellMetaJsonIfAny(out, home, slots, sessions, walked_names);
  out += ",\"viewers\":";
  out += views.viewers;
  // Hosts that answer on a socket no slot carries (their slots were lost
  // with a removed or replaced daemon document): still running shells of
  // this home, so the listing shows them apart from the slot members.
  first = true;
  for (const auto& row : sessions) {
    if (row.is_error || row.lingering_task || first_by_backing.contains(row.name)) continue;
    out += first ? ",\"unowned_sessions\":{" : ",";
    first = false;
    appendJsonStringValue(out, row.name);
    out += ":{";
    bool inner = true;
    auto field = [&](std::string_view key, const std::optional<std::string>& v) {
      if (!v || v->empty()) return;
      if (!inner) out += ',';
      inner = false;
      member(out, key, *v);
    };
    field("title", row.title);
    field("cwd", row.cwd);
    field("observed_cwd", row.observed_cwd);
    field("foreground", row.foreground);
    field("labels", row.labels);
    if (row.pid && *row.pid > 0) {
      if (!inner) out += ',';
      out += "\"pid\":" + std::to_string(*row.pid);
    }
    out += '}';
  }
  if (!first) out += '}';
  out += ",\"host_context\":{\"kel_home\":";
  appendJsonStringValue(out, home);
  out += "}}";
  return out;
}

void RpcServer::reconcileJournaledDeaths() {
  // Three independent steps: each failure is logged and the next call
  // resumes where this one stopped.
  constexpr auto lib = log::scoped("libkel");
  if (auto r = epoch::mirrorPendingLifecycle(kel_home_); !r)
    lib.warn("pending lifecycle mirror deferred err={}", errorName(r.error()));
  // The fold drops each death it removes from the server's attention store;
  // the third step prunes every key the deaths journal names.
  if (auto r = session_liveness::foldJournaledDeathCleanupWithAttention(
          kel_home_, [this](std::string_view dead) {
            if (attention_store_) (void)attention_store_->remove(dead);
          });
      !r)
    lib.warn("journaled-death cleanup fold deferred err={}", errorName(r.error()));
  if (auto r = pruneJournaledAttention(); !r) {
    lib.warn("attention death GC deferred{} err={}", refusedPathField(r.error()), errorName(r.error()));
  }
}

namespace {

// The one backing a listing asks for ({"backing_id":"<id>"}); none for a
// listing of the whole home (any other payload).
std::optional<std::string> onlyBackingOf(std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree || tree->root().kind != strict_json::Value::Kind::Object) return std::nullopt;
  const auto* id = tree->root().find("backing_id");
  if (id == nullptr || id->kind != strict_json::Value::Kind::String || !shell_identity::parseSplitBackingId(id->text)) {
    return std::nullopt;
  }
  return std::string(id->text);
}

}  // namespace

name_refusal::Refused<std::string> RpcServer::handleShellList(std::string_view payload) {
  // The sockets are walked in the home's shell directory: what lies there
  // in its place is refused naming it.
  KEL_TRY_VOID(cfg::shellDirs(kel_home_));
  reconcileJournaledDeaths();
  // The store's committed state is never changed in place, so the listing
  // reads it as it stands: no copy, and no wait behind a transaction.
  std::shared_ptr<const session_state::SessionState> held;
  std::vector<ShellSlot> read_slots;
  if (auto committed = daemon_state::committedState(kel_home_); committed) {
    held = std::move(*committed);
  } else if (committed.error() == Error::DaemonStateNotClaimed) {
    read_slots = KEL_TRY(session_state::readDaemonState(kel_home_)).shell_slots;
  } else {
    return fail(committed.error());
  }
  const std::vector<ShellSlot>& slots = held ? held->shell_slots : read_slots;
  std::vector<SessionEntry> rows;
  // A listing of one shell (a create proving its own shell's birth) reads
  // that shell's slots and socket only, not every socket of the home.
  if (auto only = onlyBackingOf(payload)) {
    std::vector<ShellSlot> mine;
    for (const auto& s : slots) {
      if (s.backing_id == *only) mine.push_back(s);
    }
    const std::string dir = home_dirs::kDod.at(kel_home_);
    auto path = socket::getSocketPath(dir, *only);
    if (!mine.empty() && path && ::access(path->c_str(), F_OK) == 0) {
      auto row = session_liveness::reportSlotSocket(kel_home_, *only, *path, session_liveness::kProbeConfig);
      if (row) rows.push_back(std::move(*row));
    }
    return shellListJsonWithAttention(kel_home_, mine, rows, rosterViews(mine));
  }
  auto walk = session_liveness::walkSocketsWithRoster(kel_home_, home_dirs::kDod.at(kel_home_), session_liveness::kProbeConfig,
                                                      slots);
  if (walk) {
    rows = std::move(walk->sessions);
  } else if (walk.error() != Error::FileNotFound) {
    return fail(walk.error());
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SessionEntry& a, const SessionEntry& b) { return a.name < b.name; });
  return shellListJsonWithAttention(kel_home_, slots, rows, rosterViews(slots));
}

}  // namespace kel::rpc_server
