// Minting, the consume port, the pairing state and the authorized_keys
// append (see pair.h).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/errno_error.h"
#include "base/flock_wait.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "base/thread_start.h"
#include "push/pair.h"
#include "simd/base64.h"
#include "state/owned_files.h"

namespace kel::pair {

namespace {

using Kind = strict_json::Value::Kind;
// Must hold what saveState can write: 32 consumed records and one pending, at about 113 bytes a
// record with a 13-digit expiry, stay under 4 KB.
constexpr std::size_t kStateMax = 8192;
constexpr std::size_t kConsumedMax = 32;
constexpr std::size_t kRequestMax = 8192;
constexpr std::size_t kAuthorizedMax = 1048576;
constexpr std::int64_t kLockMs = 5000;
constexpr std::int64_t kConnectionMs = 15000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Owns one descriptor and closes it on destruction. Declaring the move constructor removes the
// copy, so two objects can't close the same number; a moved-from Fd holds -1.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) posix_compat::close(fd);
  }
};

// All 64 bytes are looked at whatever differs.
bool equal64(std::string_view a, std::string_view b) {
  if (a.size() != 64 || b.size() != 64) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < 64; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Expects a path with a slash in it: "/a/b" gives "/a" and "/a" gives "/". Without a slash the
// whole path comes back.
std::string parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// Creates the directory (and missing parents with default permissions).
Result<void> makeDir(const std::string& dir, mode_t mode) {
  // An existing name counts as success and keeps the mode it has.
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
  if (errno == ENOENT && dir != "/") {
    // Only the last directory gets the caller's mode; parents made on the way get 0777 less the
    // umask. The recursion ends at a parent that exists or can be made.
    KEL_TRY_VOID(makeDir(parentOf(dir), 0777));
    if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
  }
  return fail(errno_error::fromErrno(errno_error::Family::open, errno));
}

// The exclusive lock of one home's pairing, bounded in time.
name_refusal::Refused<Fd> lockPairing(std::string_view home) {
  // Opened as a private directory and its lock made through the handle: a
  // link at its name is refused, never written through.
  const fs_compat::Dir dir = KEL_TRY(owned_files::openPrivateDir(std::string(home) + "/pair"));
  Fd fd(KEL_TRY(private_file::openOwnedAt(dir.fd(), "lock", O_RDWR | O_CREAT)));
  flock_wait::Wait wait{flock_wait::Policy::within(kLockMs)};
  for (;;) {
    auto locked = wait.tryLock(fd.fd, posix_compat::LOCK::EX);
    // The lock belongs to the open file, so it is held for as long as the caller keeps the
    // returned Fd and is released when that closes.
    if (locked) return fd;
    if (locked.error() != Error::WouldBlock) return fail(locked.error());
    KEL_TRY_VOID(wait.retry(10));
  }
}

// Turns one JSON value into a record. JSON null succeeds with an empty optional, which loadState
// accepts for "pending" and refuses inside "consumed". An unknown member or a wrong type fails the
// whole record.
Result<std::optional<PendingRec>> recordFrom(const strict_json::Value& v) {
  if (v.kind == Kind::Null) return std::optional<PendingRec>();
  if (v.kind != Kind::Object) return fail(Error::MalformedPayload);
  PendingRec rec;
  for (std::size_t i = 0; i < v.count; ++i) {
    const auto& m = v.members[i];
    if (m.name == "token_sha256" && m.value.kind == Kind::String) {
      rec.token_sha256 = std::string(m.value.text);
    } else if (m.name == "expires_at_ms" && m.value.kind == Kind::Number &&
               strict_json::detail::integerFrom(m.value.text, rec.expires_at_ms)) {
    } else {
      return fail(Error::MalformedPayload);
    }
  }
  // The loop can't notice a member that is absent; without this check the record would go on with
  // a default digest or expiry.
  if (!v.find("token_sha256") || !v.find("expires_at_ms")) return fail(Error::MalformedPayload);
  return std::optional<PendingRec>(std::move(rec));
}

void writeRecord(std::string& out, const PendingRec& r) {
  out += "{\"token_sha256\":";
  strict_json::writeString(out, r.token_sha256, strict_json::string_policy::kBytes);
  out += ",\"expires_at_ms\":" + std::to_string(r.expires_at_ms) + "}";
}

Result<std::string> readCapped(const std::string& path, std::size_t max) {
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) return fail(opened.error());
  Fd fd(*opened);
  // One byte more than allowed is asked for, so that a file of exactly max bytes can be told from
  // a longer one: with max 8192, reading 8193 bytes means StreamTooLong.
  std::string out(max + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = KEL_TRY(posix_compat::read(fd.fd, std::span<char>(out.data() + got, out.size() - got)));
    if (n == 0) break;
    got += n;
  }
  if (got > max) return fail(Error::StreamTooLong);
  out.resize(got);
  return out;
}

