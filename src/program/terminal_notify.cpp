/*
 * Filters, paces and sends the notifications raised in a terminal. Capture holds one candidate
 * during a read and publish passes it to Forwarder::offer, which puts it into flood_ and wakes run
 * on the forwarder's thread. run sleeps until Flood::waitMs reaches zero, takes the candidate,
 * builds the JSON and submits it. mu_ guards flood_, the counters and stopping_, which both
 * threads touch; the key, the path and the two callbacks are set at construction and read without
 * it.
 */
#include "program/terminal_notify.h"

#include <chrono>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "base/wyhash.h"
#include "rpc/rpc_client.h"

namespace kel::terminal_notify {
namespace {

constexpr auto log = log::scoped("terminal_notify");
constexpr std::uint8_t kSubmitMethod = 13;
constexpr std::uint32_t kExchangeMs = 1000;
constexpr std::size_t kKeyMax = 256;

}  // namespace

std::string copyValidUtf8(std::string_view src, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < src.size();) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    const std::size_t len = c < 0x80 ? 1 : utf8::sequenceAt(src, i);
    if (len == 0) {
      ++i;  // a byte that starts no valid sequence
      continue;
    }
    // Stops for good at the first sequence that does not fit, even if a shorter one follows. With
    // 1022 bytes copied and a limit of 1024, a three-byte character ends the copy.
    if (out.size() + len > max) break;
    out.append(src.substr(i, len));
    i += len;
  }
  return out;
}

Notification Notification::of(std::string_view title, std::string_view body) {
  return Notification{copyValidUtf8(title), copyValidUtf8(body)};
}

std::uint64_t Notification::digest() const {
  wyhash::Wyhash h(0);
  h.update(title);
  h.update(body);
  return h.final();
}

bool Flood::accepts(const Notification& n, std::int64_t now_ms) const {
  if (!last_submit_ms) return true;
  // After a submit at 10000 ms the same digest is refused at 14999 and accepted again at 15000.
  // Different text passes at once; its pacing is left to waitMs.
  return n.digest() != last_digest || now_ms - *last_submit_ms >= kIdenticalSuppressMs;
}

void Flood::offer(Notification n, std::int64_t now_ms) {
  if (accepts(n, now_ms)) pending = std::move(n);
}

std::optional<std::int64_t> Flood::waitMs(std::int64_t now_ms) const {
  if (!pending) return std::nullopt;
  if (!last_submit_ms) return 0;
  // With the last submit at 10000 ms, a call at 10300 gives 700; from 11000 on the clamp gives 0
  // instead of a negative wait.
  return std::max<std::int64_t>(0, *last_submit_ms + kIntervalMs - now_ms);
}

Notification Flood::take(std::int64_t now_ms) {
  // Requires a pending notification; run calls this under the same lock with which it saw waitMs
  // return a value.
  Notification n = std::move(*pending);
  pending.reset();
  // Recorded before the send is tried, so a failed submit also counts towards the interval and the
  // repeat check.
  last_submit_ms = now_ms;
  last_digest = n.digest();
  return n;
}

Result<std::string> requestBody(std::string_view surface_key, const Notification& n, std::int64_t now_s) {
  if (surface_key.empty()) return fail(Error::MissingSurfaceKey);
  if (surface_key.size() > kKeyMax) return fail(Error::SurfaceKeyTooLong);
  using strict_json::writeString;
  constexpr auto& policy = strict_json::string_policy::kBytes;
  std::string out = "{\"surface_key\":";
  writeString(out, surface_key, policy);
  out += ",\"notification\":{\"title\":";
  writeString(out, n.title, policy);
  out += ",\"body\":";
  writeString(out, n.body, policy);
  out += "},\"ts\":" + std::to_string(now_s) + "}";
  return out;
}

Result<void> submitOverSocket(std::string_view socket_path, std::string_view body) {
  auto client = KEL_TRY(rpc_client::RpcClient::connectUnix(socket_path, rpc_client::ReadBudget::millis(kExchangeMs)));
  const std::string reply = KEL_TRY(client.sendRequest(kSubmitMethod, body));
  auto tree = strict_json::parseTree(reply);
  if (tree && tree->root().find("error")) return fail(Error::RpcError);
  return {};
}

Forwarder::Forwarder(std::string_view socket_path, std::string_view surface_key, Submit submit,
                     std::function<std::int64_t()> clock)
    : socket_path_(socket_path), surface_key_(surface_key), submit_(std::move(submit)), clock_(std::move(clock)) {}

Forwarder::~Forwarder() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that run cannot test the flag, miss the change and then sleep through the
    // wake-up.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// offer, accepts and run call this while holding mu_, so a supplied clock must not call back into
// the forwarder.
std::int64_t Forwarder::now() const { return clock_ ? clock_() : io_ctx::systemClock().wallMs(); }

Result<void> Forwarder::start() {
  thread_ = KEL_TRY(thread_start::Thread::start([this] { run(); }));
  return {};
}

void Forwarder::offer(std::string_view title, std::string_view body) { offer(Notification::of(title, body)); }

void Forwarder::offer(Notification n) {
  {
    std::lock_guard lock(mu_);
    flood_.offer(std::move(n), now());
  }
  changed_.notify_all();
}

bool Forwarder::accepts(const Notification& n) const {
  std::lock_guard lock(mu_);
  return flood_.accepts(n, now());
}

void Capture::offer(const Forwarder& forwarder, std::string_view title, std::string_view body) {
  Notification n = Notification::of(title, body);
  // Filtering here keeps a repeat of the last sent text from displacing a different one kept
  // earlier in the read. Forwarder::offer filters again, since a send may have happened in
  // between.
  if (forwarder.accepts(n)) pending_ = std::move(n);
}

void Capture::publish(Forwarder& forwarder) {
  if (!pending_) return;
  Notification n = std::move(*pending_);
  // A moved-from optional still counts as engaged, so without the reset the next publish would
  // offer an emptied notification.
  pending_.reset();
  forwarder.offer(std::move(n));
}

#if defined(KEL_TEST_SEAMS)
std::uint64_t Forwarder::submitted() const {
  std::lock_guard lock(mu_);
  return submitted_;
}
#endif

std::uint64_t Forwarder::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void Forwarder::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    const auto wait = flood_.waitMs(now());
    if (!wait) {
      changed_.wait(lock);
      continue;
    }
    if (*wait > 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(*wait));
      // Waits are followed by a fresh look at everything: the wake may be spurious, a stop, or a
      // newer pending notification.
      continue;
    }
    const std::int64_t at = now();
    const Notification n = flood_.take(at);
    // Released for the exchange so that offers from the loop thread do not wait on the socket. One
    // arriving meanwhile becomes pending and is found on the next round.
    lock.unlock();
    bool ok = false;
    auto body = requestBody(surface_key_, n, at / 1000);
    if (!body) {
      log.warn("terminal notification dropped surface={} err={}", surface_key_, errorName(body.error()));
    } else if (auto r = submit_(socket_path_, *body); !r) {
      log.warn("terminal notification submit failed surface={} err={}", surface_key_, errorName(r.error()));
    } else {
      ok = true;
    }
    lock.lock();
    ++(ok ? submitted_ : failed_);
    changed_.notify_all();
  }
}

}  // namespace kel::terminal_notify
