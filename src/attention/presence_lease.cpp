/*
 * Keeps a timed "here" or "away" lease, speaks its JSON protocol on both the host and the client
 * side, and parks connections that wait for "here". Host::handle decodes a request, works on the
 * lease under mutex_ and answers at once, except for a wait that cannot be answered yet. Such a
 * wait passes its descriptor to the wake thread, which later answers or closes it. A set that
 * leaves the lease "here" bumps a generation and writes to a pipe, which brings the thread out of
 * poll. The destructor must join that thread before it closes the pipe.
 */
#include "attention/presence_lease.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "attention/attention.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"
#include "base/strict_json.h"

namespace kel::presence_lease {

namespace {

constexpr auto log = log::scoped("rpc");
constexpr std::size_t kStackSize = 16u << 20;
constexpr std::int64_t kNsPerMs = 1000000;
// 24 hours in milliseconds, the longest wait decodeRequest accepts.
constexpr std::uint32_t kTimeoutMax = 86400000;
using Kind = strict_json::Value::Kind;

// Callers add durations, so an overflow can go upwards alone and is pinned to the largest value,
// which then means a deadline that is practically out of reach.
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  return __builtin_add_overflow(a, b, &out) ? INT64_MAX : out;
}

// The digit test refuses signs, fractions and exponents, so 1.0 and 1e3 fail although JSON allows
// them as numbers. A value above 18446744073709551615 fails in from_chars.
Result<std::uint64_t> parseStrictU64(std::string_view text) {
  if (text.empty()) return fail(Error::InvalidNumber);
  for (char c : text) {
    if (c < '0' || c > '9') return fail(Error::InvalidNumber);
  }
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return fail(Error::InvalidNumber);
  return v;
}

// The shutdown acts on the connection itself, so the peer sees its end even if another descriptor
// for the same socket is still open.
void closeGracefully(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  posix_compat::close(fd);
}

// The object is left without its closing brace so that the set and wait replies can append their
// own member.
std::string snapshotBody(const Snapshot& s) {
  switch (s.kind) {
    case Snapshot::Kind::away_default: return "{\"state\":\"away\",\"source\":\"default\"";
    case Snapshot::Kind::away_toggle: return "{\"state\":\"away\",\"source\":\"toggle\"";
    case Snapshot::Kind::here_toggle: break;
  }
  return "{\"state\":\"here\",\"source\":\"toggle\",\"until\":\"" + formatUntilUtc(s.until_epoch_s) + "\"";
}

}  // namespace

// ---- the lease ----------------------------------------------------------------------

Snapshot PresenceLease::readAt(Now now) const {
  // Reading does not change the lease: an expired "here" stays stored and is judged afresh each
  // time.
  if (kind != Snapshot::Kind::here_toggle) return Snapshot{kind, 0};
  // Both clocks must still be before their deadlines. Setting the wall clock back therefore cannot
  // stretch a lease past its boot deadline, and setting it forward past the end finishes the lease
  // early. Reaching a deadline exactly counts as expired.
  if (now.boot_ns < deadline_boot_ns && now.real_ns < until_real_ns)
    return Snapshot{Snapshot::Kind::here_toggle, until_epoch_s};
  return Snapshot{};
}

