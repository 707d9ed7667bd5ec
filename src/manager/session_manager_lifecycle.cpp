// The lifecycle thread and the batched lifecycle_resolve walk: the request
// and its vetted reply, the targets still owed an answer, batches of at
// most 64 on a connection each, the back-off from 250 ms doubling to 15 s,
// and the watch stream's lifecycle hooks that begin a new generation.
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/log.h"
#include "base/observability.h"
#include "base/strict_json.h"
#include "manager/session_manager.h"
#include "rpc/live_rpc.h"
#include "rpc/rpc_wire.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");
constexpr std::int64_t kTickMs = 50;
constexpr std::uint32_t kRetryFirstMs = 250;
constexpr std::uint32_t kRetryMaxMs = 15000;

using Value = strict_json::Value;
using Kind = Value::Kind;

std::optional<std::uint64_t> unsignedOf(const Value* v) {
  if (v == nullptr || v->kind != Kind::Number) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  if (ec != std::errc() || ptr != v->text.data() + v->text.size()) return std::nullopt;
  return n;
}

std::optional<std::int32_t> int32Of(const Value* v) {
  if (v == nullptr || v->kind != Kind::Number) return std::nullopt;
  std::int32_t n = 0;
  auto [ptr, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  if (ec != std::errc() || ptr != v->text.data() + v->text.size()) return std::nullopt;
  return n;
}

// An optional string member: absent or null is none; too long or not a
// string refuses the reply.
Result<std::optional<std::string>> boundedText(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  if (v == nullptr || v->kind == Kind::Null) return std::optional<std::string>();
  if (v->kind != Kind::String || v->text.size() > kLifecycleTargetMax) return fail(Error::InvalidLifecycleResolveReply);
  return std::optional<std::string>(std::string(v->text));
}

void* lifecycleThreadMain(void* arg) {
  auto* sm = static_cast<SessionManager*>(arg);
  for (;;) {
    if (sm->lifecycle_stop.isSet()) return nullptr;
    (void)sm->lifecycle_stop.timedWait(static_cast<std::uint64_t>(kTickMs) * 1'000'000);
    if (sm->lifecycle_stop.isSet()) return nullptr;
    sm->lifecycleTick();
  }
}

}  // namespace

std::optional<Disposition> dispositionFromName(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "live",  "cold",    "reserved",       "reserved_successor", "retired", "released",
      "stale", "unknown", "unowned_socket", "legacy_unmanaged",   "invalid"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Disposition>(i);
  }
  return std::nullopt;
}

std::string lifecycleResolveRequest(std::span<const std::string> targets) {
  std::string out = "{\"targets\":[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += ',';
    log::writeJsonString(out, targets[i]);
  }
  out += "]}";
  return out;
}

Result<LifecycleResolveReply> parseLifecycleResolveReply(std::string_view text, std::span<const std::string> targets) {
  constexpr Error bad = Error::InvalidLifecycleResolveReply;
  auto tree = KEL_TRY(strict_json::parseTree(text));
  const Value& root = tree.root();
  if (root.kind != Kind::Object) return fail(bad);
  LifecycleResolveReply reply;
  auto high_water = unsignedOf(root.find("high_water"));
  const Value* live_epoch = root.find("live_epoch");
  const Value* answers = root.find("answers");
  const Value* journal = root.find("journal");
  if (!high_water || live_epoch == nullptr || live_epoch->kind != Kind::String || answers == nullptr ||
      answers->kind != Kind::Array || journal == nullptr || journal->kind != Kind::String) {
    return fail(bad);
  }
  if (journal->text == "prefix") reply.journal_prefix = true;
  else if (journal->text != "complete") return fail(bad);
  if (live_epoch->text.size() > kLifecycleTargetMax) return fail(bad);
  reply.high_water = *high_water;
  reply.live_epoch = std::string(live_epoch->text);
  if (answers->count != targets.size()) return fail(bad);
  for (std::size_t i = 0; i < answers->count; ++i) {
    const Value& a = answers->items[i];
    if (a.kind != Kind::Object) return fail(bad);
    LifecycleAnswer answer;
    const Value* id = a.find("id");
    if (id == nullptr || id->kind != Kind::String || id->text != targets[i]) return fail(bad);
    answer.id = std::string(id->text);
    const Value* disposition = a.find("disposition");
    if (disposition == nullptr) return fail(bad);
    if (disposition->kind == Kind::String) {
      auto d = dispositionFromName(disposition->text);
      if (!d) return fail(bad);
      answer.disposition = *d;
    } else {
      auto n = unsignedOf(disposition);
      if (!n || *n > 10) return fail(bad);
      answer.disposition = static_cast<Disposition>(*n);
    }
    answer.backing_id = KEL_TRY(boundedText(a, "backing_id"));
    answer.occupant = KEL_TRY(boundedText(a, "occupant"));
    answer.creation_epoch = KEL_TRY(boundedText(a, "creation_epoch"));
    answer.prefix = KEL_TRY(boundedText(a, "prefix"));
    if (const Value* exit = a.find("exit"); exit != nullptr && exit->kind != Kind::Null) {
      if (exit->kind != Kind::Object) return fail(bad);
      auto cursor = unsignedOf(exit->find("cursor"));
      if (!cursor || *cursor < 1 || *cursor > reply.high_water) return fail(bad);
      LifecycleExit e;
      e.cursor = *cursor;
      if (const Value* code = exit->find("code"); code != nullptr && code->kind != Kind::Null) {
        auto c = int32Of(code);
        if (!c) return fail(bad);
        e.code = *c;
      }
      answer.exit = e;
    }
    reply.answers.push_back(std::move(answer));
  }
  return reply;
}

