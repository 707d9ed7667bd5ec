/*
 * Writes and reads the one-line pairing text. encodePayload reduces the host key line to a digest,
 * puts digest and token into base32, and appends the numbers, four byte lengths and four strings
 * with nothing between them; parsePayload settles the version first, then the colon-separated
 * fields, and cuts the tail by those lengths. Both refuse private-key armour, and the small number
 * readers reject out-of-range values before anything is multiplied or cast. The functions share
 * constants but no mutable state.
 */
#include "push/pair.h"

#include <limits>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "simd/base64.h"

namespace kel::pair {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 32 bytes are 256 bits; at five bits a character that takes 51.2, rounded up to 52.
constexpr std::size_t kBase32Len = 52;
constexpr std::size_t kBlobMax = 4096;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Digits with an optional sign and "_" between digits (ignored); the
// magnitude and whether it was negative.
std::optional<std::pair<std::uint64_t, bool>> readDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-", "+_1" and "1_" all fail, while "1_000" reads as 1000.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::uint64_t v = 0;
  bool prev_underscore = false;
  for (char c : text) {
    if (c == '_') {
      if (prev_underscore) return std::nullopt;
      prev_underscore = true;
      continue;
    }
    prev_underscore = false;
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With v at 1844674407370955161, a digit 5 gives
    // exactly the 64-bit maximum and passes; for a digit 6 the bound drops to 1844674407370955160
    // and the text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return std::pair{v, negative};
}

std::optional<std::uint64_t> readUnsigned(std::string_view text, std::uint64_t max) {
  auto r = readDecimal(text);
  if (!r || r->first > max) return std::nullopt;
  // "-0" is accepted as 0, "-1" is refused.
  if (r->second && r->first != 0) return std::nullopt;
  return r->first;
}

std::optional<std::int64_t> readSigned(std::string_view text) {
  auto r = readDecimal(text);
  if (!r) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!r->second) {
    if (r->first > kMax) return std::nullopt;
    return static_cast<std::int64_t>(r->first);
  }
  // The negative side reaches one further than the positive. That magnitude, 2^63, does not fit a
  // signed 64-bit value, so the minimum is returned directly instead of being negated.
  if (r->first > kMax + 1) return std::nullopt;
  return r->first == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(r->first);
}

// The field up to the next ":", consumed with its separator.
std::optional<std::string_view> field(std::string_view& rest) {
  auto colon = rest.find(':');
  // Without a colon rest stays untouched. The last field read this way therefore needs its closing
  // colon too.
  if (colon == std::string_view::npos) return std::nullopt;
  auto f = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  return f;
}

}  // namespace