Result<SetResult> PresenceLease::applySet(const SetInput& input, Now now) {
  // From here now_ms is the latest acceptable set time, one minute past the wall clock, and not
  // the current time. A wall clock at or below zero counts as 0, which gives a limit of 60000.
  std::uint64_t now_ms = now.real_ns > 0 ? static_cast<std::uint64_t>(now.real_ns / kNsPerMs) : 0;
  now_ms = now_ms > UINT64_MAX - 60000 ? UINT64_MAX : now_ms + 60000;
  if (!input.here) {
    kind = Snapshot::Kind::away_toggle;
    // An away applies whatever its timestamp, but the recorded time neither goes back nor passes
    // the limit. With a limit of 1060000, an away stamped 9000000 is recorded as 1060000, so it
    // cannot block "here" sets until 9000000.
    last_set_at_ms = std::max(last_set_at_ms, std::min(input.set_at_ms, now_ms));
    last_set_was_away = true;
    last_here_ttl_ms = 0;
    return SetResult{Snapshot{Snapshot::Kind::away_toggle, 0}, true};
  }
  // Checked before any field is written, so a refused set leaves the lease as it was.
  if (input.set_at_ms > now_ms) return fail(Error::SetTimestampTooFarAhead);
  // On equal timestamps away wins over here and the shorter here over the
  // longer, whatever the arrival order, so hosts given the same sets agree.
  bool applied = input.set_at_ms > last_set_at_ms ||
                 (input.set_at_ms == last_set_at_ms && !last_set_was_away && input.ttl_ms < last_here_ttl_ms);
  // After a here at 5000 with ttl 60000, another at 5000 with ttl 30000 applies and one with 90000
  // does not; after an away at 5000, no here stamped 5000 applies. An ignored set is still a
  // success: the caller gets the present reading with applied false.
  if (!applied) return SetResult{readAt(now), false};
  std::int64_t ttl_ns = static_cast<std::int64_t>(input.ttl_ms) * kNsPerMs;
  kind = Snapshot::Kind::here_toggle;
  // The lease runs from its arrival on this host, not from set_at_ms, so a set that was delayed on
  // the way still lasts its full ttl.
  deadline_boot_ns = satAdd(now.boot_ns, ttl_ns);
  // A negative wall clock is raised to 0, which keeps the end non-negative for the unsigned
  // conversion below. That conversion drops the fraction, so the reported second can be slightly
  // before the real end.
  until_real_ns = satAdd(std::max<std::int64_t>(now.real_ns, 0), ttl_ns);
  until_epoch_s = static_cast<std::uint64_t>(until_real_ns / 1000000000);
  last_set_at_ms = input.set_at_ms;
  last_set_was_away = false;
  last_here_ttl_ms = input.ttl_ms;
  return SetResult{Snapshot{Snapshot::Kind::here_toggle, until_epoch_s}, true};
}

// ---- the wire -----------------------------------------------------------------------

Result<std::uint32_t> parseStrictUnsigned(std::string_view text) {
  auto v = KEL_TRY(parseStrictU64(text));
  if (v > UINT32_MAX) return fail(Error::InvalidNumber);
  return static_cast<std::uint32_t>(v);
}

// Works in two stages. The loop checks each member's name and type without knowing the operation;
// afterwards the operation decides which members are required and which are refused. A type error
// is thus reported even for a member the operation would not allow.
Result<WireRequest> decodeRequest(std::string_view payload) {
  if (payload.size() > kRequestMax) return fail(Error::PayloadTooLarge);
  auto tree = attention::parseDocument(payload);
  if (!tree) return fail(tree.error() == Error::DuplicateField ? Error::DuplicateField : Error::InvalidJson);
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return fail(Error::InvalidJson);

  // A non-null pointer records that the member was present. The pointers refer into `tree`, which
  // must live until the function returns.
  const strict_json::Value *op = nullptr, *state = nullptr, *source = nullptr, *set_at = nullptr, *ttl = nullptr,
                           *target = nullptr, *timeout = nullptr;
  std::optional<std::uint64_t> set_at_v;
  std::optional<std::uint32_t> ttl_v, timeout_v;
  for (std::size_t i = 0; i < root.count; ++i) {
    std::string_view name = root.members[i].name;
    const auto& v = root.members[i].value;
    auto str = [&](const strict_json::Value*& slot, Error e) -> Result<void> {
      if (v.kind != Kind::String) return fail(e);
      slot = &v;
      return {};
    };
    auto u32 = [&](const strict_json::Value*& slot, std::optional<std::uint32_t>& out, Error e) -> Result<void> {
      if (v.kind != Kind::Number) return fail(e);
      auto n = parseStrictUnsigned(v.text);
      if (!n) return fail(e);
      slot = &v;
      out = *n;
      return {};
    };
    if (name == "op") {
      KEL_TRY_VOID(str(op, Error::InvalidOp));
    } else if (name == "state") {
      KEL_TRY_VOID(str(state, Error::InvalidState));
    } else if (name == "source") {
      KEL_TRY_VOID(str(source, Error::UnsupportedSource));
    } else if (name == "target") {
      KEL_TRY_VOID(str(target, Error::InvalidTarget));
    } else if (name == "set_at_ms") {
      if (v.kind != Kind::Number) return fail(Error::InvalidTimestamp);
      auto n = parseStrictU64(v.text);
      if (!n) return fail(Error::InvalidTimestamp);
      set_at = &v;
      set_at_v = *n;
    } else if (name == "ttl_ms") {
      KEL_TRY_VOID(u32(ttl, ttl_v, Error::InvalidTtl));
    } else if (name == "timeout_ms") {
      KEL_TRY_VOID(u32(timeout, timeout_v, Error::InvalidTimeout));
    } else {
      return fail(Error::UnknownField);
    }
  }
  if (!op) return fail(Error::MissingField);
  WireRequest req;
  if (op->text == "get") {
    // A member that is known but belongs to another operation is refused just like an unknown
    // name.
    if (state || source || set_at || ttl || target || timeout) return fail(Error::UnknownField);
    req.op = WireRequest::Op::get;
    return req;
  }
  if (op->text == "set") {
    if (target || timeout) return fail(Error::UnknownField);
    if (!state || !source) return fail(Error::MissingField);
    if (source->text != "toggle") return fail(Error::UnsupportedSource);
    if (!set_at) return fail(Error::MissingField);
    if (*set_at_v == 0) return fail(Error::InvalidTimestamp);
    req.op = WireRequest::Op::set;
    req.set.set_at_ms = *set_at_v;
    if (state->text == "here") {
      if (!ttl) return fail(Error::MissingField);
      if (*ttl_v < kTtlMin || *ttl_v > kTtlMax) return fail(Error::InvalidTtl);
      req.set.here = true;
      req.set.ttl_ms = *ttl_v;
    } else if (state->text == "away") {
      // An away does not expire, so a ttl with it is an error of its own and is not ignored.
      if (ttl) return fail(Error::InvalidTtl);
    } else {
      return fail(Error::InvalidState);
    }
    return req;
  }
  if (op->text == "wait") {
    if (state || source || set_at || ttl) return fail(Error::UnknownField);
    if (!target) return fail(Error::MissingField);
    if (target->text != "here") return fail(Error::InvalidTarget);
    if (!timeout) return fail(Error::MissingField);
    if (*timeout_v < 1 || *timeout_v > kTimeoutMax) return fail(Error::InvalidTimeout);
    req.op = WireRequest::Op::wait;
    req.timeout_ms = *timeout_v;
    return req;
  }
  return fail(Error::InvalidOp);
}