// ---- targets ----------------------------------------------------------------------------

std::vector<std::string> SessionManager::collectLifecycleTargetsLocked(bool owed_only) {
  std::set<std::string, std::less<>> candidates;
  for (const auto& w : tree.windows) {
    for (const auto& t : w.tabs) {
      std::vector<std::string_view> names;
      t.tree->collectShellNames(names);
      for (auto n : names) candidates.emplace(n);
    }
  }
  for (const auto* list : startup_lifecycle_targets) candidates.insert(list->begin(), list->end());
  candidates.insert(close_intents.begin(), close_intents.end());
  for (auto k : lifecycle_watch_targets.keys()) candidates.emplace(k);

  // Answered marks the watch stream has since passed, for backings nobody
  // asks about any more, are forgotten.
  const std::uint64_t cursor = watch_cursor ? watch_cursor() : 0;
  for (auto it = lifecycle_answered.begin(); it != lifecycle_answered.end();) {
    if (it->second <= cursor && !candidates.contains(it->first)) {
      clearLifecycleParkLocked(it->first);
      it = lifecycle_answered.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (owed_only && lifecycle_answered.contains(c)) continue;
    if (c.size() > kLifecycleTargetMax) continue;
    out.push_back(c);
  }
  return out;  // the set is already in byte order
}

// ---- the batched walk ---------------------------------------------------------------------

std::vector<LifecycleResolveReply> SessionManager::resolveLifecycleBatches(std::span<const std::string> targets,
                                                                          std::uint64_t high_water,
                                                                          io_ctx::Deadline deadline) {
  std::vector<LifecycleResolveReply> gathered;
  std::size_t offset = 0;
  auto evidence = [&](orchestrator::ChannelReachabilityEvent event) {
    orch->notifyChannelReachabilityWithOrigin(event, orchestrator::ChannelReachabilityOrigin::genuine_use);
  };
  while (offset < targets.size()) {
    if (deadline.expired()) return gathered;
    const std::size_t end = std::min(offset + kLifecycleBatchMax, targets.size());
    const auto batch = targets.subspan(offset, end - offset);
    const live_rpc::Deadline live_deadline{deadline.instant.value()};
    auto attempt = [&]() -> Result<std::optional<LifecycleResolveReply>> {
      if (!orch->allowsRecovery()) return fail(Error::RpcNotConnected);
      auto route = KEL_TRY(orch->captureLiveRoute(live_deadline));
      auto client = live_rpc::dial(route, live_deadline);
      if (!client) {
        route.release();
        return fail(client.error());
      }
      if (orch->liveRouteStillInstalled(route, live_deadline) != live_rpc::RouteCheck::installed) {
        client->close();
        route.release();
        return fail(Error::RouteNotInstalled);
      }
      if (!orch->allowsRecovery()) {
        client->close();
        route.release();
        return fail(Error::RpcNotConnected);
      }
      bool answered = false;
      auto exchange = [&]() -> Result<LifecycleResolveReply> {
        auto restore = KEL_TRY(client->discoverLifecycleRestore());
        if (!restore) return fail(Error::LifecycleRestoreUnsupported);
        auto text = KEL_TRY(client->sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::lifecycle_resolve),
                                                lifecycleResolveRequest(batch)));
        answered = true;
        if (text.size() > lifecycleReplyMax(batch.size())) return fail(Error::ResponseTooLarge);
        auto parsed = parseLifecycleResolveReply(text, batch);
        if (!parsed) return fail(Error::InvalidLifecycleResolveReply);
        return parsed;
      };
      auto reply = exchange();
      client->close();
      route.release();
      if (!reply) {
        evidence(orchestrator::SessionOrchestrator::classifyRpcFailure(answered, reply.error()));
        return fail(reply.error());
      }
      evidence(orchestrator::ChannelReachabilityEvent::daemon_responded);
      if (reply->high_water < high_water) return std::optional<LifecycleResolveReply>();
      return std::optional<LifecycleResolveReply>(std::move(*reply));
    };
    auto got = attempt();
    if (!got) {
      kLog.info("lifecycle resolve deferred remaining={} err={}", targets.size() - offset, errorName(got.error()));
      return gathered;
    }
    if (!*got) return gathered;
    gathered.push_back(std::move(**got));
    offset = end;
  }
  return gathered;
}

