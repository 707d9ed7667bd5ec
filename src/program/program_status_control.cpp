/*
 * Builds and checks the binary frames by which a client asks a session host over a socket to
 * dismiss a program status. exchange runs the client's side in fixed order: it sends discover,
 * reads a challenge, sends dismiss with the instance and challenge just learned, and reads a
 * receipt. encode and decode share one layout, and decode is told which phase is due, so a frame
 * out of turn is refused. dismissTarget reads the tail that exchange sends, and receiptTail builds
 * the one it expects back.
 */
#include "program/program_status_control.h"

#include <unistd.h>

#include <cstring>

#include "base/hex.h"
#include "program/program_status.h"
#include "program/program_status_probe.h"
#include "state/shell_identity.h"

namespace kel::program_status_control {
namespace {

constexpr std::uint16_t kVersion = 1;
constexpr std::uint16_t kKindMetadata = 24;
constexpr std::uint16_t kKindControl = 25;
constexpr std::uint16_t kMarker = 0xD501;

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(readU16(b, at)) | (static_cast<std::uint32_t>(readU16(b, at + 2)) << 16);
}

bool hex32(std::string_view s) { return s.size() == 32 && hexText(s); }

// The lowest bit of a phase gives its direction: even phases go toward the host as kind 25, odd
// ones come from it as kind 24.
bool evenPhase(Phase p) { return (static_cast<std::uint8_t>(p) & 1) == 0; }

// Kinds that travel from the session host, and toward it.
bool fromHost(std::uint16_t k) { return (k >= 1 && k <= 8) || k == 14 || k == 15 || k == 24; }
bool toHost(std::uint16_t k) { return (k >= 9 && k <= 13) || k == 16 || k == 23 || k == 25; }

}  // namespace

// Does no bounds check; callers make sure that at + 1 is inside. The casts to unsigned char keep
// bytes above 0x7f from being sign-extended: 0x01 0xD5 gives 0xD501.
std::uint16_t readU16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Lowest byte first: 300 in two bytes is 0x2C 0x01. Bits that don't fit in `bytes` are dropped, so
// callers check ranges beforehand.
void appendLe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// True for an empty string; hex32 adds the length check.
bool hexText(std::string_view s) {
  for (char c : s)
    if (hex::digitValue(c) < 0) return false;
  return true;
}

// Offsets: size 0, version 4, kind 6, marker 8, phase 10, nonce 11, challenge 27, instance 43, key
// length 75, then key and tail. decode reads these positions as plain numbers, so both must change
// together.
Result<std::string> encode(Phase phase, const Context& c, std::string_view tail) {
  if (c.key.size() > kKeyMax || !shell_identity::parseSplitBackingId(c.key)) return fail(Error::InvalidProgramBacking);
  if (!hex32(c.instance)) return fail(Error::InvalidProgramInstance);
  const std::size_t size = kHeaderLen + c.key.size() + tail.size();
  if (size > kFrameMax) return fail(Error::InvalidLength);
  std::string out;
  out.reserve(size);
  // The size counts the whole frame, its own four bytes included.
  appendLe(out, size, 4);
  appendLe(out, kVersion, 2);
  appendLe(out, evenPhase(phase) ? kKindControl : kKindMetadata, 2);
  appendLe(out, kMarker, 2);
  out += static_cast<char>(phase);
  out.append(reinterpret_cast<const char*>(c.nonce.data()), c.nonce.size());
  out.append(reinterpret_cast<const char*>(c.challenge.data()), c.challenge.size());
  out += c.instance;
  appendLe(out, c.key.size(), 2);
  out += c.key;
  out += tail;
  return out;
}

Result<Frame> decode(std::string_view b, Phase expected) {
  if (b.size() < 8) return fail(Error::Truncated);
  const std::uint32_t size = u32(b, 0);
  if (size < 8 || size > 65536) return fail(Error::InvalidLength);
  if (readU16(b, 4) != kVersion) return fail(Error::UnsupportedVersion);
  const std::uint16_t kind = readU16(b, 6);
  if (!fromHost(kind) && !toHost(kind)) return fail(Error::UnknownKind);
  // Direction is judged before the length, so a known kind going the wrong way gets its own error.
  if ((fromHost(kind) && evenPhase(expected)) || (toHost(kind) && !evenPhase(expected))) {
    return fail(Error::WrongDirection);
  }
  if (b.size() < size) return fail(Error::Truncated);
  if (b.size() > size) return fail(Error::InvalidLength);
  // Narrower than the first size check, and needed before the fixed offsets below are read: a
  // frame shorter than the header stops here.
  if (size < kHeaderLen || size > kFrameMax || kind != (evenPhase(expected) ? kKindControl : kKindMetadata)) {
    return fail(Error::InvalidLength);
  }
  if (readU16(b, 8) != kMarker || static_cast<std::uint8_t>(b[10]) != static_cast<std::uint8_t>(expected)) {
    return fail(Error::UnsupportedVersion);
  }
  const std::size_t key_len = readU16(b, 75);
  // The key length comes from the peer, so it is held against the frame size before the key is cut
  // out. What remains after the key is the tail.
  if (key_len > kKeyMax || size < kHeaderLen + key_len) return fail(Error::InvalidLength);
  Frame f;
  f.context.key = std::string(b.substr(kHeaderLen, key_len));
  if (!shell_identity::parseSplitBackingId(f.context.key)) return fail(Error::InvalidProgramBacking);
  f.context.instance = std::string(b.substr(43, 32));
  if (!hex32(f.context.instance)) return fail(Error::InvalidProgramInstance);
  std::memcpy(f.context.nonce.data(), b.data() + 11, 16);
  std::memcpy(f.context.challenge.data(), b.data() + 27, 16);
  f.tail = std::string(b.substr(kHeaderLen + key_len));
  return f;
}

