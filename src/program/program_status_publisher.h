// The session host's program-status publisher: one thread that carries the
// newest snapshot of the shell's program status table to the home daemon
// ("<home>/kel.sock") and keeps at it until the daemon reports it durable.
// The loop only hands snapshots over (`offer`, under the mutex); a daemon
// that is down, slow, restarted or refusing only delays publication.
//
// Exchanges (each bounded by about a second, at least 250 ms apart, one at
// a time): a publish (RPC 13, attention_submit) sends
//   {"surface_key":K,"reply_deadline_ms":D,"program":<snapshot>}
// and a sync (RPC 36, program_status_sync) asks after
//   {"surface_key":K,"reply_deadline_ms":D,"instance":I,"seq":N}
// The receipt, at most 1024 bytes:
//   {"broker_instance":32 hex,"status":S,"staged_seq":N,"applied_seq":N,
//    "committed_seq":N,"err":E or null}
// A failure retries as a sync after a back-off doubling from 250 ms to
// 30 s, logged once until the next answer; a receipt of a new broker
// instance re-publishes at once.
//
// Created, offered to, reconnected and destroyed on the loop thread; the
// exchange runs on the publisher's own thread without the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_start.h"
#include "program/program_status.h"

namespace kel::program_status_publisher {

enum class ExchangeKind : std::uint8_t { publish = 0, sync = 1 };

inline constexpr std::int64_t kIntervalMs = 250;
inline constexpr std::int64_t kBackoffMaxMs = 30000;
inline constexpr std::int64_t kAppliedSyncMs = 30000;

struct Attempt {
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
  ExchangeKind kind = ExchangeKind::publish;
  bool empty = false;
};

struct Reply {
  std::uint64_t staged_seq = 0;
  std::uint64_t applied_seq = 0;
  std::uint64_t committed_seq = 0;
  std::string broker_instance;
  bool refused = false;
  bool absent = false;
};

// A receipt body: InvalidProgramReceipt for anything out of form.
Result<Reply> decodeReply(std::string_view body);

// When to exchange what; all times monotonic ms. Pure: the thread drives it.
struct Policy {
  std::uint64_t latest_seq = 0;
  std::uint64_t confirmed_seq = 0;
  std::int64_t next_ms = 0;
  std::int64_t next_start_ms = 0;
  std::int64_t backoff_ms = kIntervalMs;
  std::optional<Attempt> active;
  std::uint64_t epoch = 0;
  std::optional<std::string> broker_instance;
  bool latest_empty = true;
  ExchangeKind next_kind = ExchangeKind::publish;

  void offer(std::uint64_t seq, bool empty, std::int64_t now_ms);
  void reconnect(std::int64_t now_ms);
  // None: wait for a change; else how long until the next exchange is due.
  std::optional<std::int64_t> waitMs(std::int64_t now_ms) const;
  Attempt take(std::int64_t now_ms);
  // Both end an exchange; `failed` after an error, `answered` after a reply.
  void failed(const Attempt& a, std::int64_t now_ms);
  void answered(const Attempt& a, const Reply& r, std::int64_t now_ms);

 private:
  bool finish(const Attempt& a);  // whether the attempt is current
  void backoff(std::int64_t now_ms);
};

using Exchange = std::function<Result<Reply>(std::string_view socket_path, std::string_view surface_key,
                                             const Attempt& attempt, const program_status::Snapshot& snapshot)>;

// One exchange with the daemon over its RPC socket.
Result<Reply> exchange(std::string_view socket_path, std::string_view surface_key, const Attempt& attempt,
                       const program_status::Snapshot& snapshot);

class Publisher {
 public:
  // Offers `first` at once; start() runs the thread.
  Publisher(std::string_view socket_path, std::string_view surface_key, program_status::Snapshot first,
            Exchange exchange_fn = exchange);
  // Stops and joins the thread (an exchange under way ends first).
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  Result<void> start();
  // A snapshot of the same instance, not older than the last one.
  void offer(const program_status::Snapshot& snapshot);
  // The broker restarted: confirm again from scratch.
  void reconnect();

  // Defined in test builds only, where tests read it.
  Policy policyForTest() const;

 private:
  void run();

  std::string socket_path_;
  std::string surface_key_;
  Exchange exchange_;
  program_status::Snapshot latest_;
  Policy policy_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool reported_failure_ = false;
  thread_start::Thread thread_;
};

}  // namespace kel::program_status_publisher
