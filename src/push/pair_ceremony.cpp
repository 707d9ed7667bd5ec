// The QR code and the text `kel pair` shows (see pair.h).
#include <qrcodegen/qrcodegen.hpp>

#include "push/pair.h"

namespace kel::pair {

namespace {

// Applied to the two parts of the payload one by one. A payload that passes here can still
// overflow the largest symbol; encodeSegments then throws, and the caller sees QrEncodeFailed
// instead of PayloadTooLarge.
constexpr std::size_t kSegmentMax = 3918;

// The 45 characters of the QR alphanumeric mode. Lower-case letters are not among them, and
// makeAlphanumeric throws on a character outside the set.
bool alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' || c == '*' ||
         c == '+' || c == '-' || c == '.' || c == '/' || c == ':';
}

}  // namespace

Result<Qr> renderQr(std::string_view payload) {
  if (payload.empty()) return fail(Error::QrEncodeFailed);
  // Splits at the first character outside that set: "KEL/1:abc" gives a head of 6 and the bytes
  // "abc". The alphanumeric part packs two characters into 11 bits, where byte mode takes 16.
  std::size_t head = 0;
  while (head < payload.size() && alphanumeric(payload[head])) ++head;
  if (head > kSegmentMax || payload.size() - head > kSegmentMax) return fail(Error::PayloadTooLarge);
  std::vector<qrcodegen::QrSegment> segments;
  try {
    if (head > 0) segments.push_back(qrcodegen::QrSegment::makeAlphanumeric(std::string(payload.substr(0, head)).c_str()));
    if (head < payload.size()) {
      std::vector<std::uint8_t> bytes(payload.begin() + static_cast<std::ptrdiff_t>(head), payload.end());
      segments.push_back(qrcodegen::QrSegment::makeBytes(bytes));
    }
    auto qr = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, true);
    const int size = qr.getSize();
    auto dark = [&](int x, int y) { return x >= 0 && y >= 0 && x < size && y < size && qr.getModule(x, y); };
    Qr out;
    // Two light modules are added on either side, so a 21-module symbol is 25 columns wide. A text
    // row covers two module rows: y runs from -2 to 22 in steps of 2, which makes 13 rows, and the
    // last has no lower half because the size is odd.
    out.width = static_cast<std::size_t>(size) + 4;
    for (int y = -2; y < size + 2; y += 2) {
      for (int x = -2; x < size + 2; ++x) {
        bool top = dark(x, y);
        bool bottom = y + 1 < size + 2 && dark(x, y + 1);
        out.rows += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
      }
      out.rows += '\n';
    }
    return out;
  } catch (const std::exception&) {
    return fail(Error::QrEncodeFailed);
  }
}

Result<std::string> formatCeremony(std::string_view fingerprint, std::string_view home, std::int64_t expires_at_ms,
                                   std::int64_t now_ms, std::string_view payload, std::size_t columns) {
  auto qr = KEL_TRY(renderQr(payload));
  std::int64_t seconds = std::max<std::int64_t>(0, expires_at_ms - now_ms) / 1000;
  std::string facts = "Host key " + std::string(fingerprint) + "\nKel home " + std::string(home) + "\nExpires in " +
                      std::to_string(seconds) + "s. Token is single-use.\n\n";
  // Zero columns skips this check and prints the QR.
  if (columns != 0 && columns < qr.width) {
    return facts + "note: the QR needs " + std::to_string(qr.width) + " columns; this terminal has " +
           std::to_string(columns) + ". Paste the\n      line below instead, or widen the window and re-run.\n\n" +
           std::string(payload) + "\n";
  }
  return "Scan this QR with Kel, or paste the text below.\n" + facts + qr.rows + std::string(payload) + "\n";
}

}  // namespace kel::pair
