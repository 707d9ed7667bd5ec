// The watch-stream subscription, the durable client id and the local
// transport. The watcher itself is in shell_watch_watcher.cpp.
#include "daemon/shell_watch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "rpc/rpc_wire.h"
#include "state/owned_files.h"

namespace kel::shell_watch {

namespace {

constexpr auto client_log = log::scoped("rpc_client");
// Request, pong and acknowledgement frames all carry this byte, and next() refuses a received
// frame that carries another.
constexpr std::uint8_t kWatchMethod = 11;

void appendString(std::string& out, std::string_view s) {
  // Request texts are ours or validated identities; bytes the journal's
  // encoder refuses (not UTF-8) are escaped byte by byte.
  if (!watch::appendJsonString(out, s)) strict_json::writeString(out, s, strict_json::string_policy::kNumeric);
}

Error errnoOpen(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// High nibble first with leading zeros kept, so byte 0x0a gives "0a", a 16-byte id 32 digits and
// an 8-byte nonce 16.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += hex::kLowerDigits[bytes[i] >> 4];
    out += hex::kLowerDigits[bytes[i] & 0xF];
  }
  return out;
}

// strchr also matches the terminator when given a NUL, so the extra test on the character stops a
// NUL byte from being trimmed as blank.
std::string_view trimmed(std::string_view t) {
  while (!t.empty() && std::strchr(" \t\r\n", t.front()) && t.front()) t.remove_prefix(1);
  while (!t.empty() && std::strchr(" \t\r\n", t.back()) && t.back()) t.remove_suffix(1);
  return t;
}

}  // namespace

// With an empty prefix, subscriber "a", since 7 and liveness set, the text is
// {"op":"watch","prefix":"","subscriber":"a","since":7,"liveness":1}. "since" is written even when
// it is 0.
std::string encodeSubscribeRequest(const WatchRequest& r) {
  std::string out = "{\"op\":\"watch\",\"prefix\":";
  appendString(out, r.prefix);
  out += ",\"subscriber\":";
  appendString(out, r.subscriber);
  if (r.ack_client) {
    out += ",\"ack_client\":";
    appendString(out, *r.ack_client);
  }
  out += ",\"since\":" + std::to_string(r.since);
  if (r.liveness) out += ",\"liveness\":1";
  if (r.presentation_app_run) {
    out += ",\"presentation\":{\"version\":1,\"app_run_id\":";
    appendString(out, *r.presentation_app_run);
    out += '}';
  }
  if (r.bootstrap) out += ",\"bootstrap\":\"snapshot\"";
  if (r.stream_instance) {
    out += ",\"stream_instance\":";
    appendString(out, *r.stream_instance);
  }
  out += '}';
  return out;
}

std::optional<std::uint64_t> watchProbeSeq(std::string_view payload) {
  auto doc = watch::parseJson(payload);
  if (!doc || !doc->isObject()) return std::nullopt;
  const Json* t = doc->find("t");
  const Json* seq = doc->find("seq");
  // A heartbeat whose seq is missing or below 1 gets no pong, though next() still returns its
  // payload. The lower bound also keeps the cast to unsigned exact.
  if (!t || !t->isString() || t->text != "heartbeat" || !seq || !seq->isInteger() || seq->integer < 1)
    return std::nullopt;
  return static_cast<std::uint64_t>(seq->integer);
}

Result<Subscription> Subscription::open(rpc_client::RpcClient& client, const WatchRequest& request,
                                        std::optional<std::uint32_t> liveness_read_deadline_ms) {
  std::string payload = encodeSubscribeRequest(request);
  // Checked before the size is narrowed to 32 bits for the header.
  if (payload.size() > rpc_wire::kMaxPayloadLen) return fail(Error::Overflow);
  auto header = rpc_wire::encodeHeader(kWatchMethod, static_cast<std::uint32_t>(payload.size()));
  std::string frame(reinterpret_cast<const char*>(header.data()), header.size());
  frame += payload;
  KEL_TRY_VOID(client.writeAllBounded(frame));
  Subscription s;
  // The deadline was set for the handshake. It is cleared before the client moves in, or the
  // long-lived stream would inherit it.
  client.exchange_deadline_ms.reset();
  s.client_ = std::move(client);
  s.liveness_read_deadline_ms_ = liveness_read_deadline_ms;
  return s;
}

