/*
 * Charges requests and decodes against credit measured in milliseconds, after working out which
 * network address a request belongs to. Parsed addresses are compared with the trusted blocks, and
 * the chosen client is shortened to a prefix id that can serve as a bucket key. Buckets earn one
 * unit of credit per elapsed millisecond up to a cap, and a request spends its class's cost or is
 * denied with a wait time. State puts the limiter, the mint windows and the decode budget behind
 * one mutex, while Slots counts concurrent work with atomics alone.
 */
#include "push/push_admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/wyhash.h"

namespace kel::push_admission {
namespace {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 form.
Address unmapped(const Address& a) {
  // The 16-byte layout puts the IPv4 part in bytes 12 to 15, after the ten zero and two 0xFF
  // bytes. The result starts zeroed, so its unused bytes compare equal to those of an address
  // parsed directly as IPv4.
  if (a.kind != Address::Kind::v6) return a;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.bytes.data(), kMapped, 12) != 0) return a;
  Address v4;
  std::copy_n(a.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

// The IPv4-mapped IPv6 form of an IPv4 address.
Address mapped(const Address& a) {
  Address v6;
  v6.kind = Address::Kind::v6;
  v6.bytes[10] = v6.bytes[11] = 0xFF;
  std::copy_n(a.bytes.begin(), 4, v6.bytes.begin() + 12);
  return v6;
}

// Compares whole bytes first, then the leading bits of the next one. For 20 bits that is two bytes
// plus the mask 0xF0 on the third. A multiple of 8 returns before a[whole] is read, which for 128
// bits would lie past the 16 bytes.
bool prefixMatches(const std::uint8_t* a, const std::uint8_t* base, unsigned bits) {
  unsigned whole = bits / 8;
  if (std::memcmp(a, base, whole) != 0) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (base[whole] & mask);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A clock value at or before the last update changes nothing, so credit is not earned twice for
// the same time. The sum saturates before the cap is applied; a wrapped sum would turn a long idle
// time into little credit.
void refill(Bucket& b, std::uint64_t capacity, std::int64_t now_ms) {
  if (now_ms > b.updated_ms) {
    auto elapsed = static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(b.updated_ms);
    std::uint64_t sum;
    if (__builtin_add_overflow(b.credit_ms, elapsed, &sum)) sum = UINT64_MAX;
    b.credit_ms = std::min(capacity, sum);
    b.updated_ms = now_ms;
  }
}

}  // namespace

std::optional<Address> parseAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.kind = Address::Kind::v4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.kind = Address::Kind::v6;
    // Reducing the mapped form here gives one client the same Address, and so the same prefix id,
    // whichever way its address was written.
    return unmapped(a);
  }
  return std::nullopt;
}

std::optional<Cidr> parseExact(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  // Three digits hold every valid prefix length and keep the sum at 999 or less, so it cannot
  // overflow before the range checks below.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  Cidr c;
  // The family that parses decides the upper limit, 32 or 128. Host bits in the base are kept as
  // written, because matching looks only at the leading bits.
  if (inet_pton(AF_INET, addr.c_str(), c.base.bytes.data()) == 1) {
    if (bits > 32) return std::nullopt;
    c.base.kind = Address::Kind::v4;
  } else if (inet_pton(AF_INET6, addr.c_str(), c.base.bytes.data()) == 1) {
    if (bits > 128) return std::nullopt;
    c.base.kind = Address::Kind::v6;
  } else {
    return std::nullopt;
  }
  c.bits = static_cast<std::uint8_t>(bits);
  return c;
}

bool isTrusted(const Address& address, std::span<const Cidr> trusted) {
  for (const Cidr& c : trusted) {
    if (c.base.kind == Address::Kind::v4) {
      if (address.kind == Address::Kind::v4 &&
          prefixMatches(address.bytes.data(), c.base.bytes.data(), c.bits)) {
        return true;
      }
    } else {
      // An IPv4 address is widened before it meets an IPv6 block, so a block covering the mapped
      // range also matches it. The reverse is not done: an IPv4 block matches only addresses whose
      // kind is v4.
      Address a = address.kind == Address::Kind::v4 ? mapped(address) : address;
      if (prefixMatches(a.bytes.data(), c.base.bytes.data(), c.bits)) return true;
    }
  }
  return false;
}

