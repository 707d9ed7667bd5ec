// Admission of the push gateway's unauthenticated work: which address a
// request is charged to, token buckets per key class held in fixed-size LRU
// tables, the rolling window of mints per target, the Play Integrity decode
// budget shared by gateway replicas, and lock-free slot counters that bound
// concurrent work. Also the network types of the command line's
// `--trusted-proxy` option.
//
// The capability routes own one State (created once at start, never grown);
// every bucket, window and the decode budget are touched only under its
// mutex, for bounded allocation-free sections. Slots are atomics used
// outside it. Every `now_ms` is the gateway's monotonic clock. Worker
// threads of the gateway; any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kel::push_admission {

struct Address {
  enum class Kind : std::uint8_t { v4, v6 };
  Kind kind = Kind::v4;
  std::array<std::uint8_t, 16> bytes{};  // v4 uses the first four
  bool operator==(const Address&) const = default;
};
struct Cidr {
  Address base;
  std::uint8_t bits = 0;
  bool operator==(const Cidr&) const = default;
};
// "ADDRESS/BITS" with a standard IPv4 or IPv6 address text.
std::optional<Cidr> parseExact(std::string_view text);
// A bare IPv4 or IPv6 address text; an IPv4-mapped IPv6 address is its IPv4.
std::optional<Address> parseAddress(std::string_view text);

inline constexpr std::size_t kMaxTrustedProxies = 16;

bool isTrusted(const Address& address, std::span<const Cidr> trusted);
// The address a request is charged to: the peer, or the right-most
// untrusted X-Forwarded-For entry when the peer is a trusted proxy.
Address clientAddress(const Address& peer, std::optional<std::string_view> forwarded_for,
                      std::span<const Cidr> trusted);

enum class Class : std::uint8_t {
  cid_lifecycle = 0,
  cid_notification = 1,
  tid_notification = 2,
  tid_all = 3,
  prefix_intent = 4,
  prefix_mint = 5,
  possession_renewal = 6,
  possession_enrollment = 7,
  renewal_decode = 8,
};
struct ClassRule {
  std::uint64_t capacity_ms;
  std::uint64_t cost_ms;
};
inline constexpr ClassRule kClassRules[] = {
    {300'000, 30'000},        {300'000, 30'000},         {200'000, 10'000},
    {300'000, 5'000},         {60'000, 1'000},           {600'000, 20'000},
    {14'400'000, 3'600'000},  {14'400'000, 3'600'000},   {86'400'000, 21'600'000},
};
constexpr const ClassRule& ruleOf(Class c) { return kClassRules[static_cast<std::size_t>(c)]; }

using Id = std::array<std::uint8_t, 16>;
struct Key {
  Class cls = Class::prefix_intent;
  Id id{};
  bool operator==(const Key&) const = default;
};
// The prefix id of a client: 4 and its /24, or 6 and its /48.
Id prefixId(const Address& client);

struct Bucket {
  std::uint64_t credit_ms = 0;
  std::int64_t updated_ms = 0;
};

// A denial carries the seconds to wait (the Retry-After value).
struct Decision {
  bool allowed = true;
  std::uint32_t retry_after_s = 0;
  static Decision allow() { return {}; }
  static Decision deny(std::uint32_t s) { return {false, s}; }
};

// A fixed-capacity least-recently-used table; never grows after construction.
template <class K, class V, class Hash>
class Lru {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  explicit Lru(std::uint32_t capacity) : capacity_(capacity) {
    entries_.resize(capacity);
    index_.reserve(static_cast<std::size_t>(capacity) * 5 / 4 + 1);
  }
  std::uint32_t size() const { return len_; }
  bool contains(const K& key) const { return index_.count(key) != 0; }
  // The value for the key, inserting `fresh` (evicting the least recent) when absent.
  V& touch(const K& key, const V& fresh) {
    if (auto it = index_.find(key); it != index_.end()) {
      unlink(it->second);
      linkFront(it->second);
      return entries_[it->second].value;
    }
    std::uint32_t i;
    if (len_ < capacity_) {
      i = len_++;
    } else {
      i = tail_;
      unlink(i);
      index_.erase(entries_[i].key);
    }
    entries_[i].key = key;
    entries_[i].value = fresh;
    index_.emplace(key, i);
    linkFront(i);
    return entries_[i].value;
  }