// Yields exactly 20 characters in each case: 86400 gives 1970-01-02T00:00:00Z, and a time that
// does not fit the form gives the epoch text.
std::string formatUntilUtc(std::uint64_t epoch_s) {
  constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";
  if (epoch_s > static_cast<std::uint64_t>(INT64_MAX)) return std::string(kEpoch);
  time_t t = static_cast<time_t>(epoch_s);
  tm parts{};
  if (!::gmtime_r(&t, &parts)) return std::string(kEpoch);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  // A year of 10000 or later makes the text longer than 20 characters, which parseUntilUtc would
  // refuse. An end pinned at INT64_MAX nanoseconds falls in 2262 and still fits.
  if (n != 20) return std::string(kEpoch);
  return std::string(buf, 20);
}

std::string encodeSnapshot(const Snapshot& s) { return snapshotBody(s) + "}"; }

std::string encodeSetReply(const SetResult& r) {
  return snapshotBody(r.snapshot) + ",\"applied\":" + (r.applied ? "true}" : "false}");
}

std::string encodeWaitReply(const Snapshot& s, bool timed_out) {
  return snapshotBody(s) + ",\"timeout\":" + (timed_out ? "true}" : "false}");
}

// The name goes in without JSON escaping, so error names must not need any. decodeReplyCommon
// recognises errors by comparing this same text.
std::string encodeError(Error e) { return "{\"error\":\"" + std::string(errorName(e)) + "\"}"; }

// ---- the client's codec ---------------------------------------------------------------

std::string encodeRequest(const WireRequest& request) {
  // Mirrors what decodeRequest accepts, so ttl_ms is written for "here" alone. Ranges are not
  // checked here; the host refuses values outside them.
  std::string out;
  switch (request.op) {
    case WireRequest::Op::get: return "{\"op\":\"get\"}";
    case WireRequest::Op::set:
      out = request.set.here ? "{\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":"
                             : "{\"op\":\"set\",\"state\":\"away\",\"source\":\"toggle\",\"set_at_ms\":";
      out += std::to_string(request.set.set_at_ms);
      if (request.set.here) out += ",\"ttl_ms\":" + std::to_string(request.set.ttl_ms);
      out += '}';
      return out;
    case WireRequest::Op::wait: break;
  }
  return "{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":" + std::to_string(request.timeout_ms) + "}";
}