Address clientAddress(const Address& peer, std::optional<std::string_view> forwarded_for,
                      std::span<const Cidr> trusted) {
  // The header counts only when a trusted proxy delivered it; from another peer its content is
  // ignored.
  if (!forwarded_for || !isTrusted(peer, trusted)) return peer;
  std::string_view rest = *forwarded_for;
  // Walks from the right, the end that the nearest proxy appends to. With "A, B, C" and only C
  // trusted, C is skipped and B is returned without A being read. An entry that does not parse, or
  // 16 trusted entries with more still to the left, falls back to the peer.
  for (int walked = 0; walked < 16; ++walked) {
    auto comma = rest.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    auto a = parseAddress(trim(entry));
    if (!a) return peer;
    if (!isTrusted(*a, trusted)) return *a;
    if (comma == std::string_view::npos) return *a;  // the leftmost, trusted
    rest = rest.substr(0, comma);
  }
  return peer;
}

// The first byte marks the family, so an IPv4 and an IPv6 prefix cannot give the same id. The
// bytes after the prefix stay zero, so all clients within one prefix share one bucket per class.
Id prefixId(const Address& client) {
  Id id{};
  if (client.kind == Address::Kind::v4) {
    id[0] = 4;
    std::copy_n(client.bytes.begin(), 3, id.begin() + 1);
  } else {
    id[0] = 6;
    std::copy_n(client.bytes.begin(), 6, id.begin() + 1);
  }
  return id;
}

std::size_t KeyHash::operator()(const Key& k) const {
  // One class byte and 16 id bytes. Hashing the class too spreads out the buckets that one id has
  // in several classes.
  std::uint8_t buf[17];
  buf[0] = static_cast<std::uint8_t>(k.cls);
  std::memcpy(buf + 1, k.id.data(), 16);
  return static_cast<std::size_t>(wyhash::hash(0, buf, sizeof buf));
}
std::size_t IdHash::operator()(const Id& id) const {
  return static_cast<std::size_t>(wyhash::hash(0, id.data(), id.size()));
}

std::uint32_t retryAfterSeconds(std::uint64_t shortfall_ms) {
  // Rounds up by the remainder instead of adding 999 first, which could overflow near the top of
  // the range. 1,001 ms gives 2 s, and 0 gives 1 s.
  std::uint64_t s = shortfall_ms / 1000 + (shortfall_ms % 1000 != 0 ? 1 : 0);
  if (s < 1) s = 1;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s);
}

Bucket& Limiter::refilled(const Key& key, std::int64_t now_ms) {
  const ClassRule& r = ruleOf(key.cls);
  // A key new to the table starts with full credit. The reference points into a table entry that a
  // later touch may reuse for another key, so use it before the next lookup.
  Bucket& b = lru_.touch(key, Bucket{r.capacity_ms, now_ms});
  refill(b, r.capacity_ms, now_ms);
  return b;
}

// A denial spends nothing. With a cost of 30,000 and a credit of 12,000, the shortfall is 18,000
// and the answer is to wait 18 s.
Decision Limiter::take(const Key& key, std::int64_t now_ms) {
  Bucket& b = refilled(key, now_ms);
  std::uint64_t cost = ruleOf(key.cls).cost_ms;
  if (b.credit_ms >= cost) {
    b.credit_ms -= cost;
    return Decision::allow();
  }
  return Decision::deny(retryAfterSeconds(cost - b.credit_ms));
}

Decision Limiter::takeAll(std::span<const Key> keys, std::int64_t now_ms) {
  // The first pass only measures, so no key is charged when another falls short. Shortfalls of
  // 5,000 and 12,000 ms deny with 12 s, the time the slowest bucket needs.
  std::uint64_t shortfall = 0;
  for (const Key& k : keys) {
    Bucket& b = refilled(k, now_ms);
    std::uint64_t cost = ruleOf(k.cls).cost_ms;
    if (b.credit_ms < cost) shortfall = std::max(shortfall, cost - b.credit_ms);
  }
  if (shortfall > 0) return Decision::deny(retryAfterSeconds(shortfall));
  // Every key was just touched, so each lookup finds its bucket again.
  for (const Key& k : keys) {
    Bucket& b = refilled(k, now_ms);
    b.credit_ms -= ruleOf(k.cls).cost_ms;
  }
  return Decision::allow();
}

std::string_view poolName(Pool pool) { return pool == Pool::renewal ? "renewal" : "enrollment"; }

RuleOrError decodeRule(const DecodeConfig& c) {
  RuleOrError out;
  // Each replica has two pools, and each pool gets an equal share. The product is computed in 64
  // bits so a large replica count cannot wrap, and zero replicas is refused before the divisions.
  std::uint64_t pools = 2ull * c.replicas;
  if (pools == 0 || pools > c.per_day) {
    out.ok = false;
    out.rate_below_one = true;
    return out;
  }
  if (pools > c.burst) {
    out.ok = false;
    return out;
  }
  std::uint64_t rate = c.per_day / pools;
  // The period is rounded up so a pool never earns faster than its daily share. The defaults give
  // 2 pools, 4,000 a day, a period of 21,600 ms and a burst of 100.
  out.rule.period_ms = (86'400'000ull + rate - 1) / rate;
  out.rule.burst = static_cast<std::uint32_t>(c.burst / pools);
  return out;
}