Result<std::string> Subscription::next() {
  KEL_TRY_VOID(client_.ensureReadBudget());
  std::array<char, rpc_wire::kHeaderLen> h{};
  KEL_TRY_VOID(client_.readExactBounded(h));
  // The big-endian length counts the method byte as well as the payload: 00 00 00 03 0B means n =
  // 3, method 11 and two payload bytes.
  std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                    (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
  auto method = rpc_wire::methodFromByte(std::uint8_t(h[4]));
  // n = 0 must be refused here because n - 1 below would wrap. A byte that names no method is
  // malformed, while a known method other than watch is a mismatch.
  if (n < 1 || n > rpc_wire::kMaxFrameLen || !method) return fail(Error::ResponseMalformed);
  if (std::uint8_t(h[4]) != kWatchMethod) return fail(Error::MethodMismatch);
  std::string payload(n - 1, '\0');
  if (n > 1) {
    // Once a header has arrived, a failed payload read counts as a malformed response whatever the
    // socket error was, so pumpStream reports response_error and not disconnected.
    if (auto r = client_.readExactBounded(payload); !r) {
      client_log.warn("watch frame payload read failed after valid header: {}", errorName(r.error()));
      return fail(Error::ResponseMalformed);
    }
  }
  if (liveness_read_deadline_ms_) {
    // The pong goes out before the caller sees the probe, so slow handling of the frame cannot
    // delay it. If the pong fails, next() fails and the payload is dropped.
    if (auto seq = watchProbeSeq(payload)) KEL_TRY_VOID(answerProbe(*seq, *liveness_read_deadline_ms_));
  }
  return payload;
}

Result<void> Subscription::answerProbe(std::uint64_t seq, std::uint32_t deadline_ms) {
  // probed_ is set only after a pong was written, so a failed first answer leaves the timeout to
  // be installed again by the next one.
  if (!probed_) {
    KEL_TRY_VOID(client_.setReadTimeout(deadline_ms));
  }
  KEL_TRY_VOID(writeControl("{\"t\":\"pong\",\"seq\":" + std::to_string(seq) + "}"));
  probed_ = true;
  return {};
}

Result<void> Subscription::acknowledgeAppliedSnapshot(std::uint64_t cursor) {
  return writeControl("{\"t\":\"snapshot_applied\",\"cursor\":" + std::to_string(cursor) + "}");
}

Result<void> Subscription::writeControl(std::string_view payload) {
  // The frame buffer is this limit plus the 5 header bytes. The longest message sent, a
  // snapshot_applied with a 20-digit cursor, takes 54 bytes.
  if (payload.size() > 64) return fail(Error::Overflow);
  KEL_TRY_VOID(posix_compat::setWriteTimeout(client_.stream, 5000));
  auto header = rpc_wire::encodeHeader(kWatchMethod, static_cast<std::uint32_t>(payload.size()));
  char frame[69];
  std::memcpy(frame, header.data(), header.size());
  std::memcpy(frame + header.size(), payload.data(), payload.size());
  std::size_t len = header.size() + payload.size();
  std::size_t sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE could end the
    // process. A short send continues from the bytes already sent.
    ssize_t n = ::send(client_.stream, frame + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // With the write timeout set above, a peer that stops reading shows up here as WouldBlock
      // and not as an endless wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(Error::WouldBlock);
      return fail(errno_error::fromErrno(
          errno, {{EPIPE, Error::BrokenPipe}, {ECONNRESET, Error::ConnectionResetByPeer}}, Error::Unexpected));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

void Subscription::interrupt() {
  // Only shuts down and leaves the descriptor open: the reading thread still uses it, and closing
  // it here could let its number be reused under that thread.
  if (client_.stream >= 0) ::shutdown(client_.stream, SHUT_RDWR);
}

void Subscription::close() {
  if (!closed_) client_.close();
  closed_ = true;
}

// ---- the durable client id -----------------------------------------------------------

Result<std::string> durableClientId(std::string_view home_view) {
  std::string home(home_view);
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoOpen(errno));
  int lock = KEL_TRY_DROP_PATH(owned_files::openOrCreate(home + "/.client-id.lock"));
  // Declared right after the lock file is opened, so each return below releases the lock and the
  // descriptor. The lock file itself stays in place.
  struct Unlock {
    int fd;
    ~Unlock() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errnoOpen(errno));
  }
  std::string path = home + "/client-id";
  // A turn returns an id, returns an error, or removes a blank file and goes round again. Three
  // blank files in a row end in InvalidDurableClientId.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto opened = owned_files::openRead(path);
    if (opened) {
      int fd = *opened;
      char buf[257];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Saved at once because close may overwrite errno.
      int e = errno;
      ::close(fd);
      if (n < 0) return fail(errnoOpen(e));
      auto id = trimmed(std::string_view(buf, static_cast<std::size_t>(n)));
      // A stored id is kept whatever its form; only a file that is blank after trimming is
      // discarded.
      if (!id.empty()) return std::string(id);
      ::unlink(path.c_str());
      continue;
    }
    // Only a missing file leads to a new id. Another error, such as a denied read, must not
    // replace an id that may still exist.
    if (opened.error() != Error::FileNotFound) return fail(name_refusal::dropPath(opened.error()));
    std::uint8_t raw[16];
    io_ctx::randomBytes(raw, sizeof raw);
    std::string id = hex(raw, sizeof raw);
    // Private like every other file of the home; the lock held keeps any
    // other kel from writing it meanwhile.
    if (auto wrote = owned_files::writeReplacing(path, id + "\n", true); !wrote) return fail(name_refusal::dropPath(wrote.error()));
    // Syncing the directory makes the new file's entry survive a crash. It is best effort, since
    // the id is already written.
    int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return id;
  }
  return fail(Error::InvalidDurableClientId);
}

