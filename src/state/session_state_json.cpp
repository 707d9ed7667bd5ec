// The value-tree parser and the fixed-memory scanners of the session-state
// documents (see session_state_json.h).
#include "state/session_state_json.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <span>
#include <unordered_set>

#include "base/hex.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "state/session_state.h"

namespace kel::session_state::json {

// The pointer leads into this value's own member list, so it holds only while that list stays
// unchanged. In a tree parsed without duplicate refusal, the earliest of several equal names wins.
const Value* Value::find(std::string_view name) const {
  for (const auto& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void appendUtf8(std::string& out, std::uint32_t cp) { utf8::append(out, cp); }

int hexValue(char c) { return hex::digitValue(c); }

// A recursive-descent parser over one cursor. A method that succeeds leaves the cursor just past
// what it read; one that fails records the error through fail() and returns false, which every
// caller passes straight up. A failed parse leaves entries on the shared stacks, so one parser
// serves one parse.
class Parser {
 public:
  Parser(std::string_view text, std::size_t pos, ParseOptions options, ParseFailure* failure)
      : s_(text), p_(pos), opt_(options), failure_(failure) {}

  std::size_t pos() const { return p_; }

  // Depth counts the containers already open around this value. With the default limit of 512, the
  // 512th nested container is accepted and the 513th refused.
  bool value(Value& out, std::size_t depth) {
    skipSpace();
    if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
    // The span is set after whitespace is skipped and its end is exclusive. Both offsets count
    // from the start of the whole text, even when parsing began further in.
    out.begin = p_;
    char c = s_[p_];
    bool ok;
    switch (c) {
      case '{': ok = object(out, depth + 1); break;
      case '[': ok = array(out, depth + 1); break;
      case '"':
        out.kind = Value::Kind::String;
        ok = string(out.text);
        break;
      case 't': ok = literal("true", out, Value::Kind::Bool, true); break;
      case 'f': ok = literal("false", out, Value::Kind::Bool, false); break;
      case 'n': ok = literal("null", out, Value::Kind::Null, false); break;
      // Any other character lands here too: numberToken refuses whatever is neither a minus sign
      // nor a digit, so stray text and the ']' after a trailing comma become a SyntaxError.
      default: ok = numberToken(out); break;
    }
    out.end = p_;
    return ok;
  }

  void skipSpace() {
    while (p_ < s_.size() && isSpace(s_[p_])) ++p_;
  }

  // The first error sticks. It returns false so that a caller can record the error and leave in
  // one statement.
  bool fail(Error e) {
    if (!failed_) failure_->error = e;
    failed_ = true;
    return false;
  }

 private:
  bool literal(std::string_view word, Value& out, Value::Kind kind, bool b) {
    // Only the part of the word that fits in the remaining text is compared, which tells a cut-off
    // literal from a wrong one: "tr" at the end of the text is UnexpectedEndOfInput, while "trx"
    // is a SyntaxError.
    std::size_t n = std::min(word.size(), s_.size() - p_);
    if (s_.substr(p_, n) != word.substr(0, n)) return fail(Error::SyntaxError);
    if (n < word.size()) return fail(Error::UnexpectedEndOfInput);
    p_ += word.size();
    out.kind = kind;
    out.boolean = b;
    return true;
  }

  bool numberToken(Value& out) {
    std::size_t start = p_;
    bool is_int = true;
    if (p_ < s_.size() && s_[p_] == '-') ++p_;
    if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
    // A leading zero stands alone. In "01" the token ends after the 0, and the leftover 1 is
    // refused by the enclosing container or by parse().
    if (s_[p_] == '0') {
      ++p_;
    } else if (s_[p_] >= '1' && s_[p_] <= '9') {
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    } else {
      return fail(Error::SyntaxError);
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      is_int = false;
      ++p_;
      std::size_t d = p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
      // At least one digit must follow the point: "1." at the end of the text is
      // UnexpectedEndOfInput, "1.x" a SyntaxError. The exponent below follows the same rule.
      if (p_ == d) return fail(p_ >= s_.size() ? Error::UnexpectedEndOfInput : Error::SyntaxError);
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      is_int = false;
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      std::size_t d = p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
      if (p_ == d) return fail(p_ >= s_.size() ? Error::UnexpectedEndOfInput : Error::SyntaxError);
    }
    std::string_view tok = s_.substr(start, p_ - start);
    // The source text is kept for both kinds of number because writeCompact prints it, so 1.50 is
    // written back as 1.50 and not as 1.5.
    out.text.assign(tok);
    if (is_int) {
      std::int64_t v = 0;
      // The range check decides the kind: 9223372036854775807 fits and is an Integer, while
      // 9223372036854775808 fails here and falls through to Float.
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
        out.kind = Value::Kind::Integer;
        out.integer = v;
        return true;
      }
    }
    // Fractions, exponents and integers beyond i64 are floats.
    out.kind = Value::Kind::Float;
    // strtod needs a terminating null, which a view into the middle of the text does not have.
    std::string tmp(tok);
    out.number = std::strtod(tmp.c_str(), nullptr);
    return true;
  }

  // Reads exactly four hex digits, and moves the cursor only once all four are good.
  bool hex4(std::uint32_t& v) {
    if (s_.size() - p_ < 4) return fail(Error::UnexpectedEndOfInput);
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(s_[p_ + static_cast<std::size_t>(i)]);
      if (h < 0) return fail(Error::SyntaxError);
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // The caller has already seen the opening quote. Plain bytes are copied in whole runs; a run
  // ends at a quote, a backslash, a control byte or the end of the text.
  bool string(std::string& out) {
    ++p_;  // opening quote
    out.clear();
    for (;;) {
      std::size_t run = p_;
      while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\' &&
             static_cast<unsigned char>(s_[p_]) >= 0x20) {
        ++p_;
      }
      out.append(s_.data() + run, p_ - run);
      if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        // The check waits for the closing quote because it judges the decoded string as a whole,
        // escapes included.
        if (opt_.text_strings && !strict_json::validUtf8(out)) return fail(Error::SyntaxError);
        return true;
      }
      if (c != '\\') return fail(Error::SyntaxError);  // raw control byte
      ++p_;
      if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
      char e = s_[p_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.size() - p_ < 2) return fail(Error::UnexpectedEndOfInput);
            if (s_[p_] != '\\' || s_[p_ + 1] != 'u') return fail(Error::SyntaxError);
            p_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail(Error::SyntaxError);
            appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
          } else if (cp >= 0xDC80 && cp <= 0xDCFF && !opt_.text_strings) {
            out.push_back(static_cast<char>(cp - 0xDC00));  // an escaped raw byte
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(Error::SyntaxError);
          } else {
            appendUtf8(out, cp);
          }
          break;
        }
        default: return fail(Error::SyntaxError);
      }
    }
  }

  // Nested arrays share one stack, each owning the part from its base up. In [1,[2,3],4] the inner
  // array starts at base 1, takes 2 and 3 off again when it closes, and is then pushed as the
  // outer array's second item.
  bool array(Value& out, std::size_t depth) {
    if (depth > opt_.depth_max) return fail(Error::SyntaxError);
    out.kind = Value::Kind::Array;
    ++p_;
    skipSpace();
    if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
    if (s_[p_] == ']') {
      ++p_;
      return true;
    }
    // Items gather on the parser's stack and move into the array once, at
    // its end, so a long array is not copied again each time it grows.
    const std::size_t base = items_.size();
    for (;;) {
      // The item is built in a local because parsing it can push onto items_ and reallocate it,
      // which would leave a reference into the stack dangling.
      Value item;
      if (!value(item, depth)) return false;
      items_.push_back(std::move(item));
      skipSpace();
      if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == ']') {
        ++p_;
        takeFrom(items_, base, out.items);
        return true;
      }
      return fail(Error::SyntaxError);
    }
  }

  template <class T>
  static void takeFrom(std::vector<T>& stack, std::size_t base, std::vector<T>& out) {
    out.reserve(stack.size() - base);
    for (std::size_t i = base; i < stack.size(); ++i) out.push_back(std::move(stack[i]));
    // Drops only the moved-from entries; those below base belong to containers that are still
    // open.
    stack.resize(base);
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > opt_.depth_max) return fail(Error::SyntaxError);
    out.kind = Value::Kind::Object;
    ++p_;
    skipSpace();
    if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
    if (s_[p_] == '}') {
      ++p_;
      return true;
    }
    std::unordered_set<std::string> seen;  // used once the object grows large
    // Members gather on the parser's stack as the array's items do.
    const std::size_t base = members_.size();
    for (;;) {
      skipSpace();
      if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
      if (s_[p_] != '"') return fail(Error::SyntaxError);
      Member m;
      if (!string(m.name)) return false;
      // The name is tested before its value is parsed, so the repeat reported is the first in text
      // order. The subspan holds only this object's earlier members: an enclosing object may use
      // the same name.
      if (opt_.refuse_duplicates &&
          isDuplicate(std::span<const Member>(members_).subspan(base), seen, m.name)) {
        if (!failed_) failure_->duplicate_member = m.name;
        return fail(Error::DuplicateField);
      }
      skipSpace();
      if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
      if (s_[p_] != ':') return fail(Error::SyntaxError);
      ++p_;
      if (!value(m.value, depth)) return false;
      members_.push_back(std::move(m));
      skipSpace();
      if (p_ >= s_.size()) return fail(Error::UnexpectedEndOfInput);
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == '}') {
        ++p_;
        takeFrom(members_, base, out.members);
        return true;
      }
      return fail(Error::SyntaxError);
    }
  }

  static bool isDuplicate(std::span<const Member> members, std::unordered_set<std::string>& seen,
                          const std::string& name) {
    // Small objects (every slot and row) are searched in place; a large one
    // keeps a set of its names so a hostile file cannot make this quadratic.
    constexpr std::size_t kLinear = 16;
    if (members.size() < kLinear) {
      for (const auto& m : members) {
        if (m.name == name) return true;
      }
      return false;
    }
    // The set is first filled when the 17th name arrives, with the 16 before it. Each later call
    // adds just the newest member, which is complete only if the caller tests every name once and
    // pushes its member before the next test.
    if (seen.empty()) {
      for (const auto& m : members) seen.insert(m.name);
    } else {
      seen.insert(members.back().name);
    }
    return seen.contains(name);
  }

  // The text must outlive the parser but not the tree, whose strings are copies.
  std::string_view s_;
  std::size_t p_;
  ParseOptions opt_;
  ParseFailure* failure_;  // never null
  bool failed_ = false;
  // The members and items of the containers still open, innermost last.
  std::vector<Member> members_;
  std::vector<Value> items_;
};

}  // namespace

