/*
 * Encodes and checks the packet header, and cuts packets out of either one complete buffer or a
 * byte stream. Both decodeRecord and Decoder rely on decodeHeader, so size, version, kind and
 * direction are judged by the same rules. Decoder gathers the header first, takes the packet
 * length from it, then gathers the payload in the same buffer.
 */
#include "app/native_channel.h"

#include <algorithm>
#include <cstring>

namespace kel::native_channel {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before shifting, since a top byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::optional<Kind> kindFrom(std::uint16_t raw) {
  // These ranges must follow the Kind enum: a kind added there but not here is rejected as
  // UnknownKind.
  if ((raw >= 1 && raw <= 16) || (raw >= 23 && raw <= 25)) return static_cast<Kind>(raw);
  return std::nullopt;
}

Direction direction(Kind kind) {
  switch (kind) {
    case Kind::user_input:
    case Kind::generated_color:
    case Kind::generated_other:
    case Kind::client_state:
    case Kind::applied:
    case Kind::resize:
    case Kind::program_probe:
    case Kind::program_control:
      return Direction::to_host;
    // Unlisted kinds count as to_client, so a new kind sent by the app must be added above or the
    // host's decoder answers WrongDirection.
    default:
      return Direction::to_client;
  }
}

void encodeHeaderInto(std::span<std::uint8_t, kHeaderSize> out, std::uint32_t size, Kind kind) {
  const auto k = static_cast<std::uint16_t>(kind);
  // Writing byte by byte gives the same layout on any machine: size 300 becomes 2C 01 00 00. The
  // size is not checked here.
  out[0] = static_cast<std::uint8_t>(size);
  out[1] = static_cast<std::uint8_t>(size >> 8);
  out[2] = static_cast<std::uint8_t>(size >> 16);
  out[3] = static_cast<std::uint8_t>(size >> 24);
  out[4] = static_cast<std::uint8_t>(kVersion);
  out[5] = static_cast<std::uint8_t>(kVersion >> 8);
  out[6] = static_cast<std::uint8_t>(k);
  out[7] = static_cast<std::uint8_t>(k >> 8);
}

HeaderBytes encodeHeader(std::uint32_t size, Kind kind) {
  HeaderBytes h{};
  encodeHeaderInto(h, size, kind);
  return h;
}

Result<Header> decodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes, Direction from) {
  const std::uint32_t size = le32(bytes.data());
  // Decoder depends on both bounds: the lower keeps its payload length from wrapping, the upper
  // keeps its copies inside buf_.
  if (size < kHeaderSize || size > kPacketMax) return fail(Error::InvalidLength);
  if (le16(bytes.data() + 4) != kVersion) return fail(Error::UnsupportedVersion);
  auto kind = kindFrom(le16(bytes.data() + 6));
  if (!kind) return fail(Error::UnknownKind);
  if (direction(*kind) != from) return fail(Error::WrongDirection);
  return Header{size, *kind};
}

Result<Record> decodeRecord(std::span<const std::uint8_t> bytes, Direction from) {
  if (bytes.size() < kHeaderSize) return fail(Error::Truncated);
  // The size word decides Truncated against InvalidLength before the header's
  // own rules, so a record cut short is told apart from a record too long.
  const std::uint32_t size = le32(bytes.data());
  // 20 bytes with a size word of 40 are Truncated, while a size of 70000 falls through to
  // decodeHeader and is InvalidLength.
  if (size > bytes.size() && size <= kPacketMax) return fail(Error::Truncated);
  auto h = KEL_TRY(decodeHeader(bytes.first<kHeaderSize>(), from));
  if (h.size != bytes.size()) return fail(h.size > bytes.size() ? Error::Truncated : Error::InvalidLength);
  return Record{h.kind, bytes.subspan(kHeaderSize)};
}

Result<Decoder::Step> Decoder::next(std::span<const std::uint8_t> input) {
  if (state_ == State::closed) return fail(Error::Closed);
  // The reset waits until this call because the last record's payload still views buf_.
  if (state_ == State::delivered) {
    used_ = 0;
    expected_ = kHeaderSize;
    state_ = State::open;
  }
  Step step;
  while (true) {
    // Takes no more than the current header or packet needs. A 20-byte packet in a 30-byte input
    // takes 8, then 12, and returns consumed 20; the caller passes the other 10 again.
    const std::size_t take = std::min(expected_ - used_, input.size() - step.consumed);
    // The guard avoids memcpy with the null pointer an empty span may hold.
    if (take > 0) std::memcpy(buf_.data() + used_, input.data() + step.consumed, take);
    used_ += take;
    step.consumed += take;
    if (used_ == kHeaderSize && expected_ == kHeaderSize) {
      auto h = decodeHeader(std::span<const std::uint8_t, kHeaderSize>(buf_.data(), kHeaderSize), from_);
      if (!h) {
        state_ = State::closed;
        return fail(h.error());
      }
      expected_ = h->size;
      kind_ = h->kind;
      if (expected_ > kHeaderSize) continue;  // the payload may already be in input
    }
    // A packet of just a header gets here in the same pass and yields an empty payload. An
    // incomplete one returns without a record and keeps its bytes for the next call.
    if (used_ == expected_ && used_ >= kHeaderSize) {
      state_ = State::delivered;
      step.record = Record{kind_, std::span<const std::uint8_t>(buf_.data() + kHeaderSize, used_ - kHeaderSize)};
    }
    return step;
  }
}

Result<void> Decoder::finish() {
  // Read before the state changes. A stream ending right after a delivered record is complete,
  // though used_ is still nonzero.
  const bool partial = state_ == State::open && used_ > 0;
  state_ = State::closed;
  if (partial) return fail(Error::Truncated);
  return {};
}

}  // namespace kel::native_channel