// ---- the local transport ---------------------------------------------------------------

Transport localTransport(std::string home, std::array<std::uint8_t, 8> nonce) {
  Transport t;
  // Captures copies of home and nonce, so the operation can outlive this call and each new
  // subscription sends the same instance.
  t.subscribe = [home, nonce](std::string_view prefix, std::string_view subscriber,
                              std::uint64_t since) -> Result<Stream> {
    std::string id = KEL_TRY(durableClientId(home));
    auto client = KEL_TRY(rpc_client::RpcClient::connectEndpointWithin(
        rpc_client::Endpoint::unixPath(home + "/kel.sock"), 5000,
        rpc_client::ReadBudget::callerControlled("watch owns the handshake deadline and stream liveness")));
    // One deadline covers both the lifecycle discovery and the sending of the request;
    // Subscription::open clears it.
    client.exchange_deadline_ms = posix_compat::monotonicMs() + 5000;
    bool restore = KEL_TRY(client.discoverLifecycleRestore());
    std::string instance = hex(nonce.data(), nonce.size());
    WatchRequest req;
    req.prefix = std::string(prefix);
    req.subscriber = std::string(subscriber);
    req.since = since;
    req.liveness = true;
    // With lifecycle restore the id and the instance travel as separate members and a snapshot
    // bootstrap is asked for. Otherwise both are joined in ack_client, as 32 digits, a slash and
    // 16 digits.
    if (restore) {
      req.ack_client = id;
      req.stream_instance = instance;
      req.bootstrap = true;
    } else {
      req.ack_client = id + "/" + instance;
    }
    // The closures of the stream share this one subscription, which lives until the last of them
    // is gone.
    auto sub = std::make_shared<Subscription>(KEL_TRY(Subscription::open(client, req, 65000)));
    Stream s;
    s.next = [sub] { return sub->next(); };
    s.close = [sub] { sub->close(); };
    // Left empty without restore; pumpStream tests for that and then sends no acknowledgement.
    if (restore) s.acknowledge_snapshot = [sub](std::uint64_t c) { return sub->acknowledgeAppliedSnapshot(c); };
    s.interrupt = [sub] { sub->interrupt(); };
    return s;
  };
  return t;
}

}  // namespace kel::shell_watch