Result<std::uint32_t> parseFixedDigits(std::string_view bytes, std::size_t count) {
  // Just the first `count` bytes are read and longer input is accepted. With at most four digits
  // the value cannot pass 9999.
  if (count < 2 || count > 4 || bytes.size() < count) return fail(Error::InvalidTimestamp);
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = bytes[i];
    if (c < '0' || c > '9') return fail(Error::InvalidTimestamp);
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

namespace {

// 2000 is a leap year by the last test, and 2100 is not by the first.
bool leapYear(std::uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<std::uint64_t> parseUntilUtc(std::string_view t) {
  // The length is tested first, which makes the fixed positions after it valid to index.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return fail(Error::InvalidTimestamp);
  const auto year = KEL_TRY(parseFixedDigits(t.substr(0, 4), 4));
  const auto month = KEL_TRY(parseFixedDigits(t.substr(5, 2), 2));
  const auto day = KEL_TRY(parseFixedDigits(t.substr(8, 2), 2));
  const auto hour = KEL_TRY(parseFixedDigits(t.substr(11, 2), 2));
  const auto minute = KEL_TRY(parseFixedDigits(t.substr(14, 2), 2));
  const auto second = KEL_TRY(parseFixedDigits(t.substr(17, 2), 2));
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || year < 1970 || day < 1 || hour > 23 || minute > 59 || second > 59)
    return fail(Error::InvalidTimestamp);
  // The month has been checked by now, so it can index the table; the upper limit of the day has
  // to wait for this.
  const std::uint32_t month_days = month == 2 && leapYear(year) ? 29 : kDays[month - 1];
  if (day > month_days) return fail(Error::InvalidTimestamp);
  // Counts whole days before the date. For 2000-03-01 that is 10957 for the years 1970 to 1999,
  // then 31 and 29 for January and the leap February, and 0 for the first day: 11017 days, or
  // 951868800 seconds.
  std::uint64_t days = 0;
  for (std::uint32_t y = 1970; y < year; ++y) days += leapYear(y) ? 366 : 365;
  for (std::uint32_t m = 1; m < month; ++m) days += m == 2 && leapYear(year) ? 29 : kDays[m - 1];
  days += day - 1;
  return days * 86400 + hour * 3600ull + minute * 60ull + second;
}

Result<DecodedReply> decodeReplyCommon(ReplyKind kind, std::string_view reply) {
  if (reply.size() > kReplyMax) return fail(Error::PayloadTooLarge);
  // The strict reader refuses a repeated member and anything but whitespace
  // after the object; not even whitespace may follow the brace here.
  if (reply.empty() || reply.back() != '}') return fail(Error::InvalidReply);
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Kind::Object) return fail(Error::InvalidReply);
  const auto& root = tree->root();
  const strict_json::Value *error = nullptr, *state = nullptr, *source = nullptr, *until = nullptr,
                           *applied = nullptr, *timeout = nullptr;
  for (std::size_t i = 0; i < root.count; ++i) {
    const std::string_view name = root.members[i].name;
    const auto& v = root.members[i].value;
    // Each known name selects where the value goes and which type it must have. "applied" is known
    // in a set reply alone and "timeout" in a wait reply alone, so an answer to a different kind
    // of request is refused.
    const strict_json::Value** slot = nullptr;
    bool boolean = false;
    if (name == "error") {
      slot = &error;
    } else if (name == "state") {
      slot = &state;
    } else if (name == "source") {
      slot = &source;
    } else if (name == "until") {
      slot = &until;
    } else if (name == "applied" && kind == ReplyKind::set) {
      slot = &applied;
      boolean = true;
    } else if (name == "timeout" && kind == ReplyKind::wait) {
      slot = &timeout;
      boolean = true;
    } else {
      return fail(Error::InvalidReply);
    }
    if (v.kind != (boolean ? Kind::Bool : Kind::String)) return fail(Error::InvalidReply);
    *slot = &v;
  }
  if (error) {
    // An error must stand alone; mixed with state members the reply would have two meanings.
    if (root.count != 1) return fail(Error::InvalidReply);
    if (error->text == errorName(Error::PresenceWaitersFull)) return fail(Error::PresenceWaitersFull);
    if (error->text == errorName(Error::SetTimestampTooFarAhead)) return fail(Error::SetTimestampTooFarAhead);
    // A peer that does not know the method answers this way, and callers get a separate error for
    // it. Error names not listed here collapse into RemoteRefused.
    if (error->text == errorName(Error::UnknownMethod)) return fail(Error::PresenceUnsupported);
    return fail(Error::RemoteRefused);
  }
  if (!state || !source) return fail(Error::InvalidReply);
  DecodedReply out;
  if (state->text == "away") {
    if (until) return fail(Error::InvalidReply);
    if (source->text == "default") {
      out.snapshot = Snapshot{Snapshot::Kind::away_default, 0};
    } else if (source->text == "toggle") {
      out.snapshot = Snapshot{Snapshot::Kind::away_toggle, 0};
    } else {
      return fail(Error::InvalidReply);
    }
  } else if (state->text == "here") {
    // "here" comes from a toggle and must say when it ends, while an away with an end is refused
    // above.
    if (source->text != "toggle" || !until) return fail(Error::InvalidReply);
    auto at = parseUntilUtc(until->text);
    if (!at) return fail(Error::InvalidReply);
    out.snapshot = Snapshot{Snapshot::Kind::here_toggle, *at};
  } else {
    return fail(Error::InvalidReply);
  }
  if (kind == ReplyKind::set) {
    if (!applied) return fail(Error::InvalidReply);
    out.applied = applied->boolean;
  }
  if (kind == ReplyKind::wait) {
    if (!timeout) return fail(Error::InvalidReply);
    out.timed_out = timeout->boolean;
  }
  return out;
}

// ---- the host -----------------------------------------------------------------------

Result<std::unique_ptr<Host>> Host::create() {
  auto pipe = KEL_TRY(posix_compat::pipeAboveStdio());
  // No Host owns the descriptors yet, so a failure on either one has to close both.
  for (int fd : {pipe.read, pipe.write}) {
    if (auto r = posix_compat::setNonblocking(fd); !r) {
      posix_compat::close(pipe.read);
      posix_compat::close(pipe.write);
      return fail(r.error());
    }
  }
  std::unique_ptr<Host> h(new Host());
  // From here on the destructor closes both ends.
  h->wake_pipe_[0] = pipe.read;
  h->wake_pipe_[1] = pipe.write;
  return h;
}

Host::~Host() {
  std::optional<pthread_t> thread;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex together with taking the thread handle, so a later wait is answered at
    // once and is not parked with nobody left to serve it.
    stopping_ = true;
    thread = wake_thread_;
    wake_thread_.reset();
    if (thread) posix_compat::wakeNonblockingPipe(wake_pipe_[1]);
  }
  // Joined without the mutex, because the thread needs it for its last pass. The pipe is closed
  // further down, after the thread can no longer poll it.
  if (thread) pthread_join(*thread, nullptr);
  {
    std::lock_guard lock(mutex_);
    for (auto& w : waiters_) {
      if (!w) continue;
      closeGracefully(w->fd);
      w.reset();
      --waiter_count_;
    }
  }
  for (int fd : wake_pipe_) {
    if (fd >= 0) posix_compat::close(fd);
  }
}