Result<Value> parseAt(std::string_view text, std::size_t& pos, ParseOptions options,
                      ParseFailure* failure) {
  // Stands in when the caller wants no details, so that the parser can write its error without a
  // null test.
  ParseFailure local;
  ParseFailure* f = failure != nullptr ? failure : &local;
  Parser p(text, pos, options, f);
  Value v;
  if (!p.value(v, 0)) return std::unexpected(f->error);
  // The caller's position moves only on success; after a failure it still marks where the value
  // was tried.
  pos = p.pos();
  return v;
}

Result<Value> parse(std::string_view text, ParseOptions options, ParseFailure* failure) {
  std::size_t pos = 0;
  auto v = parseAt(text, pos, options, failure);
  if (!v) return v;
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  if (pos != text.size()) {
    // parseAt succeeded and left the failure record alone, so the error for trailing text has to
    // be written here.
    if (failure != nullptr) failure->error = Error::SyntaxError;
    return std::unexpected(Error::SyntaxError);
  }
  return v;
}

// Numbers are printed from their text alone, so a value built by hand needs that field set, not
// just its integer or number.
void writeCompact(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Value::Kind::Integer:
    case Value::Kind::Float: out += v.text; break;
    case Value::Kind::String: writeJsonString(out, v.text); break;
    case Value::Kind::Array:
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i != 0) out.push_back(',');
        writeCompact(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case Value::Kind::Object:
      out.push_back('{');
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i != 0) out.push_back(',');
        writeJsonString(out, v.members[i].name);
        out.push_back(':');
        writeCompact(out, v.members[i].value);
      }
      out.push_back('}');
      break;
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF count
// as invalid).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i) { return utf8::sequenceAt(s, i); }

