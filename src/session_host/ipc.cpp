#include "session_host/ipc.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/assert.h"
#include "base/byte_growth.h"
#include "base/out_of_memory.h"
#include "session_host/posix.h"

namespace kel::ipc {
namespace {


// The admitted payload lengths of one tag: up to two closed ranges; an empty
// rule (both ranges empty) refuses the tag whatever its length.
struct Rule {
  std::uint32_t a_min, a_max, b_min = 1, b_max = 0;
};
constexpr Rule kNever{1, 0};
constexpr std::uint32_t kUpTo64K = 65536;

constexpr std::array<Rule, 256> makeGrammar() {
  std::array<Rule, 256> g{};
  for (auto& r : g) r = Rule{0, kUpTo64K};
  auto set = [&](Tag t, Rule r) { g[static_cast<std::uint8_t>(t)] = r; };
  set(Tag::Input, {0, 16777215});
  set(Tag::Resize, {4, 4, 8, 8});
  set(Tag::Detach, {0, 0});
  set(Tag::DetachAll, {0, 0});
  set(Tag::Kill, {0, 0});
  set(Tag::Info, {0, 0, 8, static_cast<std::uint32_t>(kInfoRequestMax)});
  set(Tag::Init, {4, 4, 8, 8});
  set(Tag::History, {0, 1});
  set(Tag::Run, {0, 16777215});
  set(Tag::Capture, {8, 8});
  set(Tag::SendPaste, {0, 286755});
  set(Tag::HistoryTail, {8, 8});
  set(Tag::offer, {64, 64});
  set(Tag::accept, kNever);
  set(Tag::engine, {8, kUpTo64K});
  set(Tag::relay, kNever);
  set(Tag::challenge_request, {8, 8});
  set(Tag::challenge, kNever);
  set(Tag::MetadataDeclaration, {0, 2048});
  set(Tag::HistoryPage, {48, 48});
  return g;
}
constexpr std::array<Rule, 256> kGrammar = makeGrammar();

void putU16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}
void putU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void putU64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint16_t getU16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t getU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}
std::uint64_t getU64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

bool reserveFor(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return true;
  std::size_t cap = byte_growth::capacityFor(n);
  if (cap > s.max_size()) cap = s.max_size();
  if (n > cap) return false;
  if (!out_of_memory::attempt([&] { s.reserve(cap); })) return false;
  return true;
}

}  // namespace

HeaderBytes encodeHeader(std::uint8_t tag, std::uint32_t len) {
  std::uint64_t v = (static_cast<std::uint64_t>(len) << 8) | tag;
  HeaderBytes out{};
  putU64(out.data(), v);
  return out;
}

bool requestAdmits(Header h) {
  const Rule& r = kGrammar[h.tag];
  return (h.len >= r.a_min && h.len <= r.a_max) || (h.len >= r.b_min && h.len <= r.b_max);
}

Result<Header> decodeHeader(std::span<const char, kHeaderSize> bytes, BufferKind kind) {
  Header h{static_cast<std::uint8_t>(bytes[0]), getU32(bytes.data() + 1)};
  if (kind == BufferKind::discard) return h;
  if (h.len > kMaxPayload) return fail(Error::MessageRefused);
  switch (kind) {
    case BufferKind::kel_request:
      if (!requestAdmits(h)) return fail(Error::MessageRefused);
      break;
    case BufferKind::dod_daemon:
      if ((h.tag == static_cast<std::uint8_t>(Tag::Capture) || h.tag == static_cast<std::uint8_t>(Tag::HistoryTail)) &&
          h.len != 8)
        return fail(Error::MessageRefused);
      if (h.tag == static_cast<std::uint8_t>(Tag::HistoryPage) && h.len != 48) return fail(Error::MessageRefused);
      break;
    case BufferKind::peer:
    case BufferKind::discard:
      break;
  }
  return h;
}

