// The marker lines, their grammar and inventory, and the body digests
// (declared in relay/relay_provenance.h).
#include <cstring>

#include "relay/relay_provenance.h"

namespace kel::relay_provenance {
namespace {

// The newline belongs to the end of the begin line but to the front of the end line, so this tail
// has it and kEndTail does not. parseToken checks for that leading newline separately.
constexpr std::string_view kBeginTail = " begin]\n";
constexpr std::string_view kEndTail = " end]";

// Length and hash advance together, so a digest's len counts the converted bytes that were hashed,
// not the bytes of the body.
void feed(sha256::Hasher& h, Digest& d, std::string_view bytes) {
  h.update(bytes.data(), bytes.size());
  d.len += static_cast<std::uint32_t>(bytes.size());
}

}  // namespace

Envelope Envelope::forNonce(const Nonce& nonce) {
  Envelope e;
  const std::string digits = hex(nonce);
  std::string begin = std::string(kMarkerPrefix) + digits + std::string(kBeginTail);
  std::string end = "\n" + std::string(kMarkerPrefix) + digits + std::string(kEndTail);
  // The two copies below take fixed lengths from strings built at run time. These checks tie those
  // lengths to the prefix, the 32 hex digits and the tails, so changing one alone stops the build
  // instead of copying the wrong bytes.
  static_assert(kMarkerPrefix.size() + 32 + kBeginTail.size() == kBeginLineLen);
  static_assert(1 + kMarkerPrefix.size() + 32 + kEndTail.size() == kEndLineLen);
  std::memcpy(e.prefix_buf.data(), begin.data(), kBeginLineLen);
  std::memcpy(e.suffix_buf.data(), end.data(), kEndLineLen);
  return e;
}

Digest digestOf(std::string_view bytes) {
  Digest d;
  d.len = static_cast<std::uint32_t>(bytes.size());
  d.sha256 = sha256::digest(bytes);
  return d;
}

// Computes two digests in one pass. Both turn CR LF and a lone CR into LF; claude_v1 also turns
// each tab into four spaces. The five bytes a, tab, b, CR, LF give exact_v1 a length of 4 and
// claude_v1 a length of 7. Record::decode checks lengths against these rules, so a change here
// must be matched there.
Presentations Presentations::ofBody(std::string_view body) {
  sha256::Hasher exact, claude;
  Presentations p;
  // Runs of plain bytes go to both hashers in one call each.
  std::size_t run = 0;
  auto flush = [&](std::size_t end) {
    if (end > run) {
      feed(exact, p.exact_v1, body.substr(run, end - run));
      feed(claude, p.claude_v1, body.substr(run, end - run));
    }
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\r' && c != '\t') continue;
    flush(i);
    if (c == '\r') {
      feed(exact, p.exact_v1, "\n");
      feed(claude, p.claude_v1, "\n");
      // Skips the LF of a CR LF pair, which the newline just fed already stands for. CR CR LF
      // therefore gives two newlines.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      feed(exact, p.exact_v1, "\t");
      feed(claude, p.claude_v1, "    ");
    }
    // After a pair, i stands on its LF, so the next plain run starts past both bytes.
    run = i + 1;
  }
  flush(body.size());
  p.exact_v1.sha256 = exact.finish();
  p.claude_v1.sha256 = claude.finish();
  return p;
}

std::string normalizeLineEndings(std::string_view prompt) {
  // A prompt can be a mebibyte and runs through here on every submit: the
  // text between carriage returns is copied in one piece.
  std::string out;
  out.reserve(prompt.size());
  std::size_t i = 0;
  while (i < prompt.size()) {
    const void* cr = std::memchr(prompt.data() + i, '\r', prompt.size() - i);
    const std::size_t at = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - prompt.data()) : prompt.size();
    out.append(prompt.data() + i, at - i);
    // No carriage return is left, so leave before a newline the prompt never had is added.
    if (at == prompt.size()) break;
    out.push_back('\n');
    i = at + 1;
    if (i < prompt.size() && prompt[i] == '\n') ++i;
  }
  return out;
}

std::optional<Token> parseToken(std::string_view text, std::size_t p) {
  // The position is tested first because the unsigned subtraction would wrap for a p past the end.
  if (p > text.size() || text.size() - p < kMarkerPrefix.size() + 32) return std::nullopt;
  if (text.substr(p, kMarkerPrefix.size()) != kMarkerPrefix) return std::nullopt;
  auto nonce = parseLowerHex(text.substr(p + kMarkerPrefix.size(), 32));
  if (!nonce) return std::nullopt;
  const std::string_view rest = text.substr(p + kMarkerPrefix.size() + 32);
  if (rest.starts_with(kBeginTail)) return Token{Token::Kind::begin, *nonce};
  // An end marker counts only directly after a newline, so one at the very start of the text is no
  // token. A begin marker is accepted at any position, even in the middle of a line.
  if (rest.starts_with(kEndTail) && p > 0 && text[p - 1] == '\n') return Token{Token::Kind::end, *nonce};
  return std::nullopt;
}

// Gives the outer range with both markers, then the body's range between them. begin_end is the
// begin line's newline and end_start is the end marker's first byte. With 60 and 66 the body is 61
// up to but not including 65, as the newline at 65 belongs to the end marker. Needs one mark of
// each kind to have been recorded.
Span NonceMarks::span() const {
  return Span{begin_end - (kBeginLineLen - 1), end_start + (kEndLineLen - 1), begin_end + 1, end_start - 1};
}

// Finds every prefix first and parses afterwards, so text with too many prefixes is given up
// before any token is read. Tokens are then grouped by nonce in order of first appearance.
Inventory inventory(std::string_view text) {
  Inventory inv;
  std::vector<std::size_t> at;
  for (std::size_t p = text.find(kMarkerPrefix); p != std::string_view::npos; p = text.find(kMarkerPrefix, p + 1)) {
    if (at.size() == kMaxMarkerPrefixes) {
      inv.kind = Inventory::Kind::overflow;
      return inv;
    }
    at.push_back(p);
  }
  if (at.empty()) return inv;
  // Set even when no prefix turns out to be a token; the nonce list is then empty.
  inv.kind = Inventory::Kind::nonces;
  for (std::size_t p : at) {
    auto token = parseToken(text, p);
    if (!token) continue;
    NonceMarks* entry = nullptr;
    for (auto& e : inv.nonces)
      if (e.nonce == token->nonce) entry = &e;
    if (!entry) {
      if (inv.nonces.size() == kMaxNonces) {
        inv.kind = Inventory::Kind::overflow;
        // An overflow carries no partial list that could be taken for the whole.
        inv.nonces.clear();
        return inv;
      }
      inv.nonces.push_back(NonceMarks{p, 0, 0, 0, 0, token->nonce});
      entry = &inv.nonces.back();
    }
    if (token->kind == Token::Kind::begin) {
      ++entry->begins;
      // A repeated marker overwrites the position, so the positions are those of the last one
      // seen; the counts show that there were more.
      entry->begin_end = p + kBeginLineLen - 1;
    } else {
      ++entry->ends;
      entry->end_start = p;
    }
  }
  return inv;
}

}  // namespace kel::relay_provenance