Result<void> SessionManager::acceptResolvedLifecycleLocked(std::vector<LifecycleResolveReply>& resolved) {
  if (startup_lifecycle_targets.empty()) return applyResolvedLifecycleLocked(resolved);
  for (auto& r : resolved) deferred_lifecycle.push_back(std::move(r));
  resolved.clear();
  return {};
}

void SessionManager::unpublishStartupLifecycleTargetsLocked(const std::vector<std::string>* targets) {
  if (targets == nullptr || targets->empty()) return;
  auto it = std::find(startup_lifecycle_targets.begin(), startup_lifecycle_targets.end(), targets);
  if (it == startup_lifecycle_targets.end()) return;
  *it = startup_lifecycle_targets.back();
  startup_lifecycle_targets.pop_back();
}

// ---- the thread ----------------------------------------------------------------------------

void SessionManager::lifecycleTick() {
  reconnectGraceTick(io_ctx::systemClock().wallMs());
  std::unique_lock lock(mutex);
  if (!startup_lifecycle_targets.empty() || !lifecycle_restore_supported ||
      watch_status != shell_watch::WatchStatus::connected) {
    return;
  }
  const std::int64_t now = io_ctx::systemClock().wallMs();
  if (now < lifecycle_retry_after_ms) return;
  lifecycle_retry_after_ms = now + lifecycle_retry_delay_ms;
  lifecycle_retry_delay_ms = std::min(lifecycle_retry_delay_ms * 2, kRetryMaxMs);
  auto targets = collectLifecycleTargetsLocked(true);
  if (targets.empty()) return;
  const std::uint64_t generation = lifecycle_generation;
  const std::uint64_t high_water = lifecycle_high_water;
  const auto deadline = io_ctx::Deadline::fromNow(daemon_verify_ms);
  lock.unlock();
  auto resolution = resolveLifecycleBatches(targets, high_water, deadline);
  lock.lock();
  // A snapshot commit meanwhile wins: these answers are older than it.
  if (watch_status != shell_watch::WatchStatus::connected || lifecycle_generation != generation) return;
  if (auto accepted = acceptResolvedLifecycleLocked(resolution); !accepted) {
    kLog.warn("lifecycle resolve retry failed err={}", errorName(accepted.error()));
  }
}

Result<void> SessionManager::startLifecycleThread() {
  if (lifecycle_thread) return {};
  lifecycle_stop.reset();
  lifecycle_thread = KEL_TRY(spawnSessionThread(&lifecycleThreadMain, this));
  return {};
}

void SessionManager::stopLifecycleThread() {
  if (!lifecycle_thread) return;
  lifecycle_stop.set();
  pthread_join(*lifecycle_thread, nullptr);
  lifecycle_thread.reset();
}

// ---- the watch stream's lifecycle hooks ------------------------------------------------

void SessionManager::commitWatchLifecycleLocked(const shell_watch::SnapshotStart& start,
                                                std::vector<LifecycleResolveReply>* resolved) {
  using K = shell_watch::SnapshotStart::Kind;
  bool fresh = false;
  switch (start.kind) {
    case K::snapshot:
      fresh = true;
      lifecycle_restore_supported = true;
      break;
    case K::resume:
      fresh = !lifecycle_restore_supported;
      lifecycle_restore_supported = true;
      break;
    case K::legacy:
      fresh = lifecycle_restore_supported;
      lifecycle_restore_supported = false;
      break;
  }
  if (fresh) {
    ++lifecycle_generation;
    lifecycle_high_water = start.kind == K::snapshot ? start.high_water : 0;
    lifecycle_prefix_logged = false;
    clearLifecycleAnswered();
    deferred_lifecycle.clear();
    lifecycle_retry_delay_ms = kRetryFirstMs;
    lifecycle_retry_after_ms = io_ctx::systemClock().wallMs() + kRetryFirstMs;
  }
  if (start.kind == K::snapshot && resolved != nullptr) {
    if (auto accepted = acceptResolvedLifecycleLocked(*resolved); !accepted) {
      kLog.warn("watch snapshot lifecycle commit failed err={}", errorName(accepted.error()));
    }
  }
}

bool SessionManager::watchSnapshotAppliedLocked(std::uint64_t high_water) {
  if (!lifecycle_restore_supported || watch_status != shell_watch::WatchStatus::connected) return false;
  if (lifecycle_high_water != high_water) return false;
  if (!startup_lifecycle_targets.empty() || !deferred_lifecycle.empty()) return false;
  return collectLifecycleTargetsLocked(true).empty();
}

}  // namespace kel::session_manager