// Adds the key as one line unless it is already there. consume calls this while it holds the
// pairing lock, which keeps two pairings of the same home from both missing the key and appending
// it twice.
Result<void> appendAuthorizedKeys(const std::string& path, std::string_view pubkey) {
  KEL_TRY_VOID(validateOpenSshPublicKey(pubkey));
  std::string_view line = trim(pubkey);
  auto identity = pubkeyIdentity(line);
  if (!identity) return fail(Error::InvalidPublicKey);
  // A missing ~/.ssh is made private, as OpenSSH wants it.
  KEL_TRY_VOID(makeDir(parentOf(path), 0700));
  std::string current;
  // A missing file counts as empty and is created below. Other read errors stop here, since the
  // check for a duplicate could not be made.
  if (auto text = readCapped(path, kAuthorizedMax); text) {
    current = std::move(*text);
  } else if (text.error() != Error::FileNotFound) {
    return fail(text.error());
  }
  std::string_view rest = current;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    if (!l.empty()) {
      auto other = pubkeyIdentity(l);
      // Type and blob are compared without the trailing comment, so a key enrolled before under
      // another comment is found and the call succeeds without writing.
      if (other && *other == *identity) return {};
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  Fd fd(KEL_TRY(private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_APPEND)));
  std::string add;
  // If the last line has no newline, the new key would be glued to it and both entries would be
  // spoilt.
  if (!current.empty() && current.back() != '\n') add += '\n';
  add += line;
  add += '\n';
  // A write may take part of the text, so the loop goes on with what is left.
  std::string_view out = add;
  while (!out.empty()) out.remove_prefix(KEL_TRY(posix_compat::write(fd.fd, out)));
  return {};
}

// ---- the consume port's diagnostics -------------------------------------

constexpr std::chrono::milliseconds kWriterDrain{1000};

// Prints the ceremony's messages through a detached writer thread, so that a stalled standard
// error can't hold up the accept loop. The calling thread queues lines, the writer takes them out,
// and the two meet only in Shared.
class Diagnostics {
 public:
  Diagnostics(std::uint16_t bound, std::uint16_t advertised)
      : shared_(std::make_shared<Shared>()), bound_(bound), advertised_(advertised) {
    // The writer shares its state, so it may outlive this object.
    if (auto writer = thread_start::Thread::start([shared = shared_] { run(*shared); })) {
      writer->detach();
      // If the thread can't start, this stays false: queue then drops its lines and the destructor
      // doesn't wait.
      active_ = true;
    }
  }
  // Waits for the writer to finish what is still queued, at most a second:
  // `kel pair` exits right after the wait, so a line still queued then (the
  // expiry line, the only word on why the ceremony failed) would be lost,
  // and on a loaded machine the writer may not run for tens of
  // milliseconds. A writer stalled on standard error costs that second once
  // and then finishes on its own (it shares its state).
  ~Diagnostics() {
    std::unique_lock lock(shared_->mu);
    shared_->closed = true;
    shared_->cv.notify_all();
    if (active_) shared_->cv.wait_for(lock, kWriterDrain, [&] { return shared_->done; });
  }
  // Reports a refusal that has a word of its own; other errors return before they are counted.
  void refused(Error e) {
    std::string_view word;
    switch (e) {
      case Error::InvalidPublicKey: word = "invalid_pubkey"; break;
      case Error::MalformedPayload: word = "malformed"; break;
      case Error::TokenUnknown: word = "token_unknown"; break;
      case Error::PeerSilent: word = "no_request"; break;
      case Error::TokenReused: word = "token_reused"; break;
      case Error::TokenExpired: word = "token_expired"; break;
      default: return;
    }
    // The first three refusals get a line each, the fourth gets the notice, and later ones are
    // silent, so a peer that keeps connecting can't flood the terminal.
    ++refusals_;
    if (refusals_ <= 3) {
      queue("kel: pair: refused redeem: " + std::string(word) + "\n");
    } else if (refusals_ == 4) {
      queue("kel: pair: further refusals suppressed\n");
    }
  }
  // Tells the operator whether a phone reached the port at all. If the ports differ both are
  // named: advertised 7000 and bound 9000 gives "7000 (bound port 9000)".
  void expired(std::uint64_t connections) {
    std::string port = std::to_string(advertised_);
    if (advertised_ != bound_) port += " (bound port " + std::to_string(bound_) + ")";
    if (connections == 0) {
      queue("kel: pair: token expired before a phone authorized; no phone connected to port " + port +
            "; check that the phone can reach it\n");
    } else {
      queue("kel: pair: token expired before a phone authorized; " + std::to_string(connections) +
            (connections == 1 ? " connection" : " connections") + " accepted on port " + port + ", none redeemed\n");
    }
  }