Result<void> SocketBuffer::feed(std::string_view bytes) {
  // Taken frames stay in place until the buffer empties, compacting pays,
  // or this read would otherwise grow the storage.
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > 0 &&
             (byte_growth::compactionDue(head_, buf_.size()) || buf_.size() + bytes.size() > buf_.capacity())) {
    buf_.erase(0, head_);
    head_ = 0;
  }
  if (!reserveFor(buf_, buf_.size() + bytes.size())) return fail(Error::OutOfMemory);
  // Filtered in place from the partial header the last read left: every
  // header is vetted once, when it is complete; bodies are passed through,
  // and the body of an oversized declaration is dropped, however many
  // reads it spans, behind an empty declaration header.
  const std::size_t kept = buf_.size();
  const Walk saved = walk_;
  std::size_t w = buf_.size() - walk_.header_pending;
  walk_.header_pending = 0;
  buf_.append(bytes);
  char* data = buf_.data();
  const std::size_t end = buf_.size();
  std::size_t r = w;
  while (r < end) {
    if (walk_.discard_remaining > 0) {
      const std::size_t k = std::min<std::size_t>(walk_.discard_remaining, end - r);
      r += k;
      walk_.discard_remaining -= static_cast<std::uint32_t>(k);
      continue;
    }
    if (walk_.body_remaining > 0) {
      const std::size_t k = std::min<std::size_t>(walk_.body_remaining, end - r);
      if (w != r) std::memmove(data + w, data + r, k);
      w += k;
      r += k;
      walk_.body_remaining -= static_cast<std::uint32_t>(k);
      continue;
    }
    if (end - r < kHeaderSize) {
      if (w != r) std::memmove(data + w, data + r, end - r);
      walk_.header_pending = end - r;
      w += end - r;
      break;
    }
    const Header raw{static_cast<std::uint8_t>(data[r]), getU32(data + r + 1)};
    if (raw.tag == static_cast<std::uint8_t>(Tag::MetadataDeclaration) && raw.len > kMetadataDeclarationMax) {
      const auto empty = encodeHeader(raw.tag, 0);
      std::memcpy(data + w, empty.data(), kHeaderSize);
      w += kHeaderSize;
      r += kHeaderSize;
      walk_.discard_remaining = raw.len;
      continue;
    }
    auto h = decodeHeader(std::span<const char, kHeaderSize>(data + r, kHeaderSize), kind_);
    if (!h) {
      buf_.resize(kept);
      walk_ = saved;
      return fail(h.error());
    }
    if (w != r) std::memmove(data + w, data + r, kHeaderSize);
    w += kHeaderSize;
    r += kHeaderSize;
    walk_.body_remaining = h->len;
  }
  buf_.resize(w);
  return {};
}

Result<void> SocketBuffer::takeOver(std::string_view prefix, const SocketBuffer& from) {
  KEL_ASSERT(pending() == 0 && walk_.header_pending == 0 && walk_.body_remaining == 0 &&
             walk_.discard_remaining == 0);
  std::string bytes;
  if (!reserveFor(bytes, prefix.size() + from.pending())) return fail(Error::OutOfMemory);
  bytes.append(prefix);
  bytes.append(from.unread());
  KEL_TRY_VOID(feed(bytes));
  if (from.walk_.discard_remaining > 0) {
    // The dropping began right behind the empty header the other buffer
    // stored last, so this one stands between frames too.
    if (walk_.body_remaining != 0 || walk_.header_pending != 0) {
      buf_.clear();
      head_ = 0;
      walk_ = Walk{};
      return fail(Error::Malformed);
    }
    walk_.discard_remaining = from.walk_.discard_remaining;
  }
  return {};
}

Result<std::size_t> SocketBuffer::read(int fd) {
  char scratch[4096];
  std::size_t n = KEL_TRY(posix::read(fd, scratch));
  if (n == 0) return std::size_t{0};
  KEL_TRY_VOID(feed(std::string_view(scratch, n)));
  return n;
}

std::optional<Frame> SocketBuffer::next() {
  std::size_t left = buf_.size() - head_;
  if (left < kHeaderSize) return std::nullopt;
  const char* p = buf_.data() + head_;
  // Vetted under this buffer's kind when the bytes were stored.
  auto h = decodeHeader(std::span<const char, kHeaderSize>(p, kHeaderSize), kind_);
  KEL_ASSERT(h);
  if (left - kHeaderSize < h->len) return std::nullopt;
  head_ += kHeaderSize + h->len;
  return Frame{h->tag, std::string_view(p + kHeaderSize, h->len)};
}

std::optional<Frame> SocketBuffer::peek() const {
  std::size_t left = buf_.size() - head_;
  if (left < kHeaderSize) return std::nullopt;
  const char* p = buf_.data() + head_;
  auto h = decodeHeader(std::span<const char, kHeaderSize>(p, kHeaderSize), kind_);
  KEL_ASSERT(h);
  if (left - kHeaderSize < h->len) return std::nullopt;
  return Frame{h->tag, std::string_view(p + kHeaderSize, h->len)};
}

Result<void> appendMessage(std::string& list, std::uint8_t tag, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return fail(Error::MessageTooLarge);
  if (!reserveFor(list, list.size() + kHeaderSize + payload.size())) return fail(Error::OutOfMemory);
  auto h = encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
  list.append(h.data(), h.size());
  list.append(payload);
  return {};
}

Result<void> send(int fd, Tag tag, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return fail(Error::MessageTooLarge);
  auto h = encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
  auto writeAll = [&](std::string_view b) -> Result<void> {
    while (!b.empty()) {
      std::size_t n = KEL_TRY(posix::write(fd, b));
      if (n == 0) return fail(Error::DiskQuota);
      b.remove_prefix(n);
    }
    return {};
  };
  KEL_TRY_VOID(writeAll(std::string_view(h.data(), h.size())));
  if (!payload.empty()) KEL_TRY_VOID(writeAll(payload));
  return {};
}