#if defined(KEL_TEST_SEAMS)
std::size_t Host::waiterCount() {
  std::lock_guard lock(mutex_);
  return waiter_count_;
}
#endif

// Like the other methods ending in Locked, called with mutex_ held.
Now Host::nowLocked() const {
  Now n;
  n.boot_ns = clock_->bootNs();
  n.real_ns = clock_->wallNs();
  return n;
}

// Waiters parked earlier carry an older generation, which tells the thread they have been
// answered. The snapshot is kept with it, so they still hear "here" if the lease ends or turns to
// away before the thread runs.
void Host::publishWakeLocked(const Snapshot& s) {
  ++wake_generation_;
  wake_snapshot_ = s;
  posix_compat::wakeNonblockingPipe(wake_pipe_[1]);
}

// Protocol errors become reply text; the Result fails just when the wake thread cannot be started.
// An Outcome without text means the connection now belongs to the Host, so the caller must neither
// answer on it nor close it.
Result<Outcome> Host::handle(std::string_view payload, std::optional<int> connection) {
  auto req = decodeRequest(payload);
  if (!req) return Outcome{encodeError(req.error())};
  std::unique_lock lock(mutex_);
  Now now = nowLocked();
  switch (req->op) {
    case WireRequest::Op::get: {
      Snapshot s = lease_.readAt(now);
      lock.unlock();
      return Outcome{encodeSnapshot(s)};
    }
    case WireRequest::Op::set: {
      auto r = lease_.applySet(req->set, now);
      if (!r) {
        lock.unlock();
        return Outcome{encodeError(r.error())};
      }
      // Without waiters nobody needs waking, and the thread may not even have been started.
      if (r->snapshot.kind == Snapshot::Kind::here_toggle && waiter_count_ != 0) publishWakeLocked(r->snapshot);
      lock.unlock();
      return Outcome{encodeSetReply(*r)};
    }
    case WireRequest::Op::wait: break;
  }
  // The mutex stays held from this reading until the waiter is parked, so no set can slip in
  // between and be missed.
  Snapshot s = lease_.readAt(now);
  if (s.kind == Snapshot::Kind::here_toggle) {
    lock.unlock();
    return Outcome{encodeWaitReply(s, false)};
  }
  if (stopping_) {
    // During shutdown the wait is answered as timed out straight away.
    lock.unlock();
    return Outcome{encodeWaitReply(s, true)};
  }
  if (!connection) return Outcome{encodeError(Error::PresenceRequiresConnection)};
  if (waiter_count_ == kMaxWaiters) return Outcome{encodeError(Error::PresenceWaitersFull)};
  // Started before a place is taken, so a failure leaves no parked waiter behind.
  KEL_TRY_VOID(ensureWakeThreadLocked());
  for (auto& w : waiters_) {
    if (w) continue;
    // A free place exists because the count was checked above. A timeout of 5000 ms becomes a
    // deadline 5000000000 ns from now on the boot clock.
    w = ParkedWaiter{satAdd(now.boot_ns, static_cast<std::int64_t>(req->timeout_ms) * kNsPerMs), wake_generation_,
                     *connection};
    ++waiter_count_;
    break;
  }
  // The thread may be asleep in poll with the old set of descriptors and the old timeout; this
  // makes it take in the new waiter.
  posix_compat::wakeNonblockingPipe(wake_pipe_[1]);
  return Outcome{std::nullopt};
}

