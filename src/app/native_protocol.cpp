/*
 * Turns the payload bytes of native packets into typed bodies and back, refusing whatever breaks a
 * rule of its kind. Decoding starts in decodePayload, which checks the payload's length against
 * the kind and then reads field by field through Reader; decodeIpcRecord puts the checks of the
 * negotiated connection in front of it. Encoding runs the other way: encodePayload matches body to
 * kind, writes through Writer and, except for descriptors, decodes its own result before returning
 * it. Decoded byte spans point into the input and a descriptor's operations into the caller's
 * buffer, so both must outlive the packet. Field order is stated twice, in a decoder and in
 * BodyWriter, and the two must change together.
 */
#include "app/native_protocol.h"

#include <cstring>
#include <limits>

#include "base/assert.h"
#include "base/thread_scratch.h"

namespace kel::native_protocol {

using native_channel::Kind;

// ---- cursors ---------------------------------------------------------------

std::uint8_t Reader::u8() {
  // Running short is an assertion here, not an error result, so whoever creates a Reader must have
  // checked the length first. For packets, lengthRule does that before the first field is read.
  KEL_ASSERT(left() >= 1);
  return bytes_[pos_++];
}

std::uint16_t Reader::u16() {
  KEL_ASSERT(left() >= 2);
  auto v = static_cast<std::uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

// Goes from the highest byte down, so the result does not depend on the machine's byte order:
// bytes 00 00 01 00 give 65536.
std::uint32_t Reader::u32() {
  KEL_ASSERT(left() >= 4);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  KEL_ASSERT(left() >= 8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 8;
  return v;
}

// For identities, where zero is never valid. Fields in which zero has a meaning, such as an absent
// epoch, are read with u64() instead.
Result<std::uint64_t> Reader::id() {
  std::uint64_t v = u64();
  if (v == 0) return fail(Error::InvalidIdentity);
  return v;
}

// The three reads are separate statements because their order is the wire order; it must stay the
// same as in Writer::key.
Result<Key> Reader::key() {
  Key k;
  k.epoch = KEL_TRY(id());
  k.query = KEL_TRY(id());
  k.command_end = KEL_TRY(id());
  return k;
}

Result<Selection> Reader::selection() {
  Selection s;
  s.lifetime = KEL_TRY(id());
  s.generation = KEL_TRY(id());
  s.attempt = KEL_TRY(id());
  return s;
}

// Hands out a view, not a copy, and moves the cursor to the end. A decoder therefore calls it
// last, after the fixed fields.
Bytes Reader::rest() {
  Bytes r = bytes_.subspan(pos_);
  pos_ = bytes_.size();
  return r;
}

// Overflow is sticky: after the first field that does not fit, every later one is dropped. Callers
// can chain writes without checking each, and a small field cannot slip into the place of a larger
// one that was refused.
Writer& Writer::u8(std::uint8_t v) {
  if (overflow_ || out_.size() - pos_ < 1) {
    overflow_ = true;
    return *this;
  }
  out_[pos_++] = v;
  return *this;
}

// Built from single bytes, low one first. If only the first byte fits it is still written, but
// done() then reports the overflow and the partial field is not handed out.
Writer& Writer::u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
Writer& Writer::u32(std::uint32_t v) {
  return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16));
}
Writer& Writer::u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32));
}
Writer& Writer::key(const Key& k) { return u64(k.epoch).u64(k.query).u64(k.command_end); }
Writer& Writer::selection(const Selection& s) { return u64(s.lifetime).u64(s.generation).u64(s.attempt); }

