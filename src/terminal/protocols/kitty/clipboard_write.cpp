/*
 * Decodes the base64 chunks of several MIME types into one byte vector and turns them into content
 * views at commit. data() appends to spool_, with current_ naming the entry whose bytes are
 * arriving and decoder_ holding its unfinished group; a change of type or a commit closes that
 * entry through finishCurrent(). alias() only stores name pairs, which commit() resolves once the
 * entries are known. Entries keep offsets because the spool may move as it grows. The views from
 * commit() point into the members, so the WriteState has to outlive them.
 */
#include "terminal/protocols/kitty/clipboard_write.h"

#include <array>
#include <new>

#include "base/out_of_memory.h"
#include "terminal/protocols/kitty/clipboard_command.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::clipboard_write {
namespace {

constexpr std::string_view kLogScope = "kitty_clipboard";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so the zero-filled table needs -1 to mark bytes outside the
  // alphabet.
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Gathers characters in carry_ until a group of four is full, so a chunk may end anywhere: "TWF"
// writes nothing, and a following "u" completes the group and writes the 3 bytes "Man". When a
// character is rejected, earlier groups may already be in `out`; the caller has to discard them.
std::optional<std::size_t> Streaming::feed(std::string_view input, std::uint8_t* out) {
  std::size_t written = 0;
  for (char ch : input) {
    if (ended_) return std::nullopt;  // nothing may follow a padded group
    const auto c = static_cast<unsigned char>(ch);
    const std::size_t pos = carry_len_;
    if (c == '=') {
      // "=" only in the third and fourth place, and a third "=" needs a fourth.
      if (pos < 2) return std::nullopt;
    } else {
      if (kTable[c] < 0) return std::nullopt;
      if (pos == 3 && carry_[2] == '=') return std::nullopt;
    }
    carry_[carry_len_++] = static_cast<char>(c);
    if (carry_len_ < 4) continue;
    std::uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto g = static_cast<unsigned char>(carry_[k]);
      // Each character adds 6 bits, 24 in all. "=" is tested first because its table value is -1.
      // "TQ==" gives v = 0x4D0000 and pad = 2, so only 0x4D is written; "TWE=" writes two bytes.
      v = (v << 6) | (g == '=' ? 0u : static_cast<std::uint32_t>(kTable[g]));
      pad += g == '=';
    }
    out[written++] = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) out[written++] = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) out[written++] = static_cast<std::uint8_t>(v);
    if (pad > 0) ended_ = true;
    carry_len_ = 0;
  }
  return written;
}

bool Streaming::finish() {
  const bool ok = carry_len_ == 0;
  carry_len_ = 0;
  ended_ = false;
  return ok;
}

WriteState::WriteState(std::string_view id, std::string_view pw, std::string_view name, clipboard::Location loc,
                       std::size_t max_size)
    : id_(id), pw_(pw), name_(name), max_size_(max_size), loc_(loc) {}

WriteState::~WriteState() = default;

// The bytes of the current entry run from its start to the end of the spool, so its length has to
// be taken before another type appends. The decoder is emptied even on failure, which keeps
// leftover characters out of the next type.
bool WriteState::finishCurrent() {
  const bool ok = decoder_.finish();
  if (current_) {
    auto& e = entries_[*current_];
    e.len = spool_.size() - e.start;
  }
  return ok;
}

Outcome WriteState::data(std::string_view mime, std::string_view payload) {
  return out_of_memory::attempt([&]() -> Outcome {
    if (!current_ || entries_[*current_].mime != mime) {
      if (current_) {
        const bool ok = finishCurrent();
        current_.reset();
        if (!ok) return Outcome::invalid;
      }
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].mime == mime) {
          found = i;
          break;
        }
      }
      if (found) {
        // A restarted type: its earlier bytes stay in the spool unused.
        entries_[*found].start = spool_.size();
        entries_[*found].len = 0;
        current_ = found;
      } else if (entries_.size() >= kMaxEntries) {
        parser_log::warn(kLogScope, "clipboard write has too many MIME types, ignoring mime={}", mime);
        return Outcome::ignored;
      } else {
        entries_.push_back(Entry{std::string(mime), spool_.size(), 0});
        current_ = entries_.size() - 1;
      }
    }
    const std::size_t old = spool_.size();
    // maxLen is an upper bound, so the spool grows first and is cut to the decoded size
    // afterwards. With a limit of 100 and 98 bytes stored, "TQ==" takes 3 bytes for the moment but
    // decodes to 1 and is accepted.
    spool_.resize(old + decoder_.maxLen(payload.size()));
    auto got = decoder_.feed(payload, spool_.data() + old);
    if (!got) {
      spool_.resize(old);
      return Outcome::invalid;
    }
    // `old` is the size of the whole spool, so bytes left behind by a restarted type still count
    // towards the limit.
    const std::size_t room = max_size_ > old ? max_size_ - old : 0;
    if (*got > room) {
      spool_.resize(old);
      return Outcome::too_large;
    }
    spool_.resize(old + *got);
    return Outcome::accepted;
  }).value_or(Outcome::out_of_memory);
}

