/*
 * Prints recovery lines tagged with an identity and holds them back while that identity is
 * unsettled. Bodies reach writeLocked, which stores them while the state is pending and otherwise
 * passes them to emitLocked for escaping and output. The identity is read when a line is printed,
 * not when it is handed in, so resolve and finishStart settle the state first and flush
 * afterwards. One mutex guards the state and the store, and the methods ending in Locked expect it
 * to be held.
 */
#include "base/recovery_log.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "base/line_buffer.h"
#include "base/log.h"
#include "base/text_sanitize.h"

namespace kel::recovery_log {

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
  // format_to_n reports the untruncated size, so this is a valid length only because both forms
  // fit buf: zero padding fixes them at 77 and 128 characters.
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
  // Each length goes in ahead of its text so that the boundary counts: host "ab" with home "c"
  // feeds different bytes than "a" with "bc". Shifting out the low byte first keeps the key
  // independent of the machine's byte order.
  auto absorbLen = [this](std::size_t n) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * i));
    base_hash_.update(std::string_view(reinterpret_cast<const char*>(le), 8));
  };
  absorbLen(host.size());
  base_hash_.update(host);
  absorbLen(home_path.size());
  base_hash_.update(home_path);
  // A canonical tag without text still starts in session: it means the lack of a root is already
  // known, while pending leaves the question open.
  if (root.tag == Root::Tag::canonical) {
    state_ = State::session;
    session_key_ = sessionKey(root.canonical);
  }
}

std::uint64_t TextLog::sessionKey(std::optional<std::string_view> canonical) const {
  // Works on a copy, so base_hash_ stays at the host and home prefix and resolve can still derive
  // a key from it later.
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
  // Put in directly, since putSafeBody would escape it. It returns to the first column and clears
  // the line, so progress overwrites what stood there.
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
    // At most room bytes are written, but r.size is the full length. With 8,000 bytes held, room
    // is 192: a 200-byte body fails the test below, and its partial copy is ignored because bytes_
    // has not moved.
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
    // The held lines go out before the new one, which keeps them in the order they were written;
    // from here on nothing more is stored.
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
    // Bodies lie end to end without separators, so the running sum of lengths finds each start.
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
  // State and key are set before the flush, or the held lines would be printed with the
  // start-attempt identity.
  session_key_ = sessionKey(canonical);
  flushLocked();
  // An attempt may already have printed lines under the other identity; the joining line repeats
  // their start_attempt_key, which is the orchestrator id, beside the new session key.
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