 private:
  // The fields are guarded by mu. done becomes true once, after closed is set and the queue has
  // been emptied.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool closed = false;
    bool done = false;
  };
  void queue(std::string line) {
    if (!active_ || line.size() > 256) return;
    std::lock_guard lock(shared_->mu);
    // Five is what one ceremony can produce: three refusals, the suppression notice and the expiry
    // line. So the expiry line finds room even if the writer has not run yet.
    if (shared_->lines.size() == 5) return;
    shared_->lines.push_back(std::move(line));
    shared_->cv.notify_all();
  }
  static void run(Shared& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      s.cv.wait(lock, [&] { return s.closed || !s.lines.empty(); });
      while (!s.lines.empty()) {
        std::string line = std::move(s.lines.front());
        s.lines.pop_front();
        // The lock is dropped for the write; otherwise a blocked standard error would block queue,
        // and with it the accept loop.
        lock.unlock();
        std::string_view rest = line;
        while (!rest.empty()) {
          auto n = posix_compat::write(STDERR_FILENO, rest);
          // A failed write gives up the rest of this line and moves on to the next.
          if (!n || *n == 0) break;
          rest.remove_prefix(*n);
        }
        lock.lock();
      }
      // Reached with the lock held and the queue empty, so a line queued before the close has been
      // handled by now.
      if (s.closed) {
        s.done = true;
        s.cv.notify_all();
        return;
      }
    }
  }

  std::shared_ptr<Shared> shared_;
  bool active_ = false;
  // Used by the calling thread alone, hence outside Shared and the mutex.
  std::uint64_t refusals_ = 0;
  std::uint16_t bound_, advertised_;
};

// Best effort: a reply that can't be sent changes nothing in the outcome. MSG_NOSIGNAL turns a
// closed peer into an error return, where SIGPIPE would end the process. The socket's write
// timeout bounds the wait.
void writeFrame(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool setTimeouts(int fd, std::int64_t ms) {
  // The lower bound is 1 because a socket timeout of zero means no timeout.
  auto t = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, 2147483647));
  return posix_compat::setReadTimeout(fd, t).has_value() && posix_compat::setWriteTimeout(fd, t).has_value();
}

void refuseExpired(int fd) {
  if (setTimeouts(fd, 2000)) writeFrame(fd, "{\"ok\":false,\"error\":\"token_expired\"}\n");
}

// Answers a peer that sent nothing. The clock decides the word: if the token ran out during the
// wait the result is TokenExpired, which ends the ceremony, and otherwise PeerSilent, after which
// the next connection is accepted.
Error refuseQuiet(int fd, std::int64_t expires_at_ms, std::int64_t now_ms) {
  if (now_ms >= expires_at_ms) {
    refuseExpired(fd);
    return Error::TokenExpired;
  }
  if (setTimeouts(fd, 2000)) writeFrame(fd, "{\"ok\":false,\"error\":\"no_request\"}\n");
  return Error::PeerSilent;
}

}  // namespace

