#include "base/recovery_log.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "base/line_buffer.h"
#include "base/log.h"
#include "base/text_sanitize.h"

namespace kel::recovery_log {

// ---- Wyhash ----------------------------------------------------------------

namespace {

constexpr std::uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                      0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};

inline void mum(std::uint64_t& a, std::uint64_t& b) {
  u128 r = static_cast<u128>(a) * b;
  a = static_cast<std::uint64_t>(r);
  b = static_cast<std::uint64_t>(r >> 64);
}
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  mum(a, b);
  return a ^ b;
}
inline std::uint64_t read8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host (x86-64, aarch64)
}
inline std::uint64_t read4(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

Wyhash::Wyhash(std::uint64_t seed) {
  state_[0] = seed ^ mix(seed ^ kSecret[0], kSecret[1]);
  state_[1] = state_[0];
  state_[2] = state_[0];
}

void Wyhash::round(const unsigned char* block) {
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t a = read8(block + 16 * i);
    std::uint64_t b = read8(block + 16 * i + 8);
    state_[i] = mix(a ^ kSecret[i + 1], b ^ state_[i]);
  }
}

void Wyhash::update(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t len = bytes.size();
  total_len_ += len;
  if (len <= buf_.size() - buf_len_) {
    if (len != 0) std::memcpy(buf_.data() + buf_len_, in, len);
    buf_len_ += len;
    return;
  }
  std::size_t i = 0;
  if (buf_len_ > 0) {
    i = buf_.size() - buf_len_;
    std::memcpy(buf_.data() + buf_len_, in, i);
    round(buf_.data());
    buf_len_ = 0;
  }
  // Always keep at least one byte back: the final step needs the last bytes.
  while (i + 48 < len) {
    round(in + i);
    i += 48;
  }
  std::size_t rest = len - i;
  if (rest < 16 && i >= 48) {
    // The final step reads the 16 bytes before the end; keep the ones that
    // precede the short tail at the end of the buffer.
    std::size_t pre = 16 - rest;
    std::memcpy(buf_.data() + buf_.size() - pre, in + i - pre, pre);
  }
  std::memcpy(buf_.data(), in + i, rest);
  buf_len_ = rest;
}

std::uint64_t Wyhash::final() const {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t s0 = state_[0];
  const unsigned char* input = buf_.data();
  if (total_len_ <= 16) {
    std::size_t n = buf_len_;
    if (n >= 4) {
      std::size_t end = n - 4;
      std::size_t quarter = (n >> 3) << 2;
      a = (read4(input) << 32) | read4(input + quarter);
      b = (read4(input + end) << 32) | read4(input + end - quarter);
    } else if (n > 0) {
      a = (static_cast<std::uint64_t>(input[0]) << 16) |
          (static_cast<std::uint64_t>(input[n >> 1]) << 8) | input[n - 1];
    }
  } else {
    unsigned char scratch[16];
    std::size_t n = buf_len_;
    const unsigned char* last16;  // the 16 bytes ending the input
    if (n < 16) {
      std::size_t pre = 16 - n;
      std::memcpy(scratch, buf_.data() + buf_.size() - pre, pre);
      std::memcpy(scratch + pre, buf_.data(), n);
      last16 = scratch;
    } else {
      last16 = input + n - 16;
    }
    s0 ^= state_[1] ^ state_[2];
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      s0 = mix(read8(input + i) ^ kSecret[1], read8(input + i + 8) ^ s0);
    }
    a = read8(last16);
    b = read8(last16 + 8);
  }
  a ^= kSecret[1];
  b ^= s0;
  mum(a, b);
  return mix(a ^ kSecret[0] ^ static_cast<std::uint64_t>(total_len_), b ^ kSecret[1]);
}

// ---- identity ----------------------------------------------------------------

IdentityText identityText(const Identity& id) {
  IdentityText t;
  auto hi = static_cast<std::uint64_t>(id.orchestrator_id >> 64);
  auto lo = static_cast<std::uint64_t>(id.orchestrator_id);
  fmt::format_to_n_result<char*> r;
  if (id.session_key) {
    r = fmt::format_to_n(t.buf, sizeof t.buf, "session_key={:016x} orchestrator_id={:016x}{:016x}",
                         *id.session_key, hi, lo);
  } else {
    r = fmt::format_to_n(t.buf, sizeof t.buf,
                         "identity_scope=start-attempt start_attempt_key={:016x}{:016x} "
                         "orchestrator_id={:016x}{:016x}",
                         hi, lo, hi, lo);
  }
  t.len = r.size;
  return t;
}