Result<void> Host::ensureWakeThreadLocked() {
  // The thread starts with the first wait that has to be parked and then serves later ones. If the
  // start fails, wake_thread_ stays empty and the next wait tries again.
  if (wake_thread_) return {};
  wake_thread_ = KEL_TRY(thread_start::start(kStackSize, 4096, &Host::threadMain, this));
  return {};
}

void* Host::threadMain(void* arg) {
  static_cast<Host*>(arg)->wakeLoop();
  return nullptr;
}

// Called without the mutex, since sending may block. Each path closes the descriptor; a delivery
// without a reply closes it unanswered, which is how shutdown ends a wait.
void Host::deliverParked(const PendingDelivery& d) {
  if (!d.reply) {
    closeGracefully(d.fd);
    return;
  }
  std::string payload = encodeWaitReply(d.reply->snapshot, d.reply->timed_out);
  // The frame is a four-byte length, high byte first, then the method byte and the payload. The
  // length counts the method byte: a payload of 300 bytes gives 301, sent as 0, 0, 1, 45.
  std::uint32_t n = static_cast<std::uint32_t>(payload.size() + 1);
  std::string frame;
  frame.reserve(payload.size() + 5);
  frame += static_cast<char>(n >> 24);
  frame += static_cast<char>(n >> 16);
  frame += static_cast<char>(n >> 8);
  frame += static_cast<char>(n);
  frame += static_cast<char>(kMethod);
  frame += payload;
  // One deadline covers all partial sends, so a client that reads slowly cannot renew it with each
  // piece.
  std::int64_t deadline = posix_compat::monotonicMs() + kDeliveryMs;
  std::string_view rest = frame;
  Result<void> sent;
  while (!rest.empty()) {
    auto wrote = posix_compat::sendUntil(d.fd, rest, deadline);
    if (!wrote) {
      sent = fail(wrote.error());
      break;
    }
    // Without this a send that makes no progress would repeat endlessly.
    if (*wrote == 0) {
      sent = fail(Error::EndOfStream);
      break;
    }
    rest.remove_prefix(*wrote);
  }
  if (!sent) log.warn("presence wait answer not delivered err={}", errorName(sent.error()));
  closeGracefully(d.fd);
}

// Relies on the non-blocking pipe to stop once it is empty. The bound of 64 reads keeps steady
// writers from holding the thread here; bytes left over make the next poll return at once. An
// interrupted read does not count.
void Host::drainWakePipe() {
  char buf[64];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::read(wake_pipe_[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      --i;
      continue;
    }
    if (n <= 0) return;
  }
}