Outcome WriteState::alias(std::string_view target, std::string_view payload) {
  return out_of_memory::attempt([&]() -> Outcome {
    auto decoded = clipboard_command::Payload::init(payload);
    if (!decoded || !decoded->isValidUtf8()) return Outcome::invalid;
    std::string_view text = decoded->data;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && isAsciiSpace(text[i])) ++i;
      std::size_t j = i;
      while (j < text.size() && !isAsciiSpace(text[j])) ++j;
      if (j == i) break;
      const std::string_view token = text.substr(i, j - i);
      i = j;
      // An over-long name is skipped alone, whereas the first new name beyond kMaxAliases ends the
      // list together with the names after it. The result is still accepted, so the write goes on.
      if (token.size() > kMaxAliasBytes) continue;
      bool updated = false;
      for (auto& a : aliases_) {
        if (a.alias == token) {
          a.target = std::string(target);
          updated = true;
          break;
        }
      }
      if (updated) continue;
      if (aliases_.size() >= kMaxAliases) {
        parser_log::warn(kLogScope, "clipboard write has too many aliases, ignoring");
        break;
      }
      aliases_.push_back(Alias{std::string(token), std::string(target)});
    }
    return Outcome::accepted;
  }).value_or(Outcome::out_of_memory);
}

std::optional<WriteState::Committed> WriteState::commit(Outcome& outcome) {
  auto committed = out_of_memory::attempt([&]() -> std::optional<Committed> {
    if (current_) {
      const bool ok = finishCurrent();
      current_.reset();
      if (!ok) {
        outcome = Outcome::invalid;
        return std::nullopt;
      }
    }
    Committed c;
    c.id = id_;
    c.pw = pw_.view();
    c.name = name_;
    c.loc = loc_;
    c.contents.reserve(entries_.size() + aliases_.size());
    const char* base = reinterpret_cast<const char*>(spool_.data());
    for (const auto& e : entries_) c.contents.push_back({e.mime, std::string_view(base + e.start, e.len)});
    // Aliases are resolved in the order they were stored, and earlier ones can serve as targets:
    // with b for a, then c for b, both get the data of a. In the reverse order c finds no b and is
    // skipped, unless b was sent as a type itself. An alias named like an existing type replaces
    // that type's data.
    for (const auto& a : aliases_) {
      const clipboard::Content* target = nullptr;
      for (const auto& have : c.contents) {
        if (have.mime == a.target) {
          target = &have;
          break;
        }
      }
      if (target == nullptr) continue;
      const std::string_view data = target->data;
      bool replaced = false;
      for (auto& have : c.contents) {
        if (have.mime == a.alias) {
          have.data = data;
          replaced = true;
          break;
        }
      }
      if (!replaced) c.contents.push_back({a.alias, data});
    }
    outcome = Outcome::accepted;
    return c;
  });
  // The outer optional is empty only when memory ran out. An unfinished group arrives as a filled
  // outer optional with an empty inner one, so its `invalid` outcome is kept.
  if (committed) return std::move(*committed);
  outcome = Outcome::out_of_memory;
  return std::nullopt;
}

}  // namespace kel::terminal::kitty::clipboard_write

#if defined(KEL_TEST_SEAMS)
namespace kel::terminal::kitty::clipboard_write {
auto WriteState::aliases() const -> const std::vector<Alias>& { return aliases_; }
}  // namespace kel::terminal::kitty::clipboard_write
#endif