Result<void> match(const Context& got, const Context& expected) {
  if (got.nonce != expected.nonce || got.challenge != expected.challenge) return fail(Error::WrongNonce);
  if (got.key != expected.key) return fail(Error::WrongBacking);
  if (got.instance != expected.instance) return fail(Error::WrongInstance);
  return {};
}

Result<std::optional<std::string>> dismissTarget(std::string_view tail) {
  if (tail.size() < 2) return fail(Error::InvalidLength);
  const std::uint16_t len = readU16(tail, 0);
  // The kNoId marker stands alone and yields an empty optional, meaning no particular id.
  if (len == kNoId) {
    if (tail.size() != 2) return fail(Error::InvalidLength);
    return std::optional<std::string>();
  }
  // The length must account for the tail exactly: an id of 3 bytes needs a tail of 5. A zero
  // length passes here and is refused as an invalid id below.
  if (len > program_status::kIdMax || tail.size() != 2u + len) return fail(Error::InvalidLength);
  const std::string_view id = tail.substr(2);
  if (id.empty() || !program_status::validId(id)) return fail(Error::InvalidProgramId);
  return std::optional<std::string>(std::string(id));
}

// Always 10 bytes, the length exchange insists on: two flags and an eight-byte sequence number.
std::string receiptTail(bool accepted, bool changed, std::uint64_t seq) {
  std::string t;
  t += static_cast<char>(accepted ? 1 : 0);
  t += static_cast<char>(changed ? 1 : 0);
  appendLe(t, seq, 8);
  return t;
}

Result<Receipt> exchange(std::string_view socket_path, std::string_view key, std::optional<std::string_view> id,
                         const std::array<std::uint8_t, 16>& nonce, const ipc::Deadline& deadline,
                         const Authority& authority) {
  const int fd = KEL_TRY(ipc::connectWithin(socket_path, deadline));
  // Closes the socket on every return below, including those hidden in KEL_TRY.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // The instance is not known yet, but encode demands 32 hex digits, so zeros fill the field until
  // the challenge supplies the real one.
  Context sent{std::string(key), std::string(32, '0'), nonce, {}};
  KEL_TRY_VOID(program_status_probe::send(fd, KEL_TRY(encode(Phase::discover, sent, "")), deadline));
  const std::string challenge_bytes = KEL_TRY(program_status_probe::receive(fd, kFrameMax, deadline));
  const Frame challenge = KEL_TRY(decode(challenge_bytes, Phase::challenge));
  if (!challenge.tail.empty()) return fail(Error::InvalidLength);
  // match can't be used yet, since the instance and challenge are news here; only the key and
  // nonce can be compared.
  if (challenge.context.key != key) return fail(Error::WrongBacking);
  if (challenge.context.nonce != nonce) return fail(Error::WrongNonce);
  // Asked after the host has answered for the key and before dismiss is sent, so a refusal leaves
  // nothing applied. An empty authority skips the step.
  if (authority) KEL_TRY_VOID(authority(key));
  std::string tail;
  if (id) {
    if (id->empty() || !program_status::validId(*id)) return fail(Error::InvalidProgramId);
    appendLe(tail, id->size(), 2);
    tail += *id;
  } else {
    appendLe(tail, kNoId, 2);
  }
  const Context context{std::string(key), challenge.context.instance, nonce, challenge.context.challenge};
  KEL_TRY_VOID(program_status_probe::send(fd, KEL_TRY(encode(Phase::dismiss, context, tail)), deadline));
  // From here the host may have applied it: every doubt is indeterminate.
  auto receipt_bytes = program_status_probe::receive(fd, kFrameMax, deadline);
  if (!receipt_bytes) return fail(Error::ProgramDismissIndeterminate);
  auto receipt = decode(*receipt_bytes, Phase::receipt);
  // A bad receipt doesn't report its own decoding error, because that would hide that the
  // dismissal may have taken effect.
  if (!receipt || !match(receipt->context, context) || receipt->tail.size() != 10) return fail(Error::ProgramDismissIndeterminate);
  const auto accepted = static_cast<std::uint8_t>(receipt->tail[0]);
  const auto changed = static_cast<std::uint8_t>(receipt->tail[1]);
  std::uint64_t seq = 0;
  // Runs from the last byte to the first, undoing appendLe: 0x2C 0x01 and six zero bytes give 300.
  for (int i = 7; i >= 0; --i) seq = seq << 8 | static_cast<unsigned char>(receipt->tail[2 + static_cast<std::size_t>(i)]);
  // A change without acceptance contradicts itself, and a sequence number of zero is not accepted
  // as an answer.
  if (accepted > 1 || changed > 1 || (changed && !accepted) || seq == 0) return fail(Error::ProgramDismissIndeterminate);
  // A well-formed refusal is a definite answer, so it gets a different error from the doubtful
  // cases above.
  if (!accepted) return fail(Error::ProgramPublisherUnavailable);
  return Receipt{seq, receipt->context.instance, changed == 1};
}

}  // namespace kel::program_status_control