// All or nothing: a block that does not fit leaves the position alone. The subtraction cannot
// wrap, since the position only advances after a check like this one.
Writer& Writer::bytes(Bytes b) {
  if (overflow_ || out_.size() - pos_ < b.size()) {
    overflow_ = true;
    return *this;
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
  pos_ += b.size();
  return *this;
}

// The one place where an overflow shows; on success the result is just the written front part of
// the buffer.
Result<std::span<std::uint8_t>> Writer::done() const {
  if (overflow_) return fail(Error::BufferTooSmall);
  return out_.first(pos_);
}

// ---- operations and descriptors ---------------------------------------------

Result<Operation> decodeOperation(std::span<const std::uint8_t, 8> bytes) {
  // Eight bytes: kind, target, a 16-bit value, a 32-bit colour. Kind and target are range-checked
  // before the casts below, so the enums hold only listed values.
  Reader r(bytes);
  const std::uint8_t kind = r.u8();
  if (kind > 2) return fail(Error::InvalidOperation);
  const std::uint8_t target = r.u8();
  if (target > 6) return fail(Error::InvalidOperation);
  Operation op;
  op.kind = static_cast<OperationKind>(kind);
  op.target.kind = static_cast<TargetKind>(target);
  op.target.value = r.u16();
  const std::uint16_t v = op.target.value;
  // What the value may be depends on the target. Targets with an index have their own range, so
  // dynamic takes 10 to 19 and refuses 9; those that name a whole group or the scheme have no
  // index and must carry 0.
  switch (op.target.kind) {
    case TargetKind::palette:
      if (v > 255) return fail(Error::InvalidOperation);
      break;
    case TargetKind::special:
      if (v > 4) return fail(Error::InvalidOperation);
      break;
    case TargetKind::dynamic:
      if (v < 10 || v > 19) return fail(Error::InvalidOperation);
      break;
    case TargetKind::kitty_special:
      if (v > 7) return fail(Error::InvalidOperation);
      break;
    case TargetKind::scheme:
    case TargetKind::all_palette:
    case TargetKind::all_special:
      if (v != 0) return fail(Error::ReservedField);
      break;
  }
  op.rgb = r.u32();
  // Only a set carries a colour, at most 24 bits. Setting black is therefore a set with 0, while a
  // query or reset with any other colour than 0 is refused.
  if (op.kind == OperationKind::set) {
    if (op.rgb > 0xFFFFFF) return fail(Error::InvalidOperation);
  } else if (op.rgb != 0) {
    return fail(Error::ReservedField);
  }
  return op;
}

namespace {

// Which targets each family may address. The whole-palette and whole-special targets can only be
// reset, since one operation has room for a single colour; a scheme can only be queried.
bool targetSuits(Family family, const Operation& op) {
  const TargetKind t = op.target.kind;
  switch (family) {
    case Family::palette:
      if (t == TargetKind::palette || t == TargetKind::special) return true;
      return (t == TargetKind::all_palette || t == TargetKind::all_special) && op.kind == OperationKind::reset;
    case Family::dynamic:
      return t == TargetKind::dynamic;
    case Family::kitty:
      return t == TargetKind::palette || t == TargetKind::kitty_special;
    case Family::scheme:
      return t == TargetKind::scheme && op.kind == OperationKind::query;
  }
  return false;
}

}  // namespace

// Used in both directions: decodeDescriptor calls it on what it has parsed, encodePayload before
// it writes. A rule added here thus binds sender and receiver alike.
Result<void> Descriptor::validate() const {
  if (key.epoch == 0 || key.query == 0 || membership == 0 || selection.lifetime == 0 ||
      selection.generation == 0 || selection.attempt == 0) {
    return fail(Error::InvalidIdentity);
  }
  // The order of the two tests matters: the difference is unsigned, so a start of 100 with an end
  // of 90 would wrap to a huge span if it were not refused first. An empty span is refused too.
  if (command_start >= key.command_end || key.command_end - command_start > kCommandSpanMax) {
    return fail(Error::InvalidOffset);
  }
  if (operations.empty() || operations.size() > kMaxOperations) return fail(Error::InvalidLength);
  // Holds both ways: a scheme descriptor must end in csi, and no other family may.
  if ((family == Family::scheme) != (terminator == Terminator::csi)) return fail(Error::InvalidOperation);
  // Sets and resets may accompany a query, but a descriptor without any query is refused.
  bool any_query = false;
  for (const Operation& op : operations) {
    if (!targetSuits(family, op)) return fail(Error::InvalidOperation);
    any_query = any_query || op.kind == OperationKind::query;
  }
  if (!any_query) return fail(Error::InvalidOperation);
  if (family == Family::scheme && operations.size() != 1) return fail(Error::InvalidOperation);
  return {};
}

// ---- payloads ------------------------------------------------------------------

namespace {

// These sizes are sums of the fields the decoders read, and lengthRule relies on them to keep
// Reader within bounds. Ready, for example, is four 64-bit and six 32-bit fields: 32 + 24 = 56.
// Adding a field means changing its size here as well.
constexpr std::size_t kReadySize = 56;
constexpr std::size_t kOutputMin = 24;
constexpr std::size_t kFenceSize = 32;
// A descriptor before its operations: key 24, start 8, membership 8, selection 24, then family,
// terminator and count in 4 bytes, 68 in all.
constexpr std::size_t kDescriptorMin = 68;
constexpr std::size_t kDescriptorMax = kDescriptorMin + 8 * kMaxOperations;
constexpr std::size_t kSelectSize = 48;
constexpr std::size_t kReleaseSize = 24;
constexpr std::size_t kStatusSize = 64;
constexpr std::size_t kRefreshSize = 48;
constexpr std::size_t kFragmentHead = 24;
// Counts from after the tag byte of a generated colour, unlike kSchemeMin and kUnavailableSize,
// which include that byte. The comparisons in decodeGeneratedColor differ accordingly.
constexpr std::size_t kCaptureHead = 56;
constexpr std::size_t kCaptureMax = kCaptureHead + kCaptureBytes;  // 16,440
constexpr std::size_t kSchemeMin = 42;
constexpr std::size_t kSchemeMax = kSchemeMin + kSchemeReportMax;  // 51
constexpr std::size_t kUnavailableSize = 49;
constexpr std::size_t kClientStateSize = 20;
constexpr std::size_t kAppliedSize = 32;
constexpr std::size_t kEpochFenceSize = 24;
constexpr std::size_t kUnsupportedSize = 8;
constexpr std::size_t kResizeSize = 8;

// Pins the largest descriptor: 68 + 8 × 1,024 operations.
static_assert(kDescriptorMax == 8260);
// A full fragment fills a payload exactly, so neither limit can be changed without the other.
static_assert(kFragmentHead + kFragmentMax == native_channel::kPayloadMax);

Result<Ready> decodeReady(Reader& r) {
  Ready v;
  v.lifetime = KEL_TRY(r.id());
  v.replay = KEL_TRY(r.id());
  // Read without the zero check, because 0 stands for "no epoch" and is compared with the flags
  // further down.
  const std::uint64_t epoch = r.u64();
  v.live_offset = r.u64();
  // The peer's limits must equal ours exactly; a differing one is refused, not negotiated. The
  // tests run left to right, which is also the order on the wire.
  if (r.u32() != kPacketSize || r.u32() != kQuerySlots || r.u32() != kCaptureBytes || r.u32() != kOwnerReplyMs) {
    return fail(Error::InvalidLength);
  }
  const std::uint32_t flags = r.u32();
  if (flags > 3) return fail(Error::ReservedField);
  const bool native = flags & 1;
  const bool has_epoch = flags & 2;
  // The epoch flag and a non-zero epoch must come together, and only with the native flag. Flags 3
  // with epoch 7 pass; flags 1 with epoch 7, flags 3 with epoch 0 and flags 2 alone are refused.
  if (has_epoch != (epoch != 0) || (has_epoch && !native)) return fail(Error::InvalidIdentity);
  if (r.u32() != 0) return fail(Error::ReservedField);
  v.daemon = native ? Ready::Daemon::native : Ready::Daemon::legacy;
  if (has_epoch) v.epoch = epoch;
  return v;
}

Result<Output> decodeOutput(Reader& r) {
  Output v;
  const std::uint32_t scope = r.u32();
  if (scope < 1 || scope > 4) return fail(Error::InvalidOperation);
  v.scope = static_cast<Scope>(scope);
  if (r.u32() != 0) return fail(Error::ReservedField);
  v.epoch = r.u64();
  v.offset = r.u64();
  v.bytes = r.rest();
  // Makes sure that offset plus length still fits in 64 bits, so that the end of the output can be
  // computed without wrapping. With an offset 3 below the maximum, 3 bytes pass and 4 do not.
  if (v.bytes.size() > std::numeric_limits<std::uint64_t>::max() - v.offset) return fail(Error::InvalidOffset);
  return v;
}

Result<Fence> decodeFence(Reader& r) {
  Fence v;
  // Only the replay number must be non-zero; epoch, offset and config may all be 0.
  v.replay = KEL_TRY(r.id());
  v.epoch = r.u64();
  v.offset = r.u64();
  v.config = r.u64();
  return v;
}

Result<Descriptor> decodeDescriptor(Reader& r, OperationBuffer ops) {
  Descriptor d;
  d.key = KEL_TRY(r.key());
  d.command_start = r.u64();
  d.membership = KEL_TRY(r.id());
  d.selection = KEL_TRY(r.selection());
  const std::uint8_t family = r.u8();
  if (family < 1 || family > 4) return fail(Error::InvalidOperation);
  const std::uint8_t terminator = r.u8();
  if (terminator < 1 || terminator > 3) return fail(Error::InvalidOperation);
  const std::uint16_t count = r.u16();
  // Must come before the loop, as it keeps the writes to ops within the buffer.
  if (count < 1 || count > kMaxOperations) return fail(Error::InvalidLength);
  // The operations must fill the rest exactly: a count of 3 needs 24 bytes, and a trailing byte is
  // refused as much as a missing one.
  if (r.left() != 8u * count) return fail(Error::InvalidLength);
  Bytes all = r.rest();  // exactly count operations of 8 bytes, checked above
  for (std::size_t i = 0; i < count; ++i) {
    ops[i] = KEL_TRY(decodeOperation(std::span<const std::uint8_t, 8>(all.data() + 8 * i, 8)));
  }
  d.family = static_cast<Family>(family);
  d.terminator = static_cast<Terminator>(terminator);
  // The descriptor only refers to the caller's buffer. Decoding another descriptor into the same
  // buffer changes the operations seen through this one.
  d.operations = std::span<const Operation>(ops.data(), count);
  // The checks above cover single fields; this one covers how they fit together, such as family
  // against targets.
  KEL_TRY_VOID(d.validate());
  return d;
}

Result<Status> decodeStatus(Reader& r) {
  Status s;
  s.epoch = KEL_TRY(r.id());
  s.offset = r.u64();
  s.first_query = r.u64();
  s.last_query = r.u64();
  s.count = r.u16();
  // Bounding the count here also keeps the reported number within the query slots both sides agree
  // on.
  if (s.count > kQuerySlots) return fail(Error::InvalidLength);
  const std::uint8_t reason = r.u8();
  if (reason < 1 || reason > 10) return fail(Error::InvalidOperation);
  s.reason = static_cast<Failure>(reason);
  if (r.u8() != 0 || r.u32() != 0) return fail(Error::ReservedField);
  s.selected = r.u64();
  if (r.u32() != kOwnerReplyMs || r.u32() != kQuerySlots || r.u32() != kCaptureBytes || r.u32() != kControlQueue) {
    return fail(Error::InvalidLength);
  }
  // No queries means both ends are 0. Otherwise the range must have room for the count, though it
  // may have gaps: first 5 and last 9 allow up to 5 queries, so a count of 3 passes and 6 is
  // refused. The ends are compared before they are subtracted, since the difference is unsigned.
  if (s.count == 0) {
    if (s.first_query != 0 || s.last_query != 0) return fail(Error::InvalidIdentity);
  } else if (s.first_query < 1 || s.first_query > s.last_query || s.last_query - s.first_query < s.count - 1u) {
    return fail(Error::InvalidIdentity);
  }
  return s;
}

Result<Fragment> decodeFragment(Reader& r) {
  Fragment f;
  f.write_id = KEL_TRY(r.id());
  f.offset = r.u64();
  f.total = r.u64();
  if (f.total == 0) return fail(Error::InvalidLength);
  f.bytes = r.rest();
  // The offset is tested first so that the subtraction cannot wrap. With a total of 100 and an
  // offset of 90, 10 bytes pass and 11 do not.
  if (f.offset > f.total || f.bytes.size() > f.total - f.offset) return fail(Error::InvalidOffset);
  return f;
}

Result<Capture> decodeCaptureBody(Reader& r) {
  Capture c;
  c.key = KEL_TRY(r.key());
  c.selection = KEL_TRY(r.selection());
  c.config = r.u64();
  c.bytes = r.rest();
  return c;
}

// Takes the whole payload and not a Reader, because the first byte picks the layout and each
// layout has its own length. The outer rule for this kind only gives the widest range, so every
// case must check again before it reads.
Result<GeneratedColor> decodeGeneratedColor(Bytes payload) {
  if (payload.empty()) return fail(Error::InvalidLength);
  Reader r(payload);
  switch (r.u8()) {
    case 0: {
      // Measured without the tag byte, which has already been read; the captured bytes themselves
      // may be empty.
      if (r.left() < kCaptureHead || r.left() > kCaptureMax) return fail(Error::InvalidLength);
      return GeneratedColor{KEL_TRY(decodeCaptureBody(r))};
    }
    case 1: {
      // Measured with the tag byte: 42 bytes is a report with no text, 51 one with the longest
      // text.
      if (payload.size() < kSchemeMin || payload.size() > kSchemeMax) return fail(Error::InvalidLength);
      SchemeReport s;
      s.epoch = KEL_TRY(r.id());
      s.selection = KEL_TRY(r.selection());
      s.config = r.u64();
      const std::uint8_t scheme = r.u8();
      if (scheme != 1 && scheme != 2) return fail(Error::InvalidOperation);
      s.scheme = static_cast<Scheme>(scheme);
      s.bytes = r.rest();
      return GeneratedColor{s};
    }
    case 2: {
      // This form has no data beyond key and selection, so it reuses the Select type inside the
      // variant.
      if (payload.size() != kUnavailableSize) return fail(Error::InvalidLength);
      Select s;
      s.key = KEL_TRY(r.key());
      s.selection = KEL_TRY(r.selection());
      return GeneratedColor{s};
    }
    default:
      return fail(Error::InvalidOperation);
  }
}

Result<ClientState> decodeClientState(Reader& r) {
  ClientState s;
  s.revision = KEL_TRY(r.id());
  s.config = r.u64();
  const std::uint8_t flags = r.u8();
  // Two independent bits: 1 is foreground, 2 is focused. All four combinations are accepted,
  // focused without foreground included.
  if (flags > 3) return fail(Error::ReservedField);
  s.foreground = flags & 1;
  s.focused = flags & 2;
  const std::uint8_t scheme = r.u8();
  if (scheme != 1 && scheme != 2) return fail(Error::InvalidOperation);
  s.scheme = static_cast<Scheme>(scheme);
  if (r.u16() != 0) return fail(Error::ReservedField);
  return s;
}

// The exact payload length of a fixed-size kind, or the range of a variable one.
struct LengthRule {
  // Both bounds are inclusive, and a min above max admits no length at all.
  std::size_t min;
  std::size_t max;
};

LengthRule lengthRule(Kind kind) {
  constexpr std::size_t kAny = native_channel::kPayloadMax;
  switch (kind) {
    case Kind::ready: return {kReadySize, kReadySize};
    case Kind::output: return {kOutputMin, kAny};
    case Kind::init_applied_fence: return {kFenceSize, kFenceSize};
    case Kind::capture_color: return {kDescriptorMin, kDescriptorMax};
    case Kind::select_capture: return {kSelectSize, kSelectSize};
    case Kind::release_color: return {kReleaseSize, kReleaseSize};
    case Kind::appearance_status: return {kStatusSize, kStatusSize};
    case Kind::refresh_scheme: return {kRefreshSize, kRefreshSize};
    // The extra byte means that a fragment always carries some data; a bare head is refused.
    case Kind::user_input:
    case Kind::generated_other: return {kFragmentHead + 1, kAny};
    case Kind::generated_color: return {1, 1 + kCaptureMax};
    case Kind::client_state: return {kClientStateSize, kClientStateSize};
    case Kind::applied: return {kAppliedSize, kAppliedSize};
    case Kind::epoch_fence: return {kEpochFenceSize, kEpochFenceSize};
    case Kind::unsupported: return {kUnsupportedSize, kUnsupportedSize};
    case Kind::resize: return {kResizeSize, kResizeSize};
    case Kind::program_probe:
    case Kind::program_metadata:
    case Kind::program_control: return {0, kAny};
  }
  return {1, 0};  // unreachable: refuses everything
}

}  // namespace

Result<Packet> decodePayload(const native_channel::Record& record, OperationBuffer ops) {
  const Bytes p = record.payload;
  const LengthRule rule = lengthRule(record.kind);
  // Has to stay ahead of every read: the decoders below do not test for missing bytes, and Reader
  // only asserts.
  if (p.size() < rule.min || p.size() > rule.max) return fail(Error::InvalidLength);
  Reader r(p);
  switch (record.kind) {
    case Kind::ready: return Packet{record.kind, KEL_TRY(decodeReady(r))};
    case Kind::output: return Packet{record.kind, KEL_TRY(decodeOutput(r))};
    case Kind::init_applied_fence: return Packet{record.kind, KEL_TRY(decodeFence(r))};
    // The one kind that writes to ops; for the others the buffer is left untouched.
    case Kind::capture_color: return Packet{record.kind, KEL_TRY(decodeDescriptor(r, ops))};
    case Kind::select_capture: {
      Select s;
      s.key = KEL_TRY(r.key());
      s.selection = KEL_TRY(r.selection());
      return Packet{record.kind, s};
    }
    case Kind::release_color: return Packet{record.kind, Release{KEL_TRY(r.key())}};
    case Kind::appearance_status: return Packet{record.kind, KEL_TRY(decodeStatus(r))};
    case Kind::refresh_scheme: {
      Refresh v;
      v.epoch = KEL_TRY(r.id());
      v.selection = KEL_TRY(r.selection());
      v.config = r.u64();
      v.subscription = KEL_TRY(r.id());
      return Packet{record.kind, v};
    }
    case Kind::user_input:
    case Kind::generated_other: return Packet{record.kind, KEL_TRY(decodeFragment(r))};
    // Passes the payload itself, as that decoder starts its own Reader at the tag byte.
    case Kind::generated_color: return Packet{record.kind, KEL_TRY(decodeGeneratedColor(p))};
    case Kind::client_state: return Packet{record.kind, KEL_TRY(decodeClientState(r))};
    case Kind::applied: {
      Applied a;
      a.replay = KEL_TRY(r.id());
      a.revision = KEL_TRY(r.id());
      a.config = r.u64();
      a.epoch = r.u64();
      return Packet{record.kind, a};
    }
    case Kind::epoch_fence: {
      EpochFence f;
      f.epoch = KEL_TRY(r.id());
      f.offset = r.u64();
      f.membership = KEL_TRY(r.id());
      return Packet{record.kind, f};
    }
    case Kind::unsupported: {
      const std::uint8_t reason = r.u8();
      if (reason != 1 && reason != 2) return fail(Error::InvalidOperation);
      if (r.u8() != 0 || r.u16() != 0 || r.u32() != 0) return fail(Error::ReservedField);
      return Packet{record.kind, Unsupported{static_cast<UnsupportedReason>(reason)}};
    }
    case Kind::resize: {
      Resize s;
      s.rows = r.u16();
      s.cols = r.u16();
      // A grid needs at least one row and one column, while the pixel sizes may be 0.
      if (s.rows == 0 || s.cols == 0) return fail(Error::InvalidOperation);
      s.xpixel = r.u16();
      s.ypixel = r.u16();
      return Packet{record.kind, s};
    }
    // The contents of these kinds are passed on as they are, without a look inside; an empty
    // payload is valid too.
    case Kind::program_probe:
    case Kind::program_metadata:
    case Kind::program_control: return Packet{record.kind, Opaque{p}};
  }
  return fail(Error::UnknownKind);
}

Result<Packet> decodeIpcRecord(const Negotiation& negotiation, Lifetime lifetime, Bytes bytes,
                               native_channel::Direction from, OperationBuffer ops) {
  // Nothing is parsed until the connection is known to be accepted and the packet's lifetime is
  // the negotiated one.
  if (negotiation.state != Negotiation::State::accepted) return fail(Error::Unnegotiated);
  if (negotiation.lifetime != lifetime) return fail(Error::WrongConnection);
  auto record = KEL_TRY(native_channel::decodeRecord(bytes, from));
  // Resize has a payload layout and decodePayload accepts it, but it is not allowed on this path,
  // so it is answered like an unknown kind.
  if (record.kind == Kind::resize) return fail(Error::UnknownKind);
  return decodePayload(record, ops);
}

// ---- encoding ----------------------------------------------------------------

namespace {

void writeOperation(Writer& w, const Operation& op) {
  w.u8(static_cast<std::uint8_t>(op.kind)).u8(static_cast<std::uint8_t>(op.target.kind)).u16(op.target.value).u32(op.rgb);
}

void writeCapture(Writer& w, const Capture& c) { w.key(c.key).selection(c.selection).u64(c.config).bytes(c.bytes); }

struct BodyWriter {
  // Refers to the caller's Writer, so an overflow in any overload is still there for encodePayload
  // to find through done(). The overloads themselves check nothing.
  Writer& w;
  void operator()(const Ready& v) {
    const bool native = v.daemon == Ready::Daemon::native;
    // An epoch on a legacy Ready does not raise its flag, yet its number is still written;
    // encodePayload's decoding pass then refuses the packet with InvalidIdentity.
    const std::uint32_t flags = native ? 1u + (v.epoch ? 2u : 0u) : 0u;
    w.u64(v.lifetime).u64(v.replay).u64(v.epoch.value_or(0)).u64(v.live_offset);
    w.u32(kPacketSize).u32(kQuerySlots).u32(kCaptureBytes).u32(kOwnerReplyMs).u32(flags).u32(0);
  }
  void operator()(const Output& v) {
    w.u32(static_cast<std::uint32_t>(v.scope)).u32(0).u64(v.epoch).u64(v.offset).bytes(v.bytes);
  }
  void operator()(const Fence& v) { w.u64(v.replay).u64(v.epoch).u64(v.offset).u64(v.config); }
  void operator()(const Descriptor& d) {
    w.key(d.key).u64(d.command_start).u64(d.membership).selection(d.selection);
    w.u8(static_cast<std::uint8_t>(d.family)).u8(static_cast<std::uint8_t>(d.terminator));
    // The cast loses nothing, because validate() has already held the count to kMaxOperations.
    w.u16(static_cast<std::uint16_t>(d.operations.size()));
    for (const Operation& op : d.operations) writeOperation(w, op);
  }
  void operator()(const Select& v) { w.key(v.key).selection(v.selection); }
  void operator()(const Release& v) { w.key(v.key); }
  void operator()(const Status& s) {
    w.u64(s.epoch).u64(s.offset).u64(s.first_query).u64(s.last_query).u16(s.count);
    w.u8(static_cast<std::uint8_t>(s.reason)).u8(0).u32(0).u64(s.selected);
    // The limits come from our constants, not from the Status, and must be the ones decodeStatus
    // compares with.
    w.u32(kOwnerReplyMs).u32(kQuerySlots).u32(kCaptureBytes).u32(kControlQueue);
  }
  void operator()(const Refresh& v) { w.u64(v.epoch).selection(v.selection).u64(v.config).u64(v.subscription); }
  void operator()(const Fragment& f) { w.u64(f.write_id).u64(f.offset).u64(f.total).bytes(f.bytes); }
  void operator()(const GeneratedColor& g) {
    if (auto* c = std::get_if<Capture>(&g)) {
      w.u8(0);
      writeCapture(w, *c);
    } else if (auto* s = std::get_if<SchemeReport>(&g)) {
      w.u8(1).u64(s->epoch).selection(s->selection).u64(s->config).u8(static_cast<std::uint8_t>(s->scheme)).bytes(s->bytes);
    } else {
      const auto& u = std::get<Select>(g);
      w.u8(2).key(u.key).selection(u.selection);
    }
  }
  void operator()(const ClientState& s) {
    w.u64(s.revision).u64(s.config).u8(static_cast<std::uint8_t>((s.foreground ? 1 : 0) | (s.focused ? 2 : 0)));
    w.u8(static_cast<std::uint8_t>(s.scheme)).u16(0);
  }
  void operator()(const Applied& a) { w.u64(a.replay).u64(a.revision).u64(a.config).u64(a.epoch); }
  void operator()(const EpochFence& f) { w.u64(f.epoch).u64(f.offset).u64(f.membership); }
  void operator()(const Unsupported& u) { w.u8(static_cast<std::uint8_t>(u.reason)).u8(0).u16(0).u32(0); }
  void operator()(const Resize& s) { w.u16(s.rows).u16(s.cols).u16(s.xpixel).u16(s.ypixel); }
  void operator()(const Opaque& o) { w.bytes(o.bytes); }
};

// Whether the body's type is the one the kind carries.
bool bodyMatches(const Packet& p) {
  // Kind and body are set separately, and length alone would not catch a mix-up: a Fence and an
  // Applied are both 32 bytes, so one could be read as the other.
  switch (p.kind) {
    case Kind::ready: return std::holds_alternative<Ready>(p.body);
    case Kind::output: return std::holds_alternative<Output>(p.body);
    case Kind::init_applied_fence: return std::holds_alternative<Fence>(p.body);
    case Kind::capture_color: return std::holds_alternative<Descriptor>(p.body);
    case Kind::select_capture: return std::holds_alternative<Select>(p.body);
    case Kind::release_color: return std::holds_alternative<Release>(p.body);
    case Kind::appearance_status: return std::holds_alternative<Status>(p.body);
    case Kind::refresh_scheme: return std::holds_alternative<Refresh>(p.body);
    case Kind::user_input:
    case Kind::generated_other: return std::holds_alternative<Fragment>(p.body);
    case Kind::generated_color: return std::holds_alternative<GeneratedColor>(p.body);
    case Kind::client_state: return std::holds_alternative<ClientState>(p.body);
    case Kind::applied: return std::holds_alternative<Applied>(p.body);
    case Kind::epoch_fence: return std::holds_alternative<EpochFence>(p.body);
    case Kind::unsupported: return std::holds_alternative<Unsupported>(p.body);
    case Kind::resize: return std::holds_alternative<Resize>(p.body);
    case Kind::program_probe:
    case Kind::program_metadata:
    case Kind::program_control: return std::holds_alternative<Opaque>(p.body);
  }
  return false;
}

}  // namespace

Result<std::span<std::uint8_t>> encodePayload(std::span<std::uint8_t> out, const Packet& packet) {
  if (!bodyMatches(packet)) return fail(Error::InvalidOperation);
  // Lengths first, so that an oversized payload is named before the buffer is.
  if (auto* o = std::get_if<Output>(&packet.body); o && o->bytes.size() > native_channel::kPayloadMax - kOutputMin) {
    return fail(Error::InvalidLength);
  }
  // Checked before writing, so that a bad fragment gets its own error and not BufferTooSmall from
  // a small buffer.
  if (auto* f = std::get_if<Fragment>(&packet.body)) {
    if (f->write_id == 0) return fail(Error::InvalidIdentity);
    if (f->bytes.empty() || f->bytes.size() > kFragmentMax || f->total == 0) return fail(Error::InvalidLength);
    if (f->offset > f->total || f->bytes.size() > f->total - f->offset) return fail(Error::InvalidOffset);
  }
  if (auto* g = std::get_if<GeneratedColor>(&packet.body)) {
    if (auto* s = std::get_if<SchemeReport>(g); s && s->bytes.size() > kSchemeReportMax) return fail(Error::InvalidLength);
    if (auto* c = std::get_if<Capture>(g); c && c->bytes.size() > kCaptureBytes) return fail(Error::InvalidLength);
  }
  // Descriptors are left out of the decoding pass further down, so this is where their rules are
  // applied.
  if (auto* d = std::get_if<Descriptor>(&packet.body)) KEL_TRY_VOID(d->validate());
  Writer w(out);
  std::visit(BodyWriter{w}, packet.body);
  auto written = KEL_TRY(w.done());
  if (packet.kind != Kind::capture_color) {
    // What we write must be what the peer's decoder accepts: run it. Cheap,
    // since no kind but descriptors copies anything while decoding.
    struct EncodeCheck;
    auto* scratch = KEL_TRY((thread_scratch::get<std::array<Operation, kMaxOperations>, EncodeCheck>()));
    // Only the verdict counts; the decoded packet is dropped. On failure the buffer has already
    // been written to, so its contents mean nothing to the caller.
    KEL_TRY(decodePayload(native_channel::Record{packet.kind, written}, *scratch));
  }
  return written;
}

Result<std::span<std::uint8_t>> encodePacket(std::span<std::uint8_t> out, const Packet& packet) {
  // Needed before the subspan below, whose offset must not lie beyond the end of the buffer.
  if (out.size() < native_channel::kHeaderSize) return fail(Error::BufferTooSmall);
  auto body = KEL_TRY(encodePayload(out.subspan(native_channel::kHeaderSize), packet));
  // The size in the header counts the header itself, so a resize with its 8-byte body is announced
  // as 8 + kHeaderSize. It is known only once the body is written, which is why the header goes in
  // last, into the room left in front.
  const auto size = static_cast<std::uint32_t>(body.size() + native_channel::kHeaderSize);
  native_channel::encodeHeaderInto(out.first<native_channel::kHeaderSize>(), size, packet.kind);
  return out.first(size);
}

}  // namespace kel::native_protocol
