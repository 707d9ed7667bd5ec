#include "program/program_resume.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/text_sanitize.h"
#include "base/utf8.h"
#include "simd/base64.h"
#include "terminal/vt/osc.h"

namespace kel::program_resume {
namespace {

bool isLowerKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (c < 'a' || c > 'z') return false;
  return true;
}

bool isValueChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',' ||
         c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

// Calls fn(piece) for every ":"-separated piece; stops when fn returns false.
template <class F>
void forEachPiece(std::string_view payload, char sep, F&& fn) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = payload.find(sep, at);
    const std::string_view piece = payload.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!fn(piece)) return;
    if (end == std::string_view::npos) return;
    at = end + 1;
  }
}

// A decimal with a first digit 1 to 9 that fits [1, max].
template <class T>
std::optional<T> positiveDecimal(std::string_view v) {
  if (v.empty() || v[0] < '1' || v[0] > '9') return std::nullopt;
  T out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (out > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    out = static_cast<T>(out * 10 + d);
  }
  return out;
}

void sha256Mac(const Token& token, std::string_view payload, sha256::Digest& out) {
  sha256::Hasher h;
  h.update(payload.data(), payload.size());
  h.update(":", 1);
  h.update(token.bytes.data(), token.len);
  out = h.finish();
}

// Argument 0's program rule.
std::optional<Refusal> programRule(std::string_view p) {
  if (p.empty()) return Refusal::empty_program;
  if (p == "." || p == "..") return Refusal::dot_program;
  if (p[0] == '/') return std::nullopt;
  if (p.find('/') != std::string_view::npos) return Refusal::relative_program;
  if (p[0] == '-') return Refusal::dash_program;
  return std::nullopt;
}

}  // namespace

// ---- token ------------------------------------------------------------------

bool Token::isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<Token> Token::parse(std::string_view text) {
  if (text.size() < 22 || text.size() > 64) return std::nullopt;
  for (char c : text)
    if (!isTokenChar(c)) return std::nullopt;
  Token t;
  std::memcpy(t.bytes.data(), text.data(), text.size());
  t.len = static_cast<std::uint8_t>(text.size());
  return t;
}

std::optional<Token> Token::parseChildEnv(std::string_view entry) {
  if (!entry.starts_with(kChildEnvPrefix)) return std::nullopt;
  return parse(entry.substr(kChildEnvPrefix.size()));
}

bool Token::verifies(std::string_view payload, std::string_view mac_hex) const {
  if (mac_hex.size() != 64) return false;
  sha256::Digest want{};
  if (!hex::decode(mac_hex, want.data(), true)) return false;
  sha256::Digest got{};
  sha256Mac(*this, payload, got);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(want[i] ^ got[i]);
  return diff == 0;
}

bool Token::verifiesBody(std::string_view body) const {
  if (body.size() > kBodyMax || body.size() < kMacSuffix) return false;
  const std::string_view tail = body.substr(body.size() - kMacSuffix);
  if (!tail.starts_with(":mac=")) return false;
  const std::string_view mac = tail.substr(5);
  if (!hex::isLowerHex(mac)) return false;
  return verifies(body.substr(0, body.size() - kMacSuffix), mac);
}

