/*
 * Converts typed messages to byte frames and back: a four-byte big-endian body length, a version
 * byte, a tag byte and the tag's payload. encode writes through Writer and PayloadWriter, then
 * runs its own output through decode, so sending and receiving obey one set of rules. On the
 * receiving side, frameSize turns the four length bytes into the size of the whole frame, and
 * decode takes the body without them. continuityDigest builds on encode to hash a hello together
 * with its challenge. No state is kept between calls.
 */
#include "agent_gate/home_agent_wire.h"

#include <algorithm>
#include <cstring>

#include "base/assert.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "base/utf8.h"

namespace kel::home_agent_wire {

namespace {

// Hashed first in the continuity digest, so changing a byte of it changes each digest, and both
// ends must hold the same text. The view's size leaves out the terminating NUL; the zero byte
// after the label is hashed separately.
constexpr std::string_view kDigestLabel = "kel-home-agent-continuity-1";

// Appends big-endian fields to a caller's buffer without growing it. used_ stays at or below the
// buffer's size, so the subtraction in the space checks cannot wrap.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> dest) : dest_(dest) {}
  Result<void> raw(const void* p, std::size_t n) {
    // Checked before copying, so a field that does not fit leaves the buffer and used_ as they
    // were.
    if (dest_.size() - used_ < n) return fail(Error::BufferTooSmall);
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(dest_.data() + used_, p, n);
    used_ += n;
    return {};
  }
  Result<void> u8(std::uint8_t v) { return raw(&v, 1); }
  Result<void> u16(std::uint16_t v) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return raw(b, 2);
  }
  Result<void> u32(std::uint32_t v) {
    std::uint8_t b[4];
    // The highest byte goes first: 258 is written as 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    return raw(b, 4);
  }
  Result<void> u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return raw(b, 8);
  }
  Result<void> string(std::string_view text) {
    // The length prefix is 16 bits wide, so 65,535 bytes is the longest text it can state; the
    // cast below would cut a larger size short.
    if (text.size() >= 65536) return fail(Error::FrameTooLarge);
    // Prefix and text are checked together, so a prefix is not left behind without its text.
    if (dest_.size() - used_ < 2 + text.size()) return fail(Error::BufferTooSmall);
    KEL_TRY_VOID(u16(static_cast<std::uint16_t>(text.size())));
    return raw(text.data(), text.size());
  }
  std::size_t used() const { return used_; }
  std::uint8_t* data() { return dest_.data(); }

 private:
  std::span<std::uint8_t> dest_;
  std::size_t used_ = 0;
};

// Consumes a body from the front. The spans and views it hands out point into the caller's bytes
// and last only as long as those do.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  Result<std::span<const std::uint8_t>> raw(std::size_t n) {
    // A short body fails here with nothing consumed; the other reads go through this check.
    if (rest_.size() < n) return fail(Error::InvalidMessage);
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  Result<std::uint64_t> uint(std::size_t n) {
    auto b = KEL_TRY(raw(n));
    std::uint64_t v = 0;
    // Undoes the writer's byte order: 1, 2 becomes 1 * 256 + 2 = 258. At most 8 bytes fit the
    // result.
    for (auto c : b) v = (v << 8) | c;
    return v;
  }
  Result<std::uint64_t> nonZero(std::size_t n) {
    auto v = KEL_TRY(uint(n));
    if (v == 0) return fail(Error::InvalidMessage);
    return v;
  }
  // Both bounds are inclusive. Callers cast the result to an enum, so the range has to be checked
  // here first, and a new enum value needs its caller's bound raised.
  Result<std::uint8_t> enumByte(std::uint8_t lo, std::uint8_t hi) {
    auto v = static_cast<std::uint8_t>(KEL_TRY(uint(1)));
    if (v < lo || v > hi) return fail(Error::InvalidMessage);
    return v;
  }
  Result<std::string_view> text(std::size_t max) {
    auto n = static_cast<std::size_t>(KEL_TRY(uint(2)));
    auto b = KEL_TRY(raw(n));
    std::string_view t(reinterpret_cast<const char*>(b.data()), b.size());
    // max counts bytes, not characters, and an empty text is refused too, so a text field on the
    // wire has at least one byte.
    if (!validText(t, max)) return fail(Error::InvalidMessage);
    return t;
  }
  template <std::size_t N>
  Result<void> fixed(std::array<std::uint8_t, N>& out) {
    auto b = KEL_TRY(raw(N));
    std::copy(b.begin(), b.end(), out.begin());
    return {};
  }
  std::span<const std::uint8_t> rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }
  void drain() { rest_ = {}; }

 private:
  std::span<const std::uint8_t> rest_;
};