std::array<char, kResizeSize> encodeResize(const Resize& r) {
  std::array<char, kResizeSize> out{};
  putU16(out.data(), r.rows);
  putU16(out.data() + 2, r.cols);
  putU16(out.data() + 4, r.xpixel);
  putU16(out.data() + 6, r.ypixel);
  return out;
}

std::array<char, kResizeShortSize> encodeResizeShort(const Resize& r) {
  std::array<char, kResizeShortSize> out{};
  putU16(out.data(), r.rows);
  putU16(out.data() + 2, r.cols);
  return out;
}

Result<Resize> decodeResize(std::string_view p) {
  if (p.size() != kResizeSize && p.size() != kResizeShortSize) return fail(Error::Malformed);
  Resize r;
  r.rows = getU16(p.data());
  r.cols = getU16(p.data() + 2);
  if (p.size() == kResizeSize) {
    r.xpixel = getU16(p.data() + 4);
    r.ypixel = getU16(p.data() + 6);
  }
  return r;
}

std::array<char, kInfoSize> encodeInfo(const Info& info) {
  std::array<char, kInfoSize> out{};
  putU64(out.data(), info.clients_len);
  putU32(out.data() + 8, static_cast<std::uint32_t>(info.pid));
  std::size_t cmd_len = std::min(info.cmd.size(), kInfoFieldMax);
  std::size_t cwd_len = std::min(info.cwd.size(), kInfoFieldMax);
  putU16(out.data() + 12, static_cast<std::uint16_t>(cmd_len));
  putU16(out.data() + 14, static_cast<std::uint16_t>(cwd_len));
  std::memcpy(out.data() + 16, info.cmd.data(), cmd_len);
  std::memcpy(out.data() + 272, info.cwd.data(), cwd_len);
  putU64(out.data() + 528, info.created_at);
  putU64(out.data() + 536, info.task_ended_at);
  out[544] = static_cast<char>(info.task_exit_code);
  out[545] = info.unsaved ? 1 : 0;
  return out;
}

Result<Info> decodeInfo(std::string_view p) {
  if (p.size() != kInfoSize && p.size() != kInfoWithTitleSize) return fail(Error::Malformed);
  Info info;
  info.clients_len = getU64(p.data());
  info.pid = static_cast<std::int32_t>(getU32(p.data() + 8));
  std::uint16_t cmd_len = getU16(p.data() + 12);
  std::uint16_t cwd_len = getU16(p.data() + 14);
  if (cmd_len > kInfoFieldMax || cwd_len > kInfoFieldMax) return fail(Error::Malformed);
  info.cmd.assign(p.data() + 16, cmd_len);
  info.cwd.assign(p.data() + 272, cwd_len);
  info.created_at = getU64(p.data() + 528);
  info.task_ended_at = getU64(p.data() + 536);
  info.task_exit_code = static_cast<std::uint8_t>(p[544]);
  info.unsaved = p[545] == 1;
  return info;
}

std::string_view encodeGoodbye(const Goodbye& g, std::array<char, kGoodbyeMax>& out) {
  out[0] = static_cast<char>(g.cause);
  if (g.cause == GoodbyeCause::detached_all || g.cause == GoodbyeCause::shutdown ||
      g.cause == GoodbyeCause::output_overflow || g.cause == GoodbyeCause::crowded) {
    return std::string_view(out.data(), 1);
  }
  KEL_ASSERT(g.status.has_value());
  out[1] = static_cast<char>(g.status->kind);
  out[2] = static_cast<char>(g.status->value);
  return std::string_view(out.data(), 3);
}

std::optional<Goodbye> decodeGoodbye(std::string_view p) {
  if (p.empty()) return std::nullopt;
  auto cause = static_cast<std::uint8_t>(p[0]);
  if (cause < 1 || cause > 6) return std::nullopt;
  Goodbye g;
  g.cause = static_cast<GoodbyeCause>(cause);
  if (cause == 1 || cause == 4 || cause == 5 || cause == 6) {
    if (p.size() != 1) return std::nullopt;
    return g;
  }
  if (p.size() != 3) return std::nullopt;
  auto kind = static_cast<std::uint8_t>(p[1]);
  auto value = static_cast<std::uint8_t>(p[2]);
  if (kind == 1) {
    g.status = ShellStatus{ShellStatus::Kind::exited, value};
  } else if (kind == 2 && value >= 1 && value <= 127) {
    g.status = ShellStatus{ShellStatus::Kind::signaled, value};
  } else {
    return std::nullopt;
  }
  return g;
}

}  // namespace kel::ipc