std::optional<std::string_view> Token::signOsc(std::string_view payload, std::span<char> out) const {
  constexpr std::string_view kHead = "\x1b]7577;";
  constexpr std::string_view kMac = ":mac=";
  constexpr std::string_view kEnd = "\x1b\\";
  const std::size_t need = kHead.size() + payload.size() + kMac.size() + 64 + kEnd.size();
  if (need > out.size()) return std::nullopt;
  sha256::Digest d{};
  sha256Mac(*this, payload, d);
  const auto hex = sha256::hex(d);
  char* p = out.data();
  for (std::string_view part : {kHead, payload, kMac, std::string_view(hex.data(), hex.size()), kEnd}) {
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  return std::string_view(out.data(), need);
}

void Token::wipe() {
  volatile char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  len = 0;
}

// ---- text -------------------------------------------------------------------

bool isReportableText(std::string_view text) {
  // The same rule the terminal applies to texts a program hands it: well
  // formed UTF-8 without C0, DEL or C1 controls.
  return terminal::osc::encoding::isSafeUtf8(text);
}

// ---- command ----------------------------------------------------------------

std::string_view Command::arg(std::size_t i) const {
  const std::size_t from = i == 0 ? 0 : ends[i - 1];
  return std::string_view(bytes.data() + from, ends[i] - from);
}

std::optional<std::string_view> Command::reportedCwd() const {
  if (!cwd_end) return std::nullopt;
  const std::size_t from = argc == 0 ? 0 : ends[argc - 1];
  return std::string_view(bytes.data() + from, *cwd_end - from);
}

std::size_t Command::used() const {
  if (cwd_end) return *cwd_end;
  return argc == 0 ? 0 : ends[argc - 1];
}

void Command::clear() {
  argc = 0;
  cwd_end.reset();
}

std::expected<void, Command::ElementsError> Command::pushElement(std::string_view arg) {
  const std::size_t at = used();
  if (arg.size() > kCommandBytes - at) return std::unexpected(ElementsError::TooLong);
  if (!isReportableText(arg)) return std::unexpected(ElementsError::Text);
  std::memcpy(bytes.data() + at, arg.data(), arg.size());
  ends[argc++] = static_cast<std::uint16_t>(at + arg.size());
  return {};
}

std::expected<void, Command::ElementsError> Command::finishElements(std::optional<std::string_view> cwd) {
  if (programRule(arg(0))) return std::unexpected(ElementsError::Program);
  if (!cwd) return {};
  const std::size_t at = used();
  if (cwd->size() > kCommandBytes - at) return std::unexpected(ElementsError::TooLong);
  if (!isReportableText(*cwd)) return std::unexpected(ElementsError::Text);
  if (cwd->empty() || (*cwd)[0] != '/') return std::unexpected(ElementsError::Cwd);
  std::memcpy(bytes.data() + at, cwd->data(), cwd->size());
  cwd_end = static_cast<std::uint16_t>(at + cwd->size());
  return {};
}

// ---- display ----------------------------------------------------------------

namespace {

bool isPlainDisplayChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' || c == '+' ||
         c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '_' || c == '@';
}

// The longest prefix of `text` of at most `max` bytes that ends at a UTF-8
// character boundary.
std::string_view cutAtBoundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  return text.substr(0, utf8::cutAtOrBefore(text, max));
}

}  // namespace

std::string_view formatDisplayCommand(const Command& command, std::span<char> out) {
  constexpr std::string_view kEllipsis = "\xe2\x80\xa6";
  std::array<char, kCommandBytes> quoted;
  std::array<char, 2 * kCommandBytes> joined;
  std::size_t len = 0;
  bool cut = false;
  for (std::size_t i = 0; i < command.argc; ++i) {
    const std::string_view a = command.arg(i);
    std::string_view shown;
    if (!a.empty() && std::all_of(a.begin(), a.end(), isPlainDisplayChar)) {
      shown = a;
    } else {
      std::size_t q = 0;
      bool fits = true;
      auto put = [&](std::string_view part) {
        if (!fits || part.size() > quoted.size() - q) {
          fits = false;
          return;
        }
        std::memcpy(quoted.data() + q, part.data(), part.size());
        q += part.size();
      };
      put("'");
      for (char c : a) put(c == '\'' ? std::string_view("'\"'\"'") : std::string_view(&c, 1));
      put("'");
      shown = fits ? std::string_view(quoted.data(), q) : cutAtBoundary(a, quoted.size());
    }
    const std::size_t sep = i == 0 ? 0 : 1;
    if (sep + shown.size() > joined.size() - len) {
      cut = true;
      break;
    }
    if (sep) joined[len++] = ' ';
    std::memcpy(joined.data() + len, shown.data(), shown.size());
    len += shown.size();
  }
  std::array<char, 2 * kCommandBytes> clean;
  const std::string_view text = text_sanitize::sanitize(std::string_view(joined.data(), len), clean);
  if (!cut && text.size() <= out.size()) {
    std::memcpy(out.data(), text.data(), text.size());
    return {out.data(), text.size()};
  }
  if (out.size() < kEllipsis.size()) return {out.data(), 0};
  const std::string_view head = cutAtBoundary(text, out.size() - kEllipsis.size());
  std::memcpy(out.data(), head.data(), head.size());
  std::memcpy(out.data() + head.size(), kEllipsis.data(), kEllipsis.size());
  return {out.data(), head.size() + kEllipsis.size()};
}

