// SendPaste and SendResult payloads, key tokens and the client call that
// exchanges them within a deadline (declared in ipc.h).

#include <array>
#include <cstring>
#include <string>

#include "session_host/ipc.h"

namespace kel::ipc {

namespace {

constexpr std::array<std::string_view, 6> kResultNames = {
    "screen_mismatch", "screen_unavailable", "queued", "queue_full", "end_fence_in_body", "unknown_flags",
};

constexpr std::uint8_t kSubmit = 1;
constexpr std::uint8_t kKeys = 2;
constexpr std::uint8_t kScreen = 4;
constexpr std::uint8_t kRelay = 8;

}  // namespace

std::string_view sendPasteResultName(SendPasteResult r) { return kResultNames[static_cast<std::size_t>(r)]; }

std::optional<SendPasteResult> sendPasteResultFromName(std::string_view name) {
  for (std::size_t i = 0; i < kResultNames.size(); ++i)
    if (kResultNames[i] == name) return static_cast<SendPasteResult>(i);
  return std::nullopt;
}

SendPasteDecoded decodeSendPaste(std::string_view p) {
  SendPasteDecoded d;
  if (p.empty()) return d;
  const auto flags = static_cast<std::uint8_t>(p[0]);
  if ((flags & kRelay) != 0) {
    d.kind = SendPasteDecoded::Kind::relay;
    return d;
  }
  if ((flags & 0xF0) != 0) {
    d.kind = SendPasteDecoded::Kind::unknown_flags;
    return d;
  }
  d.kind = SendPasteDecoded::Kind::request;
  d.request.submit = (flags & kSubmit) != 0;
  d.request.keys = (flags & kKeys) != 0;
  if ((flags & kScreen) == 0) {
    d.request.body = p.substr(1);
    return d;
  }
  if (p.size() == 1 && flags == kScreen) {
    d.request.screen.kind = ScreenExpectation::Kind::probe;
    return d;
  }
  if (p.size() < 1 + kScreenHashSize) {
    d.kind = SendPasteDecoded::Kind::unknown_flags;
    return d;
  }
  d.request.screen.kind = ScreenExpectation::Kind::assert_hash;
  std::memcpy(d.request.screen.hash.data(), p.data() + 1, kScreenHashSize);
  d.request.body = p.substr(1 + kScreenHashSize);
  return d;
}

std::string encodeSendPaste(const SendPasteRequest& r) {
  std::uint8_t flags = (r.submit ? kSubmit : 0) | (r.keys ? kKeys : 0);
  if (r.screen.kind != ScreenExpectation::Kind::none) flags |= kScreen;
  std::string out(1, static_cast<char>(flags));
  if (r.screen.kind == ScreenExpectation::Kind::assert_hash)
    out.append(reinterpret_cast<const char*>(r.screen.hash.data()), kScreenHashSize);
  if (r.screen.kind != ScreenExpectation::Kind::probe) out.append(r.body);
  return out;
}

std::optional<std::string_view> keyTokenSequence(std::uint8_t token, bool app) {
  static constexpr std::string_view kCsi[] = {"\x1b[A", "\x1b[B", "\x1b[D", "\x1b[C"};
  static constexpr std::string_view kSs3[] = {"\x1bOA", "\x1bOB", "\x1bOD", "\x1bOC"};
  static constexpr char kControls[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                                      "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a";
  static constexpr char kDigits[] = "0123456789";
  switch (token) {
    case 1: case 2: case 3: case 4: return app ? kSs3[token - 1] : kCsi[token - 1];
    case 5: return "\r";
    case 6: return "\x1b";
    case 7: return "\t";
    case 8: return "\x7f";
    case 9: return app ? "\x1bOH" : "\x1b[H";
    case 10: return app ? "\x1bOF" : "\x1b[F";
    case 11: return "\x1b[5~";
    case 12: return "\x1b[6~";
    case 49: return "y";
    case 50: return "n";
    default: break;
  }
  if (token >= 13 && token <= 38) return std::string_view(&kControls[token - 13], 1);
  if (token >= 39 && token <= 48) return std::string_view(&kDigits[token - 39], 1);
  return std::nullopt;
}

Result<SendPasteResult> sendPasteWithin(int fd, const SendPasteRequest& r, const Deadline& d) {
  const std::string payload = encodeSendPaste(r);
  const HeaderBytes h = encodeHeader(Tag::SendPaste, static_cast<std::uint32_t>(payload.size()));
  KEL_TRY_VOID(writeWithin(fd, {h.data(), h.size()}, d));
  KEL_TRY_VOID(writeWithin(fd, payload, d));
  return readSendResultWithin(fd, d);
}

Result<SendPasteResult> readSendResultWithin(int fd, const Deadline& d) {
  std::array<char, 18> buf{};
  std::span<char> got = KEL_TRY(readFrameWithin(fd, Tag::SendResult, buf, d));
  auto r = sendPasteResultFromName({got.data(), got.size()});
  if (!r) return fail(Error::Malformed);
  return *r;
}

}  // namespace kel::ipc