 private:
  struct Entry {
    V value{};
    std::uint32_t prev = kNone, next = kNone;
    K key{};
  };
  void unlink(std::uint32_t i) {
    Entry& e = entries_[i];
    if (e.prev != kNone) entries_[e.prev].next = e.next; else head_ = e.next;
    if (e.next != kNone) entries_[e.next].prev = e.prev; else tail_ = e.prev;
    e.prev = e.next = kNone;
  }
  void linkFront(std::uint32_t i) {
    Entry& e = entries_[i];
    e.prev = kNone;
    e.next = head_;
    if (head_ != kNone) entries_[head_].prev = i;
    head_ = i;
    if (tail_ == kNone) tail_ = i;
  }
  std::uint32_t capacity_;
  std::vector<Entry> entries_;
  std::unordered_map<K, std::uint32_t, Hash> index_;
  std::uint32_t len_ = 0, head_ = kNone, tail_ = kNone;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const;
};
struct IdHash {
  std::size_t operator()(const Id& id) const;
};

class Limiter {
 public:
  explicit Limiter(std::uint32_t capacity) : lru_(capacity) {}
  Decision take(const Key& key, std::int64_t now_ms);
  // All keys or none: the largest shortfall decides; refills stay.
  Decision takeAll(std::span<const Key> keys, std::int64_t now_ms);

 private:
  Bucket& refilled(const Key& key, std::int64_t now_ms);
  Lru<Key, Bucket, KeyHash> lru_;
};

struct MintWindow {
  std::array<std::int64_t, 24> times_ms{};
  std::uint8_t len = 0;
  std::uint8_t oldest = 0;
};

enum class Pool : std::uint8_t { renewal = 0, enrollment = 1 };
std::string_view poolName(Pool pool);
struct Rule {
  std::uint64_t period_ms = 0;
  std::uint32_t burst = 0;
};
struct Tally {
  std::uint64_t charged_total = 0;
  std::uint64_t refused_total = 0;
  bool dry = false;
};
struct DecodeConfig {
  std::uint32_t per_day = 8000;
  std::uint32_t burst = 200;
  std::uint32_t replicas = 1;
};
struct DecodeCharge {
  std::uint64_t charged_total = 0;
  std::uint64_t refused_total = 0;
  Decision decision;
  Pool pool = Pool::enrollment;
  bool ran_dry = false;
};
// Per-pool rate and burst; DecodeRateBelowOnePerPool or DecodeBurstBelowOnePerPool.
struct RuleOrError {
  Rule rule;
  bool ok = true;
  bool rate_below_one = false;
};
RuleOrError decodeRule(const DecodeConfig& config);

class DecodeBudget {
 public:
  DecodeBudget(Rule rule, std::int64_t start_ms);
  DecodeCharge take(Pool pool, std::int64_t now_ms);
  // The pool's credit as a refill at `now_ms` would leave it (not stored).
  std::uint64_t creditAt(Pool pool, std::int64_t now_ms) const;
  const Rule& rule() const { return rule_; }

 private:
  Rule rule_;
  std::array<Bucket, 2> buckets_{};
  std::array<Tally, 2> tallies_{};
};

struct RenewalDecision {
  bool attempt_denied = false;
  std::uint32_t retry_after_s = 0;  // when attempt_denied
  DecodeCharge charge;              // otherwise
};

class Slots {
 public:
  explicit Slots(std::uint32_t max) : max_(max) {}
  bool tryTake();
  void give();
  std::uint32_t inUse() const { return in_use_.load(); }

 private:
  std::atomic<std::uint32_t> in_use_{0};
  std::uint32_t max_;
};

struct StateConfig {
  std::uint32_t limiter_capacity = 100'000;
  std::uint32_t mint_window_capacity = 16'384;
  DecodeConfig decode;
  std::uint32_t max_verifications = 32;
  std::uint32_t max_intents = 64;
};

class State {
 public:
  // `config.decode` must have passed decodeRule.
  State(const StateConfig& config, std::int64_t start_ms);
  Decision take(const Key& key, std::int64_t now_ms);
  Decision takeAll(std::span<const Key> keys, std::int64_t now_ms);
  Decision takeMint(const Id& tid, std::int64_t now_ms);
  DecodeCharge takeDecode(Pool pool, std::int64_t now_ms);
  RenewalDecision takeRenewalDecode(const Id& tid, std::int64_t now_ms);
  Slots& verifications() { return slots_; }
  Slots& intents() { return intents_; }

 private:
  std::mutex mu_;
  Limiter limiter_;
  Lru<Id, MintWindow, IdHash> mints_;
  DecodeBudget budget_;
  Slots slots_;
  Slots intents_;
};

// max(1, ceil(ms / 1000)), capped at 2^32 - 1.
std::uint32_t retryAfterSeconds(std::uint64_t shortfall_ms);

}  // namespace kel::push_admission