std::string base32Encode(const Digest& bytes) {
  std::string out;
  out.reserve(kBase32Len);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      // Bits already written stay above the unread ones and are masked off. For bytes FF 00 the
      // first character is index 31, "7"; three one-bits remain, and with two zero bits from the
      // next byte they make 28, "4".
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 256 bits leave one over after 51 characters. It is shifted to the top of the last group, so
  // the final character is "A" or "Q".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<Digest> base32Decode(std::string_view text) {
  if (text.size() != kBase32Len) return std::nullopt;
  Digest out{};
  std::size_t at = 0;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    // The search is case-sensitive, so lower-case text is refused, not folded.
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      if (at == out.size()) return std::nullopt;
      out[at++] = static_cast<std::uint8_t>(buffer >> (bits - 8));
      bits -= 8;
    }
  }
  // 52 characters carry 260 bits: the last four must be zero.
  if (at != out.size() || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<Digest> hostKeyDigest(std::string_view line) {
  line = trim(line);
  auto space = line.find(' ');
  if (space == std::string_view::npos) return fail(Error::MalformedPayload);
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Takes the second word of the line; a comment after the blob is ignored, and without one the
  // blob runs to the end.
  std::string_view blob = rest.substr(0, rest.find(' '));
  if (blob.empty() || blob.size() % 4 != 0) return fail(Error::MalformedPayload);
  std::vector<std::uint8_t> out(simd::base64::maxLength(blob) + 1);
  auto decoded = simd::base64::decodeStrict(blob, out, simd::base64::Padding::required);
  if (!decoded || decoded->empty() || decoded->size() > kBlobMax) return fail(Error::MalformedPayload);
  auto d = sha256::digest(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  Digest digest{};
  std::copy(d.begin(), d.end(), digest.begin());
  return digest;
}

std::string fingerprintFromDigest(const Digest& digest) {
  return "SHA256:" + simd::base64::encode(digest, simd::base64::Alphabet::standard, false);
}

bool containsPrivateKeyArmor(std::string_view text) {
  constexpr std::string_view kLabels[] = {"OPENSSH PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "PRIVATE KEY",
                                          "RSA PRIVATE KEY",     "EC PRIVATE KEY",        "DSA PRIVATE KEY"};
  // Goes on past a "BEGIN " with another label, so an earlier public block does not hide a private
  // one. The dashes around the armour are not required for a match.
  for (auto at = text.find("BEGIN "); at != std::string_view::npos; at = text.find("BEGIN ", at + 1)) {
    std::string_view after = text.substr(at + 6);
    for (auto label : kLabels) {
      if (after.starts_with(label)) return true;
    }
  }
  return false;
}

Result<std::string> encodePayload(std::string_view host_key_line, std::string_view token_hex,
                                  std::int64_t expires_at_ms, const Identity& id) {
  // The key line has to be checked here, because only its digest reaches the output and the final
  // check could not see it.
  if (containsPrivateKeyArmor(host_key_line) || containsPrivateKeyArmor(id.name) || containsPrivateKeyArmor(id.host))
    return fail(Error::PrivateKeyInPayload);
  Digest host = KEL_TRY(hostKeyDigest(host_key_line));
  Digest token{};
  // The length is tested first so that decoding writes exactly the 32 bytes token has room for.
  if (token_hex.size() != 64 || !hex::decode(token_hex, token.data())) return fail(Error::MalformedPayload);
  // Floor, also for times before the epoch.
  std::int64_t seconds = expires_at_ms / 1000 - ((expires_at_ms % 1000) < 0 ? 1 : 0);
  std::string out = "KEL3:" + base32Encode(host) + ":" + base32Encode(token) + ":" + std::to_string(seconds) + ":" +
                    std::to_string(id.listen_port) + ":" + std::to_string(id.ssh_port) + ":" +
                    std::to_string(id.name.size()) + "." + std::to_string(id.host.size()) + "." +
                    std::to_string(id.user.size()) + "." + std::to_string(id.kel_home.size()) + ":";
  out += id.name;
  out += id.host;
  out += id.user;
  out += id.kel_home;
  if (out.size() > kPayloadMax) return fail(Error::PayloadTooLarge);
  // Covers user and kel_home, and also armour that forms across a join, such as a name ending in
  // "BEGIN " before a host starting with "PRIVATE KEY".
  if (containsPrivateKeyArmor(out)) return fail(Error::PrivateKeyInPayload);
  return out;
}

Result<Payload> parsePayload(std::string_view text) {
  if (text.empty() || text.size() > kPayloadMax) return fail(Error::MalformedPayload);
  if (containsPrivateKeyArmor(text)) return fail(Error::PrivateKeyInPayload);
  std::string_view rest = text;
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return fail(Error::MalformedPayload);
  std::uint64_t version = 0;
  if (rest.starts_with("KEL")) {
    auto colon = rest.find(':', 3);
    if (colon == std::string_view::npos) return fail(Error::MalformedPayload);
    auto v = readUnsigned(rest.substr(3, colon - 3), std::numeric_limits<std::uint32_t>::max());
    if (!v) return fail(Error::MalformedPayload);
    version = *v;
  } else if (rest.starts_with("{")) {
    auto tree = strict_json::parseTree(rest);
    if (!tree || tree->root().kind != strict_json::Value::Kind::Object) return fail(Error::MalformedPayload);
    // An object without "v" leaves version at 0 and is reported as unsupported, not malformed.
    if (const auto* v = tree->root().find("v")) {
      std::uint32_t n = 0;
      if (v->kind != strict_json::Value::Kind::Number || !strict_json::detail::integerFrom(v->text, n))
        return fail(Error::MalformedPayload);
      version = n;
    }
  } else {
    return fail(Error::MalformedPayload);
  }
  if (version != 3) return fail(Error::UnsupportedSchemaVersion);
  auto magic = field(rest);
  // The version number alone is not enough: "KEL03:" reads as version 3, and so does a JSON object
  // whose "v" is 3, but neither has this exact first field.
  if (!magic || *magic != "KEL3") return fail(Error::MalformedPayload);
  std::optional<std::string_view> f[6];
  for (auto& x : f) {
    x = field(rest);
    if (!x) return fail(Error::MalformedPayload);
  }
  auto host_digest = base32Decode(*f[0]);
  auto token = base32Decode(*f[1]);
  auto seconds = readSigned(*f[2]);
  auto listen = readUnsigned(*f[3], 65535);
  auto port = readUnsigned(*f[4], 65535);
  // Port 0 is refused for SSH yet allowed for listen.
  if (!host_digest || !token || !seconds || !listen || !port || *port == 0) return fail(Error::MalformedPayload);
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  // Keeps the later conversion to milliseconds within 64 bits on both sides.
  if (*seconds > kLimit || *seconds < -kLimit) return fail(Error::MalformedPayload);
  std::uint64_t lengths[4];
  std::string_view l = *f[5];
  for (int i = 0; i < 4; ++i) {
    auto dot = l.find('.');
    // The first three lengths need a dot after them and the fourth must have none, so "3.1.1" and
    // "3.1.1.0.5" both fail.
    if ((i < 3) != (dot != std::string_view::npos)) return fail(Error::MalformedPayload);
    auto n = readUnsigned(l.substr(0, dot), std::numeric_limits<std::uint64_t>::max());
    if (!n) return fail(Error::MalformedPayload);
    lengths[i] = *n;
    l = dot == std::string_view::npos ? std::string_view() : l.substr(dot + 1);
  }
  std::uint64_t total = 0;
  for (auto n : lengths) {
    // Compares by subtraction because a sum of hostile lengths could wrap. The first test keeps
    // rest.size() - n from going below zero, and total never exceeds rest.size().
    if (n > rest.size() || total > rest.size() - n) return fail(Error::MalformedPayload);
    total += n;
  }
  // Whitespace is tolerated after the counted bytes only; spaces inside a counted string are kept
  // as part of it.
  for (char c : rest.substr(total)) {
    if (!isSpace(c)) return fail(Error::MalformedPayload);
  }
  if (lengths[0] == 0 || lengths[1] == 0 || lengths[2] == 0) return fail(Error::MalformedPayload);
  Payload p;
  std::size_t at = 0;
  // This order has to match both the lengths and the order in which encodePayload appends the
  // strings, since nothing in the tail marks the borders.
  std::string* strings[] = {&p.name, &p.host, &p.user, &p.kel_home};
  for (int i = 0; i < 4; ++i) {
    *strings[i] = std::string(rest.substr(at, lengths[i]));
    at += lengths[i];
  }
  p.host_fp = fingerprintFromDigest(*host_digest);
  p.token = hex::lower(token->data(), token->size());
  p.exp = *seconds * 1000;
  p.port = static_cast<std::uint16_t>(*port);
  p.listen = static_cast<std::uint16_t>(*listen);
  return p;
}

}  // namespace kel::pair