// Serves one phone: reads a JSON line with "pubkey" and "mac", checks the mac, redeems the token
// through consume and answers with a JSON line. nullopt means the key is enrolled; waitAndConsume
// sorts the errors into those that end the ceremony and those that let it go on. The descriptor
// stays the caller's to close.
std::optional<Error> handleConnection(int fd, const Paths& paths, const Minted& minted) {
  std::int64_t remaining = minted.expires_at_ms - io_ctx::systemClock().wallMs();
  if (remaining <= 0) {
    refuseExpired(fd);
    return Error::TokenExpired;
  }
  // A silent peer may hold the port for 15 seconds, or for the token's remaining life if that is
  // shorter: with 4 seconds left the wait is 4000 ms.
  std::int64_t t = std::min(remaining, kConnectionMs);
  if (!setTimeouts(fd, t)) return Error::ListenFailed;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(t));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return refuseQuiet(fd, minted.expires_at_ms, io_ctx::systemClock().wallMs());
  std::string got;
  char buf[4096];
  // Stops at a newline, at the size cap or when the peer closes. The whole buffer is parsed
  // afterwards, including what may follow the newline.
  while (got.size() < kRequestMax && got.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kRequestMax - got.size()), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A timeout after some bytes is not treated as silence: what came is parsed, so a complete
        // object without its newline is still accepted.
        if (got.empty()) return refuseQuiet(fd, minted.expires_at_ms, io_ctx::systemClock().wallMs());
        break;
      }
      return Error::ReadFailed;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto malformed = [&] {
    writeFrame(fd, "{\"ok\":false,\"error\":\"malformed\"}\n");
    return Error::MalformedPayload;
  };
  auto tree = strict_json::parseTree(trim(got));
  if (!tree || tree->root().kind != Kind::Object) return malformed();
  const auto& root = tree->root();
  const strict_json::Value *pubkey = nullptr, *mac = nullptr, *token = nullptr;
  for (std::size_t i = 0; i < root.count; ++i) {
    const auto& m = root.members[i];
    if (m.name == "pubkey") {
      pubkey = &m.value;
    } else if (m.name == "mac") {
      mac = &m.value;
    } else if (m.name == "token") {
      token = &m.value;
    } else {
      return malformed();
    }
  }
  if (!pubkey || pubkey->kind != Kind::String || !mac || mac->kind != Kind::String) return malformed();
  // "token" may be present as null, which counts as absent. With another value the connection ends
  // without a reply.
  if (token && token->kind != Kind::Null) return Error::MalformedPayload;
  std::array<std::uint8_t, 32> key{};
  // The HMAC key is the 32 raw bytes, not the 64 hex characters, and the message is the "pubkey"
  // text as received, before trimming. The phone has to compute it the same way.
  if (!hex::decode(minted.token_hex, key.data())) return Error::Unexpected;
  unsigned char digest[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(pubkey->text.data()), pubkey->text.size());
  crypto_auth_hmacsha256_final(&st, digest);
  // The key bytes are wiped once the HMAC no longer needs them.
  sodium_memzero(key.data(), key.size());
  // Lower-case hex; a mac sent in upper case does not compare equal.
  std::string expected = hex::lower(digest, sizeof digest);
  if (!equal64(mac->text, expected)) {
    writeFrame(fd, "{\"ok\":false,\"error\":\"token_unknown\"}\n");
    return Error::TokenUnknown;
  }
  // The time is read again, because the wait for the request may have used up the token's last
  // seconds.
  auto redeemed = consume(paths, minted.token_hex, pubkey->text, io_ctx::systemClock().wallMs());
  if (redeemed) {
    writeFrame(fd, "{\"ok\":true}\n");
    return std::nullopt;
  }
  // Errors without a word of their own, such as a lock timeout or a failed write, are sent as
  // "failed"; the caller still gets the exact error.
  std::string_view word = "failed";
  switch (redeemed.error()) {
    case Error::InvalidPublicKey: word = "invalid_pubkey"; break;
    case Error::TokenReused: word = "token_reused"; break;
    case Error::TokenExpired: word = "token_expired"; break;
    case Error::TokenUnknown: word = "token_unknown"; break;
    default: break;
  }
  writeFrame(fd, "{\"ok\":false,\"error\":\"" + std::string(word) + "\"}\n");
  return redeemed.error();
}

std::string statePath(std::string_view home) { return std::string(home) + "/pair/state.json"; }

