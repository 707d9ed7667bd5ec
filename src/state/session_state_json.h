// The JSON reader behind the session-state documents: a value tree that keeps
// member order, byte spans, integers apart from other numbers, and the exact
// error kinds the document readers report (SyntaxError, UnexpectedEndOfInput,
// DuplicateField), plus the fixed-memory scanners that find a document's
// schema version without building a tree.
//
// Part of the session_state module (its implementation is spread over the
// session_state_*.cpp files); included by them and by the tests. Pure
// functions over caller bytes; any thread.
//
// Strings: escapes are decoded; an escaped lone low surrogate \udc80..\udcff
// decodes to the single raw byte 0x80..0xff. That is how the document writer
// stores bytes that are not UTF-8 (a working directory holding 0xff), so the
// documents stay valid UTF-8 text and read back byte for byte. Any other lone
// surrogate is a SyntaxError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::session_state::json {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;  // Integer: a number without fraction or exponent within i64
  double number = 0;         // Float
  std::string text;          // String: decoded bytes; numbers: their source text
  std::vector<Value> items;
  std::vector<Member> members;  // document order
  std::size_t begin = 0;        // byte span of the value in the parsed text
  std::size_t end = 0;

  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isString() const { return kind == Kind::String; }
  bool isInteger() const { return kind == Kind::Integer; }
  bool isNull() const { return kind == Kind::Null; }
  bool isBool() const { return kind == Kind::Bool; }
  bool isNumber() const { return kind == Kind::Integer || kind == Kind::Float; }
  // First member of that name (objects only), else null.
  const Value* find(std::string_view name) const;
};

struct Member {
  std::string name;
  Value value;
};

struct ParseOptions {
  bool refuse_duplicates = true;
  // Strings are text: the escaped raw-byte form is refused like any other
  // lone surrogate, and every decoded string must be valid UTF-8. The
  // journals read this way; the state documents keep raw bytes.
  bool text_strings = false;
  // Deeper nesting is refused as malformed rather than risking the call
  // stack on a hostile file; no document of the system comes near it.
  std::size_t depth_max = 512;
};

// What a failed parse saw: the error and, for DuplicateField, the first member
// name (in text order, at any depth) that repeated a name of its object.
struct ParseFailure {
  Error error = Error::SyntaxError;
  std::string duplicate_member;
};

// One complete JSON text (surrounding whitespace allowed).
Result<Value> parse(std::string_view text, ParseOptions options = {},
                    ParseFailure* failure = nullptr);

// One value starting at `pos` (after optional whitespace); `pos` moves past it.
Result<Value> parseAt(std::string_view text, std::size_t& pos, ParseOptions options = {},
                      ParseFailure* failure = nullptr);

// Compact JSON text of a value (strings through the state documents' string
// writer, numbers as their source text, members in order).
void writeCompact(std::string& out, const Value& value);

// Length of the valid UTF-8 sequence starting at text[i], a byte of 0x80 or
// above, or 0 when that byte starts none: overlong forms, surrogates and
// values above U+10FFFF are invalid. Callers step over ASCII themselves.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i);

// A separately owned copy of a value for typed reading of a small member:
// written compactly (over 4,096 bytes: `too_long`), its nesting bounded at 8
// and its UTF-8 checked (InvalidDocument), then parsed again with repeated
// member names refused (InvalidDocument).
Result<Value> boundedCopy(const Value& value, Error too_long);

// The first top-level "version" member as an unsigned 64-bit decimal, found
// with a streaming scan in fixed memory; none for anything else.
std::optional<std::uint64_t> peekVersion(std::string_view text);

// True when the text's top-level object names one of `names` before it ends;
// false on malformed text or when the fixed working memory runs out.
bool topLevelHoldsAny(std::string_view text, const std::string_view* names, std::size_t count);

}  // namespace kel::session_state::json