DecodeBudget::DecodeBudget(Rule rule, std::int64_t start_ms) : rule_(rule) {
  // Pools start empty, unlike limiter buckets, so a restart does not hand out a fresh burst. The
  // first charge needs one full period after the start.
  for (Bucket& b : buckets_) b = Bucket{0, start_ms};
}

std::uint64_t DecodeBudget::creditAt(Pool pool, std::int64_t now_ms) const {
  // Works on a copy, so asking for the credit leaves the stored bucket as it was.
  Bucket b = buckets_[static_cast<std::size_t>(pool)];
  refill(b, rule_.period_ms * rule_.burst, now_ms);
  return b.credit_ms;
}

DecodeCharge DecodeBudget::take(Pool pool, std::int64_t now_ms) {
  auto i = static_cast<std::size_t>(pool);
  Bucket& b = buckets_[i];
  Tally& t = tallies_[i];
  refill(b, rule_.period_ms * rule_.burst, now_ms);
  DecodeCharge charge;
  charge.pool = pool;
  // One decode costs one period, and the cap of period times burst allows that many decodes in a
  // row after a long pause.
  if (b.credit_ms >= rule_.period_ms) {
    b.credit_ms -= rule_.period_ms;
    ++t.charged_total;
    t.dry = false;
  } else {
    ++t.refused_total;
    // Set only on the first refusal after a charge, or after the start, so the caller can tell the
    // moment a pool ran dry from the refusals that follow.
    charge.ran_dry = !t.dry;
    t.dry = true;
    charge.decision = Decision::deny(retryAfterSeconds(rule_.period_ms - b.credit_ms));
  }
  charge.charged_total = t.charged_total;
  charge.refused_total = t.refused_total;
  return charge;
}

bool Slots::tryTake() {
  std::uint32_t cur = in_use_.load();
  while (cur < max_) {
    // A failed exchange loads the current count into cur, so the limit is tested again before the
    // next attempt and the count cannot pass max_.
    if (in_use_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}
// Call it once for each tryTake that returned true; an extra call would lower the count below the
// real use or wrap it at zero.
void Slots::give() { in_use_.fetch_sub(1); }

State::State(const StateConfig& config, std::int64_t start_ms)
    : limiter_(config.limiter_capacity),
      mints_(config.mint_window_capacity),
      budget_(push_admission::decodeRule(config.decode).rule, start_ms),
      slots_(config.max_verifications),
      intents_(config.max_intents) {}

Decision State::take(const Key& key, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  return limiter_.take(key, now_ms);
}

Decision State::takeAll(std::span<const Key> keys, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  return limiter_.takeAll(keys, now_ms);
}

Decision State::takeMint(const Id& tid, std::int64_t now_ms) {
  constexpr std::int64_t kDay = 86'400'000;
  std::lock_guard lock(mu_);
  // Until the array is full, times are appended and the oldest stays at index 0. After that it is
  // a ring, where the oldest time is replaced once it is a full day old. At most 24 mints
  // therefore fall within any 24 hours, and a denied mint is not recorded.
  MintWindow& w = mints_.touch(tid, MintWindow{});
  if (w.len < w.times_ms.size()) {
    w.times_ms[w.len++] = now_ms;
    return Decision::allow();
  }
  std::int64_t oldest = w.times_ms[w.oldest];
  if (now_ms >= oldest + kDay) {
    w.times_ms[w.oldest] = now_ms;
    w.oldest = static_cast<std::uint8_t>((w.oldest + 1) % w.times_ms.size());
    return Decision::allow();
  }
  return Decision::deny(retryAfterSeconds(static_cast<std::uint64_t>(oldest + kDay - now_ms)));
}

DecodeCharge State::takeDecode(Pool pool, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  return budget_.take(pool, now_ms);
}

RenewalDecision State::takeRenewalDecode(const Id& tid, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  RenewalDecision out;
  // The target's own attempt is charged only if the pool can pay for the decode. With a dry pool,
  // the take below refuses and the target keeps its attempt. Both steps run under one lock with
  // the same time, so the credit cannot change between them.
  if (budget_.creditAt(Pool::renewal, now_ms) >= budget_.rule().period_ms) {
    Decision d = limiter_.take(Key{Class::renewal_decode, tid}, now_ms);
    if (!d.allowed) {
      out.attempt_denied = true;
      out.retry_after_s = d.retry_after_s;
      return out;
    }
  }
  out.charge = budget_.take(Pool::renewal, now_ms);
  return out;
}

}  // namespace kel::push_admission
