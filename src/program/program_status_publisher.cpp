/*
 * Keeps the daemon informed of the newest program-status snapshot from a background thread.
 * Publisher holds the latest snapshot and a Policy under one mutex; offer and reconnect update
 * them, and run asks the policy when to act, takes an attempt, performs the exchange unlocked and
 * reports the result back. Policy does no I/O and reads no clock: it decides from the times and
 * replies it is given whether to publish, sync, wait or rest. Each take must be followed by one
 * failed or answered before the next take.
 */
#include "program/program_status_publisher.h"

#include <algorithm>
#include <chrono>

#include "base/assert.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "rpc/rpc_client.h"

namespace kel::program_status_publisher {
namespace {

constexpr std::uint8_t kPublishMethod = 13;
constexpr std::uint8_t kSyncMethod = 36;
constexpr std::int64_t kExchangeMs = 1000;
constexpr std::size_t kReceiptMax = 1024;

bool hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Accepts plain digits only, so signs, fractions and exponents fail. Twenty digits are enough for
// the largest 64-bit value and always fit the 128-bit sum, so the range check afterwards is exact.
// On failure `out` is untouched.
bool seqOf(const strict_json::Value* v, std::uint64_t& out) {
  if (!v || v->kind != strict_json::Value::Kind::Number || v->text.empty() || v->text.size() > 20) return false;
  unsigned __int128 n = 0;
  for (char c : v->text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > UINT64_MAX) return false;
  out = static_cast<std::uint64_t>(n);
  return true;
}

void jsonString(std::string& out, std::string_view s) {
  out += '"';
  rpc_client::appendJsonEscaped(out, s);
  out += '"';
}

}  // namespace

Result<Reply> decodeReply(std::string_view body) {
  using K = strict_json::Value::Kind;
  if (body.size() > kReceiptMax) return fail(Error::InvalidProgramReceipt);
  auto tree = strict_json::parseTree(body);
  if (!tree) return fail(tree.error());
  const strict_json::Value& root = tree->root();
  if (root.kind != K::Object) return fail(Error::InvalidProgramReceipt);
  const auto* broker = root.find("broker_instance");
  const auto* status = root.find("status");
  const auto* err = root.find("err");
  // The err member must be present even when there is no error; it is then an explicit null.
  if (!broker || broker->kind != K::String || !hex32(broker->text) || !status || status->kind != K::String || !err)
    return fail(Error::InvalidProgramReceipt);
  Reply r;
  r.refused = status->text == "error";
  r.absent = status->text == "absent";
  // Status and err have to agree: "error" needs a string, every other status needs null.
  if (r.refused ? err->kind != K::String : err->kind != K::Null) return fail(Error::InvalidProgramReceipt);
  static constexpr std::string_view kStatuses[] = {"committed", "applied", "staged", "absent", "instance_mismatch",
                                                   "retired"};
  if (!r.refused && std::find(std::begin(kStatuses), std::end(kStatuses), status->text) == std::end(kStatuses))
    return fail(Error::InvalidProgramReceipt);
  // Committed state is also applied, so a receipt with applied_seq below committed_seq contradicts
  // itself and is rejected.
  if (!seqOf(root.find("staged_seq"), r.staged_seq) || !seqOf(root.find("applied_seq"), r.applied_seq) ||
      !seqOf(root.find("committed_seq"), r.committed_seq) || r.applied_seq < r.committed_seq)
    return fail(Error::InvalidProgramReceipt);
  r.broker_instance = std::string(broker->text);
  return r;
}

// ---- the policy ---------------------------------------------------------------

void Policy::offer(std::uint64_t seq, bool empty, std::int64_t now_ms) {
  KEL_ASSERT(seq >= 1);
  // Repeated or older sequence numbers change nothing, so they cannot reset the backoff.
  if (seq <= latest_seq) return;
  latest_seq = seq;
  latest_empty = empty;
  // New content replaces a planned sync and is due at once, though next_start_ms still enforces
  // the spacing between starts.
  next_kind = ExchangeKind::publish;
  next_ms = now_ms;
  backoff_ms = kIntervalMs;
}

void Policy::reconnect(std::int64_t now_ms) {
  // The new epoch makes the result of an exchange still in flight count for nothing. Clearing
  // confirmed_seq makes the latest snapshot outstanding again, and a sync first asks what the
  // daemon holds.
  ++epoch;
  confirmed_seq = 0;
  next_kind = ExchangeKind::sync;
  next_ms = now_ms;
  backoff_ms = kIntervalMs;
}

std::optional<std::int64_t> Policy::waitMs(std::int64_t now_ms) const {
  // No time is named while an exchange runs or when everything is confirmed. Otherwise the later
  // of the two times counts: next_ms 1000 and next_start_ms 1200 at time 900 give 300.
  if (active || latest_seq <= confirmed_seq) return std::nullopt;
  return std::max<std::int64_t>(0, std::max(next_ms, next_start_ms) - now_ms);
}

Attempt Policy::take(std::int64_t now_ms) {
  active = Attempt{latest_seq, epoch, next_kind, latest_empty};
  next_start_ms = now_ms + kIntervalMs;
  return *active;
}

bool Policy::finish(const Attempt& a) {
  KEL_ASSERT(active && active->seq == a.seq && active->epoch == a.epoch);
  active.reset();
  // True when the attempt is still current: no reconnect and no newer offer came meanwhile.
  return a.epoch == epoch && a.seq >= latest_seq;
}

void Policy::backoff(std::int64_t now_ms) {
  // Waits the current step, then doubles it for next time, up to kBackoffMaxMs.
  next_ms = now_ms + backoff_ms;
  backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
}

void Policy::failed(const Attempt& a, std::int64_t now_ms) {
  // A newer offer or a reconnect has already set its own schedule, which this failure must not
  // delay.
  if (!finish(a)) return;
  // A failed exchange does not tell whether the snapshot arrived, so the next one asks instead of
  // sending it again.
  next_kind = ExchangeKind::sync;
  backoff(now_ms);
}

void Policy::answered(const Attempt& a, const Reply& r, std::int64_t now_ms) {
  // The result is ignored on purpose: a reply to an overtaken attempt of the same epoch can still
  // raise confirmed_seq.
  finish(a);
  if (a.epoch != epoch) return;
  if (broker_instance && *broker_instance != r.broker_instance) {
    // The daemon restarted and holds nothing of ours.
    broker_instance = r.broker_instance;
    confirmed_seq = 0;
    next_kind = ExchangeKind::publish;
    next_ms = now_ms;
    backoff_ms = kIntervalMs;
    return;
  }
  broker_instance = r.broker_instance;
  if (r.refused) {
    if (a.seq < latest_seq) return;
    next_kind = ExchangeKind::sync;
    backoff(now_ms);
    return;
  }
  // For an empty snapshot, "absent" is as good as committed, since there is nothing for the daemon
  // to hold.
  const std::uint64_t acknowledged =
      a.kind == ExchangeKind::publish && a.empty && r.absent ? a.seq : r.committed_seq;
  // Never moves back, and never passes what was offered: with 4 confirmed and 7 latest, a
  // committed 6 gives 6 and a committed 9 gives 7.
  confirmed_seq = std::max(confirmed_seq, std::min(acknowledged, latest_seq));
  // Either nothing is outstanding, or a newer offer has already scheduled its publish.
  if (confirmed_seq >= latest_seq || a.seq < latest_seq) return;
  // The daemon has the snapshot but has not committed it, so a sync after a fixed delay is enough
  // and the backoff starts afresh.
  if (r.applied_seq >= latest_seq) {
    next_kind = ExchangeKind::sync;
    next_ms = now_ms + kAppliedSyncMs;
    backoff_ms = kIntervalMs;
  } else if (r.staged_seq >= latest_seq) {
    next_kind = ExchangeKind::sync;
    backoff(now_ms);
  } else {
    // The daemon reports the snapshot at no stage, so it has to be sent again.
    next_kind = ExchangeKind::publish;
    backoff(now_ms);
  }
}

// ---- one exchange ---------------------------------------------------------------

Result<Reply> exchange(std::string_view socket_path, std::string_view surface_key, const Attempt& attempt,
                       const program_status::Snapshot& snapshot) {
  const std::int64_t deadline = posix_compat::monotonicMs() + kExchangeMs;
  auto client = KEL_TRY(rpc_client::RpcClient::connectUnix(
      socket_path, rpc_client::ReadBudget::millis(static_cast<std::uint32_t>(kExchangeMs))));
  std::string body = "{\"surface_key\":";
  jsonString(body, surface_key);
  // The daemon is told to reply 100 ms before the exchange's own limit: started at 5000, the limit
  // is 6000 and the body says 5900.
  body += ",\"reply_deadline_ms\":" + std::to_string(deadline - 100);
  if (attempt.kind == ExchangeKind::publish) {
    body += ",\"program\":" + snapshot.json() + "}";
  } else {
    body += ",\"instance\":";
    jsonString(body, snapshot.instance);
    body += ",\"seq\":" + std::to_string(attempt.seq) + "}";
  }
  auto reply =
      client.sendRequest(attempt.kind == ExchangeKind::publish ? kPublishMethod : kSyncMethod, body);
  if (!reply) return fail(reply.error());
  // Tested before decoding, so a daemon without this feature gives its own error and not a
  // malformed receipt.
  if (!client.program_status_supported) return fail(Error::ProgramStatusUnavailable);
  return decodeReply(*reply);
}

// ---- the thread -----------------------------------------------------------------

Publisher::Publisher(std::string_view socket_path, std::string_view surface_key, program_status::Snapshot first,
                     Exchange exchange_fn)
    : socket_path_(socket_path), surface_key_(surface_key), exchange_(std::move(exchange_fn)), latest_(first) {
  // Makes the first snapshot due as soon as the thread starts. Its seq must be at least 1, as the
  // policy asserts.
  policy_.offer(first.seq, first.records.empty(), posix_compat::monotonicMs());
}

Publisher::~Publisher() {
  if (!thread_.joinable()) return;
  {
    // Set under the lock so the thread cannot miss it between its check and its wait. The lock is
    // released before the join because run needs it to finish, and the join also waits out a
    // running exchange.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Result<void> Publisher::start() {
  thread_ = KEL_TRY(thread_start::Thread::start([this] { run(); }));
  return {};
}

void Publisher::offer(const program_status::Snapshot& snapshot) {
  bool sooner = false;
  {
    std::lock_guard lock(mu_);
    // One publisher serves one table instance, with sequence numbers that never fall.
    KEL_ASSERT(snapshot.instance == latest_.instance);
    KEL_ASSERT(snapshot.seq >= latest_.seq);
    if (snapshot.seq == latest_.seq) return;
    latest_ = snapshot;
    const std::int64_t now = posix_compat::monotonicMs();
    // The two waits are compared to see whether this offer brings the next start forward. During
    // an exchange both are empty and no wake-up is needed, because run looks again when it ends.
    const auto before = policy_.waitMs(now);
    policy_.offer(snapshot.seq, snapshot.records.empty(), now);
    const auto after = policy_.waitMs(now);
    sooner = after && (!before || *after < *before);
  }
  // The thread waits for the time the policy named when it last looked, or
  // for an exchange to end, and reads the newest snapshot when it wakes. A
  // report stream mostly offers while it waits out the spacing between
  // exchange starts, where an offer moves nothing earlier: waking it then
  // would only cost the host's loop a wake-up and the thread a turn for
  // every report.
  if (sooner) changed_.notify_all();
}

void Publisher::reconnect() {
  {
    std::lock_guard lock(mu_);
    policy_.reconnect(posix_compat::monotonicMs());
  }
  changed_.notify_all();
}

#if defined(KEL_TEST_SEAMS)
Policy Publisher::policyForTest() const {
  std::lock_guard lock(mu_);
  return policy_;
}
#endif

void Publisher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    const auto wait = policy_.waitMs(posix_compat::monotonicMs());
    if (!wait) {
      // Each wake-up, even a spurious one, goes back to the top, where stopping_ and the policy
      // are read afresh.
      changed_.wait(lock);
      continue;
    }
    if (*wait > 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(*wait));
      continue;
    }
    const Attempt attempt = policy_.take(posix_compat::monotonicMs());
    // Copied under the same lock hold as take, so the attempt's seq and the snapshot belong
    // together even if an offer arrives during the exchange.
    const program_status::Snapshot copy = latest_;
    lock.unlock();
    auto reply = exchange_(socket_path_, surface_key_, attempt, copy);
    lock.lock();
    const std::int64_t now = posix_compat::monotonicMs();
    if (!reply) {
      policy_.failed(attempt, now);
      // Logs the first failure of a streak; any decoded reply, a refusal included, arms it again.
      if (!reported_failure_) {
        reported_failure_ = true;
        // Logging runs unlocked so that offer and reconnect do not wait for it. The lock is
        // retaken before the loop reads shared state again.
        lock.unlock();
        log::default_log.warn("program exchange failed surface={} kind={} seq={} err={}", surface_key_,
                              attempt.kind == ExchangeKind::publish ? "publish" : "sync", attempt.seq,
                              errorName(reply.error()));
        lock.lock();
      }
      continue;
    }
    reported_failure_ = false;
    policy_.answered(attempt, *reply, now);
  }
}

}  // namespace kel::program_status_publisher