namespace {

void putHex128(LineBuffer& out, u128 v) {
  char buf[33];
  auto r = fmt::format_to_n(buf, sizeof buf, "{:016x}{:016x}", static_cast<std::uint64_t>(v >> 64),
                            static_cast<std::uint64_t>(v));
  out.put(std::string_view(buf, r.size));
}

// The body with every byte that could act on a terminal escaped; the final
// newline, which every body carries, stays a newline.
void putSafeBody(LineBuffer& out, std::string_view body) {
  bool newline = !body.empty() && body.back() == '\n';
  if (newline) body.remove_suffix(1);
  (void)text_sanitize::writeTerminalSafe(body, [&](std::string_view piece) -> Result<void> {
    out.put(piece);
    return {};
  });
  if (newline) out.put('\n');
}

}  // namespace

// ---- the text log -----------------------------------------------------------

TextLog::TextLog(std::string_view host, std::string_view home_path, Root root,
                 u128 orchestrator_id)
    : orchestrator_id_(orchestrator_id) {
  auto absorbLen = [this](std::size_t n) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * i));
    base_hash_.update(std::string_view(reinterpret_cast<const char*>(le), 8));
  };
  absorbLen(host.size());
  base_hash_.update(host);
  absorbLen(home_path.size());
  base_hash_.update(home_path);
  if (root.tag == Root::Tag::canonical) {
    state_ = State::session;
    session_key_ = sessionKey(root.canonical);
  }
}

std::uint64_t TextLog::sessionKey(std::optional<std::string_view> canonical) const {
  Wyhash h = base_hash_;
  char given = canonical ? 1 : 0;
  h.update(std::string_view(&given, 1));
  if (canonical) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(canonical->size()) >> (8 * i));
    h.update(std::string_view(reinterpret_cast<const char*>(le), 8));
    h.update(*canonical);
  }
  return h.final();
}

Identity TextLog::identityLocked() const {
  Identity id{orchestrator_id_, std::nullopt};
  if (state_ == State::session) id.session_key = session_key_;
  return id;
}

Identity TextLog::identity() {
  std::lock_guard g(mutex_);
  return identityLocked();
}

TextLog::State TextLog::state() {
  std::lock_guard g(mutex_);
  return state_;
}

std::size_t TextLog::heldRecords() {
  std::lock_guard g(mutex_);
  return records_;
}

void TextLog::emitLocked(Kind kind, std::string_view body) const {
  IdentityText id = identityText(identityLocked());
  if (kind == Kind::warning) {
    char safe_storage[1024];
    LineBuffer safe(safe_storage);
    putSafeBody(safe, body);
    log::scoped("orchestrator").warn("recovery idempotency {} {}", id.view(), safe.view());
    return;
  }
  char storage[1024];
  LineBuffer line(storage);
  if (kind == Kind::progress_tty) line.put("\r\x1b[2K");
  line.put("[kel-recovery] ");
  line.put(id.view());
  line.put(' ');
  putSafeBody(line, body);
  writeAll(2, line.view());
}

void TextLog::vprint(Kind kind, fmt::string_view format, fmt::format_args args) {
  std::lock_guard g(mutex_);
  writeLocked(kind, format, args);
}

void TextLog::writeLocked(Kind kind, fmt::string_view format, fmt::format_args args) {
  if (state_ == State::pending && records_ < kMaxRecords) {
    // Format straight into the free part of the store; a body that does not
    // fit ends the holding back and is printed whole below.
    std::size_t room = kMaxBytes - bytes_;
    auto r = fmt::vformat_to_n(bodies_.data() + bytes_, room, format, args);
    if (r.size <= room) {
      lengths_[records_] = static_cast<std::uint16_t>(r.size);
      kinds_[records_] = kind;
      ++records_;
      bytes_ += r.size;
      return;
    }
  }
  if (state_ == State::pending) {
    state_ = State::attempt;
    flushLocked();
  }
  fmt::basic_memory_buffer<char, 1024> body;
  fmt::vformat_to(std::back_inserter(body), format, args);
  emitLocked(kind, std::string_view(body.data(), body.size()));
}

void TextLog::flushLocked() {
  std::size_t off = 0;
  for (std::size_t i = 0; i < records_; ++i) {
    emitLocked(kinds_[i], std::string_view(bodies_.data() + off, lengths_[i]));
    off += lengths_[i];
  }
  records_ = 0;
  bytes_ = 0;
}

void TextLog::resolve(std::optional<std::string_view> canonical) {
  std::lock_guard g(mutex_);
  if (state_ == State::session) return;
  State previous = state_;
  state_ = State::session;
  session_key_ = sessionKey(canonical);
  flushLocked();
  if (previous == State::attempt) {
    char storage[256];
    LineBuffer line(storage);
    line.put("[kel-recovery] ");
    line.put(identityText(identityLocked()).view());
    line.put(" canonical identity acquired start_attempt_key=");
    putHex128(line, orchestrator_id_);
    line.put('\n');
    writeAll(2, line.view());
  }
}

void TextLog::finishStart() {
  std::lock_guard g(mutex_);
  if (state_ == State::pending) state_ = State::attempt;
  flushLocked();
}

}  // namespace kel::recovery_log