// ---- report grammar ---------------------------------------------------------

Occurrence singleValue(std::string_view payload, std::string_view key) {
  Occurrence out;
  forEachPiece(payload, ':', [&](std::string_view piece) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return true;
    const std::string_view k = piece.substr(0, eq);
    if (!isLowerKey(k) || k != key) return true;
    if (out.tag == OccurrenceTag::one) {
      out = Occurrence{OccurrenceTag::repeated, {}};
      return false;
    }
    out = Occurrence{OccurrenceTag::one, piece.substr(eq + 1)};
    return true;
  });
  return out;
}

std::expected<std::size_t, Refusal> decodeText(std::string_view item, std::span<char> out) {
  // Standard alphabet, padded or not, nothing skipped.
  auto bytes = simd::base64::decodeStrict(
      item, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), simd::base64::Padding::optional);
  if (!bytes) return std::unexpected(Refusal::base64);
  if (!isReportableText(std::string_view(out.data(), bytes->size()))) return std::unexpected(Refusal::text);
  return bytes->size();
}

std::expected<Kind, Refusal> check(std::string_view payload, Command& command) {
  // 1. Every piece well formed, no key twice, no "mac" inside.
  std::optional<Refusal> bad;
  std::optional<std::string_view> argv, cwd, clear, need;
  // Pieces are at least two bytes ("a="), so a 4096-byte payload has at
  // most 2048 of them.
  std::array<std::string_view, kBodyMax / 2 + 1> keys;
  std::size_t nkeys = 0;
  forEachPiece(payload, ':', [&](std::string_view piece) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      bad = Refusal::malformed_pair;
      return false;
    }
    const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (!isLowerKey(key) || !std::all_of(value.begin(), value.end(), isValueChar)) {
      bad = Refusal::malformed_pair;
      return false;
    }
    if (key == "mac" || std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(nkeys), key) !=
                            keys.begin() + static_cast<std::ptrdiff_t>(nkeys)) {
      bad = Refusal::repeated_key;
      return false;
    }
    keys[nkeys++] = key;
    if (key == "argv") argv = value;
    else if (key == "cwd") cwd = value;
    else if (key == "clear") clear = value;
    else if (key == "need") need = value;
    return true;
  });
  if (bad) return std::unexpected(*bad);
  // 2. Every key the sender needs is one this receiver knows.
  if (need) {
    forEachPiece(*need, ',', [&](std::string_view item) {
      if (!isLowerKey(item)) {
        bad = Refusal::malformed_pair;
        return false;
      }
      constexpr std::string_view kKnown[] = {"pid", "time", "mac", "argv", "cwd", "clear", "need"};
      if (std::find(std::begin(kKnown), std::end(kKnown), item) == std::end(kKnown)) {
        bad = Refusal::needs_unimplemented;
        return false;
      }
      return true;
    });
    if (bad) return std::unexpected(*bad);
  }
  if (argv && clear) return std::unexpected(Refusal::argv_and_clear);
  if (clear) {
    if (*clear != "1") return std::unexpected(Refusal::clear_value);
    return Kind::clear;
  }
  if (!argv) return std::unexpected(Refusal::neither_argv_nor_clear);
  command.clear();
  std::span<char> buf(command.bytes);
  forEachPiece(*argv, ',', [&](std::string_view item) {
    if (command.argc == kMaxArgs) {
      bad = Refusal::too_many_elements;
      return false;
    }
    const std::size_t at = command.used();
    auto n = decodeText(item, buf.subspan(at));
    if (!n) {
      bad = n.error();
      return false;
    }
    command.ends[command.argc++] = static_cast<std::uint16_t>(at + *n);
    return true;
  });
  if (bad) return std::unexpected(*bad);
  if (auto r = programRule(command.arg(0))) return std::unexpected(*r);
  if (cwd) {
    const std::size_t at = command.used();
    auto n = decodeText(*cwd, buf.subspan(at));
    if (!n) return std::unexpected(n.error());
    if (*n == 0 || command.bytes[at] != '/') return std::unexpected(Refusal::relative_cwd);
    command.cwd_end = static_cast<std::uint16_t>(at + *n);
  }
  return Kind::set;
}