// The copy's begin and end are offsets into the compact text made here, not into the original
// document.
Result<Value> boundedCopy(const Value& value, Error too_long) {
  std::string text;
  writeCompact(text, value);
  // Exactly 4,096 bytes still pass. Testing the size first keeps the checks and the second parse
  // below to a short text.
  if (text.size() > 4096) return std::unexpected(too_long);
  if (!strict_json::bounded(text, 8)) return std::unexpected(Error::InvalidDocument);
  if (!strict_json::validUtf8(text)) return std::unexpected(Error::InvalidDocument);
  auto tree = parse(text);
  if (!tree) {
    // A repeated name, which the first parse may have been told to allow, also ends up as
    // InvalidDocument; only running out of memory keeps its own error.
    return std::unexpected(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidDocument);
  }
  return std::move(*tree);
}

// ---- fixed-memory scanning ---------------------------------------------------

namespace {

// A tokenizer that skips values with its nesting kept in 512 bytes: one byte
// per open container. Running out of that memory ends the scan as malformed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void space() {
    while (p_ < s_.size() && isSpace(s_[p_])) ++p_;
  }
  // Skips whitespace even when the character does not match, but consumes nothing else then, so
  // callers can try one character after another.
  bool eat(char c) {
    space();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool atEnd() {
    space();
    return p_ >= s_.size();
  }
  char peek() {
    space();
    return p_ < s_.size() ? s_[p_] : '\0';
  }

  // A member name without escapes; false for anything else.
  bool plainName(std::string_view& name) {
    space();
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    std::size_t start = ++p_;
    while (p_ < s_.size() && s_[p_] != '"') {
      // Refusing escapes lets names be compared in place, with no buffer to decode into. A name
      // spelled with an escape therefore ends the scan.
      if (s_[p_] == '\\' || static_cast<unsigned char>(s_[p_]) < 0x20) return false;
      ++p_;
    }
    if (p_ >= s_.size()) return false;
    name = s_.substr(start, p_ - start);
    ++p_;
    return true;
  }

  bool skipString() {
    ++p_;
    while (p_ < s_.size()) {
      char c = s_[p_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (p_ >= s_.size()) return false;
        // The byte after a backslash is stepped over unjudged, which is enough to keep an escaped
        // quote from ending the string.
        ++p_;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
    }
    return false;
  }

  // Takes any run of bytes up to a delimiter without checking that it is a real literal or number;
  // Parser does that.
  bool skipScalar() {
    std::size_t start = p_;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (isSpace(c) || c == ',' || c == ']' || c == '}' || c == ':') break;
      if (c == '[' || c == '{' || c == '"') return false;
      ++p_;
    }
    return p_ > start;
  }

  // Skips one value, validating only its bracket structure.
  bool skipValue() {
    std::uint8_t stack[512];
    std::size_t depth = 0;
    space();
    for (;;) {
      space();
      if (p_ >= s_.size()) return false;
      char c = s_[p_];
      if (c == '{' || c == '[') {
        if (depth == sizeof stack) return false;
        // The stack stores the closer it expects, so {"a":[1} fails at the '}' because ']' is on
        // top.
        stack[depth++] = static_cast<std::uint8_t>(c == '{' ? '}' : ']');
        ++p_;
        continue;
      }
      if (c == '}' || c == ']') {
        if (depth == 0 || stack[depth - 1] != static_cast<std::uint8_t>(c)) return false;
        --depth;
        ++p_;
        if (depth == 0) return true;
        continue;
      }
      if (c == '"') {
        if (!skipString()) return false;
      } else if (c == ',' || c == ':') {
        // Inside a container, separators are skipped without checking their places. Outside one, a
        // separator means the value itself is absent.
        if (depth == 0) return false;
        ++p_;
        continue;
      } else if (!skipScalar()) {
        return false;
      }
      // A string or scalar outside any container is the whole value; inside one, the loop goes on
      // until the outermost closer.
      if (depth == 0) return true;
    }
  }

  // The next token as a complete number text (no further check).
  bool numberText(std::string_view& tok) {
    space();
    std::size_t start = p_;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
        break;
      ++p_;
    }
    if (p_ == start) return false;
    if (p_ < s_.size()) {
      char c = s_[p_];
      // The number must end at a delimiter or at the end of the text, so "2x" is refused rather
      // than read as 2.
      if (!(isSpace(c) || c == ',' || c == '}' || c == ']')) return false;
    }
    tok = s_.substr(start, p_ - start);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

// Scanning stops at the version, so whatever follows it is not examined: {"version":3, gives 3
// even if the rest is cut off. A "version" inside a nested value is passed over by skipValue.
std::optional<std::uint64_t> peekVersion(std::string_view text) {
  Scanner sc(text);
  if (!sc.eat('{')) return std::nullopt;
  if (sc.eat('}')) return std::nullopt;
  for (;;) {
    std::string_view name;
    if (!sc.plainName(name)) return std::nullopt;
    if (!sc.eat(':')) return std::nullopt;
    if (name == "version") {
      std::string_view tok;
      if (!sc.numberText(tok)) return std::nullopt;
      std::uint64_t v = 0;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      // The whole token must convert, which refuses "-1", "3.0", "1e3" and values beyond 64 bits.
      if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return std::nullopt;
      // from_chars would read "03" as 3; a lone "0" is still accepted.
      if (tok.size() > 1 && tok[0] == '0') return std::nullopt;
      return v;
    }
    if (!sc.skipValue()) return std::nullopt;
    if (sc.eat(',')) continue;
    return std::nullopt;
  }
}

bool topLevelHoldsAny(std::string_view text, const std::string_view* names, std::size_t count) {
  Scanner sc(text);
  if (!sc.eat('{')) return false;
  if (sc.eat('}')) return false;
  for (;;) {
    std::string_view name;
    if (!sc.plainName(name)) return false;
    for (std::size_t i = 0; i < count; ++i) {
      // A match returns before the colon or value is looked at, so malformed text further on does
      // not change the answer.
      if (names[i] == name) return true;
    }
    if (!sc.eat(':')) return false;
    if (!sc.skipValue()) return false;
    if (sc.eat(',')) continue;
    // The closing brace and malformed text both end here, so a caller cannot tell absent names
    // from a broken document.
    return false;
  }
}

}  // namespace kel::session_state::json