// A missing file is a first pairing and gives an empty state. A damaged or oversized one is an
// error, so mint and consume stop instead of replacing it and losing the record of spent tokens.
Result<StateFile> loadState(std::string_view path) {
  auto text = readCapped(std::string(path), kStateMax);
  if (!text) {
    if (text.error() == Error::FileNotFound) return StateFile{};
    return fail(text.error());
  }
  auto tree = strict_json::parseTree(*text);
  if (!tree || tree->root().kind != Kind::Object) return fail(Error::MalformedPayload);
  StateFile state;
  const auto& root = tree->root();
  for (std::size_t i = 0; i < root.count; ++i) {
    const auto& m = root.members[i];
    if (m.name == "version") {
      // Checks that the version is a number but does not look at its value.
      if (m.value.kind != Kind::Number) return fail(Error::MalformedPayload);
    } else if (m.name == "pending") {
      state.pending = KEL_TRY(recordFrom(m.value));
    } else if (m.name == "consumed") {
      if (m.value.kind != Kind::Array) return fail(Error::MalformedPayload);
      for (std::size_t j = 0; j < m.value.count; ++j) {
        auto rec = KEL_TRY(recordFrom(m.value.items[j]));
        if (!rec) return fail(Error::MalformedPayload);
        state.consumed.push_back(std::move(*rec));
      }
    } else {
      return fail(Error::MalformedPayload);
    }
  }
  return state;
}

// Replaces the whole record. Callers hold the pairing lock from loadState up to here; otherwise
// two processes could each save over the other's change.
Result<void> saveState(std::string_view path_view, const StateFile& state) {
  std::string path(path_view);
  const std::string dir_path = parentOf(path);
  const fs_compat::Dir dir = KEL_TRY_DROP_PATH(owned_files::openPrivateDir(dir_path));
  std::string out = "{\"version\":1,\"pending\":";
  if (state.pending) {
    writeRecord(out, *state.pending);
  } else {
    out += "null";
  }
  out += ",\"consumed\":[";
  for (std::size_t i = 0; i < state.consumed.size() && i < kConsumedMax; ++i) {
    if (i) out += ',';
    writeRecord(out, state.consumed[i]);
  }
  out += "]}";
  // A fresh file at a fresh name, synced and renamed over the record.
  // A link at the directory's name was refused above; the record is
  // written through its handle.
  KEL_TRY_VOID(private_file::writeOwnedAt(dir.fd(), path.substr(dir_path.size() + 1).c_str(), out, 0600,
                                          /*sync=*/true));
  // Syncing the directory makes the rename itself survive a crash, not just the file's contents.
  return posix_compat::fsync(dir.fd());
}

// Hashes the 32 decoded bytes, not the hex text. The state file holds this digest, so the token
// can't be read back from it. The length is checked first because decode writes into a 32-byte
// array.
Result<std::string> tokenSha256Hex(std::string_view token_hex) {
  std::array<std::uint8_t, 32> bytes{};
  if (token_hex.size() != 64 || !hex::decode(token_hex, bytes.data())) return fail(Error::MalformedPayload);
  auto d = sha256::digest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hex::lower(d.data(), d.size());
}

// Walks the three length-prefixed strings of an ssh-rsa blob (name, exponent, modulus) and
// measures the last. A blob that ends early, or a zero modulus, gives nullopt.
std::optional<std::uint32_t> rsaModulusBits(std::span<const std::uint8_t> blob) {
  std::size_t at = 0;
  std::span<const std::uint8_t> last;
  for (int i = 0; i < 3; ++i) {
    if (blob.size() - at < 4) return std::nullopt;
    std::uint32_t len = static_cast<std::uint32_t>(blob[at]) << 24 | static_cast<std::uint32_t>(blob[at + 1]) << 16 |
                        static_cast<std::uint32_t>(blob[at + 2]) << 8 | blob[at + 3];
    at += 4;
    // Compared by subtraction, so that a huge length can't overflow the sum.
    if (blob.size() - at < len) return std::nullopt;
    last = blob.subspan(at, len);
    at += len;
  }
  std::size_t i = 0;
  while (i < last.size() && last[i] == 0) ++i;
  if (i == last.size()) return std::nullopt;
  // Example: a 385-byte modulus that starts 00 80 has 384 significant bytes and 3072 bits; with 00
  // 7f it has 3071, which the validation below refuses. The loop ends because this byte is not
  // zero.
  std::uint32_t bits = static_cast<std::uint32_t>(last.size() - i) * 8;
  for (std::uint8_t b = last[i]; (b & 0x80) == 0; b = static_cast<std::uint8_t>(b << 1)) --bits;
  return bits;
}