// A backing is a single name, so both kinds of slash are refused on top of the text rules.
bool validBacking(std::string_view b) {
  return validText(b, kBackingMax) && b.find('/') == std::string_view::npos &&
         b.find('\\') == std::string_view::npos;
}

// Reads one tag's fields in the order PayloadWriter writes them; the two must change together.
// Bytes left over are not noticed here: decode checks for them afterwards.
Result<Message> decodePayload(Tag tag, Reader& r) {
  switch (tag) {
    case Tag::challenge: {
      Challenge c;
      KEL_TRY_VOID(r.fixed(c.nonce));
      c.broker_epoch = KEL_TRY(r.nonZero(8));
      return Message{c};
    }
    case Tag::hello: {
      Hello h;
      h.purpose = static_cast<Purpose>(KEL_TRY(r.enumByte(1, 2)));
      KEL_TRY_VOID(r.fixed(h.source));
      h.target.kind = static_cast<TargetKind>(KEL_TRY(r.enumByte(1, 2)));
      h.target.account = KEL_TRY(r.text(kAccountMax));
      h.target.home = KEL_TRY(r.text(kHomeMax));
      h.enrollment_revision = KEL_TRY(r.nonZero(8));
      h.source_epoch = KEL_TRY(r.nonZero(8));
      h.master_generation = KEL_TRY(r.nonZero(8));
      h.broker_epoch = KEL_TRY(r.nonZero(8));
      KEL_TRY_VOID(r.fixed(h.proof));
      // The reads above checked only the kind's range and the texts. This adds the path rules for
      // home, such as no ".." component.
      Target t{std::string(h.target.account), std::string(h.target.home), static_cast<std::uint8_t>(h.target.kind)};
      KEL_TRY_VOID(Target::validate(t));
      return Message{h};
    }
    case Tag::ready: return Message{Ready{KEL_TRY(r.nonZero(8))}};
    case Tag::demand: {
      Demand d;
      d.revision = KEL_TRY(r.nonZero(8));
      // Only 0 and 1 are accepted, so each value of the flag has a single encoding.
      d.needed = KEL_TRY(r.enumByte(0, 1)) == 1;
      return Message{d};
    }
    case Tag::ack: return Message{Ack{KEL_TRY(r.nonZero(8))}};
    case Tag::open: {
      Open o;
      o.relay = KEL_TRY(r.nonZero(8));
      o.backing = KEL_TRY(r.text(kBackingMax));
      if (!validBacking(o.backing)) return fail(Error::InvalidMessage);
      o.incarnation = KEL_TRY(r.nonZero(8));
      o.route_revision = KEL_TRY(r.nonZero(8));
      return Message{o};
    }
    case Tag::result: {
      ResultMsg m;
      m.relay = KEL_TRY(r.nonZero(8));
      m.outcome = static_cast<ResultOutcome>(KEL_TRY(r.enumByte(1, 5)));
      return Message{m};
    }
    case Tag::data: {
      Data d;
      d.relay = KEL_TRY(r.nonZero(8));
      // Data has no length field of its own: its bytes are whatever the body holds after the
      // relay. At least one byte is required.
      auto rest = r.rest();
      if (rest.empty() || rest.size() > kDataMax) return fail(Error::InvalidMessage);
      d.bytes = std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size());
      // Marks the remainder as consumed; otherwise decode would refuse the message for trailing
      // bytes.
      r.drain();
      return Message{d};
    }
    case Tag::credit: {
      Credit c;
      c.relay = KEL_TRY(r.nonZero(8));
      auto n = KEL_TRY(r.nonZero(4));
      if (n > kCreditMax) return fail(Error::InvalidMessage);
      // Loses nothing, since the value was read from four bytes.
      c.bytes = static_cast<std::uint32_t>(n);
      return Message{c};
    }
    case Tag::close: {
      Close c;
      c.relay = KEL_TRY(r.nonZero(8));
      c.reason = static_cast<Reason>(KEL_TRY(r.enumByte(1, 7)));
      return Message{c};
    }
    case Tag::revoke: return Message{Revoke{KEL_TRY(r.nonZero(8))}};
  }
  return fail(Error::InvalidMessage);
}