bool Host::peerClosedOrSpurious(int fd, short revents) {
  // After its request a waiting client has nothing more to send, so besides errors and hangups,
  // readable data also ends the wait. A false result, when nothing can be read after all, leaves
  // the waiter parked.
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char c;
  while (true) {
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;  // data, end of file or an error: the client is gone
  }
}

// Each round sorts the waiters under the mutex into those to finish and those to poll, delivers
// without the mutex, then sleeps until the pipe, a client or the nearest deadline needs attention.
void Host::wakeLoop() {
  std::array<PendingDelivery, kMaxWaiters> pending{};
  std::array<pollfd, kMaxWaiters + 1> fds{};
  std::array<int, kMaxWaiters> polled_fds{};
  while (true) {
    std::size_t npending = 0, npolled = 0;
    bool stop = false;
    std::optional<std::int64_t> earliest;
    std::int64_t boot_now = 0;
    {
      std::lock_guard lock(mutex_);
      Now now = nowLocked();
      boot_now = now.boot_ns;
      Snapshot current = lease_.readAt(now);
      stop = stopping_;
      for (auto& w : waiters_) {
        if (!w) continue;
        std::optional<PendingDelivery> d;
        // The order of these cases matters: shutdown comes first, and "here" is tested before the
        // deadline, so a waiter that is due at the same moment hears "here" and not a timeout.
        if (stop) {
          d = PendingDelivery{std::nullopt, w->fd};
        } else if (w->generation != wake_generation_) {
          d = PendingDelivery{WaitReply{wake_snapshot_.value_or(current), false}, w->fd};
        } else if (current.kind == Snapshot::Kind::here_toggle) {
          d = PendingDelivery{WaitReply{current, false}, w->fd};
        } else if (now.boot_ns >= w->deadline_boot_ns) {
          d = PendingDelivery{WaitReply{current, true}, w->fd};
        }
        if (d) {
          // Removing the waiter under the mutex hands its descriptor to `pending`, so it is closed
          // once and its place is free before the slow send begins.
          pending[npending++] = *d;
          w.reset();
          --waiter_count_;
          continue;
        }
        polled_fds[npolled++] = w->fd;
        earliest = earliest ? std::min(*earliest, w->deadline_boot_ns) : w->deadline_boot_ns;
      }
    }
    // A client may hold up a send for as long as kDeliveryMs, and handle must not wait on the
    // mutex for that.
    for (std::size_t i = 0; i < npending; ++i) deliverParked(pending[i]);
    if (stop) return;

    int timeout = -1;
    if (earliest) {
      std::int64_t left = *earliest - boot_now;
      // Rounded up, so 1500000 ns becomes 2 ms. Rounding down would wake the thread before the
      // deadline and make it spin with a timeout of 0.
      std::int64_t ms = left <= 0 ? 0 : (left + kNsPerMs - 1) / kNsPerMs;
      timeout = static_cast<int>(std::min<std::int64_t>(ms, 2147483647));
    }
    // Entry 0 is the pipe, so waiter i sits at i + 1. With no waiters the timeout is -1 and the
    // pipe alone can end the sleep.
    fds[0] = {wake_pipe_[0], POLLIN, 0};
    for (std::size_t i = 0; i < npolled; ++i) fds[i + 1] = {polled_fds[i], POLLIN, 0};
    int rc = ::poll(fds.data(), npolled + 1, timeout);
    // A timeout or an interrupted poll goes back to the top, where the deadlines are judged again.
    if (rc <= 0) continue;
    if (fds[0].revents & POLLIN) drainWakePipe();
    std::array<int, kMaxWaiters> gone{};
    std::size_t ngone = 0;
    for (std::size_t i = 0; i < npolled; ++i) {
      if (fds[i + 1].revents == 0 || !peerClosedOrSpurious(fds[i + 1].fd, fds[i + 1].revents)) continue;
      std::lock_guard lock(mutex_);
      for (auto& w : waiters_) {
        // The place is looked up by descriptor because polled_fds does not record where the waiter
        // is parked. The descriptor is still open at this point, so its number cannot have been
        // reused.
        if (w && w->fd == fds[i + 1].fd) {
          w.reset();
          --waiter_count_;
          gone[ngone++] = fds[i + 1].fd;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < ngone; ++i) closeGracefully(gone[i]);
  }
}

}  // namespace kel::presence_lease