// Type and blob without the comment: "ssh-rsa AAAA phone" gives "ssh-rsa AAAA". The result is a
// view into the caller's text. A line without a second word gives nullopt.
std::optional<std::string_view> pubkeyIdentity(std::string_view text) {
  text = trim(text);
  auto first_end = text.find(' ');
  if (first_end == std::string_view::npos || first_end == 0) return std::nullopt;
  std::size_t second = first_end;
  while (second < text.size() && text[second] == ' ') ++second;
  if (second == text.size()) return std::nullopt;
  std::size_t second_end = text.find(' ', second);
  return text.substr(0, second_end == std::string_view::npos ? text.size() : second_end);
}

Result<void> validateOpenSshPublicKey(std::string_view text) {
  text = trim(text);
  // The text becomes one line of authorized_keys; an inner newline would add a second entry.
  if (text.empty() || text.find('\n') != std::string_view::npos) return fail(Error::InvalidPublicKey);
  // Checked before the format, so that a pasted private key gets its own error. waitAndConsume
  // goes on after that one without printing a line.
  if (containsPrivateKeyArmor(text)) return fail(Error::PrivateKeyInPayload);
  auto space = text.find(' ');
  if (space == std::string_view::npos) return fail(Error::InvalidPublicKey);
  std::string_view algorithm = text.substr(0, space);
  std::string_view rest = text.substr(space);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view blob = rest.substr(0, rest.find(' '));
  constexpr std::string_view kAllowed[] = {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                           "ssh-rsa",             "rsa-sha2-256",        "rsa-sha2-512"};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), algorithm) == std::end(kAllowed))
    return fail(Error::InvalidPublicKey);
  if (blob.empty() || blob.size() % 4 != 0) return fail(Error::InvalidPublicKey);
  std::vector<std::uint8_t> out(simd::base64::maxLength(blob) + 1);
  auto decoded = simd::base64::decodeStrict(blob, out, simd::base64::Padding::required);
  if (!decoded || decoded->empty() || decoded->size() > 8192) return fail(Error::InvalidPublicKey);
  if (algorithm.find("rsa") != std::string_view::npos) {
    auto bits = rsaModulusBits(*decoded);
    if (!bits || *bits < 3072) return fail(Error::InvalidPublicKey);
  }
  return {};
}

// Makes a token and records its digest as the one pending token of this home. Saving replaces an
// earlier pending record, so a token from a previous unfinished ceremony is unknown from then on.
name_refusal::Refused<Minted> mint(std::string_view home, std::string_view host_key_line, const Identity& identity,
                    std::uint32_t ttl_s, std::int64_t now_ms) {
  std::array<std::uint8_t, 32> token{};
  io_ctx::randomBytes(token.data(), token.size());
  Minted m;
  m.token_hex = hex::lower(token.data(), token.size());
  sodium_memzero(token.data(), token.size());
  // The lifetime is in seconds, the expiry in milliseconds: 300 adds 300000.
  m.expires_at_ms = now_ms + static_cast<std::int64_t>(ttl_s) * 1000;
  // Encoded before the state is touched, so a payload that can't be built leaves the previous
  // pending token in place.
  m.text = KEL_TRY(encodePayload(host_key_line, m.token_hex, m.expires_at_ms, identity));
  auto lock = KEL_TRY(lockPairing(home));
  std::string path = statePath(home);
  auto state = KEL_TRY(loadState(path));
  StateFile next;
  for (const auto& r : state.consumed) {
    // A spent token is remembered until it expires; after that it needs no record.
    if (r.expires_at_ms > now_ms && next.consumed.size() < kConsumedMax) next.consumed.push_back(r);
  }
  next.pending = PendingRec{KEL_TRY(tokenSha256Hex(m.token_hex)), m.expires_at_ms};
  KEL_TRY_VOID(saveState(path, next));
  return m;
}