// Writes the payload for whichever message std::visit finds, after encode has written length,
// version and tag. It checks space but not values; encode's decode pass does that.
struct PayloadWriter {
  Writer& w;
  std::size_t buffer_size;
  Result<void> operator()(const Challenge& c) {
    KEL_TRY_VOID(w.raw(c.nonce.data(), c.nonce.size()));
    return w.u64(c.broker_epoch);
  }
  Result<void> operator()(const Hello& h) {
    KEL_TRY_VOID(w.u8(static_cast<std::uint8_t>(h.purpose)));
    KEL_TRY_VOID(w.raw(h.source.data(), h.source.size()));
    KEL_TRY_VOID(w.u8(static_cast<std::uint8_t>(h.target.kind)));
    KEL_TRY_VOID(w.string(h.target.account));
    KEL_TRY_VOID(w.string(h.target.home));
    KEL_TRY_VOID(w.u64(h.enrollment_revision));
    KEL_TRY_VOID(w.u64(h.source_epoch));
    KEL_TRY_VOID(w.u64(h.master_generation));
    KEL_TRY_VOID(w.u64(h.broker_epoch));
    return w.raw(h.proof.data(), h.proof.size());
  }
  Result<void> operator()(const Ready& m) { return w.u64(m.route_revision); }
  Result<void> operator()(const Demand& m) {
    KEL_TRY_VOID(w.u64(m.revision));
    return w.u8(m.needed ? 1 : 0);
  }
  Result<void> operator()(const Ack& m) { return w.u64(m.revision); }
  Result<void> operator()(const Open& m) {
    KEL_TRY_VOID(w.u64(m.relay));
    KEL_TRY_VOID(w.string(m.backing));
    KEL_TRY_VOID(w.u64(m.incarnation));
    return w.u64(m.route_revision);
  }
  Result<void> operator()(const ResultMsg& m) {
    KEL_TRY_VOID(w.u64(m.relay));
    return w.u8(static_cast<std::uint8_t>(m.outcome));
  }
  Result<void> operator()(const Data& m) {
    KEL_TRY_VOID(w.u64(m.relay));
    // 14 is what precedes the data: 4 length bytes, version, tag and an 8-byte relay. A 20-byte
    // buffer therefore takes at most 6 data bytes. The first test keeps the subtraction from
    // wrapping.
    if (buffer_size < 14 || m.bytes.size() > buffer_size - 14) return fail(Error::BufferTooSmall);
    return w.raw(m.bytes.data(), m.bytes.size());
  }
  Result<void> operator()(const Credit& m) {
    KEL_TRY_VOID(w.u64(m.relay));
    return w.u32(m.bytes);
  }
  Result<void> operator()(const Close& m) {
    KEL_TRY_VOID(w.u64(m.relay));
    return w.u8(static_cast<std::uint8_t>(m.reason));
  }
  Result<void> operator()(const Revoke& m) { return w.u64(m.revision); }
};

}  // namespace