Verdict validate(const Token& token, std::string_view body, std::int64_t now_s, const Marks& marks,
                 Command& command) {
  auto ignored = [](Ignored why) {
    Verdict v;
    v.ignored = why;
    return v;
  };
  auto rejected = [](Refusal why, std::optional<std::int32_t> owner) {
    Verdict v;
    v.tag = Verdict::Tag::rejected;
    v.reason = why;
    v.owner = owner;
    return v;
  };
  if (body == "?") return ignored(Ignored::reserved);
  if (body.size() > kBodyMax) return ignored(Ignored::oversize);
  if (body.size() < kMacSuffix) return ignored(Ignored::missing_mac);
  const std::string_view tail = body.substr(body.size() - kMacSuffix);
  const std::string_view mac = tail.substr(5);
  if (!tail.starts_with(":mac=") || !hex::isLowerHex(mac)) {
    return ignored(Ignored::missing_mac);
  }
  const std::string_view payload = body.substr(0, body.size() - kMacSuffix);
  if (!token.verifies(payload, mac)) return ignored(Ignored::mac_mismatch);

  const Occurrence pid_v = singleValue(payload, "pid");
  const auto pid = pid_v.tag == OccurrenceTag::one ? positiveDecimal<std::int32_t>(pid_v.value) : std::nullopt;
  if (!pid) return rejected(Refusal::unusable_pid, std::nullopt);
  const Occurrence time_v = singleValue(payload, "time");
  const auto time = time_v.tag == OccurrenceTag::one ? positiveDecimal<std::int64_t>(time_v.value) : std::nullopt;
  if (!time) return ignored(Ignored::unreadable_time);
  const __int128 skew = static_cast<__int128>(*time) - now_s;
  if (skew > kTimeWindowS || skew < -kTimeWindowS) return ignored(Ignored::outside_window);
  const Marks::Mark* mark = marks.find(*pid);
  if (mark && *time < mark->time) return ignored(Ignored::stale);
  auto kind = check(payload, command);
  if (!kind) return rejected(kind.error(), *pid);
  if (*kind == Kind::set && mark && mark->cleared && *time <= mark->time) return ignored(Ignored::stale);
  Verdict v;
  v.tag = *kind == Kind::set ? Verdict::Tag::set : Verdict::Tag::clear;
  v.owner = *pid;
  v.time = *time;
  return v;
}

// ---- marks ------------------------------------------------------------------

const Marks::Mark* Marks::find(std::int32_t pid) const {
  for (std::size_t i = 0; i < count; ++i)
    if (entries[i].owner == pid) return &entries[i];
  return nullptr;
}

void Marks::raise(std::int32_t pid, std::int64_t time, bool cleared) {
  const std::uint64_t seq = next_seq++;
  Mark* slot = nullptr;
  for (std::size_t i = 0; i < count; ++i)
    if (entries[i].owner == pid) slot = &entries[i];
  if (!slot && count < kMaxMarks) slot = &entries[count++];
  if (!slot) {
    slot = &entries[0];
    for (std::size_t i = 1; i < count; ++i)
      if (entries[i].seq < slot->seq) slot = &entries[i];
  }
  *slot = Mark{time, seq, pid, cleared};
}

void Marks::forget(std::int32_t pid) {
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].owner != pid) continue;
    entries[i] = entries[count - 1];
    --count;
    return;
  }
}

// ---- records and table ------------------------------------------------------

bool Record::keepOwnerCwd(std::string_view dir) {
  if (dir.empty() || dir.size() > owner_cwd.size() || dir[0] != '/' || !isReportableText(dir)) return false;
  std::memcpy(owner_cwd.data(), dir.data(), dir.size());
  owner_cwd_len = static_cast<std::uint16_t>(dir.size());
  cwd_source = CwdSource::owner;
  return true;
}

std::optional<std::string_view> Record::cwd() const {
  if (!cwd_source) return std::nullopt;
  if (*cwd_source == CwdSource::owner) return std::string_view(owner_cwd.data(), owner_cwd_len);
  return command.reportedCwd();
}