// Spends the token and enrolls the key. The lock is held to the end, so of two phones with the
// same token the second sees it as consumed.
Result<void> consume(const Paths& paths, std::string_view token_hex, std::string_view pubkey, std::int64_t now_ms) {
  KEL_TRY_VOID(validateOpenSshPublicKey(pubkey));
  auto digest = tokenSha256Hex(token_hex);
  if (!digest) return fail(Error::TokenUnknown);
  // The phone's answer to a token the mint recorded through this same
  // directory: the pairing told what lay at its name before it listened.
  auto lock = KEL_TRY_DROP_PATH(lockPairing(paths.kel_home));
  std::string path = statePath(paths.kel_home);
  auto state = KEL_TRY(loadState(path));
  bool reused = false;
  for (const auto& r : state.consumed) reused |= equal64(r.token_sha256, *digest);
  // Tested before the pending record: a spent token is no longer pending and would otherwise be
  // reported as unknown.
  if (reused) return fail(Error::TokenReused);
  if (!state.pending || !equal64(state.pending->token_sha256, *digest)) return fail(Error::TokenUnknown);
  if (now_ms >= state.pending->expires_at_ms) return fail(Error::TokenExpired);
  StateFile next;
  for (const auto& r : state.consumed) {
    // Keeps one place fewer than mint does, at most 31, so the token being spent now fits within
    // the 32 that saveState writes.
    if (r.expires_at_ms > now_ms && next.consumed.size() < kConsumedMax - 1) next.consumed.push_back(r);
  }
  next.consumed.push_back(*state.pending);
  // The token is saved as spent before the key is appended. If the append fails, a new ceremony is
  // needed; in the other order a failed save could leave an enrolled key and a token that still
  // works.
  KEL_TRY_VOID(saveState(path, next));
  return appendAuthorizedKeys(paths.authorized_keys, pubkey);
}

Listener::~Listener() {
  if (fd_ >= 0) posix_compat::close(fd_);
}

// Listens on all IPv4 interfaces. Port 0 lets the kernel choose, and getsockname reads back the
// port the Listener reports.
Result<Listener> bindListener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::ListenFailed);
  int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    posix_compat::close(fd);
    return fail(Error::ListenFailed);
  }
  return Listener(fd, ntohs(a.sin_port));
}

// Accepts connections one at a time until a key is enrolled, the token is spent or expired, or a
// local error occurs. Success is returned right after the first enrollment.
Result<void> waitAndConsume(const Paths& paths, const Minted& minted, const Listener& listener,
                            std::uint16_t advertised_port, std::int64_t minted_at_ms) {
  // Counts the token's lifetime from now. If the wait starts 2 seconds after a 300-second token
  // was minted, it ends 302 seconds after the mint; handleConnection still goes by the real expiry
  // and answers token_expired in those last 2 seconds.
  const std::int64_t deadline =
      io_ctx::systemClock().wallMs() + std::max<std::int64_t>(0, minted.expires_at_ms - minted_at_ms);
  Diagnostics diag(listener.port(), advertised_port);
  std::uint64_t connections = 0;
  for (;;) {
    std::int64_t remaining = std::clamp<std::int64_t>(deadline - io_ctx::systemClock().wallMs(), 0, 2147483647);
    pollfd p{listener.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error::ListenFailed);
    }
    if (ready == 0) {
      diag.expired(connections);
      return fail(Error::TokenExpired);
    }
    auto accepted = posix_compat::accept(listener.fd(), SOCK_CLOEXEC);
    if (!accepted) return fail(Error::ListenFailed);
    Fd conn(*accepted);
    if (connections != UINT64_MAX) ++connections;
    auto result = handleConnection(conn.fd, paths, minted);
    if (!result) return {};
    // Mistakes a phone can correct, and peers that were not the phone, continue the loop. An
    // expired or spent token can't be redeemed by a later connection, so those end it.
    switch (*result) {
      case Error::InvalidPublicKey:
      case Error::MalformedPayload:
      case Error::TokenUnknown:
      case Error::PeerSilent: diag.refused(*result); continue;
      case Error::PrivateKeyInPayload: continue;
      case Error::TokenExpired:
        diag.refused(*result);
        diag.expired(connections);
        return fail(Error::TokenExpired);
      case Error::TokenReused: diag.refused(*result); return fail(Error::TokenReused);
      default: return fail(*result);
    }
  }
}

}  // namespace kel::pair