// Accepts 1 to max bytes of UTF-8 without ASCII control characters, DEL included. Tabs and
// newlines are refused as well.
bool validText(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    // The length of the sequence starting at i, with 0 meaning it is malformed; stepping by it
    // keeps i on a character boundary.
    const std::size_t n = utf8::sequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Accepts an absolute path with no empty, "." or ".." component. "/" alone is too short here, so
// Target::validate allows it separately.
bool validPath(std::string_view path) {
  // The trailing slash must be caught here: for "/a/" the loop below would take "a", find nothing
  // left and accept the path.
  if (path.size() < 2 || path.size() > kHomeMax || path.front() != '/' || path.back() == '/') return false;
  if (!validText(path, kHomeMax)) return false;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    // An empty component comes from a doubled slash, as in "/a//b".
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

Result<void> Target::validate(const Target& target) {
  if (target.kind != static_cast<std::uint8_t>(TargetKind::local) &&
      target.kind != static_cast<std::uint8_t>(TargetKind::ssh)) {
    return fail(Error::InvalidMessage);
  }
  if (!validText(target.account, kAccountMax)) return fail(Error::InvalidMessage);
  if (!(target.home == "/" || validPath(target.home))) return fail(Error::InvalidMessage);
  return {};
}

// Tags start at 1 and follow the order of the variant's alternatives, so index 0 is tag 1.
// Reordering the alternatives changes the wire format.
Tag tagOf(const Message& message) { return static_cast<Tag>(message.index() + 1); }

// Returns the part of buffer holding the frame, which stays valid only while the buffer is left
// alone. On failure the buffer may already hold a partial frame.
Result<std::span<const std::uint8_t>> encode(std::span<std::uint8_t> buffer, const Message& message) {
  // A buffer too small for the fixed fields is the caller's fault.
  KEL_ASSERT(buffer.size() >= 6);
  Writer w(buffer);
  // Holds the place of the length, which is known only once the payload is written.
  KEL_TRY_VOID(w.raw("\0\0\0\0", 4));
  KEL_TRY_VOID(w.u8(kVersion));
  KEL_TRY_VOID(w.u8(static_cast<std::uint8_t>(tagOf(message))));
  KEL_TRY_VOID(std::visit(PayloadWriter{w, buffer.size()}, message));
  const std::size_t body = w.used() - 4;
  if (body > kBodyMax) return fail(Error::FrameTooLarge);
  // Refuses whatever a receiver using decode would refuse, such as a zero revision or a bad path.
  // The length is filled in only after this passes.
  KEL_TRY_VOID(decode(std::span<const std::uint8_t>(buffer.data() + 4, body)));
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
  return std::span<const std::uint8_t>(buffer.data(), w.used());
}

Result<Message> decode(std::span<const std::uint8_t> body) {
  if (body.size() > kBodyMax) return fail(Error::FrameTooLarge);
  if (body.empty()) return fail(Error::InvalidMessage);
  // Tested before the two-byte minimum, so a lone byte of another version reports
  // UnsupportedVersion rather than InvalidMessage.
  if (body[0] != kVersion) return fail(Error::UnsupportedVersion);
  if (body.size() < 2 || body[1] < 1 || body[1] > 11) return fail(Error::InvalidMessage);
  Reader r(body.subspan(2));
  auto m = KEL_TRY(decodePayload(static_cast<Tag>(body[1]), r));
  // A payload must fill its body exactly.
  if (!r.empty()) return fail(Error::InvalidMessage);
  return m;
}

// Lets a reader size its next read before the body arrives. A ready message has a body of 2 + 8 =
// 10 bytes, so its header 0, 0, 0, 10 gives 14.
Result<std::size_t> frameSize(std::span<const std::uint8_t, 4> head) {
  std::uint32_t len = 0;
  for (auto b : head) len = (len << 8) | b;
  // A body holds at least the version and the tag.
  if (len < 2) return fail(Error::InvalidMessage);
  if (len > kBodyMax) return fail(Error::FrameTooLarge);
  return static_cast<std::size_t>(len) + 4;
}

// Hashes the label, a zero byte, the challenge's nonce and the hello's whole frame, length
// included. Both must name the same broker epoch. A hello that encode refuses has no digest.
Result<Digest> continuityDigest(const Hello& hello, const Challenge& challenge) {
  if (hello.broker_epoch != challenge.broker_epoch) return fail(Error::InvalidMessage);
  Hello zeroed = hello;
  // Clearing the proof makes the digest independent of it, so it comes out the same before and
  // after the proof is filled in. decode accepts an all-zero proof, so encode still succeeds.
  zeroed.proof.fill(0);
  std::array<std::uint8_t, kDigestScratch> scratch;
  auto frame = KEL_TRY(encode(scratch, Message{zeroed}));
  sha256::Hasher h;
  h.update(kDigestLabel.data(), kDigestLabel.size());
  const std::uint8_t zero = 0;
  h.update(&zero, 1);
  h.update(challenge.nonce.data(), challenge.nonce.size());
  h.update(frame.data(), frame.size());
  return h.finish();
}

// Appends the bytes as a JSON string when they are valid UTF-8, otherwise as an array of numbers:
// 255, 1 becomes [255,1]. A reader has to accept both forms for the same field.
void appendJsonBytes(std::string& out, std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (strict_json::validUtf8(text)) {
    strict_json::writeString(out, text, strict_json::string_policy::kBytes);
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

}  // namespace kel::home_agent_wire