std::optional<std::size_t> Table::find(std::int32_t pid) const {
  for (std::size_t i = 0; i < count; ++i)
    if (records[i].owner == pid) return i;
  return std::nullopt;
}

std::size_t Table::slotFor(std::int32_t pid) {
  if (auto i = find(pid)) return *i;
  if (count < kMaxRecords) return count++;
  std::size_t oldest = 0;
  for (std::size_t i = 1; i < count; ++i)
    if (records[i].seq < records[oldest].seq) oldest = i;
  return oldest;
}

void Table::removeAt(std::size_t index) {
  if (index != static_cast<std::size_t>(count - 1)) records[index] = records[count - 1];
  --count;
}

bool Table::remove(std::int32_t pid) {
  auto i = find(pid);
  if (!i) return false;
  removeAt(*i);
  return true;
}

void Table::accept(std::int32_t pid, std::int64_t time, const OwnerFacts& facts, const Command& command,
                   std::int64_t now_s) {
  Record& r = records[slotFor(pid)];
  r.owner = pid;
  r.birth = facts.birth;
  r.ancestry = facts.ancestry;
  r.ancestry_len = std::min<std::uint8_t>(facts.ancestry_len, kMaxAncestry);
  r.accepted_s = now_s;
  r.command = command;
  r.cwd_source.reset();
  r.owner_cwd_len = 0;
  r.seq = next_seq++;
  r.exited_ms.reset();
  if (command.reportedCwd()) {
    r.cwd_source = CwdSource::report;
  } else if (facts.cwd) {
    r.keepOwnerCwd(*facts.cwd);
  }
  marks.raise(pid, time, false);
  ++generation;
}

void Table::clear(std::int32_t pid, std::int64_t time) {
  remove(pid);
  marks.raise(pid, time, true);
  ++generation;
}

void Table::reject(std::int32_t pid) {
  if (remove(pid)) ++generation;
}

void Table::ownerExited(std::int32_t pid, std::int64_t now_ms) {
  for (std::size_t i = 0; i < count; ++i)
    if (records[i].owner == pid && !records[i].exited_ms) records[i].exited_ms = now_ms;
}

namespace {
std::int64_t expiresAt(std::int64_t exited_ms) {
  return exited_ms > std::numeric_limits<std::int64_t>::max() - kExpiryMs ? std::numeric_limits<std::int64_t>::max()
                                                                           : exited_ms + kExpiryMs;
}
}  // namespace

bool Table::expire(std::int64_t now_ms) {
  bool dropped = false;
  std::size_t i = 0;
  while (i < count) {
    const Record& r = records[i];
    if (r.exited_ms && expiresAt(*r.exited_ms) <= now_ms) {
      marks.forget(r.owner);
      removeAt(i);  // the record moved here is looked at next
      dropped = true;
      continue;
    }
    ++i;
  }
  if (dropped) ++generation;
  return dropped;
}

std::optional<std::int64_t> Table::nextDeadline() const {
  std::optional<std::int64_t> best;
  for (std::size_t i = 0; i < count; ++i) {
    if (!records[i].exited_ms) continue;
    const std::int64_t at = expiresAt(*records[i].exited_ms);
    if (!best || at < *best) best = at;
  }
  return best;
}

Result<void> Table::restore(const Record& record) {
  if (count == kMaxRecords || find(record.owner)) return fail(Error::InvalidRecordFile);
  Record& r = records[count++];
  r = record;
  r.seq = next_seq++;
  r.exited_ms.reset();
  ++generation;
  return {};
}

const Record* Table::choose() const {
  if (count == 0) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    bool outermost = true;
    for (std::size_t k = 0; k < count && outermost; ++k) {
      if (k == i) continue;
      const auto anc = records[k].ancestors();
      outermost = std::find(anc.begin(), anc.end(), records[i].owner) != anc.end();
    }
    if (outermost) return &records[i];
  }
  const Record* newest = &records[0];
  for (std::size_t i = 1; i < count; ++i)
    if (records[i].seq > newest->seq) newest = &records[i];
  return newest;
}

}  // namespace kel::program_resume
